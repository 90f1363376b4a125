/*
 * Collects (hash, part) pairs whose files should go once a write batch has committed, then unlinks
 * them in one pass. delete_set_new makes one shared state, which both sides, each batch and each
 * hold keep alive. A batch from begin_batch queues pairs and ends either in delete_queued_files or
 * in its destructor, which drops them. Meanwhile protect and hold may withdraw pairs from other
 * threads, and one mutex orders them against the pass.
 */
#include "ovra-blobs/store/fs/meta/delete_set.hpp"

#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "ovra-blobs/api/span.hpp"
#include "platform/base/log.hpp"
#include "platform/base/state_file.hpp"
#include "verified-tree/io.hpp"

namespace ovra_blobs {

namespace detail {
struct DeleteSetState {
  explicit DeleteSetState(StorePaths p) : paths(std::move(p)) {}
  const StorePaths paths;
  std::mutex mutex;  // guards `pairs` and `holds`
  std::set<std::pair<Hash, FilePart>> pairs;
  // The live DeleteHolds of each held hash.
  std::map<Hash, std::size_t> holds;
};
}  // namespace detail

namespace {

spdlog::logger& log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::store::fs::delete_set");
  return *logger;
}

bool is_part(FilePart part) {
  return static_cast<std::uint8_t>(part) <= static_cast<std::uint8_t>(FilePart::Bitfield);
}

}  // namespace

std::pair<DeleteProtect, DeleteSide> delete_set_new(StorePaths paths) {
  auto state = std::make_shared<detail::DeleteSetState>(std::move(paths));
  return {DeleteProtect(state), DeleteSide(state)};
}

// Waits while a deletion pass runs, since the pass keeps the mutex throughout: on return each file
// is either already unlinked or no longer queued.
void DeleteProtect::protect(const Hash& hash, std::span<const FilePart> parts) const {
  std::lock_guard lock(state_->mutex);
  for (FilePart part : parts)
    state_->pairs.erase({hash, part});
}

std::shared_ptr<const DeleteHold> DeleteProtect::hold(const Hash& hash) const {
  {
    std::lock_guard lock(state_->mutex);
    for (FilePart part : {FilePart::Outboard, FilePart::Data, FilePart::Sizes, FilePart::Bitfield})
      state_->pairs.erase({hash, part});
    ++state_->holds[hash];
  }
  // Built after the lock is released: ~DeleteHold takes the same non-recursive mutex, and
  // shared_ptr deletes the hold if it cannot allocate its control block.
  return std::shared_ptr<const DeleteHold>(new DeleteHold(state_, hash));
}

DeleteHold::~DeleteHold() {
  std::lock_guard lock(state_->mutex);
  auto it = state_->holds.find(hash_);
  // The entry must go at zero because held() and queue() test for its presence, not its count: two
  // holds go 2, 1, then erased.
  if (it != state_->holds.end() && --it->second == 0)
    state_->holds.erase(it);
}

DeleteBatch DeleteSide::begin_batch() const {
  // Taking the lock once orders this batch after any protect still running.
  { std::lock_guard lock(state_->mutex); }
  return DeleteBatch(state_);
}

const StorePaths& DeleteSide::paths() const {
  return state_->paths;
}

std::vector<std::pair<Hash, FilePart>> DeleteSide::queued() const {
  std::lock_guard lock(state_->mutex);
  return {state_->pairs.begin(), state_->pairs.end()};
}

DeleteBatch::~DeleteBatch() {
  if (!state_)
    return;
  // Declared before the lock, so the swapped-out pairs are freed after the mutex is released.
  std::set<std::pair<Hash, FilePart>> dropped;
  std::lock_guard lock(state_->mutex);
  dropped.swap(state_->pairs);
}

bool DeleteBatch::held(const Hash& hash) const {
  std::lock_guard lock(state_->mutex);
  return state_->holds.contains(hash);
}

// Tests the holds under the same lock as the insert, so a hold taken after an earlier held() call
// still counts.
void DeleteBatch::queue(const Hash& hash, std::span<const FilePart> parts) {
  std::lock_guard lock(state_->mutex);
  if (state_->holds.contains(hash))
    return;
  for (FilePart part : parts) {
    if (is_part(part))
      state_->pairs.insert({hash, part});
  }
}

void DeleteBatch::delete_queued_files(bool sync_folder) && {
  // Leaves state_ null, so the destructor has nothing to clear.
  auto state = std::move(state_);
  bool removed_any = false;
  {
    std::lock_guard lock(state->mutex);
    for (const auto& [hash, part] : state->pairs) {
      log_event(log(), spdlog::level::debug, "deleting {} for {}", file_part_name(part), hash);
      const auto path = part_file_path(state->paths, hash, part);
      if (::unlink(path.c_str()) == 0) {
        removed_any = true;
      } else if (errno != ENOENT) {
        const auto error = verified_tree::IoError::from_errno(errno);
        log_event(log(), spdlog::level::warn, "failed to delete {} {}: {}", file_part_name(part),
                  path.string(), error.text());
      }
    }
    state->pairs.clear();
  }
  // Runs outside the lock, so protect and hold need not wait for the disk.
  if (sync_folder && removed_any) {
    if (auto synced = ombrik::sync_folder(state->paths.data_dir); !synced)
      log_event(log(), spdlog::level::warn, "failed to sync {}: {}", state->paths.data_dir.string(),
                synced.error().text());
  }
}

}  // namespace ovra_blobs
