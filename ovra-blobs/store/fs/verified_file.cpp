/*
 * Keeps one blob's storage in a variant behind a read-write lock and moves it from state to state.
 * load fills it once from the metadata and files. write_batch takes the state out, lets a blocking
 * task write to memory or files, puts the new state back and only then records what changed in the
 * metadata. persist saves the bitfield of partial files at the end. While a state is taken out,
 * Poisoned stands in its place, so work that fails or is cut off leaves a handle that no longer
 * serves data.
 */
#include "ovra-blobs/store/fs/verified_file.hpp"

#include <fmt/format.h>

#include <limits>

#include "ovra-blobs/store/fs/meta/file_names.hpp"
#include "platform/async/runtime.hpp"
#include "verified-tree/hash_tree.hpp"

namespace ovra_blobs {

namespace vt = verified_tree;
using ombrik::async::Task;
using Storage = VerifiedFileStorage;

const char* stop_cause_text(StopCause cause) {
  switch (cause) {
    case StopCause::Idle:
      return "Idle";
    case StopCause::Soft:
      return "Soft";
    case StopCause::Drop:
      break;
  }
  return "Drop";
}

// Called once the complete and partial states are ruled out, so the last line stands for Poisoned.
// Absent is the one state that gives kNotFound, which lets a caller tell a blob the store lacks
// from a handle that is not usable.
IoError storage_state_error(const Storage& storage) {
  if (storage.is<Storage::Initial>())
    return IoError(IoErrorKind::kOther, "initial");
  if (storage.is<Storage::Loading>())
    return IoError(IoErrorKind::kOther, "loading");
  if (storage.is<Storage::Absent>())
    return IoError(IoErrorKind::kNotFound, "");
  return IoError(IoErrorKind::kOther, "poisoned storage");
}

IoResult<StorageView> storage_view(const Storage& storage) {
  if (const auto* c = std::get_if<CompleteStorage>(&storage.value))
    return StorageView{c->data, c->outboard};
  if (const auto* p = std::get_if<PartialFileStorage>(&storage.value))
    return StorageView{ByteStore(p->data), ByteStore(p->outboard)};
  if (const auto* m = std::get_if<PartialMemStorage>(&storage.value)) {
    // Both go through copy_of instead of pointing into m, because reader_with_size hands the view
    // out after its lock is gone and a later batch may change the memory storage.
    return StorageView{ByteStore(SharedBytes::copy_of(m->data.bytes())),
                       ByteStore(SharedBytes::copy_of(m->outboard.bytes()))};
  }
  return std::unexpected(storage_state_error(storage));
}

// ---- Writing a batch.

namespace {

// Byte i of v, lowest first, for i from 0 to 7: of 0x1234, byte 0 is 0x34 and byte 1 is 0x12.
std::uint8_t le_byte(std::uint64_t v, int i) {
  return static_cast<std::uint8_t>(v >> (8 * i));
}

// The record of a partial blob after a batch: its size once the last chunk proved it.
EntryState partial_record(const Bitfield& bitfield) {
  return EntryState::partial(bitfield.size_validated() ? std::optional<std::uint64_t>(bitfield.size)
                                                       : std::nullopt);
}

// `state` with the bitfield of what its files hold that verifies against `hash`. Blocks.
PartialFileStorage verified_partial(PartialFileStorage state, const Hash& hash) {
  auto found =
      valid_ranges(hash, state.bitfield.size, ByteStore(state.data), ByteStore(state.outboard));
  state.bitfield = Bitfield::make(std::move(found.ranges), state.bitfield.size);
  return state;
}

// A blob on files whose bitfield is complete becomes complete; files that come up short keep it
// partial with what verifies, and the writer learns why.
IoResult<BatchOutcome> completed(PartialFileStorage files_state, const HashFiles& files) {
  auto complete = partial_files_to_complete(files_state, files_state.bitfield.size, files);
  if (complete)
    return BatchOutcome{Storage{std::move(complete->storage)}, std::move(complete->state), true};
  // Only files that end too early can be kept as partial. Another error goes up to write_batch,
  // which then leaves the handle poisoned.
  if (complete.error().kind() != IoErrorKind::kUnexpectedEof)
    return std::unexpected(complete.error());
  log_event(store_log(), spdlog::level::warn,
            "files of {} are shorter than its bitfield says, keeping it partial: {}",
            files.hash.to_hex(), complete.error().text());
  PartialFileStorage kept = verified_partial(std::move(files_state), files.hash);
  EntryState record = partial_record(kept.bitfield);
  // State, record and error travel together: write_batch stores the state, sends the record and
  // still answers with the error.
  return BatchOutcome{Storage{std::move(kept)}, std::move(record), true, complete.error()};
}

// Adds a batch to a blob held in memory. No successful path returns it as partial memory: data
// past the inline limit moves to files before the batch is written, a blob that is now complete
// goes through persist_complete, and one that is still partial is written out to files, so its
// next batch takes write_on_files.
IoResult<BatchOutcome> write_in_memory(PartialMemStorage mem,
                                       std::span<const ImportVerifiedItem> items,
                                       const Bitfield& batch, const HashFiles& files) {
  const std::uint64_t size = batch.size;
  std::uint64_t end = 0;
  for (const ImportVerifiedItem& item : items) {
    if (const auto* leaf = std::get_if<ImportVerifiedItem::Leaf>(&item.value)) {
      // Checked before adding because a wrapped sum would look small and pass the limit test: an
      // offset of 2^64 - 101 plus 200 bytes would give 99.
      if (leaf->data.size() > std::numeric_limits<std::uint64_t>::max() - leaf->offset)
        ombrik::fatal("u64 overflow for leaf end");
      end = std::max<std::uint64_t>(end, leaf->offset + leaf->data.size());
    }
  }
  // The test uses the highest byte this batch reaches, not the blob's size. With a limit of 16384,
  // a leaf at 0 of 16384 bytes is still written in memory, while one starting at 16384 sends the
  // blob to files.
  if (end > files.options.inline_data_limit) {
    // The blob will not stay in memory: to files first, then the batch.
    auto on_files = persist_partial_to_files(std::move(mem), files);
    if (!on_files)
      return std::unexpected(on_files.error());
    // Bytes first, bitfield after: a failed write returns before the bitfield can claim ranges the
    // files do not hold.
    if (auto written = write_batch_to_files(*on_files, size, items); !written)
      return std::unexpected(written.error());
    (void)bitfield_update(on_files->bitfield, batch);
    if (on_files->bitfield.is_complete())
      return completed(std::move(*on_files), files);
    EntryState record = partial_record(on_files->bitfield);
    return BatchOutcome{Storage{std::move(*on_files)}, std::move(record), true};
  }
  if (auto written = partial_mem_write_batch(mem, size, items); !written)
    return std::unexpected(written.error());
  (void)bitfield_update(mem.bitfield, batch);
  if (mem.bitfield.is_complete()) {
    auto complete = persist_complete(std::move(mem), files);
    if (!complete)
      return std::unexpected(complete.error());
    return BatchOutcome{Storage{std::move(complete->storage)}, std::move(complete->state)};
  }
  auto on_files = persist_partial_to_files(std::move(mem), files);
  if (!on_files)
    return std::unexpected(on_files.error());
  EntryState record = partial_record(on_files->bitfield);
  return BatchOutcome{Storage{std::move(*on_files)}, std::move(record), true};
}

// Adds a batch to a blob on files and decides whether the metadata must hear of it. A record is
// made when the blob completes or when this batch first proves the size; other batches return
// nullopt, so a long transfer does not update the metadata for each one.
IoResult<BatchOutcome> write_on_files(PartialFileStorage state,
                                      std::span<const ImportVerifiedItem> items,
                                      const Bitfield& batch, const HashFiles& files) {
  if (auto written = write_batch_to_files(state, batch.size, items); !written)
    return std::unexpected(written.error());
  const BitfieldUpdate report = bitfield_update(state.bitfield, batch);
  const bool changed = report.kind == BitfieldUpdate::Kind::StateChanged;
  if (changed && report.after.complete)
    return completed(std::move(state), files);
  if (changed && !report.before.size_validated && report.after.size_validated) {
    EntryState record = EntryState::partial(report.after.size);
    return BatchOutcome{Storage{std::move(state)}, std::move(record), true};
  }
  // The bitfield can be complete already while the storage is still the partial kind. This batch
  // then adds nothing, but the step to complete storage is still due and is tried here.
  if (!changed && state.bitfield.is_complete())
    return completed(std::move(state), files);
  return BatchOutcome{Storage{std::move(state)}, std::nullopt, true};
}

}  // namespace

IoResult<void> write_batch_to_files(const PartialFileStorage& state, std::uint64_t size,
                                    std::span<const ImportVerifiedItem> items) {
  // The 4 makes groups of 2^4 = 16 chunks of 1024 bytes, which is the 16384 that picks the sizes
  // slot below.
  const vt::HashTree tree{size, 4};
  std::uint8_t slot[8];
  for (int i = 0; i < 8; ++i)
    slot[i] = le_byte(size, i);
  // Pairs whose places in the outboard follow each other (a stream gives its parents in the
  // outboard's order) go out in one write: `pairs` holds those from pair `first` on.
  std::vector<std::uint8_t> pairs;
  std::uint64_t first = 0;
  auto flush = [&]() -> IoResult<void> {
    if (pairs.empty())
      return {};
    auto w = state.outboard->write_all_at(first * 64, pairs);
    pairs.clear();
    return w;
  };
  for (const ImportVerifiedItem& item : items) {
    if (const auto* leaf = std::get_if<ImportVerifiedItem::Leaf>(&item.value)) {
      if (auto w = state.data->write_all_at(leaf->offset, leaf->data.span()); !w)
        return w;
      // One 8-byte slot per group holds the blob's size: a leaf at 49152 is in group 3 and writes
      // bytes 24 to 31. Leaves of the same group write the same slot again.
      if (auto w = state.sizes->write_all_at(8 * (leaf->offset / 16384), slot); !w)
        return w;
      continue;
    }
    const auto& parent = std::get<ImportVerifiedItem::Parent>(item.value);
    const auto index = vt::outboard_pair_offset(tree, parent.node);
    if (!index)
      continue;
    // Guards the multiplication by 64 in flush, which uses an index saved in first.
    if (*index > std::numeric_limits<std::uint64_t>::max() / 64)
      ombrik::fatal("u64 overflow multiplying to hash pair offset");
    // With first = 3 and 128 bytes waiting, the run holds pairs 3 and 4. Index 5 extends it; index
    // 7 writes it out at byte 3 * 64 = 192, and the now empty buffer starts a new run at 7. Leaves
    // in between do not end a run.
    if (!pairs.empty() && *index != first + pairs.size() / 64) {
      if (auto w = flush(); !w)
        return w;
    }
    if (pairs.empty())
      first = *index;
    pairs.insert(pairs.end(), parent.pair.begin(), parent.pair.end());
  }
  return flush();
}

IoResult<BatchOutcome> write_partial_batch(Storage storage,
                                           std::span<const ImportVerifiedItem> items,
                                           const Bitfield& batch, const HashFiles& files) {
  if (storage.is<Storage::Absent>())
    storage.value = PartialMemStorage{};
  if (auto* mem = std::get_if<PartialMemStorage>(&storage.value))
    return write_in_memory(std::move(*mem), items, batch, files);
  if (auto* on_files = std::get_if<PartialFileStorage>(&storage.value))
    return write_on_files(std::move(*on_files), items, batch, files);
  if (storage.is<Storage::Poisoned>())
    return std::unexpected(IoError(IoErrorKind::kOther, "poisoned storage"));
  // Storage that is already complete comes through here: it goes back unchanged, the batch is
  // dropped and the writer sees a success.
  return BatchOutcome{std::move(storage), std::nullopt};
}

// ---- The handle.

Task<VerifiedFileStorage> VerifiedFileHandle::load_state(const EntityContext& ctx, const Span& span,
                                                         bool& from_files) {
  auto entry = co_await meta_get(*ctx.store, ctx.hash, span);
  if (!entry) {
    log_in(span, store_log(), spdlog::level::err, "failed to get {} from db, poisoning: {}",
           ctx.hash.to_hex(), entry.error().text());
    co_return Storage{Storage::Poisoned{}};
  }
  if (!*entry)
    co_return Storage{Storage::Absent{}};
  const auto open_failure = [&](const IoError& error) {
    log_in(span, store_log(), spdlog::level::err, "failed to open {}, poisoning: {}",
           ctx.hash.to_hex(), error.text());
    return Storage{Storage::Poisoned{}};
  };
  if (const auto* complete = (*entry)->as_complete()) {
    // The work holds its own captures instead of referring to ctx, because a blocking task may go
    // on after the coroutine waiting for it is cancelled. Its result has two layers: the outer
    // error means the task itself failed, the inner one that opening the entry did.
    auto work = [store = ctx.store, hash = ctx.hash, state = *complete] {
      return open_complete_entry(hash, state, store->options);
    };
    auto opened = co_await ombrik::async::spawn_blocking(std::move(work));
    if (!opened)
      co_return open_failure(IoError(IoErrorKind::kOther, opened.error().text()));
    if (!*opened)
      co_return open_failure(opened->error());
    co_return Storage{std::move(**opened)};
  }
  // Partial: its files, and its bitfield read back or rebuilt.
  struct Loaded {
    PartialFileStorage partial;
    std::optional<CompletedFiles> complete;
  };
  auto work = [store = ctx.store, hash = ctx.hash, span]() -> IoResult<Loaded> {
    const auto entered = span.enter();
    auto partial = load_partial_entry(hash, store->options);
    if (!partial)
      return std::unexpected(partial.error());
    if (!partial->bitfield.is_complete())
      return Loaded{std::move(*partial), std::nullopt};
    // The metadata says partial but the bitfield is complete, so the blob is finished now instead
    // of waiting for a batch that may not come. partial is passed without a move, as the
    // short-file case below still needs it.
    auto complete = partial_files_to_complete(*partial, partial->bitfield.size,
                                              HashFiles{hash, store->options, store->protect});
    if (complete)
      return Loaded{std::move(*partial), std::move(*complete)};
    if (complete.error().kind() != IoErrorKind::kUnexpectedEof)
      return std::unexpected(complete.error());
    // Files shorter than the saved bitfield says: the blob stays partial with what verifies.
    log_event(store_log(), spdlog::level::warn,
              "files of {} are shorter than its bitfield says, keeping it partial: {}",
              hash.to_hex(), complete.error().text());
    return Loaded{verified_partial(std::move(*partial), hash), std::nullopt};
  };
  auto loaded = co_await ombrik::async::spawn_blocking(std::move(work));
  if (!loaded)
    co_return open_failure(IoError(IoErrorKind::kOther, loaded.error().text()));
  if (!*loaded)
    co_return open_failure(loaded->error());
  from_files = true;
  if (!(*loaded)->complete)
    co_return Storage{std::move((*loaded)->partial)};
  log_in(span, store_log(), spdlog::level::debug, "File was reconstructed as complete");
  CompletedFiles complete = std::move(*(*loaded)->complete);
  // The metadata must accept the complete state before the handle holds it; if it does not, the
  // handle is poisoned instead of answering for a blob still recorded as partial.
  if (auto recorded =
          co_await meta_update(*ctx.store, ctx.hash, std::move(complete.state), span, ctx.hold);
      !recorded)
    co_return open_failure(recorded.error());
  co_return Storage{std::move(complete.storage)};
}

// Runs load_state once however many callers arrive together. The first finds Initial, switches to
// Loading and does the work; later ones wait until Loading is left, and a handle past loading
// returns at once. A failed load counts as done too, as it ends in Poisoned.
Task<> VerifiedFileHandle::load(const EntityContext& ctx, const Span& span) {
  bool loader = false;
  {
    auto g = co_await storage_.write();
    if (g->is<Storage::Initial>()) {
      g->value = Storage::Loading{};
      bump();
      loader = true;
    } else if (!g->is<Storage::Loading>()) {
      co_return;
    }
  }
  if (!loader) {
    for (;;) {
      // Read before the state is looked at: if the loader finishes between the look and the wait,
      // the version has moved past seen and the change is not missed.
      const std::uint64_t seen = version();
      {
        // This lock is released before the wait below, or the loader could not take the write lock
        // to store its result.
        auto r = co_await storage_.read();
        if (!r->is<Storage::Loading>())
          co_return;
      }
      (void)co_await changes_.changed(seen);
    }
  }
  // Whatever ends this load, the state leaves Loading: no waiter is stranded.
  struct LeaveLoading {
    VerifiedFileHandle* self;
    bool done = false;
    ~LeaveLoading() {
      if (done)
        return;
      // try_write because a destructor cannot co_await. The state is checked again so that only a
      // load that is still open is poisoned.
      if (auto g = self->storage_.try_write(); g && (*g)->is<Storage::Loading>()) {
        (*g)->value = Storage::Poisoned{};
        self->bump();
      }
    }
  } leave{this};
  bool from_files = false;
  Storage loaded = co_await load_state(ctx, span, from_files);
  const bool completed = from_files && loaded.is<CompleteStorage>();
  {
    auto g = co_await storage_.write();
    *g = std::move(loaded);
    had_partial_files_ = had_partial_files_ || from_files;
    bump();
  }
  leave.done = true;
  // Comes after the block above has released the lock, since remove_leftover_files takes the same
  // lock for writing.
  if (completed)
    co_await remove_leftover_files(ctx);
}

namespace {

// The current size of `storage`, which the caller keeps locked until this returns.
Task<IoResult<std::uint64_t>> size_of(const Storage& storage) {
  if (const auto* c = std::get_if<CompleteStorage>(&storage.value))
    co_return c->size;
  if (const auto* m = std::get_if<PartialMemStorage>(&storage.value))
    co_return m->bitfield.size;
  if (const auto* p = std::get_if<PartialFileStorage>(&storage.value)) {
    // A partial blob on files takes its size from the sizes file, not from its bitfield. That read
    // blocks, so it runs on a blocking thread.
    auto work = [sizes = p->sizes] { return read_sizes_file_size(*sizes); };
    auto size = co_await ombrik::async::spawn_blocking(std::move(work));
    if (!size)
      co_return IoResult<std::uint64_t>(std::unexpect,
                                        IoError(IoErrorKind::kOther, size.error().text()));
    co_return std::move(*size);
  }
  co_return IoResult<std::uint64_t>(std::unexpect, storage_state_error(storage));
}

}  // namespace

Task<IoResult<std::uint64_t>> VerifiedFileHandle::current_size() {
  auto g = co_await storage_.read();
  co_return co_await size_of(*g);
}

Task<IoResult<Bitfield>> VerifiedFileHandle::bitfield() {
  auto g = co_await storage_.read();
  if (const auto* c = std::get_if<CompleteStorage>(&g->value))
    co_return Bitfield::complete(c->size);
  if (const auto* m = std::get_if<PartialMemStorage>(&g->value))
    co_return m->bitfield;
  if (const auto* p = std::get_if<PartialFileStorage>(&g->value))
    co_return p->bitfield;
  co_return IoResult<Bitfield>(std::unexpect, storage_state_error(*g));
}

// Unlike bitfield, this gives an empty bitfield for an absent blob and nullopt for a poisoned one.
// It must come after load: Initial and Loading are fatal here.
Task<std::optional<Bitfield>> VerifiedFileHandle::observed_bitfield() {
  auto g = co_await storage_.read();
  if (g->is<Storage::Poisoned>())
    co_return std::nullopt;
  if (g->is<Storage::Absent>())
    co_return Bitfield{};
  if (g->is<Storage::Initial>())
    ombrik::fatal("initial storage should not be used");
  if (g->is<Storage::Loading>())
    ombrik::fatal("loading storage should not be used");
  if (const auto* c = std::get_if<CompleteStorage>(&g->value))
    co_return Bitfield::complete(c->size);
  if (const auto* m = std::get_if<PartialMemStorage>(&g->value))
    co_return m->bitfield;
  co_return std::get<PartialFileStorage>(g->value).bitfield;
}

Task<IoResult<SharedBytes>> VerifiedFileHandle::data_read(std::uint64_t offset,
                                                          std::uint64_t length) {
  auto g = co_await storage_.read();
  auto view = storage_view(*g);
  if (!view)
    co_return std::unexpected(view.error());
  // Memory is read here directly; a file read goes to a blocking thread. The read lock stays held
  // through the wait, which keeps a batch from changing the storage meanwhile.
  if (!view->data.is_file())
    co_return view->data.read_exact(offset, length);
  auto work = [data = std::move(view->data), offset, length] {
    return data.read_exact(offset, length);
  };
  auto read = co_await ombrik::async::spawn_blocking(std::move(work));
  if (!read)
    co_return std::unexpected(IoError(IoErrorKind::kOther, read.error().text()));
  co_return std::move(*read);
}

Task<IoResult<std::size_t>> VerifiedFileHandle::outboard_read(std::uint64_t offset,
                                                              std::span<std::uint8_t> out) {
  auto g = co_await storage_.read();
  auto view = storage_view(*g);
  if (!view)
    co_return std::unexpected(view.error());
  if (!view->outboard.is_file())
    co_return view->outboard.read_at(offset, out);
  // The buffer is the work's own: a cancelled wait must not leave it writing into `out`.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(out.size());
  auto work = [outboard = std::move(view->outboard), offset, buffer] {
    return outboard.read_at(offset, *buffer);
  };
  auto read = co_await ombrik::async::spawn_blocking(std::move(work));
  if (!read)
    co_return std::unexpected(IoError(IoErrorKind::kOther, read.error().text()));
  // Only the bytes that were read are copied: a read of 64 that stops after 40 leaves the last 24
  // of out as they were.
  if (*read)
    std::copy_n(buffer->begin(), **read, out.begin());
  co_return std::move(*read);
}

Task<IoResult<VerifiedFileHandle::Reader>> VerifiedFileHandle::reader_with_size() {
  // One read lock for both: a write between them would pair one state's size with another
  // state's files.
  auto g = co_await storage_.read();
  auto size = co_await size_of(*g);
  if (!size)
    co_return std::unexpected(size.error());
  auto view = storage_view(*g);
  if (!view)
    co_return std::unexpected(view.error());
  co_return Reader{std::move(*view), *size};
}

// Writes one batch in two phases. Under the write lock the state is taken out, written and put
// back; the metadata is updated after the lock is released, because remove_leftover_files and
// set_storage take that lock again.
Task<IoResult<void>> VerifiedFileHandle::write_batch(const EntityContext& ctx,
                                                     std::vector<ImportVerifiedItem> items,
                                                     Bitfield batch, const Span& span) {
  // The bitfield's text is made only when it is logged: a fetch writes thousands of batches.
  if (store_log().should_log(spdlog::level::trace)) {
    log_in(span, store_log(), spdlog::level::trace, "write_batch bitfield={} batch={}",
           batch.debug(), items.size());
  }
  std::optional<EntryState> record;
  std::optional<IoError> kept_partial;
  {
    auto g = co_await storage_.write();
    // From here until the new state is stored, the handle holds Poisoned. If the work fails or the
    // wait is cancelled, that is what stays, since the moved state may be half written.
    Storage state = std::exchange(*g, Storage{Storage::Poisoned{}});
    auto work = [state = std::move(state), items = std::move(items), batch, store = ctx.store,
                 hash = ctx.hash, span]() mutable {
      const auto entered = span.enter();
      if (store->options.hooks.write_batch_step)
        store->options.hooks.write_batch_step(batch);
      return write_partial_batch(std::move(state), items, batch,
                                 HashFiles{hash, store->options, store->protect});
    };
    auto written = co_await ombrik::async::spawn_blocking(std::move(work));
    IoResult<BatchOutcome> outcome =
        written ? std::move(*written)
                : IoResult<BatchOutcome>(std::unexpect,
                                         IoError(IoErrorKind::kOther, written.error().text()));
    if (!outcome) {
      log_in(span, store_log(), spdlog::level::err, "failed to write batch for {}, poisoning: {}",
             ctx.hash.to_hex(), outcome.error().text());
      bump();
      co_return std::unexpected(std::move(outcome.error()));
    }
    *g = std::move(outcome->storage);
    record = std::move(outcome->record);
    kept_partial = std::move(outcome->error);
    had_partial_files_ = had_partial_files_ || outcome->on_files;
    bump();
  }
  if (kept_partial) {
    if (record)
      (void)co_await meta_update_no_reply(*ctx.store, ctx.hash, std::move(*record), span, ctx.hold);
    co_return std::unexpected(std::move(*kept_partial));
  }
  if (!record)
    co_return IoResult<void>();
  if (record->is_complete()) {
    // The blob is complete only once the metadata says so durably.
    auto recorded = co_await meta_update(*ctx.store, ctx.hash, std::move(*record), span, ctx.hold);
    if (recorded) {
      // Only after the record is in: until then, a restart would still load the blob from its
      // partial files.
      co_await remove_leftover_files(ctx);
    } else {
      // Not recorded: the handle must not answer as complete (see finish_import).
      (void)co_await set_storage(Storage{Storage::Poisoned{}});
    }
    co_return recorded;
  }
  // A partial record changes nothing the handle answers with, so the no-reply call is enough; an
  // error from it still reaches the writer.
  co_return co_await meta_update_no_reply(*ctx.store, ctx.hash, std::move(*record), span, ctx.hold);
}

// Puts complete storage in place of an absent, partial or poisoned state. Storage that is already
// complete stays as it is, and Initial and Loading are left to load, which would overwrite the new
// value.
Task<> VerifiedFileHandle::replace_storage(CompleteStorage complete) {
  auto g = co_await storage_.write();
  if (g->is<PartialFileStorage>())
    had_partial_files_ = true;
  if (g->is<Storage::Absent>() || g->is<PartialMemStorage>() || g->is<PartialFileStorage>() ||
      g->is<Storage::Poisoned>()) {
    g->value = std::move(complete);
  }
  bump();
}

Task<> VerifiedFileHandle::remove_leftover_files(const EntityContext& ctx) {
  auto g = co_await storage_.write();
  const auto* complete = std::get_if<CompleteStorage>(&g->value);
  if (!had_partial_files_ || complete == nullptr)
    co_return;
  auto work = [hash = ctx.hash, size = complete->size, store = ctx.store] {
    // Qualified, because the method of the same name hides the free function here.
    ovra_blobs::remove_leftover_files(hash, size, store->options);
  };
  (void)co_await ombrik::async::spawn_blocking(std::move(work));
  had_partial_files_ = false;
}

Task<VerifiedFileStorage> VerifiedFileHandle::set_storage(VerifiedFileStorage storage) {
  auto g = co_await storage_.write();
  Storage previous = std::exchange(*g, std::move(storage));
  bump();
  co_return previous;
}

// The last step for a handle: saves the bitfield of partial files so that the next load can read
// it back, and leaves Poisoned behind whatever the state was.
Task<> VerifiedFileHandle::persist(const EntityContext& ctx, StopCause cause, const Span& parent) {
  const Span span(parent, "persist", fmt::format("hash={}", ctx.hash.short_hex()));
  {
    const auto entered = span.enter();
    log_event(store_log(), spdlog::level::trace, "persist {} due to {}", ctx.hash.to_hex(),
              stop_cause_text(cause));
  }
  auto g = co_await storage_.write();
  Storage state = std::exchange(*g, Storage{Storage::Poisoned{}});
  auto* partial = std::get_if<PartialFileStorage>(&state.value);
  if (partial == nullptr)
    co_return;
  const auto path = bitfield_file_path(ctx.store->options.paths(), ctx.hash);
  auto work = [state = std::move(*partial), path, sync = ctx.store->options.sync_files,
               hash = ctx.hash, span] {
    const auto entered = span.enter();
    log_event(store_log(), spdlog::level::trace, "writing bitfield for hash {} to {}",
              hash.to_hex(), path.string());
    auto written = sync_and_write_bitfield(state, path, sync);
    // Only logged, as persist returns nothing: load_state can do with a bitfield rebuilt from the
    // files.
    if (!written) {
      log_event(store_log(), spdlog::level::err, "failed to write bitfield for {} at {}: {}",
                hash.to_hex(), path.string(), written.error().text());
    }
  };
  (void)co_await ombrik::async::spawn_blocking(std::move(work));
}

}  // namespace ovra_blobs
