// The read-write commands: Delete, the tag commands, and Set and Update of entry states.
#include <fmt/format.h>

#include "ovra-blobs/store/fs/meta/serve.hpp"

namespace ovra_blobs::detail {

namespace {

// For failures of the database itself. Handlers return it without sending a reply, while a fault
// of the request is replied to and counts as served. `where` is a default argument so that the
// place recorded is the caller's, not this function.
std::unexpected<ActorError> storage_failure(
    kelm::StoreError error, ActorError::Where where = ActorError::Where::current()) {
  return std::unexpected(ActorError::storage(std::move(error), where));
}

// Only a storage error is a failure. What else row_remove reports is dropped, since callers also
// pass hashes that may have no row.
ActorResult<void> remove_inline(InlineTable& table, const Hash& hash) {
  if (auto removed = row_remove(table, hash); !removed)
    return storage_failure(std::move(removed.error()));
  return {};
}

// ---- Delete.

ActorResult<void> delete_one(const Hash& hash, bool force, BlobTables& tables, ServeContext& ctx) {
  // Set and Update add their hash to this set, so a Delete that follows them leaves the entry
  // alone unless it is forced.
  if (!force && ctx.protected_hashes.contains(hash)) {
    log_event(meta_log(), spdlog::level::trace, "delete {}: skip (protected)", hash);
    return {};
  }
  if (tables.delete_set->held(hash)) {
    // A worker of the file store has the hash in use (an import or a download may be writing
    // its files): the entry and the files stay, whatever the force.
    log_event(meta_log(), spdlog::level::trace, "delete {}: skip (in use)", hash);
    return {};
  }
  // The row is decoded within the block, so what remove() returned is released before the other
  // tables are changed.
  std::optional<DecodedEntryState> old;
  {
    auto removed = tables.blobs.remove(hash.span());
    if (!removed)
      return storage_failure(std::move(removed.error()));
    // No entry means nothing to do and no error. A hash listed twice in one request ends here the
    // second time.
    if (!*removed)
      return {};
    old = decode_entry_state((*removed)->bytes());
  }
  if (!*old) {
    // A row this store cannot have written: it goes with every file and row it may have had.
    log_event(meta_log(), spdlog::level::warn,
              "delete {}: its entry does not decode ({}); removing every file of it", hash,
              entry_state_decode_error_text(old->error()));
    // Without a readable state there is no telling which files exist, so all four parts are queued
    // and both inline rows removed.
    tables.delete_set->queue(
        hash, {FilePart::Outboard, FilePart::Data, FilePart::Sizes, FilePart::Bitfield});
    if (auto r = remove_inline(tables.inline_data, hash); !r)
      return r;
    return remove_inline(tables.inline_outboard, hash);
  }
  const EntryState& state = **old;
  // A partial entry keeps everything in files: store_inline_rows leaves rows only for complete
  // states, so no inline row needs removing here.
  if (state.as_partial()) {
    log_event(meta_log(), spdlog::level::trace, "delete {}: currently partial. will be deleted.",
              hash);
    tables.delete_set->queue(
        hash, {FilePart::Outboard, FilePart::Data, FilePart::Sizes, FilePart::Bitfield});
    return {};
  }
  log_event(meta_log(), spdlog::level::trace, "delete {}: currently complete. will be deleted.",
            hash);
  const auto& complete = *state.as_complete();
  // A complete entry loses only what its locations name. With Inline data and an Owned outboard,
  // the data row is removed and the outboard file queued. Sizes and bitfield files are not queued,
  // since queue_replaced_files did that when the entry turned from partial to complete.
  if (complete.data_location.is_inline()) {
    if (auto r = remove_inline(tables.inline_data, hash); !r)
      return r;
  } else if (complete.data_location.is_owned()) {
    tables.delete_set->queue(hash, {FilePart::Data});
  }  // External files are never the store's to delete.
  if (complete.outboard_location.is_inline()) {
    if (auto r = remove_inline(tables.inline_outboard, hash); !r)
      return r;
  } else if (complete.outboard_location.is_owned()) {
    tables.delete_set->queue(hash, {FilePart::Outboard});
  }
  return {};
}

ActorResult<void> serve_delete(DeleteCommand& c, BlobTables& tables, ServeContext& ctx) {
  // The first storage error ends the loop with no reply, and the hashes after it are not tried.
  for (const Hash& hash : c.request.hashes) {
    if (auto r = delete_one(hash, c.request.force, tables, ctx); !r)
      return r;
  }
  // One reply covers the whole request. Skipped hashes (protected, in use or without an entry)
  // count as success, and the caller is not told of them.
  ctx.replies.send(c.tx, IoResult<void>());
  return {};
}

// ---- Tags.

ActorResult<void> insert_tag(TagsTable& tags, const Tag& name, const HashAndFormat& value) {
  // A tag of the same name is overwritten; the value it had is not looked at, only whether the
  // insertion failed.
  const auto bytes = value.to_bytes();
  if (auto old = tags.insert(name.bytes(), bytes); !old)
    return storage_failure(std::move(old.error()));
  return {};
}

ActorResult<void> serve_set_tag(SetTagCommand& c, BlobTables& tables, ServeContext& ctx) {
  // A failed insertion ends the batch: its transaction must not commit.
  if (auto r = insert_tag(tables.tags, c.request.name, c.request.value); !r)
    return r;
  ctx.replies.send(c.tx, IoResult<void>());
  return {};
}

ActorResult<void> serve_create_tag(CreateTagCommand& c, BlobTables& tables, ServeContext& ctx) {
  // The name is looked up in the same open table that insert_tag then writes, so it is still free
  // when it is stored.
  auto name = auto_tag_name(std::chrono::system_clock::now(), tables.tags);
  if (!name)
    return storage_failure(std::move(name.error()));
  if (auto r = insert_tag(tables.tags, *name, c.request.value); !r)
    return r;
  // The store picked the name, so the reply has to carry it. It is moved out only now because
  // insert_tag above still needed it.
  ctx.replies.send(c.tx, IoResult<Tag>(std::move(*name)));
  return {};
}

ActorResult<void> serve_delete_tags(DeleteTagsCommand& c, BlobTables& tables, ServeContext& ctx) {
  // The range takes in `from` and leaves out `to`: from "a" to "c" removes "a" and "b" but keeps
  // "c". An absent end is open, so a request with neither removes every tag.
  const auto bound = [](const std::optional<Tag>& tag, bool start) {
    if (!tag)
      return kelm::KeyBound::unbounded();
    return start ? kelm::KeyBound::included(tag->bytes()) : kelm::KeyBound::excluded(tag->bytes());
  };
  // The keys first: the table cannot change while its range is open.
  std::vector<Tag> doomed;
  {
    auto range = tables.tags.range(bound(c.request.from, true), bound(c.request.to, false));
    if (!range)
      return storage_failure(std::move(range.error()));
    for (;;) {
      auto entry = range->next(kelm::RangeSide::Front);
      if (!entry)
        return storage_failure(std::move(entry.error()));
      if (!*entry)
        break;
      // The key is made into a Tag of its own because it is needed after the entry and the range
      // are gone.
      doomed.push_back(Tag::from_bytes((*entry)->key()));
    }
  }
  // Counts the rows that remove() found, which is the number the caller gets.
  std::uint64_t removed = 0;
  for (const Tag& tag : doomed) {
    auto gone = tables.tags.remove(tag.bytes());
    if (!gone)
      return storage_failure(std::move(gone.error()));
    if (gone->has_value())
      ++removed;
  }
  ctx.replies.send(c.tx, IoResult<std::uint64_t>(removed));
  return {};
}

ActorResult<void> serve_rename_tag(RenameTagCommand& c, BlobTables& tables, ServeContext& ctx) {
  // The result has three layers, tested in turn below: a storage error, no such tag, and a value
  // that does not decode. Only the first fails the command; the other two are answered to the
  // caller before anything has changed.
  auto value = tag_get(tables.tags, c.request.from);
  if (!value)
    return storage_failure(std::move(value.error()));
  if (!*value) {
    ctx.replies.send(
        c.tx, IoResult<void>(std::unexpect, IoError(IoErrorKind::kNotFound, "tag not found")));
    return {};
  }
  if (!**value) {
    ctx.replies.send(
        c.tx, IoResult<void>(std::unexpect,
                             inconsistent_data(fmt::format(
                                 "the value of tag {} does not decode ({})",
                                 c.request.from.display(), wire_error_text((**value).error())))));
    return {};
  }
  const HashAndFormat content = ***value;
  // Removal comes before insertion so that renaming a tag to its own name keeps it; the other way
  // round would delete what was just inserted. A tag already named `to` is overwritten.
  if (auto gone = tables.tags.remove(c.request.from.bytes()); !gone)
    return storage_failure(std::move(gone.error()));
  if (auto r = insert_tag(tables.tags, c.request.to, content); !r)
    return r;
  ctx.replies.send(c.tx, IoResult<void>());
  return {};
}

// ---- Set and Update.

// The files a stored state made useless: a partial entry that becomes complete leaves its sizes
// and bitfield files, its data file unless the data is now Owned, and its outboard file unless
// the outboard is Owned.
void queue_replaced_files(const std::optional<DecodedEntryState>& old, const EntryState& stored,
                          const Hash& hash, DeleteBatch& batch) {
  // Nothing is queued when there was no entry, when it did not decode, when it was already
  // complete, or when the new state is still partial.
  if (!old || !*old || !(*old)->as_partial() || !stored.is_complete())
    return;
  // For example, a partial entry completed with Inline data and an Owned outboard loses its sizes,
  // bitfield and data files and keeps the outboard file.
  batch.queue(hash, {FilePart::Sizes, FilePart::Bitfield});
  const auto& complete = *stored.as_complete();
  if (!complete.data_location.is_owned())
    batch.queue(hash, {FilePart::Data});
  if (!complete.outboard_location.is_owned())
    batch.queue(hash, {FilePart::Outboard});
}

// Whether the state that was stored may have an inline row in the table of `data` (true) or of
// the outboard (false): it named one, or it could not be read.
bool may_have_inline_row(const std::optional<DecodedEntryState>& old, bool data) {
  // The outer optional is empty when there was no row; the inner result is an error when the row
  // did not decode. A partial state never names an inline row.
  if (!old)
    return false;
  if (!*old)
    return true;
  const auto* complete = (*old)->as_complete();
  if (complete == nullptr)
    return false;
  return data ? complete->data_location.is_inline() : complete->outboard_location.is_inline();
}

// The inline rows follow the stored state: the command's bytes where the stored state is Inline
// and the command brought them, no row where it is not.
ActorResult<void> store_inline_rows(const EntryState& stored, const EntryState& command_state,
                                    const std::optional<DecodedEntryState>& old, const Hash& hash,
                                    BlobTables& tables) {
  // `stored` decides whether a row should exist and `command_state` supplies its bytes. They can
  // differ in an Update, where `stored` is the union with the older entry.
  const auto* stored_complete = stored.as_complete();
  const auto* own = command_state.as_complete();
  const bool data_inline = stored_complete && stored_complete->data_location.is_inline();
  const bool outboard_inline = stored_complete && stored_complete->outboard_location.is_inline();
  // When the stored state is Inline but the command brought no inline bytes, neither branch runs
  // and the row from before stays as it is.
  if (data_inline && own && own->data_location.is_inline()) {
    const auto& bytes = std::get<DataLocation::Inline>(own->data_location.value).bytes;
    if (auto r = inline_row_insert(tables.inline_data, hash, bytes.span()); !r)
      return storage_failure(std::move(r.error()));
  } else if (!data_inline && may_have_inline_row(old, true)) {
    // Reached, for example, when Inline data becomes Owned: a row left here would outlast the
    // state that named it.
    if (auto r = remove_inline(tables.inline_data, hash); !r)
      return r;
  }
  // The outboard follows the same three ways, write, remove or leave, independently of the data.
  if (outboard_inline && own && own->outboard_location.is_inline()) {
    const auto& bytes = std::get<OutboardLocation::Inline>(own->outboard_location.value).bytes;
    if (auto r = inline_row_insert(tables.inline_outboard, hash, bytes.span()); !r)
      return storage_failure(std::move(r.error()));
  } else if (!outboard_inline && may_have_inline_row(old, false)) {
    if (auto r = remove_inline(tables.inline_outboard, hash); !r)
      return r;
  }
  return {};
}

void warn_unreadable_old(const std::optional<DecodedEntryState>& old, const Hash& hash) {
  // Both tests are needed: an absent entry is normal and gets no warning, only one that exists and
  // cannot be read.
  if (old && !*old) {
    log_event(meta_log(), spdlog::level::warn,
              "the stored entry of {} does not decode ({}); the new state replaces it", hash,
              entry_state_decode_error_text(old->error()));
  }
}

}  // namespace

ActorResult<void> handle_set_entry(SetCommand& c, BlobTables& tables, ServeContext& ctx) {
  // Done before anything can fail, so the hash is protected from an unforced Delete even if the
  // state below cannot be encoded.
  ctx.protected_hashes.insert(c.hash);
  const EntryState stored = c.state.stored_form();
  // Encoding comes before the first change to a table. A state that cannot be encoded is therefore
  // answered to the caller with the old entry, its rows and its files untouched.
  auto encoded = encode_entry_state(stored);
  if (!encoded) {
    ctx.replies.send(c.tx, IoResult<void>(std::unexpect, std::move(encoded.error())));
    return {};
  }
  // Set replaces whatever was there without merging. The previous state that the insertion hands
  // back decides which files and inline rows are cleaned up below.
  auto old = entry_state_insert(tables.blobs, c.hash, *encoded);
  if (!old)
    return storage_failure(std::move(old.error()));
  warn_unreadable_old(*old, c.hash);
  queue_replaced_files(*old, stored, c.hash, *tables.delete_set);
  if (auto r = store_inline_rows(stored, c.state, *old, c.hash, tables); !r)
    return r;
  ctx.replies.send(c.tx, IoResult<void>());
  return {};
}

ActorResult<void> handle_update_entry(UpdateCommand& c, BlobTables& tables, ServeContext& ctx) {
  ctx.protected_hashes.insert(c.hash);
  log_event(meta_log(), spdlog::level::trace, "updating hash {} to {}", c.hash,
            entry_state_fmt_short(c.state));
  // Unlike Set, the old state is read first, because the new one is merged with it.
  auto old = entry_state_get(tables.blobs, c.hash);
  if (!old)
    return storage_failure(std::move(old.error()));
  warn_unreadable_old(*old, c.hash);
  // This is the whole result when there is no old entry or it does not decode; only a readable one
  // takes part in the union.
  EntryState merged = c.state.stored_form();
  if (*old && **old) {
    auto united = entry_state_union(***old, merged);
    // States that cannot be united fail the command through its result, with no reply sent here,
    // whereas an encoding failure below is answered and counts as served.
    if (!united)
      return std::unexpected(std::move(united.error()));
    merged = std::move(*united);
  }
  auto encoded = encode_entry_state(merged);
  if (!encoded) {
    // The reply channel is optional in an Update. Without one, the warning in the log is the only
    // trace of the failure.
    if (c.tx)
      ctx.replies.send(*c.tx, IoResult<void>(std::unexpect, std::move(encoded.error())));
    else
      log_event(meta_log(), spdlog::level::warn, "update {}: {}", c.hash, encoded.error().text());
    return {};
  }
  // The merged state is compared, not the command's: a partial update that the union turns into a
  // complete entry also frees the partial files.
  queue_replaced_files(*old, merged, c.hash, *tables.delete_set);
  if (auto inserted = entry_state_insert(tables.blobs, c.hash, *encoded); !inserted)
    return storage_failure(std::move(inserted.error()));
  // The command's own state goes along as well, since the inline bytes to write are taken from it.
  if (auto r = store_inline_rows(merged, c.state, *old, c.hash, tables); !r)
    return r;
  if (c.tx)
    ctx.replies.send(*c.tx, IoResult<void>());
  return {};
}

ActorResult<void> handle_write_command(MetaCommand& command, BlobTables& tables,
                                       ServeContext& ctx) {
  // The span is a child of the one the command carries, whichever type it is, so log lines from
  // the handlers can be traced to their request.
  const Span tx(std::visit([](const auto& c) -> const Span& { return c.span; }, command), "tx",
                fmt::format("op={}", ctx.op));
  // The guard needs a name: it keeps the span entered until this function returns, and so through
  // the handler called below.
  const auto entered = tx.enter();
  log_event(meta_log(), spdlog::level::trace, "{}", meta_command_debug(command));
  if (auto* set = std::get_if<SetCommand>(&command))
    return handle_set_entry(*set, tables, ctx);
  if (auto* update = std::get_if<UpdateCommand>(&command))
    return handle_update_entry(*update, tables, ctx);
  if (auto* del = std::get_if<DeleteCommand>(&command))
    return serve_delete(*del, tables, ctx);
  if (auto* set_tag = std::get_if<SetTagCommand>(&command))
    return serve_set_tag(*set_tag, tables, ctx);
  if (auto* create = std::get_if<CreateTagCommand>(&command))
    return serve_create_tag(*create, tables, ctx);
  if (auto* delete_tags = std::get_if<DeleteTagsCommand>(&command))
    return serve_delete_tags(*delete_tags, tables, ctx);
  if (auto* rename = std::get_if<RenameTagCommand>(&command))
    return serve_rename_tag(*rename, tables, ctx);
  // Passing any command other than the seven above is a programming error of the caller, not a
  // failure to reply to.
  ombrik::fatal("handle_write_command: not a read-write command");
}

}  // namespace ovra_blobs::detail

namespace ovra_blobs {

// Finds a free name but does not reserve it. The caller has to insert it before the table changes
// again, as serve_create_tag does.
kelm::StoreResult<Tag> auto_tag_name(std::chrono::system_clock::time_point now,
                                     const TagsTable& tags) {
  // The time is turned into text once, so that every attempt differs only in its number.
  const std::string time = auto_tag_time_text(now);
  // There is no upper limit; the search ends at the first free name or a storage error. If the
  // candidates for attempts 0 and 1 are taken, the one for 2 is returned.
  for (std::uint32_t attempt = 0;; ++attempt) {
    Tag candidate = auto_tag_candidate(time, attempt);
    auto found = tags.get(candidate.bytes());
    if (!found)
      return std::unexpected(std::move(found.error()));
    if (!*found)
      return candidate;
  }
}

}  // namespace ovra_blobs
