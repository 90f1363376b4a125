// The page manager's write side: durable and non-durable commits, the record of what
// non-durable commits leave behind, saving the allocator state, shrinking at commit, and close.
#include <fmt/format.h>

#include <exception>
#include <limits>

#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/page_manager.hpp"
#include "platform/base/error.hpp"

namespace kelm {

// ---- The commit-tracking record.

bool CommitTracking::claim_unpersisted(PageNumber page) {
  // The erase doubles as the membership test: a page that is not in `unpersisted` returns here
  // with nothing else touched.
  if (unpersisted.erase(page) == 0) {
    return false;
  }
  // A claimed page must not stay listed as freed. If it did, a later adopt_unpersisted_pages of
  // that list would find it no longer unpersisted and end the process.
  unpersisted_frees.erase(page);
  auto owner = nondurable_page_owners.find(page);
  if (owner != nondurable_page_owners.end()) {
    auto set = nondurable_frees_by_txn.find(owner->second);
    // An owner entry implies a set under that transaction id; the two maps change together, so a
    // missing set means the record is inconsistent.
    if (set == nondurable_frees_by_txn.end()) {
      ombrik::fatal("allocation_txn points to a missing entry");
    }
    set->second.erase(page);
    // No empty set stays behind: when a transaction's last page is claimed, its key goes too. The
    // owner entry is erased last because `owner->second` was needed to find the set.
    if (set->second.empty()) {
      nondurable_frees_by_txn.erase(set);
    }
    nondurable_page_owners.erase(owner);
  }
  return true;
}

void CommitTracking::record_nondurable_frees(uint64_t transaction_id, const PageSet& pages) {
  PageSet& set = nondurable_frees_by_txn[transaction_id];
  for (PageNumber page : pages) {
    // The owner is written only for a page new to this set, so recording the same page twice for
    // one transaction changes nothing.
    if (set.insert(page).second) {
      nondurable_page_owners[page] = transaction_id;
    }
  }
  // The `[]` above creates the entry even when `pages` is empty; dropping it keeps the rule that a
  // listed transaction has at least one page.
  if (set.empty()) {
    nondurable_frees_by_txn.erase(transaction_id);
  }
}

void PageManager::nondurable_frees_record(uint64_t transaction_id, const PageSet& pages) {
  std::lock_guard lock(tracking_mutex_);
  tracking_.record_nondurable_frees(transaction_id, pages);
}

void PageManager::unpersisted_frees_extend(const PageSet& pages) {
  std::lock_guard lock(tracking_mutex_);
  tracking_.unpersisted_frees.insert(pages.begin(), pages.end());
}

bool PageManager::claim_unpersisted(PageNumber page) {
  std::lock_guard lock(tracking_mutex_);
  return tracking_.claim_unpersisted(page);
}

void PageManager::adopt_unpersisted_pages(const PageSet& pages, UncommittedPages& into) {
  for (PageNumber page : pages) {
    {
      // The lock is taken afresh for each page and released before `into.insert`, so the tracking
      // lock is not held while the other object does its own work.
      std::lock_guard lock(tracking_mutex_);
      if (!tracking_.claim_unpersisted(page)) {
        ombrik::fatal("assertion failed: self.mem.claim_unpersisted(page)");
      }
    }
    into.insert(page);
  }
}

// Works in three steps: copy the lists in range under the lock, filter the copies without it, then
// store them back one by one. With first = 5 and end = 8, the lists of 5, 6 and 7 are visited if
// present. Storing back replaces a list whole, so the lists in range must not change in between.
std::vector<uint64_t> PageManager::nondurable_free_lists_retain(
    uint64_t first, uint64_t end, const std::function<bool(PageNumber)>& keep) {
  if (first >= end) {
    return {};
  }
  std::vector<std::pair<uint64_t, std::vector<PageNumber>>> lists;
  {
    std::lock_guard lock(tracking_mutex_);
    auto& all = tracking_.nondurable_free_lists;
    for (auto it = all.lower_bound(first); it != all.end() && it->first < end; ++it) {
      lists.emplace_back(*it);
    }
  }
  // `keep` runs unlocked so that it may call back into methods that take the tracking lock, which
  // is not recursive.
  for (auto& [id, pages] : lists) {
    std::erase_if(pages, [&](PageNumber page) { return !keep(page); });
  }
  std::vector<uint64_t> visited;
  for (auto& [id, pages] : lists) {
    std::lock_guard lock(tracking_mutex_);
    // A list with nothing left is removed rather than stored empty, but its id still counts as
    // visited.
    if (pages.empty()) {
      tracking_.nondurable_free_lists.erase(id);
    } else {
      tracking_.nondurable_free_lists[id] = std::move(pages);
    }
    visited.push_back(id);
  }
  return visited;
}

void PageManager::commit_tracking_clear() {
  std::lock_guard lock(tracking_mutex_);
  // Only `tracking_` is reset. The held free lists share its lock but lie outside it, so they
  // survive a durable commit.
  tracking_ = CommitTracking{};
}

bool PageManager::tracked_pages_contains(PageNumber page) const {
  std::lock_guard lock(tracking_mutex_);
  // Looks in `unpersisted` alone; a page named only in a free list or a per-transaction set gives
  // false.
  return tracking_.unpersisted.contains(page);
}

void PageManager::unpersisted_add(const PageSet& pages) {
  std::lock_guard lock(tracking_mutex_);
  tracking_.unpersisted.insert(pages.begin(), pages.end());
}

PageSet PageManager::unpersisted_pages() const {
  std::lock_guard lock(tracking_mutex_);
  return tracking_.unpersisted;
}

std::map<uint64_t, PageSet> PageManager::nondurable_frees_by_txn_take() {
  std::lock_guard lock(tracking_mutex_);
  // The owners must go together with the sets they point into, or the next claim_unpersisted of
  // such a page would find no set and end the process.
  tracking_.nondurable_page_owners.clear();
  return std::exchange(tracking_.nondurable_frees_by_txn, {});
}

void PageManager::nondurable_free_lists_append(uint64_t transaction_id,
                                               std::vector<PageNumber> pages) {
  // Returning early keeps `[]` below from creating an empty list for the transaction.
  if (pages.empty()) {
    return;
  }
  std::lock_guard lock(tracking_mutex_);
  auto& list = tracking_.nondurable_free_lists[transaction_id];
  list.insert(list.end(), pages.begin(), pages.end());
}

std::map<uint64_t, std::vector<PageNumber>> PageManager::nondurable_free_lists_take() {
  std::lock_guard lock(tracking_mutex_);
  return std::exchange(tracking_.nondurable_free_lists, {});
}

void PageManager::held_free_lists_add(uint64_t transaction_id, std::vector<PageNumber> pages) {
  if (pages.empty()) {
    return;
  }
  std::lock_guard lock(tracking_mutex_);
  auto& list = held_free_lists_[transaction_id];
  list.insert(list.end(), pages.begin(), pages.end());
}

std::map<uint64_t, std::vector<PageNumber>> PageManager::held_free_lists_take() {
  std::lock_guard lock(tracking_mutex_);
  return std::exchange(held_free_lists_, {});
}

std::vector<PageNumber> PageManager::nondurable_free_lists_pages() const {
  std::lock_guard lock(tracking_mutex_);
  std::vector<PageNumber> pages;
  for (const auto& [id, list] : tracking_.nondurable_free_lists) {
    pages.insert(pages.end(), list.begin(), list.end());
  }
  return pages;
}

CommitTracking PageManager::commit_tracking() const {
  std::lock_guard lock(tracking_mutex_);
  return tracking_;
}

// ---- Shrinking at commit.

std::optional<FileLayout> shrink_layout_step(const FileLayout& layout,
                                             const RegionAllocators& state, ShrinkPolicy policy) {
  // Only the last region is looked at, since only pages at the end of the file can be cut. The
  // layout must have at least one region, and `state` must match it.
  const uint32_t regions = layout.num_regions();
  const BuddyAllocator& last = state.region_allocators.at(regions - 1);
  const uint32_t tail = last.trailing_free_pages();
  const uint32_t pages = last.len();
  if (tail == 0 || policy == ShrinkPolicy::None) {
    return std::nullopt;
  }
  // A normal shrink waits until at least half of the last region is free at its end: of 100 pages,
  // a tail of 49 cuts nothing, a tail of 50 does.
  if (policy == ShrinkPolicy::Normal && tail < (pages >> 1)) {
    return std::nullopt;
  }
  uint32_t remove;
  // A wholly free last region goes as a whole if another remains. Otherwise Normal gives back half
  // the tail (60 free of 100 cuts 30), leaving room for new pages, and Maximal cuts the entire
  // tail but leaves a sole region one page.
  if (regions >= 2 && tail == pages) {
    remove = pages;
  } else {
    remove = policy == ShrinkPolicy::Normal ? tail / 2 : std::min(tail, pages - 1);
  }
  // Reached when Normal halves a tail of 1 to 0, or when Maximal meets a sole region of one page.
  if (remove == 0) {
    return std::nullopt;
  }
  FileLayout shrunk = layout;
  if (shrunk.trailing_region) {
    if (remove > shrunk.trailing_region->num_pages) {
      ombrik::fatal("assertion failed: pages <= trailing.num_pages");
    }
    shrunk.trailing_region->num_pages -= remove;
    if (shrunk.trailing_region->num_pages == 0) {
      shrunk.trailing_region.reset();
    }
  } else {
    // Without a trailing region the last full one is cut, and what is left of it becomes the
    // trailing region: 3 full regions of 100 pages less 30 give 2 full ones and a trailing 70.
    // When nothing is left, no trailing region is made.
    shrunk.full_regions -= 1;
    const uint32_t left =
        layout.full_region.num_pages - std::min(remove, layout.full_region.num_pages);
    if (left > 0) {
      shrunk.trailing_region =
          RegionLayout{left, layout.full_region.header_pages, layout.full_region.page_size};
    }
  }
  // Each step must make the file shorter; the Maximal loop in shrink_step relies on this progress
  // to end.
  if (layout_file_length(shrunk) >= layout_file_length(layout)) {
    ombrik::fatal("assertion failed: new_layout.len() < layout.len()");
  }
  return shrunk;
}

std::optional<FileLayout> PageManager::shrink_step(State& s, ShrinkPolicy policy) {
  RegionAllocators& state = s.allocator_state.get();
  FileLayout layout = header_layout(s.header);
  std::optional<FileLayout> result;
  // Resizing the state after each step lets the next one see the new last region. Maximal thus
  // drops free regions one after another and then the free tail of the first region still in use,
  // while Normal stops after one step.
  while (auto next = shrink_layout_step(layout, state, policy)) {
    state.resize(*next);
    layout = *next;
    result = next;
    if (policy != ShrinkPolicy::Maximal) {
      break;
    }
  }
  // The header and the published layout change here in memory only; commit cuts the file itself
  // later.
  if (result) {
    header_set_layout(s.header, *result);
    publish_layout(*result);
  }
  return result;
}

// ---- Commits.

StoreResult<> PageManager::commit(std::optional<TreeHeader> data_root,
                                  std::optional<TreeHeader> system_root, uint64_t transaction_id,
                                  bool two_phase, ShrinkPolicy shrink,
                                  std::unique_lock<std::mutex>* held_header_lock) {
  if (auto usable = storage_->check_io(); !usable) {
    return usable;
  }
  FileHeader copy;
  std::optional<FileLayout> shrunk;
  {
    // The shrink and the copy share one lock hold, so the copy carries the shrunk layout. The new
    // slot is built in the copy, and readers keep seeing the old roots until the commit is on
    // disk.
    std::lock_guard lock(state_mutex_);
    if (shrink != ShrinkPolicy::None) {
      shrunk = shrink_step(state_, shrink);
    }
    copy = state_.header;
  }
  // Compared with the primary slot only, as the secondary may hold a pending non-durable commit
  // that this one replaces: with 7 durable and 9 pending, 10 is accepted and 7 ends the process.
  if (transaction_id <= copy.primary().transaction_id) {
    ombrik::fatal("commit transaction id not newer than the primary slot's");
  }
  CommitSlot& slot = copy.secondary();
  // Kept to check at the end that no other commit changed the secondary slot while the state lock
  // was free.
  const uint64_t previous_secondary = slot.transaction_id;
  slot = CommitSlot{data_root, system_root, transaction_id, kFileFormatVersion, false, {}};

  const auto write_locked = [&]() -> StoreResult<> {
    // A non-null pointer means the caller already holds the header lock, and locking that mutex
    // again would deadlock. Only the pointer is tested, not whether it owns the lock.
    if (held_header_lock != nullptr) {
      return write_header(copy);
    }
    std::lock_guard header(header_mutex_);
    return write_header(copy);
  };
  // This first write still names the old slot as primary, so a crash from here up to the switch
  // leaves the previous durable commit in force.
  if (auto written = write_locked(); !written) {
    return written;
  }
  // Two-phase makes the new slot durable before any header names it primary. Otherwise one flush
  // covers both writes, and nothing here orders them on disk.
  if (two_phase) {
    if (auto flushed = storage_->flush(); !flushed) {
      return flushed;
    }
  }
  copy.primary_slot ^= 1;
  copy.two_phase_commit = two_phase;
  if (auto written = write_locked(); !written) {
    return written;
  }
  if (auto flushed = storage_->flush(); !flushed) {
    return flushed;
  }
  // The file is cut only after the flush. Until then the header on disk may still describe the
  // longer layout, whose last pages must exist.
  if (shrunk) {
    if (auto cut = storage_->set_len(layout_file_length(*shrunk)); !cut) {
      return cut;
    }
  }
  // Cleared only once the commit is durable, and before the state lock is taken, because the two
  // locks are never held together.
  commit_tracking_clear();
  std::lock_guard lock(state_mutex_);
  if (state_.header.secondary().transaction_id != previous_secondary) {
    ombrik::fatal(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}",
                              state_.header.secondary().transaction_id, previous_secondary));
  }
  // The whole header is replaced, so any other change made to it since the copy was taken would be
  // lost.
  state_.header = std::move(copy);
  state_.non_durable_commit_pending = false;
  return {};
}

StoreResult<> PageManager::non_durable_commit(std::optional<TreeHeader> data_root,
                                              std::optional<TreeHeader> system_root,
                                              uint64_t transaction_id, PageSet pages) {
  if (auto usable = storage_->check_io(); !usable) {
    return usable;
  }
  // The pages are recorded before the slot is published, so whoever sees the new roots already
  // finds their pages unpersisted.
  unpersisted_add(pages);
  if (storage_->write_buffer_bytes() > 0) {
    storage_->mark_committed_pages_buffered();
  }
  std::lock_guard lock(state_mutex_);
  // The primary slot stays the last durable commit. Successive non-durable commits overwrite each
  // other: after 7 durable, then 8 and 9, the slots hold 7 and 9. No I/O writes this slot here;
  // the flag makes it the latest.
  state_.header.secondary() =
      CommitSlot{data_root, system_root, transaction_id, kFileFormatVersion, false, {}};
  state_.non_durable_commit_pending = true;
  return {};
}

bool PageManager::has_non_durable_commit() const {
  std::lock_guard lock(state_mutex_);
  return state_.non_durable_commit_pending;
}

// ---- Saving the allocator state.

std::vector<uint32_t> region_allocator_encoded_lengths(const RegionAllocators& state) {
  std::vector<uint32_t> lengths;
  for (const BuddyAllocator& allocator : state.region_allocators) {
    // The length is found by encoding the allocator in full and discarding the bytes, so the cost
    // grows with the state.
    const size_t length = allocator.encode().size();
    if (length > std::numeric_limits<uint32_t>::max()) {
      ombrik::fatal("called `Result::unwrap()` on an `Err` value");
    }
    lengths.push_back(static_cast<uint32_t>(length));
  }
  return lengths;
}

StoreResult<uint32_t> PageManager::save_allocator_state(AllocatorStateTable& table,
                                                        uint64_t transaction_id) {
  std::vector<uint32_t> lengths;
  size_t tracker_length = 0;
  {
    // The lock covers only the measuring. The inserts below may allocate or free pages, which
    // needs this same lock.
    std::lock_guard lock(state_mutex_);
    RegionAllocators& state = state_.allocator_state.get();
    lengths = region_allocator_encoded_lengths(state);
    tracker_length = state.region_tracker.encode().size();
  }
  std::vector<uint8_t> zeros;
  for (uint32_t r = 0; r < lengths.size(); ++r) {
    // Zeros stand in for the encodings because the inserts can themselves change the allocator
    // state; an encoding stored now could be stale by the end. try_save_allocator_state_in_place
    // fills in the real bytes.
    zeros.assign(lengths[r], 0);
    if (auto put = table.insert(AllocatorStateKey::for_region(r).to_bytes(), zeros); !put) {
      return std::unexpected(put.error());
    }
  }
  zeros.assign(tracker_length, 0);
  if (auto put = table.insert(AllocatorStateKey::tracker().to_bytes(), zeros); !put) {
    return std::unexpected(put.error());
  }
  // The id does not depend on the allocator state, so its final value is stored already in this
  // step.
  std::vector<uint8_t> id;
  le::append_u64(id, transaction_id);
  if (auto put = table.insert(AllocatorStateKey::transaction_id().to_bytes(), id); !put) {
    return std::unexpected(put.error());
  }
  return static_cast<uint32_t>(lengths.size());
}

StoreResult<bool> PageManager::try_save_allocator_state_in_place(AllocatorStateTable& table,
                                                                 uint32_t region_count) {
  std::vector<std::vector<uint8_t>> regions;
  std::vector<uint8_t> tracker;
  {
    std::lock_guard lock(state_mutex_);
    RegionAllocators& state = state_.allocator_state.get();
    // The inserts of the first step may have grown the file by a region, which would then have no
    // entry reserved.
    if (state.region_allocators.size() != region_count) {
      return false;
    }
    for (const BuddyAllocator& allocator : state.region_allocators) {
      regions.push_back(allocator.encode());
    }
    tracker = state.region_tracker.encode();
  }
  // Overwriting neither allocates nor frees, so the state stays what was just encoded.
  for (uint32_t r = 0; r < region_count; ++r) {
    auto written = table.overwrite(AllocatorStateKey::for_region(r).to_bytes(), regions[r]);
    // Passes on either the error or the false. Entries of earlier regions are already overwritten
    // by then: a false at region 2 leaves 0 and 1 rewritten, so the saved state is complete only
    // after a true.
    if (!written || !*written) {
      return written;
    }
  }
  return table.overwrite(AllocatorStateKey::tracker().to_bytes(), tracker);
}

// ---- Close.

StoreResult<> PageManager::close(std::shared_ptr<WriterLock> writer_lock) {
  StoreResult<> result;
  // When any of these conditions fails, the header is left as it is in the file and only the
  // storage is closed.
  if (writer_lock && storage_->check_io() && std::uncaught_exceptions() == 0) {
    std::lock_guard header(header_mutex_);
    std::lock_guard lock(state_mutex_);
    if (state_.allocator_state.is_loaded() && !unclean_.load()) {
      // The first flush puts all earlier writes on disk before the header can say that no recovery
      // is needed; the second makes that header durable. If the first fails, the flag is not
      // cleared.
      result = storage_->flush();
      if (result) {
        state_.header.recovery_required = false;
        result = write_header(state_.header);
      }
      if (result) {
        result = storage_->flush();
      }
    }
  }
  // The storage is closed even after an error above, and that earlier error is the one returned.
  auto closed = storage_->close();
  if (!result) {
    return result;
  }
  return closed;
}

}  // namespace kelm
