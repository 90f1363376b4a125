// The delete set: the per-hash files that a write batch of the metadata actor made useless,
// deleted only once that batch has committed, never before (a file deleted before a failed
// commit would be lost while the database still named it). The file store protects the files
// of a hash that it is about to write again, which cancels their pending deletion, and holds
// every hash that one of its workers has in use: a deletion of a held hash, even one queued
// before the hold, neither removes its entry nor queues its files.
//
// One set per store, behind one mutex, with two sides: the protect side for the file store's
// tasks (any thread) and the delete side for the metadata actor. The set is never stored.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/store/fs/meta/file_names.hpp"

namespace ovra_blobs {

namespace detail {
struct DeleteSetState;
}

class DeleteSide;
class DeleteBatch;
class DeleteHold;

// The file store's side.
class DeleteProtect {
 public:
  // Cancels the pending deletion of each (hash, part) of `parts`, in order; a pair not queued is
  // ignored. Protect Data and Outboard before moving an import's files into place, all four
  // before writing an in-memory partial blob out to files. Once this returns, no deletion queued
  // earlier can remove a file that the caller then writes.
  void protect(const Hash& hash, std::span<const FilePart> parts) const;
  void protect(const Hash& hash, std::initializer_list<FilePart> parts) const {
    protect(hash, std::span(parts.begin(), parts.size()));
  }
  // Holds `hash` until the returned hold and each of its copies are gone: cancels the pending
  // deletion of all four parts now, and while held no deletion queues them (DeleteBatch::held).
  // Holds of one hash add up.
  std::shared_ptr<const DeleteHold> hold(const Hash& hash) const;

 private:
  friend std::pair<DeleteProtect, DeleteSide> delete_set_new(StorePaths paths);
  explicit DeleteProtect(std::shared_ptr<detail::DeleteSetState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::DeleteSetState> state_;
};

// The metadata actor's side: the set and the store's paths.
class DeleteSide {
 public:
  // Starts a write batch; the set is not held locked while the batch lasts.
  DeleteBatch begin_batch() const;
  const StorePaths& paths() const;
  // The pairs queued now, in set order (hashes ascending, then Outboard, Data, Sizes, Bitfield).
  std::vector<std::pair<Hash, FilePart>> queued() const;

 private:
  friend std::pair<DeleteProtect, DeleteSide> delete_set_new(StorePaths paths);
  explicit DeleteSide(std::shared_ptr<detail::DeleteSetState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::DeleteSetState> state_;
};

// One write batch's handle. It ends in exactly one of two ways: delete_queued_files() after a
// successful commit, or its release, which empties the set and touches no file.
class DeleteBatch {
 public:
  DeleteBatch(DeleteBatch&& other) noexcept = default;
  DeleteBatch& operator=(DeleteBatch&&) = delete;
  ~DeleteBatch();

  // Queues (hash, part) for every part in order; bytes other than the four parts (0xFF) are
  // skipped, and a pair already queued stays once.
  void queue(const Hash& hash, std::span<const FilePart> parts);
  void queue(const Hash& hash, std::initializer_list<FilePart> parts) {
    queue(hash, std::span(parts.begin(), parts.size()));
  }
  // True while a DeleteHold of `hash` lives; queue() then skips the hash's pairs.
  bool held(const Hash& hash) const;

  // Under the lock for the whole pass: removes each queued file in set order (a debug event
  // "deleting {part} for {hash}" before each; a file already gone is no failure, any other
  // failure a warning "failed to delete {part} {path}: {error}"), then empties the set, failed
  // pairs included. With `sync_folder` and at least one file removed, the data folder is synced
  // afterwards. Consumes the batch.
  void delete_queued_files(bool sync_folder) &&;

 private:
  friend class DeleteSide;
  explicit DeleteBatch(std::shared_ptr<detail::DeleteSetState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::DeleteSetState> state_;  // null once consumed
};

// One hold of a hash (DeleteProtect::hold); releasing it ends the hold.
class DeleteHold {
 public:
  DeleteHold(const DeleteHold&) = delete;
  DeleteHold& operator=(const DeleteHold&) = delete;
  ~DeleteHold();
  const Hash& hash() const { return hash_; }

 private:
  friend class DeleteProtect;
  DeleteHold(std::shared_ptr<detail::DeleteSetState> state, const Hash& hash)
      : state_(std::move(state)), hash_(hash) {}
  std::shared_ptr<detail::DeleteSetState> state_;
  Hash hash_;
};

// A new, empty set over the store's paths: the protect side and the delete side.
std::pair<DeleteProtect, DeleteSide> delete_set_new(StorePaths paths);

}  // namespace ovra_blobs
