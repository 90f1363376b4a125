// The read-only commands: Get, BlobStatus, ClearProtected and Dump.
#include <fmt/format.h>

#include <cstdio>

#include "ovra-blobs/store/fs/meta/serve.hpp"

namespace ovra_blobs::detail {

// The logger is looked up once, on the first call, and the static keeps it alive for the reference
// returned here.
spdlog::logger& meta_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::store::fs::meta");
  return *logger;
}

void ReplyQueue::flush() {
  // The queue is emptied before the first send runs, so a reply queued during the loop lands in
  // held_ for the next flush and does not disturb the iteration. The clear is needed because a
  // moved-from container has unspecified content.
  auto held = std::move(held_);
  held_.clear();
  for (auto& send : held)
    send();
}

namespace {

// One overload for each table kind, since their Range types differ; dump_table picks the fitting
// one in both instantiations at the end.
template <class K, class V>
kelm::StoreResult<typename kelm::Table<K, V>::Range> whole_range(const kelm::Table<K, V>& table) {
  return table.range(kelm::KeyBound::unbounded(), kelm::KeyBound::unbounded());
}
template <class K, class V>
kelm::StoreResult<typename kelm::ReadTable<K, V>::Range> whole_range(
    const kelm::ReadTable<K, V>& table) {
  return table.range(kelm::KeyBound::unbounded(), kelm::KeyBound::unbounded());
}

// The entry of `hash` as a command answers it: none, the state, or the I/O error that answers
// a row this store cannot have written. A database failure ends the actor.
template <class Tables>
ActorResult<IoResult<std::optional<EntryState>>> stored_entry(Tables& tables, const Hash& hash) {
  // The result has three layers: the outer one fails on a database error, the middle one is empty
  // when there is no row, and the inner one fails when the row does not decode.
  auto row = entry_state_get(tables.blobs, hash);
  if (!row)
    return std::unexpected(ActorError::storage(std::move(row.error())));
  if (!*row)
    return IoResult<std::optional<EntryState>>(std::nullopt);
  // The decode error goes into the inner IoResult, so the requester gets it and the actor carries
  // on.
  if (!**row) {
    return IoResult<std::optional<EntryState>>(
        std::unexpect,
        inconsistent_data(fmt::format("the entry of {} does not decode ({})", hash,
                                      entry_state_decode_error_text((**row).error()))));
  }
  return IoResult<std::optional<EntryState>>(std::move(***row));
}

// Answers with the entry's state, in which a complete entry's inline parts carry their bytes. The
// outer result fails just on a database error, and then no reply is sent from here.
template <class Tables>
ActorResult<void> serve_get(GetCommand& c, Tables& tables, ServeContext& ctx) {
  auto stored = stored_entry(tables, c.hash);
  if (!stored)
    return std::unexpected(std::move(stored.error()));
  // The order of the tests matters, as each one makes the next dereference valid: an I/O error, no
  // entry and a partial entry are passed on unchanged.
  if (!*stored || !**stored || !(**stored)->is_complete()) {
    ctx.replies.send(c.tx, std::move(*stored));
    return {};
  }
  // Works on a copy whose inline locations are replaced below by ones holding the bytes read from
  // the inline tables.
  EntryState::Complete complete = *(**stored)->as_complete();
  // The data before the outboard: an entry lacking both inline rows reports the data.
  if (complete.data_location.is_inline()) {
    auto row = inline_row_get(tables.inline_data, c.hash);
    if (!row)
      return std::unexpected(ActorError::storage(std::move(row.error())));
    // The entry promises a row that is not there. The requester gets the error, while the command
    // itself counts as served.
    if (!*row) {
      ctx.replies.send(c.tx,
                       IoResult<std::optional<EntryState>>(
                           std::unexpect, inconsistent_data(fmt::format(
                                              "{} should have inline data but does not", c.hash))));
      return {};
    }
    complete.data_location = DataLocation{DataLocation::Inline{SharedBytes(std::move(**row))}};
  }
  if (complete.outboard_location.is_inline()) {
    auto row = inline_row_get(tables.inline_outboard, c.hash);
    if (!row)
      return std::unexpected(ActorError::storage(std::move(row.error())));
    if (!*row) {
      ctx.replies.send(
          c.tx, IoResult<std::optional<EntryState>>(
                    std::unexpect, inconsistent_data(fmt::format(
                                       "{} should have inline outboard but does not", c.hash))));
      return {};
    }
    complete.outboard_location =
        OutboardLocation{OutboardLocation::Inline{SharedBytes(std::move(**row))}};
  }
  // Reached once each inline part has its bytes; parts that are not inline go out as stored.
  ctx.replies.send(c.tx, IoResult<std::optional<EntryState>>(EntryState{std::move(complete)}));
  return {};
}

// Reduces the entry to not found, partial or complete with a size. Unlike serve_get it never hands
// out contents, though inline data must be read to learn its length.
template <class Tables>
ActorResult<void> serve_blob_status(BlobStatusCommand& c, Tables& tables, ServeContext& ctx) {
  const Hash& hash = c.request.hash;
  auto stored = stored_entry(tables, hash);
  if (!stored)
    return std::unexpected(std::move(stored.error()));
  // Here an undecodable entry is an error, which must not be mistaken for the missing entry below.
  if (!*stored) {
    ctx.replies.send(c.tx, IoResult<BlobStatus>(std::unexpect, stored->error()));
    return {};
  }
  if (!**stored) {
    ctx.replies.send(c.tx, IoResult<BlobStatus>(BlobStatus{BlobStatus::NotFound{}}));
    return {};
  }
  const EntryState& state = ***stored;
  if (const auto* partial = state.as_partial()) {
    ctx.replies.send(c.tx, IoResult<BlobStatus>(BlobStatus{BlobStatus::Partial{partial->size}}));
    return {};
  }
  const auto& data = state.as_complete()->data_location.value;
  std::uint64_t size = 0;
  // Owned and external locations record their size in the entry itself, so no file is opened and a
  // file changed since then does not show.
  if (const auto* owned = std::get_if<DataLocation::Owned>(&data)) {
    size = owned->size;
  } else if (const auto* external = std::get_if<DataLocation::External>(&data)) {
    size = external->size;
  } else {
    // The outboard is not looked at.
    auto row = inline_row_get(tables.inline_data, hash);
    if (!row)
      return std::unexpected(ActorError::storage(std::move(row.error())));
    if (!*row) {
      ctx.replies.send(c.tx, IoResult<BlobStatus>(std::unexpect, inconsistent_data(fmt::format(
                                                                     "{} not found", hash))));
      return {};
    }
    // Inline data has no size in this branch but the row's length: a row of 12 bytes gives
    // Complete{12}.
    size = (*row)->size();
  }
  ctx.replies.send(c.tx, IoResult<BlobStatus>(BlobStatus{BlobStatus::Complete{size}}));
  return {};
}

// Empties a set held in memory and touches no table, which is why it can be served alongside the
// reads.
void serve_clear_protected(ClearProtectedCommand& c, ServeContext& ctx) {
  ctx.protected_hashes.clear();
  ctx.replies.send(c.tx, IoResult<void>());
}

void print_line(const std::string& line) {
  // Writes by length and without a format string, so a percent sign or a zero byte in a tag name
  // comes out as it is.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Walks the table from its first key to its last and calls `line` on each row. An error from
// `line` ends the walk and is returned as it is; an empty table succeeds without a call.
template <class Table, class Line>
ActorResult<void> dump_table(const Table& table, Line line) {
  auto range = whole_range(table);
  if (!range)
    return std::unexpected(ActorError::storage(std::move(range.error())));
  for (;;) {
    auto entry = range->next(kelm::RangeSide::Front);
    if (!entry)
      return std::unexpected(ActorError::storage(std::move(entry.error())));
    if (!*entry)
      return {};
    auto printed = line((*entry)->key(), (*entry)->value());
    if (!printed)
      return printed;
  }
}

template <class Tables>
ActorResult<void> serve_dump(DumpCommand& c, Tables& tables, ServeContext& ctx) {
  log_event(meta_log(), spdlog::level::trace, "dumping database");
  // A row this store cannot have written stops the dump; it is answered to the requester.
  std::optional<IoError> unreadable;
  // Ends the dump on each path. Output is flushed before the reply is queued; a database failure
  // is returned with no reply from here, while an unreadable row is answered to the requester and
  // the command succeeds.
  auto finish = [&](ActorResult<void> walked) -> ActorResult<void> {
    std::fflush(stdout);
    if (!walked)
      return walked;
    if (unreadable)
      ctx.replies.send(c.tx, IoResult<void>(std::unexpect, *unreadable));
    else
      ctx.replies.send(c.tx, IoResult<void>());
    return {};
  };
  auto walked =
      dump_table(tables.blobs, [&](kelm::Bytes key, kelm::Bytes value) -> ActorResult<void> {
        const Hash hash = Hash::from_slice(key);
        auto state = decode_entry_state(value);
        if (!state) {
          unreadable = inconsistent_data(fmt::format("the entry of {} does not decode ({})", hash,
                                                     entry_state_decode_error_text(state.error())));
          // This error serves to break off dump_table's loop. The reason shown to the requester is
          // in `unreadable`, and finish({}) drops this value.
          return std::unexpected(ActorError::inconsistent({}));
        }
        print_line(fmt::format("blobs: {} -> {}", hash, entry_state_debug(*state)));
        return {};
      });
  // Tells a walk stopped by an unreadable row from one stopped by the database, as both arrive as
  // a failed `walked`.
  auto stopped = [&] { return unreadable.has_value(); };
  if (!walked && stopped())
    return finish({});
  if (!walked)
    return finish(std::move(walked));
  walked = dump_table(tables.tags, [&](kelm::Bytes key, kelm::Bytes value) -> ActorResult<void> {
    const Tag tag = Tag::from_bytes(key);
    auto content = HashAndFormat::from_bytes(value);
    if (!content) {
      unreadable = inconsistent_data(fmt::format("the value of tag {} does not decode ({})",
                                                 tag.display(), wire_error_text(content.error())));
      return std::unexpected(ActorError::inconsistent({}));
    }
    print_line(fmt::format("tags: {} -> {}", tag.display(), content->debug()));
    return {};
  });
  if (!walked && stopped())
    return finish({});
  if (!walked)
    return finish(std::move(walked));
  // The inline tables print the length of the value, not its bytes. Nothing is decoded from the
  // value, so a failure here comes from the database and needs no `stopped` test.
  walked = dump_table(tables.inline_data, [&](kelm::Bytes key, kelm::Bytes value) {
    print_line(fmt::format("inline_data: {} -> {}", Hash::from_slice(key), value.size()));
    return ActorResult<void>();
  });
  if (!walked)
    return finish(std::move(walked));
  walked = dump_table(tables.inline_outboard, [&](kelm::Bytes key, kelm::Bytes value) {
    print_line(fmt::format("inline_outboard: {} -> {}", Hash::from_slice(key), value.size()));
    return ActorResult<void>();
  });
  return finish(std::move(walked));
}

}  // namespace

// Runs one command against either kind of tables. The caller must pass one of the four kinds
// tested below, since any other ends in the fatal call.
template <class Tables>
ActorResult<void> serve_read_only(MetaCommand& command, Tables& tables, ServeContext& ctx) {
  // The visit fetches the command's own span as the parent, so each alternative of MetaCommand
  // needs a `span` member to compile.
  const Span tx(std::visit([](const auto& c) -> const Span& { return c.span; }, command), "tx",
                fmt::format("op={}", ctx.op));
  // Must stay a named object: it keeps the span entered until the function returns, so the log
  // lines of the command fall inside it.
  const auto entered = tx.enter();
  log_event(meta_log(), spdlog::level::trace, "{}", meta_command_debug(command));
  if (auto* get = std::get_if<GetCommand>(&command))
    return serve_get(*get, tables, ctx);
  if (auto* status = std::get_if<BlobStatusCommand>(&command))
    return serve_blob_status(*status, tables, ctx);
  if (auto* clear = std::get_if<ClearProtectedCommand>(&command)) {
    serve_clear_protected(*clear, ctx);
    return {};
  }
  if (auto* dump = std::get_if<DumpCommand>(&command))
    return serve_dump(*dump, tables, ctx);
  ombrik::fatal("serve_read_only: not a read-only command");
}

// The template's body is in this source file, so callers elsewhere link against these two
// instantiations; a further table type needs its own line.
template ActorResult<void> serve_read_only(MetaCommand&, ReadBlobTables&, ServeContext&);
template ActorResult<void> serve_read_only(MetaCommand&, BlobTables&, ServeContext&);

}  // namespace ovra_blobs::detail
