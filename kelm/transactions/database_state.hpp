// What the database handle, every transaction and every guard share: the page manager, the
// flag that keeps a possibly inconsistent allocator state from being saved, the sharing mode,
// and the branch pages that the read transactions of the latest snapshot share.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kelm/tree_store/page_store/page_manager.hpp"
#include "kelm/tree_store/snapshot_pages.hpp"

namespace kelm {

struct DatabaseState {
  explicit DatabaseState(std::shared_ptr<PageManager> manager, uint8_t mode = 0)
      : pages(std::move(manager)), shared_mode(mode) {}

  std::shared_ptr<PageManager> pages;
  // Set while a rollback runs (and left set when it fails) or when a write transaction is
  // dropped while a failure unwinds; while set, no commit saves the allocator state.
  std::atomic<bool> needs_repair{false};
  // 0: this process alone uses the file (the only mode this system opens).
  const uint8_t shared_mode;

  // The shared branch pages of the snapshot of commit `transaction_id` with data root `root`:
  // those of the last snapshot asked for when it is the same one, else a fresh table that
  // replaces them. The caller must hold a read registration of that snapshot.
  std::shared_ptr<SnapshotPages> snapshot_pages(uint64_t transaction_id,
                                                const std::optional<TreeHeader>& root) {
    std::lock_guard lock(snapshot_mutex_);
    if (!snapshot_ || snapshot_id_ != transaction_id || snapshot_root_ != root) {
      snapshot_ = std::make_shared<SnapshotPages>();
      snapshot_id_ = transaction_id;
      snapshot_root_ = root;
    }
    return snapshot_;
  }

 private:
  std::mutex snapshot_mutex_;  // guards the three below
  std::shared_ptr<SnapshotPages> snapshot_;
  uint64_t snapshot_id_ = 0;
  std::optional<TreeHeader> snapshot_root_;
};

}  // namespace kelm
