#include "ovra-blobs/store/fs/import.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "ovra-blobs/store/fs/file_ops.hpp"
#include "ovra-blobs/store/fs/outboard.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/state_file.hpp"
#include "verified-tree/hash_tree.hpp"

namespace ovra_blobs {

namespace proto = api::proto;
namespace vt = verified_tree;
using ombrik::async::Task;
using Tx = proto::ItemSender<ImportItem>;

IoError entity_dead_error() {
  return IoError(IoErrorKind::kOther, "entity is dead");
}

IoError entity_busy_error() {
  return IoError(IoErrorKind::kResourceBusy, "");
}

namespace {

IoError progress_gone() {
  return IoError(IoErrorKind::kBrokenPipe, "the import's progress receiver is gone");
}

IoError joined(const ombrik::async::JoinError& error) {
  return IoError(IoErrorKind::kOther, error.text());
}

// Sends an item that frames the stream, waiting for room. `value` is one of the item's kinds
// (the item is built here, never as a temporary inside the caller's co_await).
template <class V>
Task<IoResult<void>> send_item(Tx& tx, V value) {
  ImportItem item{std::move(value)};
  auto sent = co_await tx.send(std::move(item));
  if (!sent)
    co_return IoResult<void>(std::unexpect, progress_gone());
  co_return IoResult<void>();
}

// Offers a progress item: dropped when the stream is full, an error when nobody listens.
IoResult<void> offer_item(Tx& tx, ImportItem item) {
  auto offered = tx.try_send(std::move(item));
  if (offered || offered.error().reason == ombrik::async::SendFailure::kFull)
    return {};
  return std::unexpected(progress_gone());
}

Task<> send_failure(Tx& tx, IoError error) {
  ImportItem item{ImportItem::Error{std::move(error)}};
  (void)co_await tx.send(std::move(item));
}

// Hands the finished entry to the store actor; a store that no longer listens drops it, and
// with it the entry's temp files.
Task<> hand_off(const StoreContext& ctx, ImportEntry entry, Tx tx, Span span) {
  StoreInternalCommand command{
      StoreInternalCommand::Import{std::move(entry), std::move(tx), std::move(span)}};
  (void)co_await ctx->internal.send(std::move(command));
}

// The progress reports of the outboard computation: offered per chunk group.
struct OutboardReports {
  Tx tx;

  std::function<IoResult<void>(std::uint64_t)> reporter() const {
    return [tx = tx](std::uint64_t offset) mutable -> IoResult<void> {
      return offer_item(tx, ImportItem{ImportItem::OutboardProgress{offset}});
    };
  }
};

// compute_outboard: the hash and the outboard of `source`, which moves into the returned entry
// (or is released on failure, removing its temp file).
Task<IoResult<ImportEntry>> compute_outboard(ImportDataSource source, BlobFormat format,
                                             Scope scope, const StoreContext& ctx, const Tx& tx,
                                             const Span& span) {
  struct Done {
    ImportDataSource source;
    IoResult<ComputedOutboard> computed;
  };
  OutboardReports reports{tx};
  auto work = [source = std::move(source), store = ctx, report = reports.reporter(),
               span]() mutable -> Done {
    const auto entered = span.enter();
    ByteStore data;
    std::uint64_t size = 0;
    if (auto* temp = std::get_if<ImportDataSource::TempFile>(&source.value)) {
      data = ByteStore::borrow(temp->file);
      size = temp->size;
    } else if (auto* external = std::get_if<ImportDataSource::External>(&source.value)) {
      data = ByteStore::borrow(external->file);
      size = external->size;
    } else {
      const auto& mem = std::get<ImportDataSource::Memory>(source.value);
      data = ByteStore(mem.bytes);
      size = mem.bytes.size();
    }
    auto computed =
        compute_outboard_blocking(data, size, store->options, OutboardWatch{report, {}});
    return Done{std::move(source), std::move(computed)};
  };
  auto done = co_await ombrik::async::spawn_blocking(std::move(work));
  if (!done)
    co_return IoResult<ImportEntry>(std::unexpect, joined(done.error()));
  if (!done->computed)
    co_return IoResult<ImportEntry>(std::unexpect, std::move(done->computed.error()));
  co_return ImportEntry{done->computed->hash, format, scope, std::move(done->source),
                        std::move(done->computed->outboard)};
}

// ---- Byte streams.

// The batches of a stream import: each batch, then the end at the end marker; an update stream
// that closes before the marker is kUnexpectedEof, with no text of its own.
class BatchSource {
 public:
  explicit BatchSource(proto::UpdateReceiver<ImportByteStreamUpdate> rx) : rx_(std::move(rx)) {}
  explicit BatchSource(SharedBytes only) : only_(std::move(only)) {}

  Task<IoResult<std::optional<SharedBytes>>> next() {
    using Out = IoResult<std::optional<SharedBytes>>;
    if (ended_)
      co_return Out(std::nullopt);
    if (!rx_) {
      ended_ = true;
      co_return Out(std::move(only_));
    }
    auto update = co_await rx_->recv();
    if (!update) {
      ended_ = true;
      co_return Out(std::unexpect, IoError(IoErrorKind::kUnexpectedEof, ""));
    }
    if (auto* bytes = std::get_if<ImportByteStreamUpdate::Bytes>(&update->value))
      co_return Out(std::move(bytes->data));
    ended_ = true;
    co_return Out(std::nullopt);
  }

 private:
  std::optional<proto::UpdateReceiver<ImportByteStreamUpdate>> rx_;
  std::optional<SharedBytes> only_;
  bool ended_ = false;
};

// The temp file of the disk phase, written in pieces of up to 1 MiB on the blocking pool.
class SpillFile {
 public:
  static Task<IoResult<SpillFile>> create(const StoreOptions& options, const Span& span) {
    TempFileGuard guard(temp_file_path(options.paths()));
    log_in(span, import_log(), spdlog::level::trace, "writing to temp file: {}", guard.debug());
    auto work = [path = guard.path()]() -> IoResult<File> {
      auto file = File::open_rw_create(path);
      if (!file)
        return file;
      if (auto emptied = file->set_len(0); !emptied)
        return std::unexpected(emptied.error());
      return file;
    };
    auto file = co_await ombrik::async::spawn_blocking(std::move(work));
    if (!file)
      co_return IoResult<SpillFile>(std::unexpect, joined(file.error()));
    if (!*file)
      co_return IoResult<SpillFile>(std::unexpect, std::move(file->error()));
    co_return SpillFile(std::move(guard), std::make_shared<File>(std::move(**file)));
  }

  // Appends `bytes`; they reach the file by the next flush.
  Task<IoResult<void>> append(std::span<const std::uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (pending_.size() >= kCopyBlock)
      co_return co_await flush();
    co_return IoResult<void>();
  }
  Task<IoResult<void>> append(const SharedBytes& bytes) { return append(bytes.span()); }

  Task<IoResult<void>> flush() {
    if (pending_.empty())
      co_return IoResult<void>();
    const std::uint64_t at = written_;
    written_ += pending_.size();
    auto work = [file = file_, at, bytes = std::move(pending_)] {
      return file->write_all_at(at, bytes);
    };
    pending_ = {};
    auto done = co_await ombrik::async::spawn_blocking(std::move(work));
    if (!done)
      co_return IoResult<void>(std::unexpect, joined(done.error()));
    co_return std::move(*done);
  }

  // The source of the import; the file must be flushed.
  ImportDataSource source(std::uint64_t size) && {
    return ImportDataSource{ImportDataSource::TempFile{std::move(guard_), std::move(*file_), size}};
  }

 private:
  SpillFile(TempFileGuard guard, std::shared_ptr<File> file)
      : guard_(std::move(guard)), file_(std::move(file)) {}
  TempFileGuard guard_;
  std::shared_ptr<File> file_;
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> pending_;
};

// collect_stream_source: gathers the batches in memory up to inline_data_limit, then in a temp
// file.
Task<IoResult<ImportDataSource>> collect_stream_source(BatchSource& batches,
                                                       const StoreOptions& options, Tx& tx,
                                                       const Span& span) {
  using Out = IoResult<ImportDataSource>;
  const std::uint64_t limit = options.inline_data_limit;
  auto first = co_await batches.next();
  if (!first)
    co_return Out(std::unexpect, std::move(first.error()));
  if (!*first)
    co_return ImportDataSource{ImportDataSource::Memory{SharedBytes()}};
  std::vector<SharedBytes> pending{std::move(**first)};
  auto second = co_await batches.next();
  if (!second)
    co_return Out(std::unexpect, std::move(second.error()));
  if (!*second && pending.front().size() <= limit)
    co_return ImportDataSource{ImportDataSource::Memory{std::move(pending.front())}};
  if (*second)
    pending.push_back(std::move(**second));

  std::uint64_t size = 0;
  std::vector<std::uint8_t> memory;
  std::optional<SpillFile> spill;
  std::size_t next_pending = 0;
  for (;;) {
    std::optional<SharedBytes> batch;
    if (next_pending < pending.size()) {
      batch = std::move(pending[next_pending++]);
    } else {
      auto got = co_await batches.next();
      if (!got)
        co_return Out(std::unexpect, std::move(got.error()));
      if (!*got)
        break;
      batch = std::move(**got);
    }
    size += batch->size();
    if (!spill) {
      if (size <= limit) {
        memory.insert(memory.end(), batch->span().begin(), batch->span().end());
        if (auto offered = offer_item(tx, ImportItem{ImportItem::CopyProgress{size}}); !offered)
          co_return Out(std::unexpect, std::move(offered.error()));
        continue;
      }
      auto created = co_await SpillFile::create(options, span);
      if (!created)
        co_return Out(std::unexpect, std::move(created.error()));
      spill.emplace(std::move(*created));
      if (auto w = co_await spill->append(memory); !w)
        co_return Out(std::unexpect, std::move(w.error()));
      memory = {};
      if (auto w = co_await spill->append(*batch); !w)
        co_return Out(std::unexpect, std::move(w.error()));
      continue;
    }
    if (auto w = co_await spill->append(*batch); !w)
      co_return Out(std::unexpect, std::move(w.error()));
    if (auto sent = co_await send_item(tx, ImportItem::CopyProgress{size}); !sent)
      co_return Out(std::unexpect, std::move(sent.error()));
  }
  if (!spill)
    co_return ImportDataSource{ImportDataSource::Memory{SharedBytes(std::move(memory))}};
  if (auto w = co_await spill->flush(); !w)
    co_return Out(std::unexpect, std::move(w.error()));
  co_return std::move(*spill).source(size);
}

std::uint64_t source_size(const ImportDataSource& source) {
  if (const auto* t = std::get_if<ImportDataSource::TempFile>(&source.value))
    return t->size;
  if (const auto* e = std::get_if<ImportDataSource::External>(&source.value))
    return e->size;
  return std::get<ImportDataSource::Memory>(source.value).bytes.size();
}

// The common tail of a stream import: Size, CopyDone, the outboard, the hand-off.
Task<IoResult<ImportEntry>> stream_import(BatchSource& batches, BlobFormat format, Scope scope,
                                          const StoreContext& ctx, Tx& tx, const Span& span) {
  auto source = co_await collect_stream_source(batches, ctx->options, tx, span);
  if (!source)
    co_return std::unexpected(std::move(source.error()));
  const std::uint64_t size = source_size(*source);
  if (auto sent = co_await send_item(tx, ImportItem::Size{size}); !sent)
    co_return std::unexpected(std::move(sent.error()));
  if (auto sent = co_await send_item(tx, ImportItem::CopyDone{}); !sent)
    co_return std::unexpected(std::move(sent.error()));
  co_return co_await compute_outboard(std::move(*source), format, scope, ctx, tx, span);
}

// The in-memory path of import_bytes.
Task<IoResult<ImportEntry>> import_bytes_in_memory(SharedBytes data, BlobFormat format, Scope scope,
                                                   Tx& tx) {
  if (auto sent = co_await send_item(tx, ImportItem::Size{data.size()}); !sent)
    co_return std::unexpected(std::move(sent.error()));
  if (auto sent = co_await send_item(tx, ImportItem::CopyDone{}); !sent)
    co_return std::unexpected(std::move(sent.error()));
  ImportEntry entry{Hash(), format, scope, ImportDataSource{ImportDataSource::Memory{data}},
                    ImportOutboard{ImportOutboard::Mem{SharedBytes()}}};
  if (data.size() <= 16384) {
    entry.hash = Hash::of(data.span());
  } else {
    // Only with inline limits above the defaults; large buffers are hashed on the pool.
    auto work = [data] { return vt::outboard_compute_in_memory(data.span(), 4); };
    auto computed = co_await ombrik::async::spawn_blocking(std::move(work));
    if (!computed)
      co_return std::unexpected(joined(computed.error()));
    entry.hash = Hash(computed->root);
    entry.outboard.value = ImportOutboard::Mem{SharedBytes(std::move(computed->data))};
  }
  co_return entry;
}

// ---- Paths.

// What import_path needs to know of the file, found on the blocking pool.
struct PathFacts {
  std::uint64_t size = 0;
};

IoResult<PathFacts> inspect_path(const std::filesystem::path& path) {
  struct stat link;
  if (::lstat(path.c_str(), &link) != 0)
    return std::unexpected(IoError::from_errno(errno));
  struct stat target;
  const bool resolves = ::stat(path.c_str(), &target) == 0;
  const int target_errno = errno;
  if (!S_ISLNK(link.st_mode) && !(resolves && S_ISREG(target.st_mode)))
    return std::unexpected(IoError(IoErrorKind::kInvalidInput, "path is not a file or symlink"));
  if (!resolves)
    return std::unexpected(IoError::from_errno(target_errno));
  if (!S_ISREG(target.st_mode))
    return std::unexpected(IoError(IoErrorKind::kInvalidInput, "path is not a file or symlink"));
  return PathFacts{static_cast<std::uint64_t>(target.st_size)};
}

// The same for a file the caller opened.
IoResult<PathFacts> inspect_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError(IoErrorKind::kInvalidInput, "path is not a file or symlink"));
  return PathFacts{static_cast<std::uint64_t>(st.st_size)};
}

// The file the request names: its own descriptor on the caller's open file, or `path` opened.
IoResult<File> open_source(const ImportPathRequest& request) {
  if (request.file)
    return File::duplicate(request.file->get());
  return File::open_read(request.path);
}

// What the copy of a Copy import gives: how it placed the bytes, the copy opened for reading and,
// for a copy of the bytes, the outboard hashed from them on their way.
struct Copied {
  CloneOrCopy outcome;
  File file;
  std::optional<ComputedOutboard> computed;
};

// The Copy mode of a large file. A clone is hashed once it is made; otherwise each piece of the
// file is read once, written to the temp file and hashed from the same buffer, on every processor
// at once (copy_and_compute_outboard_blocking), within the one job of the blocking pool: no job
// there waits for another, which could hold a thread that the other needs.
Task<IoResult<ImportEntry>> import_copy(const ImportPathRequest& request, std::uint64_t size,
                                        BlobFormat format, Scope scope, const StoreContext& ctx,
                                        Tx& tx, const Span& span) {
  const std::filesystem::path& path = request.path;
  using Out = IoResult<ImportEntry>;
  TempFileGuard guard(temp_file_path(ctx->options.paths()));
  Tx copy_tx = tx;
  auto copy_work = [request, target = guard.path(), size, copy_tx, store = ctx,
                    span]() mutable -> IoResult<Copied> {
    const auto entered = span.enter();
    auto source = open_source(request);
    if (!source)
      return std::unexpected(source.error());
    if (store->options.clone_files) {
      auto cloned = clone_file_of_size(size, *source, target);
      if (!cloned)
        return std::unexpected(cloned.error());
      if (*cloned) {
        auto file = File::open_read(target);
        if (!file)
          return std::unexpected(file.error());
        return Copied{CloneOrCopy::Reflinked, std::move(*file), std::nullopt};
      }
    }
    auto to = File::create_truncate(target);
    if (!to)
      return std::unexpected(to.error());
    // Writes into space reserved at once took about half the time on ext4 (1 GiB on 3 threads:
    // 0.24-0.27 s against 0.41-0.49 s).
    preallocate(*to, size);
    // The copy's progress: the start of each run of groups, offered as it is read.
    const OutboardWatch watch{[&copy_tx](std::uint64_t offset) {
                                return offer_item(copy_tx,
                                                  ImportItem{ImportItem::CopyProgress{offset}});
                              },
                              {}};
    auto computed = copy_and_compute_outboard_blocking(*source, *to, size, store->options, watch);
    if (!computed)
      return std::unexpected(computed.error());
    auto file = File::open_read(target);
    if (!file)
      return std::unexpected(file.error());
    return Copied{CloneOrCopy::Copied, std::move(*file), std::move(*computed)};
  };
  auto copied = co_await ombrik::async::spawn_blocking(std::move(copy_work));
  if (!copied)
    co_return Out(std::unexpect, joined(copied.error()));
  if (!*copied)
    co_return Out(std::unexpect, std::move(copied->error()));
  log_in(span, import_log(), spdlog::level::trace, "imported {} to {}, {}", path.string(),
         guard.debug(), clone_or_copy_debug((*copied)->outcome));
  if (auto sent = co_await send_item(tx, ImportItem::CopyDone{}); !sent)
    co_return Out(std::unexpect, std::move(sent.error()));
  ImportDataSource source{
      ImportDataSource::TempFile{std::move(guard), std::move((*copied)->file), size}};
  if (auto& computed = (*copied)->computed) {
    co_return ImportEntry{computed->hash, format, scope, std::move(source),
                          std::move(computed->outboard)};
  }
  co_return co_await compute_outboard(std::move(source), format, scope, ctx, tx, span);
}

Task<IoResult<ImportEntry>> import_path_entry(proto::ImportPathMsg& msg, const StoreContext& ctx,
                                              const Span& span) {
  using Out = IoResult<ImportEntry>;
  const ImportPathRequest& request = msg.request;
  if (!path_is_absolute(request.path))
    co_return Out(std::unexpect, IoError(IoErrorKind::kInvalidInput, "path must be absolute"));
  auto inspect = [path = request.path, file = request.file] {
    return file ? inspect_file(file->get()) : inspect_path(path);
  };
  auto facts = co_await ombrik::async::spawn_blocking(std::move(inspect));
  if (!facts)
    co_return Out(std::unexpect, joined(facts.error()));
  if (!*facts)
    co_return Out(std::unexpect, std::move(facts->error()));
  const std::uint64_t size = (*facts)->size;
  if (auto sent = co_await send_item(msg.tx, ImportItem::Size{size}); !sent)
    co_return Out(std::unexpect, std::move(sent.error()));

  if (size <= ctx->options.inline_data_limit) {
    auto read = [request]() -> IoResult<std::vector<std::uint8_t>> {
      auto file = open_source(request);
      if (!file)
        return std::unexpected(file.error());
      return file->read_all();
    };
    auto bytes = co_await ombrik::async::spawn_blocking(std::move(read));
    if (!bytes)
      co_return Out(std::unexpect, joined(bytes.error()));
    if (!*bytes)
      co_return Out(std::unexpect, std::move(bytes->error()));
    if (auto sent = co_await send_item(msg.tx, ImportItem::CopyDone{}); !sent)
      co_return Out(std::unexpect, std::move(sent.error()));
    ImportDataSource source{ImportDataSource::Memory{SharedBytes(std::move(**bytes))}};
    co_return co_await compute_outboard(std::move(source), request.format, request.scope, ctx,
                                        msg.tx, span);
  }

  if (request.mode == ImportMode::TryReference) {
    // Where the file system clones, the store gets its own copy at no cost, safe from later
    // edits of the user's file.
    if (ctx->options.clone_files) {
      TempFileGuard guard(temp_file_path(ctx->options.paths()));
      auto clone = [request, target = guard.path(), size]() -> IoResult<File> {
        auto source = open_source(request);
        if (!source)
          return std::unexpected(source.error());
        if (!clone_file(*source, target))
          return std::unexpected(IoError(IoErrorKind::kOther, "no clone"));
        auto file = File::open_rw(target);
        if (!file)
          return file;
        auto length = file->len();
        if (!length || *length < size)
          return std::unexpected(
              IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
        if (*length > size) {
          if (auto cut = file->set_len(size); !cut)
            return std::unexpected(cut.error());
        }
        return file;
      };
      auto cloned = co_await ombrik::async::spawn_blocking(std::move(clone));
      if (cloned && *cloned) {
        log_in(span, import_log(), spdlog::level::trace, "imported {} to {}, {}",
               request.path.string(), guard.debug(), "Reflinked");
        if (auto sent = co_await send_item(msg.tx, ImportItem::CopyDone{}); !sent)
          co_return Out(std::unexpect, std::move(sent.error()));
        ImportDataSource source{
            ImportDataSource::TempFile{std::move(guard), std::move(**cloned), size}};
        co_return co_await compute_outboard(std::move(source), request.format, request.scope, ctx,
                                            msg.tx, span);
      }
    }
    auto open = [request] { return open_source(request); };
    auto file = co_await ombrik::async::spawn_blocking(std::move(open));
    if (!file)
      co_return Out(std::unexpect, joined(file.error()));
    if (!*file)
      co_return Out(std::unexpect, std::move(file->error()));
    ImportDataSource source{ImportDataSource::External{request.path, std::move(**file), size}};
    co_return co_await compute_outboard(std::move(source), request.format, request.scope, ctx,
                                        msg.tx, span);
  }
  co_return co_await import_copy(request, size, request.format, request.scope, ctx, msg.tx, span);
}

}  // namespace

Task<> import_bytes(proto::ImportBytesMsg msg, StoreContext ctx) {
  const Span span(msg.span, "import_bytes", fmt::format("data={}", msg.request.data.size()));
  const std::uint64_t n = msg.request.data.size();
  const std::uint64_t outboard_size = vt::HashTree{n, 4}.outboard_size();
  const bool in_memory =
      n <= ctx->options.inline_data_limit && outboard_size <= ctx->options.inline_outboard_limit;
  std::optional<IoResult<ImportEntry>> entry;
  if (in_memory) {
    entry.emplace(co_await import_bytes_in_memory(std::move(msg.request.data), msg.request.format,
                                                  msg.request.scope, msg.tx));
  } else {
    BatchSource batches(std::move(msg.request.data));
    entry.emplace(
        co_await stream_import(batches, msg.request.format, msg.request.scope, ctx, msg.tx, span));
  }
  if (!*entry) {
    co_await send_failure(msg.tx, std::move(entry->error()));
    co_return;
  }
  co_await hand_off(ctx, std::move(**entry), std::move(msg.tx), msg.span);
}

Task<> import_byte_stream(proto::ImportByteStreamMsg msg, StoreContext ctx) {
  const Span span(msg.span, "import_byte_stream");
  BatchSource batches(std::move(msg.rx));
  auto entry =
      co_await stream_import(batches, msg.request.format, msg.request.scope, ctx, msg.tx, span);
  if (!entry) {
    co_await send_failure(msg.tx, std::move(entry.error()));
    co_return;
  }
  co_await hand_off(ctx, std::move(*entry), std::move(msg.tx), msg.span);
}

Task<> import_path(proto::ImportPathMsg msg, StoreContext ctx) {
  const Span span(msg.span, "import_path", fmt::format("path=\"{}\"", msg.request.path.string()));
  auto entry = co_await import_path_entry(msg, ctx, span);
  if (!entry) {
    co_await send_failure(msg.tx, std::move(entry.error()));
    co_return;
  }
  co_await hand_off(ctx, std::move(*entry), std::move(msg.tx), msg.span);
}

// ---- Finishing.

namespace {

// The locations of a finished import and the complete storage that opens them.
struct Settled {
  EntryState state;
  CompleteStorage storage;
};

// Moves the entry's temp files into the data folder (synced before and after with sync_files)
// and opens what the entry names. Blocks.
IoResult<Settled> settle(ImportEntry entry, const HashFiles& files) {
  const StoreOptions& o = files.options;
  const StorePaths paths = o.paths();
  const bool sync = o.sync_files;
  bool moved = false;
  const auto move_into_place = [&](TempFileGuard guard, const std::filesystem::path& target,
                                   const char* what) -> IoResult<void> {
    if (o.hooks.finish_import_step)
      o.hooks.finish_import_step(fmt::format("moving {}", what));
    if (sync) {
      if (auto synced = sync_file_at_path(guard.path()); !synced)
        return synced;
    }
    log_event(store_log(), spdlog::level::trace, "moving temp file to owned {} location: {} -> {}",
              what, guard.debug(), target.string());
    auto renamed = std::move(guard).persist(target);
    if (!renamed) {
      log_event(store_log(), spdlog::level::err,
                "failed to move temp file to owned {} location {}: {}", what, target.string(),
                renamed.error().text());
      return renamed;
    }
    moved = true;
    return {};
  };

  Settled out;
  DataLocation data_location;
  if (auto* mem = std::get_if<ImportDataSource::Memory>(&entry.source.value)) {
    data_location.value = DataLocation::Inline{mem->bytes};
    out.storage.data = ByteStore(mem->bytes);
    out.storage.size = mem->bytes.size();
  } else if (auto* external = std::get_if<ImportDataSource::External>(&entry.source.value)) {
    data_location.value = DataLocation::External{{external->path}, external->size};
    out.storage.size = external->size;
  } else {
    auto& temp = std::get<ImportDataSource::TempFile>(entry.source.value);
    const auto target = data_file_path(paths, files.hash);
    if (auto placed = move_into_place(std::move(temp.guard), target, "data"); !placed)
      return std::unexpected(placed.error());
    data_location.value = DataLocation::Owned{temp.size};
    out.storage.size = temp.size;
  }
  OutboardLocation outboard_location;
  if (auto* mem = std::get_if<ImportOutboard::Mem>(&entry.outboard.value)) {
    if (mem->bytes.empty()) {
      outboard_location.value = OutboardLocation::NotNeeded{};
      out.storage.outboard = ByteStore(SharedBytes());
    } else {
      outboard_location.value = OutboardLocation::Inline{mem->bytes};
      out.storage.outboard = ByteStore(mem->bytes);
    }
  } else {
    auto& temp = std::get<ImportOutboard::TempFile>(entry.outboard.value);
    const auto target = outboard_file_path(paths, files.hash);
    if (auto placed = move_into_place(std::move(temp.guard), target, "outboard"); !placed)
      return std::unexpected(placed.error());
    outboard_location.value = OutboardLocation::Owned{};
  }
  if (sync && moved) {
    if (auto synced = ombrik::sync_folder(paths.data_dir); !synced)
      return std::unexpected(IoError(IoErrorKind::kOther, synced.error().text()));
  }
  // The complete storage opens what the entry now names.
  if (data_location.is_owned()) {
    auto file = File::open_read(data_file_path(paths, files.hash));
    if (!file)
      return std::unexpected(file.error());
    out.storage.data = ByteStore(share_file(std::move(*file)));
  } else if (const auto* ext = std::get_if<DataLocation::External>(&data_location.value)) {
    if (ext->paths.empty())
      return std::unexpected(IoError(IoErrorKind::kOther, "no external data path"));
    auto file = File::open_read(ext->paths.front());
    if (!file)
      return std::unexpected(file.error());
    out.storage.data = ByteStore(share_file(std::move(*file)));
  }
  if (outboard_location.is_owned()) {
    auto file = File::open_read(outboard_file_path(paths, files.hash));
    if (!file)
      return std::unexpected(file.error());
    out.storage.outboard = ByteStore(share_file(std::move(*file)));
  }
  out.state = EntryState::complete(std::move(data_location), std::move(outboard_location));
  return out;
}

Task<IoResult<void>> finish_import(StoreInternalCommand::Import& command, const EntityContext& ctx,
                                   const Span& span) {
  log_in(span, store_log(), spdlog::level::trace, "finish_import {}", command.entry.debug());
  co_await ctx.handle->load(ctx, span);
  // A deletion of this hash queued earlier must not remove what this import puts in place: the
  // worker holds the hash, and the protect cancels what a deletion served before the hold
  // queued. The files are moved and recorded even when the handle is complete already, so that
  // what the import answers is what the store holds.
  ctx.store->protect.protect(ctx.hash, {FilePart::Data, FilePart::Outboard});
  auto work = [entry = std::move(command.entry), store = ctx.store, hash = ctx.hash,
               span]() mutable {
    const auto entered = span.enter();
    return settle(std::move(entry), HashFiles{hash, store->options, store->protect});
  };
  auto settled = co_await ombrik::async::spawn_blocking(std::move(work));
  if (!settled)
    co_return IoResult<void>(std::unexpect, joined(settled.error()));
  if (!*settled)
    co_return IoResult<void>(std::unexpect, std::move(settled->error()));
  co_await ctx.handle->replace_storage(std::move((*settled)->storage));
  auto recorded =
      co_await meta_update(*ctx.store, ctx.hash, std::move((*settled)->state), span, ctx.hold);
  if (!recorded) {
    // The database does not hold the blob, so the handle must not say it does: a later import
    // of the same content would be answered from it and never recorded. Poisoned, as after a
    // failed load, until an import completes it or the worker starts afresh.
    (void)co_await ctx.handle->set_storage(VerifiedFileStorage{VerifiedFileStorage::Poisoned{}});
    co_return recorded;
  }
  if (ctx.store->options.hooks.finish_import_step)
    ctx.store->options.hooks.finish_import_step("recorded");
  co_await ctx.handle->remove_leftover_files(ctx);
  co_return recorded;
}

}  // namespace

Task<> finish_import_command(StoreInternalCommand::Import command, TempTag tag,
                             EntityAccess access) {
  if (access.kind != EntityAccess::Kind::Active) {
    IoError error =
        access.kind == EntityAccess::Kind::Busy ? entity_busy_error() : entity_dead_error();
    ImportItem item{ImportItem::Error{std::move(error)}};
    (void)co_await command.tx.send(std::move(item));
    co_return;  // the tag and the entry's temp files go with the command
  }
  const EntityContext& ctx = *access.context;
  const Span span(command.span, "finish_import", fmt::format("hash={}", ctx.hash.short_hex()));
  IoResult<void> finished = co_await finish_import(command, ctx, span);
  ImportItem item = finished ? ImportItem{ImportItem::Done{std::move(tag)}}
                             : ImportItem{ImportItem::Error{std::move(finished.error())}};
  (void)co_await command.tx.send(std::move(item));
}

}  // namespace ovra_blobs
