#include "ovra-blobs/store/fs/hash_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "ovra-blobs/api/range_spec.hpp"
#include "ovra-blobs/store/fs/file_ops.hpp"
#include "ovra-blobs/store/fs/import.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/random.hpp"
#include "platform/base/state_file.hpp"
#include "verified-tree/chunk_iter.hpp"
#include "verified-tree/encode.hpp"

namespace ovra_blobs {

namespace proto = api::proto;
namespace vt = verified_tree;
using ombrik::async::Task;

namespace {

IoError joined(const ombrik::async::JoinError& error) {
  return IoError(IoErrorKind::kOther, error.text());
}

IoError stream_gone() {
  return IoError(IoErrorKind::kBrokenPipe, "the requester's stream is gone");
}

Span command_span(const Span& parent, const char* name, const Hash& hash) {
  return Span(parent, name, fmt::format("hash={}", hash.short_hex()));
}

IoError access_error(const EntityAccess& access) {
  return access.kind == EntityAccess::Kind::Busy ? entity_busy_error() : entity_dead_error();
}

}  // namespace

// ---- Observe.

namespace {

// Wakes the observation once its observer has gone, so that an observation whose observer left
// while nothing changes ends at once.
Task<> watch_observer(proto::ItemSender<Bitfield> tx, std::shared_ptr<VerifiedFileHandle> handle) {
  co_await tx.closed();
  handle->wake();
}

}  // namespace

Task<> observe_command(proto::ObserveMsg msg, EntityAccess access) {
  if (access.kind != EntityAccess::Kind::Active)
    co_return;  // the update sender goes with the command: the stream ends without an item
  const EntityContext& ctx = *access.context;
  const Span span = command_span(msg.span, "observe", ctx.hash);
  log_in(span, store_log(), spdlog::level::trace, "{}", msg.request.debug());
  co_await ctx.handle->load(ctx, span);
  std::uint64_t seen = ctx.handle->version();
  auto value = co_await ctx.handle->observed_bitfield();
  if (!value)
    co_return;
  Bitfield last = *value;
  if (auto sent = co_await msg.tx.send(std::move(*value)); !sent)
    co_return;
  // The watcher ends with this task's frame (the set aborts it), releasing its sender.
  ombrik::async::TaskSet<> watcher(co_await boost::asio::this_coro::executor);
  watcher.spawn(watch_observer(msg.tx, ctx.handle));
  for (;;) {
    seen = co_await ctx.handle->changed(seen);
    if (msg.tx.is_closed())
      co_return;  // the observer went away
    auto next = co_await ctx.handle->observed_bitfield();
    if (!next)
      co_return;
    // A change that leaves the bitfield as it was is not sent again.
    if (*next == last)
      continue;
    last = *next;
    if (auto sent = co_await msg.tx.send(std::move(*next)); !sent)
      co_return;
  }
}

// ---- Import of verified data.

namespace {

// The most leaf bytes one write_batch of an import gathers from groups already received.
constexpr std::size_t kImportBatchBytes = 1 << 20;

// One batch written by the handle, on a task of its own: the import receives meanwhile.
Task<IoResult<void>> write_batch_task(EntityContext ctx, std::vector<ImportVerifiedItem> items,
                                      Bitfield batch, Span span) {
  co_return co_await ctx.handle->write_batch(ctx, std::move(items), std::move(batch), span);
}

// Writes the items as they come, a batch per trip to the blocking pool. A group is a run of
// parents and the leaves after them; it is whole once the next parent (or the end) arrives.
// Whole groups already queued in the channel join one batch (up to kImportBatchBytes of
// leaves); the import never waits for more items while a whole group is unwritten, so what
// is stored when it stops is what a batch per group would have stored.
// While one batch is being written the import takes the items that arrive into the next; that
// one is handed to the handle only once the previous write has ended, so the batches are stored
// in their order and a stop between them leaves stored a prefix of the stream's whole groups.
Task<IoResult<void>> import_verified_items(proto::ImportVerifiedMsg& msg, const EntityContext& ctx,
                                           const Span& span) {
  const std::uint64_t size = msg.request.size;
  log_in(span, store_log(), spdlog::level::trace, "importing verified: {} {} bytes",
         ctx.hash.short_hex(), size);
  // The items not yet handed to a write: the first `whole` of them are whole groups, whose
  // leaves hold `whole_bytes` and cover `whole_ranges`; the leaves after them cover
  // `open_ranges`.
  std::vector<ImportVerifiedItem> batch;
  std::size_t whole = 0;
  std::size_t whole_bytes = 0;
  std::size_t open_bytes = 0;
  vt::ChunkRanges whole_ranges;
  vt::ChunkRanges open_ranges;
  // The write in flight, if any: its task is the only one in `writing`.
  ombrik::async::TaskSet<IoResult<void>> writing(co_await boost::asio::this_coro::executor);
  bool in_flight = false;
  auto close_group = [&] {
    whole = batch.size();
    whole_ranges |= open_ranges;
    open_ranges = {};
    whole_bytes += open_bytes;
    open_bytes = 0;
  };
  // Hands the whole groups to a write of their own; nothing may be in flight.
  auto start_whole = [&] {
    std::vector<ImportVerifiedItem> items;
    if (whole == batch.size()) {
      items = std::move(batch);
      batch = {};
    } else {
      const auto split = batch.begin() + static_cast<std::ptrdiff_t>(whole);
      items.assign(std::make_move_iterator(batch.begin()), std::make_move_iterator(split));
      batch.erase(batch.begin(), split);
    }
    whole = 0;
    whole_bytes = 0;
    Bitfield bitfield{size, std::move(whole_ranges)};
    whole_ranges = {};
    writing.spawn(write_batch_task(ctx, std::move(items), std::move(bitfield), span));
    in_flight = true;
  };
  // Waits for the write in flight, if any, to end.
  auto written = [&]() -> Task<IoResult<void>> {
    if (!in_flight)
      co_return IoResult<void>();
    in_flight = false;
    auto done = co_await writing.join_next();
    if (!done)
      co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "batch write lost"));
    if (!*done)
      co_return IoResult<void>(std::unexpect, joined(done->error()));
    co_return std::move(**done);
  };
  for (;;) {
    std::optional<ImportVerifiedItem> item;
    // Whole groups wait: take what already arrived while the batch has room.
    if (whole_bytes < kImportBatchBytes) {
      if (auto ready = msg.rx.try_recv())
        item.emplace(std::move(*ready));
    }
    if (!item) {
      if (in_flight) {
        // Nothing more to take now: the write ends before the next one starts.
        if (auto done = co_await written(); !done)
          co_return done;
        continue;
      }
      if (whole > 0) {
        start_whole();
        continue;
      }
      item = co_await msg.rx.recv();
      if (!item)
        break;
    }
    const bool is_parent = std::holds_alternative<ImportVerifiedItem::Parent>(item->value);
    if (is_parent && !batch.empty() &&
        std::holds_alternative<ImportVerifiedItem::Leaf>(batch.back().value)) {
      close_group();
    }
    if (const auto* leaf = std::get_if<ImportVerifiedItem::Leaf>(&item->value)) {
      const bool fits = leaf->data.size() <= UINT64_MAX - leaf->offset;
      const vt::ChunkRanges chunks =
          fits ? chunk_ranges_of_bytes(leaf->offset, leaf->data.size()) : vt::ChunkRanges{};
      if (!fits || (chunk_ranges_contains_last_chunk(size, chunks) &&
                    leaf->offset + leaf->data.size() != size)) {
        // The whole groups before the bad leaf are stored, as they would be written one by one.
        if (auto done = co_await written(); !done)
          co_return done;
        if (whole > 0) {
          start_whole();
          if (auto done = co_await written(); !done)
            co_return done;
        }
        co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kInvalidData, "invalid size"));
      }
      open_ranges |= chunks;
      open_bytes += leaf->data.size();
    }
    batch.push_back(std::move(*item));
  }
  if (auto done = co_await written(); !done)
    co_return done;
  if (batch.empty())
    co_return IoResult<void>();
  close_group();
  start_whole();
  co_return co_await written();
}

}  // namespace

Task<> import_verified_command(proto::ImportVerifiedMsg msg, EntityAccess access) {
  if (access.kind != EntityAccess::Kind::Active) {
    (void)msg.tx.send(IoResult<void>(std::unexpect, access_error(access)));
    co_return;
  }
  const EntityContext& ctx = *access.context;
  const Span span = command_span(msg.span, "import_verified", ctx.hash);
  log_in(span, store_log(), spdlog::level::trace, "{}", msg.request.debug());
  if (ctx.hash == Hash::empty()) {
    // The empty blob is never stored: it is answered wherever it is asked for.
    while (auto item = co_await msg.rx.recv()) {
    }
    (void)msg.tx.send(IoResult<void>());
    co_return;
  }
  co_await ctx.handle->load(ctx, span);
  auto outcome = co_await import_verified_items(msg, ctx, span);
  log_in(span, store_log(), spdlog::level::trace, "import_verified done: {}",
         outcome ? std::string("Ok") : outcome.error().text());
  (void)msg.tx.send(std::move(outcome));
}

// ---- Export of verified data.

namespace {

constexpr std::size_t kExportPieceBytes = 1 << 20;
constexpr std::size_t kExportPieceItems = 64;

// The walk of one export, owned by the export and by the blocking work it hands it to.
struct ExportWalk {
  ExportWalk(std::uint64_t size, const vt::Hash& root, vt::ChunkRanges ranges, StorageView view)
      : tree{size, 4}, cut(std::move(ranges)), walk(tree, cut.view(), 0), view(std::move(view)) {
    expected.push_back(root);
  }
  ExportWalk(const ExportWalk&) = delete;

  vt::HashTree tree;
  vt::ChunkRanges cut;  // the walk's views point into it
  vt::ChunkIter walk;
  StorageView view;
  boost::container::small_vector<vt::Hash, 10> expected;
  bool done = false;
  std::optional<vt::RangeEncodeError> error;
  std::vector<VerifiedExportItem> items;

  vt::Hash pop() {
    if (expected.empty())
      ombrik::fatal("verified export: walk ran past its expected hashes");
    vt::Hash h = expected.back();
    expected.pop_back();
    return h;
  }

  // Walks on until about a megabyte of data or 64 items are ready, the walk ends or an error
  // stops it. Blocks when the view holds files.
  void produce() {
    items.clear();
    std::size_t bytes = 0;
    std::vector<vt::StreamItem> group_items;
    while (items.size() < kExportPieceItems && bytes < kExportPieceBytes) {
      auto step = vt::chunk_iter_next(walk);
      if (!step) {
        done = true;
        return;
      }
      if (const auto* parent = std::get_if<vt::TreeParent>(&*step)) {
        const auto index = vt::outboard_pair_offset(tree, parent->node);
        if (!index) {
          error = vt::RangeEncodeError::io(vt::missing_pair_error(parent->node));
          return;
        }
        ByteStoreReadAt reader(view.outboard);
        auto pair = vt::outboard_load_pair(reader, *index * 64);
        if (!pair) {
          error = vt::RangeEncodeError::io(pair.error());
          return;
        }
        auto [left, right] = vt::split_hash_pair(*pair);
        if (vt::parent_hash(left, right, parent->is_root) != pop()) {
          error = vt::RangeEncodeError::parent_hash_mismatch(parent->node);
          return;
        }
        if (parent->right)
          expected.push_back(right);
        if (parent->left)
          expected.push_back(left);
        items.push_back(VerifiedExportItem{VerifiedExportItem::Parent{parent->node, *pair}});
        continue;
      }
      const auto& leaf = std::get<vt::TreeLeaf>(*step);
      const vt::Hash want = pop();
      const std::uint64_t offset = leaf.start_chunk.to_bytes();
      auto data = view.data.read_exact(offset, leaf.size);
      if (!data) {
        error = vt::RangeEncodeError::io(data.error());
        return;
      }
      bytes += data->size();
      if (leaf.ranges.is_all()) {
        if (vt::chunk_group_hash(leaf.start_chunk, data->span(), leaf.is_root) != want) {
          error = vt::RangeEncodeError::leaf_hash_mismatch(leaf.start_chunk);
          return;
        }
        items.push_back(VerifiedExportItem{VerifiedExportItem::Leaf{offset, std::move(*data)}});
        continue;
      }
      // A group requested in part: nothing of it goes out before its hash is checked.
      group_items.clear();
      if (vt::encode_group_subtree(leaf.start_chunk, data->span(), leaf.is_root, leaf.ranges, 4,
                                   true, group_items) != want) {
        error = vt::RangeEncodeError::leaf_hash_mismatch(leaf.start_chunk);
        return;
      }
      for (const vt::StreamItem& item : group_items) {
        if (const auto* p = std::get_if<vt::StreamParent>(&item)) {
          items.push_back(VerifiedExportItem{VerifiedExportItem::Parent{p->node, p->pair}});
        } else if (const auto* l = std::get_if<vt::StreamLeaf>(&item)) {
          const std::size_t at = static_cast<std::size_t>(l->data.data() - data->span().data());
          items.push_back(VerifiedExportItem{
              VerifiedExportItem::Leaf{l->offset, data->slice(at, l->data.size())}});
        }
      }
    }
  }
};

}  // namespace

Task<> export_verified_command(proto::ExportVerifiedMsg msg, EntityAccess access) {
  using Item = VerifiedExportItem;
  if (access.kind != EntityAccess::Kind::Active) {
    Item item{Item::Error{vt::RangeEncodeError::io(access_error(access))}};
    (void)co_await msg.tx.send(std::move(item));
    co_return;
  }
  const EntityContext& ctx = *access.context;
  const Span span = command_span(msg.span, "export_verified", ctx.hash);
  log_in(span, store_log(), spdlog::level::trace, "{}", msg.request.debug());
  co_await ctx.handle->load(ctx, span);
  auto reader = co_await ctx.handle->reader_with_size();
  if (!reader) {
    Item item{Item::Error{vt::RangeEncodeError::io(std::move(reader.error()))}};
    (void)co_await msg.tx.send(std::move(item));
    co_return;
  }
  const std::uint64_t size = reader->size;
  if (size == 0)
    co_return;
  log_in(span, store_log(), spdlog::level::trace, "exporting verified: {} {} size={}",
         ctx.hash.to_hex(), vt::chunk_ranges_debug(msg.request.ranges.view()), size);
  bool sent_all = true;
  Item size_item{Item::Size{size}};
  if (auto ok = co_await msg.tx.send(std::move(size_item)); !ok)
    sent_all = false;
  vt::ChunkRanges cut = msg.request.ranges;
  vt::ranges_prefix_for_size_owned(cut, size);
  auto walk =
      std::make_shared<ExportWalk>(size, ctx.hash.bytes(), std::move(cut), std::move(reader->view));
  const bool in_memory = !walk->view.data.is_file() && !walk->view.outboard.is_file();
  while (sent_all && !walk->done && !walk->error) {
    {
      // Each piece is read under the read lock: a write batch goes before or after it.
      auto g = co_await ctx.handle->storage().read();
      if (in_memory) {
        walk->produce();
      } else {
        auto work = [walk, span] {
          const auto entered = span.enter();
          walk->produce();
        };
        if (auto ran = co_await ombrik::async::spawn_blocking(std::move(work)); !ran) {
          walk->error = vt::RangeEncodeError::io(joined(ran.error()));
          walk->items.clear();
        }
      }
    }
    for (Item& item : walk->items) {
      if (auto ok = co_await msg.tx.send(std::move(item)); !ok) {
        sent_all = false;
        break;
      }
    }
    walk->items.clear();
  }
  if (sent_all) {
    Item last = walk->error ? Item{Item::Error{std::move(*walk->error)}} : Item{Item::Done{}};
    if (auto ok = co_await msg.tx.send(std::move(last)); ok)
      co_return;
  }
  // The requester went away: one last attempt to say so.
  (void)msg.tx.try_send(Item{Item::Error{vt::RangeEncodeError::io(stream_gone())}});
}

// ---- Export of byte ranges.

Task<> export_ranges_command(proto::ExportRangesMsg msg, EntityAccess access) {
  using Item = RangeExportItem;
  if (access.kind != EntityAccess::Kind::Active) {
    Item item{Item::Error{access_error(access)}};
    (void)co_await msg.tx.send(std::move(item));
    co_return;
  }
  const EntityContext& ctx = *access.context;
  const Span span = command_span(msg.span, "export_ranges", ctx.hash);
  log_in(span, store_log(), spdlog::level::trace, "{}", msg.request.debug());
  co_await ctx.handle->load(ctx, span);

  auto run = [&]() -> Task<IoResult<void>> {
    if (store_log().should_log(spdlog::level::trace)) {
      auto current = co_await ctx.handle->current_size();
      if (!current)
        co_return std::unexpected(std::move(current.error()));
      log_in(span, store_log(), spdlog::level::trace, "exporting ranges: {} {} size={}",
             ctx.hash.to_hex(), msg.request.ranges.debug(), *current);
    }
    auto bitfield = co_await ctx.handle->bitfield();
    if (!bitfield)
      co_return std::unexpected(std::move(bitfield.error()));
    const std::uint64_t size = bitfield->size;
    Item size_item{Item::Size{size}};
    if (auto ok = co_await msg.tx.send(std::move(size_item)); !ok)
      co_return std::unexpected(stream_gone());
    for (auto [start, end] : msg.request.ranges.pairs(size)) {
      start = std::min(start, size);
      end = std::min(end, size);
      const std::uint64_t bounds[2] = {start, end};
      const vt::ChunkRanges touched =
          start < end ? vt::chunk_ranges_from_byte_ranges(bounds) : vt::ChunkRanges();
      if (!touched.is_subset_of(bitfield->ranges)) {
        co_return std::unexpected(
            IoError(IoErrorKind::kNotFound,
                    fmt::format("missing range: {}, present: {}",
                                vt::chunk_ranges_debug(touched.view()), bitfield->debug())));
      }
      if (start >= end) {
        Item empty{Item::Data{start, SharedBytes()}};
        if (auto ok = co_await msg.tx.send(std::move(empty)); !ok)
          co_return std::unexpected(stream_gone());
        continue;
      }
      // Read a megabyte at a time, sent in pieces of 1024 bytes from the range's start.
      for (std::uint64_t block = start; block < end;) {
        const std::uint64_t block_end = std::min<std::uint64_t>(end, block + kExportPieceBytes);
        auto data = co_await ctx.handle->data_read(block, block_end - block);
        if (!data)
          co_return std::unexpected(std::move(data.error()));
        for (std::uint64_t at = block; at < block_end;) {
          const std::uint64_t piece_end = std::min<std::uint64_t>(block_end, at + 1024);
          Item piece{Item::Data{at, data->slice(static_cast<std::size_t>(at - block),
                                                static_cast<std::size_t>(piece_end - at))}};
          if (auto ok = co_await msg.tx.send(std::move(piece)); !ok)
            co_return std::unexpected(stream_gone());
          at = piece_end;
        }
        block = block_end;
      }
    }
    co_return IoResult<void>();
  };
  auto done = co_await run();
  if (!done) {
    Item error{Item::Error{std::move(done.error())}};
    (void)co_await msg.tx.send(std::move(error));
  }
}

// ---- Export to a path.

namespace {

// A temporary file beside `target` that takes its place by a rename: ".<name>.<32 hex>.tmp".
std::filesystem::path beside(const std::filesystem::path& target) {
  return target.parent_path() / fmt::format(".{}.{}.tmp", target.filename().string(),
                                            ombrik::to_hex(ombrik::random_array<16>()));
}

IoResult<void> make_parent(const std::filesystem::path& target) {
  if (!target.has_parent_path())
    return {};
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  if (error)
    return std::unexpected(IoError::from_errno(error.value()));
  return {};
}

// Puts the finished temporary file in the place of `target` for good: the file is synced
// before the rename and the folder after it, since the caller keeps the target (and may drop
// its own copy) once the export has answered. Blocks.
IoResult<void> place_target(TempFileGuard temp, const std::filesystem::path& target) {
  if (auto synced = sync_file_at_path(temp.path()); !synced)
    return synced;
  if (auto renamed = std::move(temp).persist(target); !renamed)
    return renamed;
  const auto folder = target.has_parent_path() ? target.parent_path() : ".";
  if (auto synced = ombrik::sync_folder(folder); !synced)
    return std::unexpected(IoError(IoErrorKind::kOther, synced.error().text()));
  return {};
}

// Writes `bytes` as the whole new content of `target`. Blocks.
IoResult<void> write_target(const std::filesystem::path& target,
                            std::span<const std::uint8_t> bytes) {
  TempFileGuard temp(beside(target));
  {
    auto file = File::create_truncate(temp.path());
    if (!file)
      return std::unexpected(file.error());
    if (auto written = file->write_all_at(0, bytes); !written)
      return written;
  }
  return place_target(std::move(temp), target);
}

// Makes `target` a copy of the first `size` bytes of `source`, through a temporary file beside
// it. Blocks.
IoResult<CloneOrCopy> copy_to_target(std::uint64_t size, const std::filesystem::path& source,
                                     const std::filesystem::path& target, bool clone,
                                     proto::ItemSender<PathExportItem> tx) {
  TempFileGuard temp(beside(target));
  CopyObserver observer{
      [&tx](std::uint64_t offset) -> IoResult<void> {
        auto offered = tx.try_send(PathExportItem{PathExportItem::CopyProgress{offset}});
        if (offered || offered.error().reason == ombrik::async::SendFailure::kFull)
          return {};
        return std::unexpected(stream_gone());
      },
      {}};
  auto copied = clone_or_copy_file(size, source, temp.path(), clone, observer);
  if (!copied)
    return copied;
  if (auto placed = place_target(std::move(temp), target); !placed)
    return std::unexpected(placed.error());
  return copied;
}

Task<IoResult<void>> export_path_to(proto::ExportPathMsg& msg, const EntityContext& ctx,
                                    const Span& span) {
  using Out = IoResult<void>;
  const ExportPathRequest& request = msg.request;
  if (!path_is_absolute(request.target))
    co_return Out(std::unexpect, IoError(IoErrorKind::kInvalidInput, "path is not absolute"));
  auto parent = [target = request.target] { return make_parent(target); };
  if (auto made = co_await ombrik::async::spawn_blocking(std::move(parent)); !made || !*made)
    co_return Out(std::unexpect, made ? made->error() : joined(made.error()));
  auto entry = co_await meta_get(*ctx.store, ctx.hash, span);
  if (!entry)
    co_return Out(std::unexpect, std::move(entry.error()));
  if (!*entry)
    co_return Out(std::unexpect, IoError(IoErrorKind::kNotFound, "no entry found"));
  if (!(*entry)->is_complete())
    co_return Out(std::unexpect,
                  IoError(IoErrorKind::kInvalidInput, "cannot export partial entry"));
  const EntryState::Complete complete = *(*entry)->as_complete();
  log_in(span, store_log(), spdlog::level::trace, "exporting {} to {}", ctx.hash.to_hex(),
         request.target.string());

  std::optional<SharedBytes> bytes;
  std::filesystem::path source;
  std::uint64_t size = 0;
  if (const auto* in = std::get_if<DataLocation::Inline>(&complete.data_location.value)) {
    bytes = in->bytes;
    size = in->bytes.size();
  } else if (const auto* owned = std::get_if<DataLocation::Owned>(&complete.data_location.value)) {
    source = data_file_path(ctx.store->options.paths(), ctx.hash);
    size = owned->size;
  } else {
    const auto* external = &std::get<DataLocation::External>(complete.data_location.value);
    if (external->paths.empty())
      co_return Out(std::unexpect, IoError(IoErrorKind::kNotFound, "no external data path"));
    source = external->paths.front();
    size = external->size;
  }
  PathExportItem size_item{PathExportItem::Size{size}};
  if (auto ok = co_await msg.tx.send(std::move(size_item)); !ok)
    co_return Out(std::unexpect, stream_gone());

  if (bytes) {
    auto work = [target = request.target, data = *bytes] {
      return write_target(target, data.span());
    };
    auto written = co_await ombrik::async::spawn_blocking(std::move(work));
    if (!written || !*written)
      co_return Out(std::unexpect, written ? written->error() : joined(written.error()));
  } else {
    auto work = [size, source, target = request.target, clone = ctx.store->options.clone_files,
                 tx = msg.tx] { return copy_to_target(size, source, target, clone, tx); };
    auto copied = co_await ombrik::async::spawn_blocking(std::move(work));
    if (!copied || !*copied)
      co_return Out(std::unexpect, copied ? copied->error() : joined(copied.error()));
    // TryReference gets a clone where the file system can make one, else a copy, like Copy: the
    // target is the user's to change, so the store never moves its data there nor reads it as
    // one of the blob's files.
    log_in(span, store_log(), spdlog::level::trace, "exported {} to {}, {}", source.string(),
           request.target.string(), clone_or_copy_debug(**copied));
  }
  PathExportItem done{PathExportItem::Done{}};
  if (auto ok = co_await msg.tx.send(std::move(done)); !ok)
    co_return Out(std::unexpect, stream_gone());
  co_return Out();
}

}  // namespace

Task<> export_path_command(proto::ExportPathMsg msg, EntityAccess access) {
  using Item = PathExportItem;
  if (access.kind != EntityAccess::Kind::Active) {
    Item item{Item::Error{access_error(access)}};
    (void)co_await msg.tx.send(std::move(item));
    co_return;
  }
  const EntityContext& ctx = *access.context;
  const Span span = command_span(msg.span, "export_path", ctx.hash);
  log_in(span, store_log(), spdlog::level::trace, "{}", msg.request.debug());
  co_await ctx.handle->load(ctx, span);
  auto done = co_await export_path_to(msg, ctx, span);
  if (!done) {
    Item error{Item::Error{std::move(done.error())}};
    (void)co_await msg.tx.send(std::move(error));
  }
}

Task<> export_empty_blob(proto::ExportPathMsg msg, bool /*clone_files*/) {
  using Item = PathExportItem;
  const auto target = msg.request.target;
  if (!path_is_absolute(target)) {
    Item error{Item::Error{IoError(IoErrorKind::kInvalidInput, "path is not absolute")}};
    (void)co_await msg.tx.send(std::move(error));
    co_return;
  }
  auto work = [target]() -> IoResult<void> {
    if (auto made = make_parent(target); !made)
      return made;
    return write_target(target, {});
  };
  auto written = co_await ombrik::async::spawn_blocking(std::move(work));
  if (!written || !*written) {
    Item error{Item::Error{written ? written->error() : joined(written.error())}};
    (void)co_await msg.tx.send(std::move(error));
    co_return;
  }
  Item size{Item::Size{0}};
  (void)co_await msg.tx.send(std::move(size));
  Item done{Item::Done{}};
  (void)co_await msg.tx.send(std::move(done));
}

}  // namespace ovra_blobs
