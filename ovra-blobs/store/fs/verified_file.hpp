// The VerifiedFileHandle of a hash: the hash's current storage (storage.hpp) behind an
// asynchronous read-write lock, and a version that advances on every change and wakes those who
// wait for one. The worker of the hash, its running commands and observers share it. Every
// change of state advances the version but persisting, which leaves the handle Poisoned until
// it is reset.
//
// Log events are written inside the span the caller passes.
//
// File work under the lock runs on the blocking pool, with its own references to the files, so
// that neither a worker thread nor a waiting reader is held by it. Log events: target
// ovra_blobs::store::fs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ovra-blobs/store/fs/context.hpp"
#include "ovra-blobs/store/fs/partial_mem_storage.hpp"
#include "ovra-blobs/store/fs/storage.hpp"
#include "platform/async/lock.hpp"
#include "platform/async/watch.hpp"

namespace ovra_blobs {

class VerifiedFileHandle;

// Why a worker persists its hash's state: in log text "Idle", "Soft" and "Drop".
enum class StopCause : std::uint8_t { Idle = 0, Soft = 1, Drop = 2 };
const char* stop_cause_text(StopCause cause);

// What a per-hash command works with: its hash, the store's context and the hash's handle.
struct EntityContext {
  Hash hash;
  StoreContext store;
  std::shared_ptr<VerifiedFileHandle> handle;
  // The worker's hold of the hash in the delete set, from its start on the hash to the end of
  // its persist: no deletion takes the entry or the files of a hash in use. Every metadata
  // update of the worker carries a copy until it is served.
  std::shared_ptr<const DeleteHold> hold = nullptr;

  HashFiles files() const { return HashFiles{hash, store->options, store->protect}; }
};

// The data and the outboard a reader works on, taken from the storage under the read lock.
struct StorageView {
  ByteStore data;
  ByteStore outboard;
};

// The readers' view of a storage state: Completed and partial states give their files or bytes;
// Initial kOther "initial", Loading kOther "loading", Absent kNotFound, Poisoned kOther
// "poisoned storage".
IoResult<StorageView> storage_view(const VerifiedFileStorage& storage);
// The error of a state that holds no blob (one of the four above).
IoError storage_state_error(const VerifiedFileStorage& storage);

// The result of writing one batch into a storage state: the state to install and, when the
// recorded state changes, what to record.
struct BatchOutcome {
  VerifiedFileStorage storage;
  std::optional<EntryState> record;
  // The blob's partial files were written: a complete blob may leave some of them unused.
  bool on_files = false;
  // The batch was written but the blob could not become complete (its files came up short):
  // the storage stays partial with what verifies, and the writer gets this error.
  std::optional<IoError> error = std::nullopt;
};

// write_partial_batch: writes `items` (verified pieces in their order) with `batch` (the
// announced size and the chunks the batch's leaves cover) into `storage`, consuming it. Absent
// and in-memory blobs stay in memory while the batch ends within inline_data_limit and then move
// to files (complete: persist_complete; else persist_partial_to_files); a batch that ends beyond
// the limit moves them to files first. A blob on files becomes complete when its bitfield is;
// when its files then come up short (kUnexpectedEof) it stays partial with the chunks that
// verify, and the outcome carries that error.
// Completed, Initial and Loading are handed back unchanged; Poisoned fails with kOther
// "poisoned storage". Blocks.
IoResult<BatchOutcome> write_partial_batch(VerifiedFileStorage storage,
                                           std::span<const ImportVerifiedItem> items,
                                           const Bitfield& batch, const HashFiles& files);

// write_batch_to_files: each leaf at its offset of the data file with `size` in its sizes slot,
// each parent's pair at 64 x its pre-order index of the outboard (none: skipped); stops at the
// first failure. Blocks.
IoResult<void> write_batch_to_files(const PartialFileStorage& state, std::uint64_t size,
                                    std::span<const ImportVerifiedItem> items);

class VerifiedFileHandle {
 public:
  VerifiedFileHandle() = default;
  VerifiedFileHandle(const VerifiedFileHandle&) = delete;
  VerifiedFileHandle& operator=(const VerifiedFileHandle&) = delete;

  // Makes sure the state is neither Initial nor Loading when it returns.
  // The first caller loads (the metadata's entry, then its files) while the state is Loading;
  // others wait for the end of Loading. Failures end in Poisoned, logged as "failed to get {}
  // from db, poisoning: {}" or "failed to open {}, poisoning: {}". A partial blob whose files
  // hold every chunk is completed here ("File was reconstructed as complete") and recorded.
  ombrik::async::Task<> load(const EntityContext& ctx, const Span& span);

  // Completed its size, partial on files the sizes file's last
  // slot, else the state's error.
  ombrik::async::Task<IoResult<std::uint64_t>> current_size();
  // A copy of a partial blob's bitfield, every chunk of a Completed one
  // with its size, else the state's error.
  ombrik::async::Task<IoResult<Bitfield>> bitfield();
  // As bitfield() but Absent gives the empty bitfield and
  // Poisoned none; Initial and Loading cannot be observed (the process stops).
  ombrik::async::Task<std::optional<Bitfield>> observed_bitfield();
  // Exactly `length` bytes at `offset` (kUnexpectedEof when the data
  // ends first), or the state's error.
  ombrik::async::Task<IoResult<SharedBytes>> data_read(std::uint64_t offset, std::uint64_t length);
  // Up to out.size() bytes of the outboard at `offset`.
  ombrik::async::Task<IoResult<std::size_t>> outboard_read(std::uint64_t offset,
                                                           std::span<std::uint8_t> out);
  // The readers' view and the current size of one state (one read lock for both), or the
  // size's error.
  struct Reader {
    StorageView view;
    std::uint64_t size = 0;
  };
  ombrik::async::Task<IoResult<Reader>> reader_with_size();

  // Writes a batch under the write lock (write_partial_batch); a
  // failure poisons the handle ("failed to write batch for {}, poisoning: {}") and is returned.
  // A change of the recorded state is sent to the metadata after the lock is released: a blob
  // that became complete waits for the commit that records it, a partial one only for the
  // command to be queued.
  ombrik::async::Task<IoResult<void>> write_batch(const EntityContext& ctx,
                                                  std::vector<ImportVerifiedItem> items,
                                                  Bitfield batch, const Span& span);

  // Installs a complete blob an import produced, unless the
  // state is Initial, Loading or already Completed (the given storage is then released). Wakes
  // the observers in either case.
  ombrik::async::Task<> replace_storage(CompleteStorage complete);
  // Once a complete state of the blob is committed: removes the partial files it left unused
  // (remove_leftover_files), if the blob ever had partial files in this handle and is complete.
  // Runs under the write lock, so no write of the blob's files runs meanwhile.
  ombrik::async::Task<> remove_leftover_files(const EntityContext& ctx);
  // Installs `storage` whatever the state, returning the previous
  // one. A reset is set_storage(Initial).
  ombrik::async::Task<VerifiedFileStorage> set_storage(VerifiedFileStorage storage);
  // Takes the state out (leaving Poisoned, without advancing the version) and
  // writes a partial blob's bitfield file; a failure is logged as "failed to write bitfield for
  // {} at {}: {}" and the next load rebuilds the bitfield.
  ombrik::async::Task<> persist(const EntityContext& ctx, StopCause cause,
                                const Span& span = Span());

  // Advances the version without changing the state: wakes those waiting for a change (an
  // observation whose observer went away, say).
  void wake() { bump(); }

  // The version: it advances on every change of state but persisting.
  std::uint64_t version() const { return changes_.version(); }
  // Waits until the version differs from `seen`; the new version.
  ombrik::async::Task<std::uint64_t> changed(std::uint64_t seen) const {
    return changes_.changed(seen);
  }
  // The state, for readers that take the lock themselves (exports).
  ombrik::async::RwLock<VerifiedFileStorage>& storage() { return storage_; }

 private:
  void bump() {
    changes_.modify([](std::monostate&) {});
  }
  // `from_files` is set when the state came from partial files (completed or not).
  ombrik::async::Task<VerifiedFileStorage> load_state(const EntityContext& ctx, const Span& span,
                                                      bool& from_files);

  ombrik::async::RwLock<VerifiedFileStorage> storage_;
  ombrik::async::Watch<std::monostate> changes_{std::monostate{}};
  // Partial files were in use since the last removal of leftovers; under storage_'s write lock.
  bool had_partial_files_ = false;
};

}  // namespace ovra_blobs
