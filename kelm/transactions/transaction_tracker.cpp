/*
 * Serializes the writers of one process and counts the holders of each snapshot, with all state
 * behind one mutex. A writer goes through acquire, assign, finalize and release in that order; a
 * begin that fails may release straight after acquire, and a call in the wrong state ends the
 * process. Readers and non-durable commits count as ordinary holders, which also take a reader
 * lock in the page layer, while persistent savepoints are counted a second time in their own map
 * and take none. The smallest key of the holder map is therefore the oldest snapshot still in use.
 */
#include "kelm/transactions/transaction_tracker.hpp"

#include <fmt/format.h>

#include "platform/base/error.hpp"

namespace kelm {

namespace {

void slot_fault(const char* what) {
  ombrik::fatal(fmt::format("write slot in the wrong state for {}", what));
}

}  // namespace

TransactionTracker::TransactionTracker(uint64_t highest_transaction_id)
    : highest_transaction_id_(highest_transaction_id) {}

void TransactionTracker::acquire_write_slot() {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, so release_write_slot can get in, and tests the state again on
  // each wake-up, so a spurious wake-up does not hand out a taken slot.
  write_slot_freed_.wait(lock, [&] { return write_slot_ == WriteSlot::Free; });
  write_slot_ = WriteSlot::Initializing;
}

uint64_t TransactionTracker::assign_write_id(uint64_t latest_committed) {
  std::lock_guard lock(mutex_);
  if (write_slot_ != WriteSlot::Initializing) {
    slot_fault("assign_write_id");
  }
  // Either side can be ahead: the file when another process has committed, this tracker when it
  // handed out ids that never reached the file. With 12 handed out and 9 committed the new id is
  // 13.
  const uint64_t id = std::max(highest_transaction_id_, latest_committed) + 1;
  // Recorded at once, so the id is not given out again even if the transaction fails.
  highest_transaction_id_ = id;
  write_slot_ = WriteSlot::Live;
  writer_id_ = id;
  return id;
}

void TransactionTracker::finalize_write_slot() {
  std::lock_guard lock(mutex_);
  if (write_slot_ != WriteSlot::Live) {
    slot_fault("finalize_write_slot");
  }
  write_slot_ = WriteSlot::Finalizing;
}

std::function<void()> TransactionTracker::release_write_slot() {
  std::function<void()> close;
  {
    std::lock_guard lock(mutex_);
    // A Live writer must pass through finalize_write_slot first; only a writer without an id may
    // release directly from Initializing.
    if (write_slot_ != WriteSlot::Initializing && write_slot_ != WriteSlot::Finalizing) {
      slot_fault("release_write_slot");
    }
    write_slot_ = WriteSlot::Free;
    // The exchange empties the member, so a later release does not return the same close again.
    close = std::exchange(deferred_close_, nullptr);
  }
  // Notified after the mutex is released, so the woken writer does not block on it at once. The
  // close is returned, not called, and so runs outside the mutex and may itself use the tracker.
  write_slot_freed_.notify_one();
  return close;
}

void TransactionTracker::advance_write_id(uint64_t new_id, uint64_t writer) {
  std::lock_guard lock(mutex_);
  // The id must be the direct successor and the caller the recorded writer. `writer_id_` stays as
  // it is, so writer 101 can advance to 102 and then to 103, naming itself 101 both times.
  if (write_slot_ != WriteSlot::Live || writer_id_ != writer ||
      new_id != highest_transaction_id_ + 1) {
    slot_fault("advance_write_id");
  }
  highest_transaction_id_ = new_id;
}

// Holders other than persistent savepoints: with 3 holders, 1 of them a savepoint, the result is
// 2.
uint64_t TransactionTracker::ordinary_holders(uint64_t id) const {
  const auto reads = live_reads_.find(id);
  const uint64_t all = reads == live_reads_.end() ? 0 : reads->second;
  const auto refs = persistent_savepoint_refs_.find(id);
  const uint64_t persistent = refs == persistent_savepoint_refs_.end() ? 0 : refs->second;
  // The subtraction is unsigned and would wrap to a huge count. This also catches a reader
  // reference dropped when only savepoints hold the snapshot.
  if (persistent > all) {
    ombrik::fatal("persistent savepoint references exceed the reads they are a subset of");
  }
  return all - persistent;
}

StoreResult<> TransactionTracker::add_read_ref(DatabaseState& db, uint64_t id) {
  ++live_reads_[id];
  // Locks only on the step from no ordinary holder to one. A snapshot held by 2 savepoints has 3
  // holders after its first reader, 3 - 2 = 1, and is locked then; the next reader gives 2 and
  // takes no second lock.
  if (ordinary_holders(id) == 1) {
    db.pages->lock_reader(id);
  }
  return {};
}

void TransactionTracker::drop_read_ref(DatabaseState& db, uint64_t id) {
  auto it = live_reads_.find(id);
  if (it == live_reads_.end()) {
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  }
  // Entries with no holder are removed, since oldest_live_read takes the first key without looking
  // at its count.
  if (--it->second == 0) {
    live_reads_.erase(it);
  }
  // Must follow the decrement. The reader lock goes with the last ordinary holder even when
  // savepoints still keep the entry in `live_reads_`.
  if (ordinary_holders(id) == 0) {
    db.pages->unlock_reader(id);
  }
}

StoreResult<CommitSnapshot> TransactionTracker::register_read_transaction(DatabaseState& db) {
  // Held across reading the snapshot and counting it, so oldest_live_read cannot run in between
  // and miss the new reader.
  std::lock_guard lock(mutex_);
  auto snapshot = db.pages->latest_snapshot();
  if (!snapshot) {
    return snapshot;
  }
  if (auto held = add_read_ref(db, snapshot->transaction_id); !held) {
    return std::unexpected(held.error());
  }
  return snapshot;
}

void TransactionTracker::deregister_read_transaction(DatabaseState& db, uint64_t id) {
  std::lock_guard lock(mutex_);
  drop_read_ref(db, id);
}

StoreResult<> TransactionTracker::register_non_durable_commit(DatabaseState& db, uint64_t id,
                                                              uint64_t durable_ancestor) {
  std::lock_guard lock(mutex_);
  if (auto held = add_read_ref(db, durable_ancestor); !held) {
    return held;
  }
  // Commit ids are unique here; a second entry would be dropped by the map while its ancestor had
  // already been counted twice, leaving a reference that no clear would release.
  if (!pending_non_durable_commits_.emplace(id, durable_ancestor).second) {
    ombrik::fatal("a non-durable commit registered twice");
  }
  return {};
}

void TransactionTracker::clear_non_durable_commits(DatabaseState& db) {
  std::lock_guard lock(mutex_);
  auto pending = std::exchange(pending_non_durable_commits_, {});
  // One reference per commit, not per ancestor: two commits resting on snapshot 7 drop it twice.
  for (const auto& [id, ancestor] : pending) {
    drop_read_ref(db, ancestor);
  }
}

std::optional<uint64_t> TransactionTracker::oldest_live_read() const {
  std::lock_guard lock(mutex_);
  if (live_reads_.empty()) {
    return std::nullopt;
  }
  return live_reads_.begin()->first;
}

bool TransactionTracker::any_savepoint_exists() const {
  std::lock_guard lock(mutex_);
  return !valid_savepoints_.empty();
}

std::optional<std::pair<SavepointIdValue, uint64_t>> TransactionTracker::oldest_savepoint_except(
    const std::set<SavepointIdValue>& except) const {
  std::lock_guard lock(mutex_);
  // The map is ordered by savepoint id, so the first id not excluded is the smallest. The pair
  // returned carries the snapshot, not the registration number.
  for (const auto& [id, entry] : valid_savepoints_) {
    if (!except.contains(id)) {
      return std::pair{id, entry.second};
    }
  }
  return std::nullopt;
}

// Lowers both counts together, so the number of ordinary holders does not change and no reader
// lock has to be released.
void TransactionTracker::drop_persistent_ref(uint64_t snapshot) {
  auto reads = live_reads_.find(snapshot);
  auto refs = persistent_savepoint_refs_.find(snapshot);
  if (reads == live_reads_.end() || refs == persistent_savepoint_refs_.end()) {
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  }
  if (--reads->second == 0) {
    live_reads_.erase(reads);
  }
  if (--refs->second == 0) {
    persistent_savepoint_refs_.erase(refs);
  }
}

void TransactionTracker::sync_persistent_savepoints(
    const std::map<SavepointIdValue, uint64_t>& stored) {
  std::lock_guard lock(mutex_);
  // Collected first, because erasing from the set while the loop walks it would invalidate the
  // loop's iterator.
  std::vector<SavepointIdValue> gone;
  for (SavepointIdValue id : persistent_savepoint_ids_) {
    if (!stored.contains(id)) {
      gone.push_back(id);
    }
  }
  for (SavepointIdValue id : gone) {
    persistent_savepoint_ids_.erase(id);
    auto entry = valid_savepoints_.find(id);
    if (entry == valid_savepoints_.end()) {
      ombrik::fatal("called `Option::unwrap()` on a `None` value");
    }
    // Copied before the erase, which destroys the entry it is read from.
    const uint64_t snapshot = entry->second.second;
    valid_savepoints_.erase(entry);
    drop_persistent_ref(snapshot);
  }
  for (const auto& [id, snapshot] : stored) {
    // Skipping known ids makes a repeated sync harmless; counting them again would hold their
    // snapshots for good.
    if (valid_savepoints_.contains(id)) {
      continue;
    }
    // Both counts rise together, so a savepoint never looks like an ordinary holder and takes no
    // reader lock.
    ++live_reads_[snapshot];
    ++persistent_savepoint_refs_[snapshot];
    if (next_registration_ == UINT64_MAX) {
      ombrik::fatal("savepoint registration counter overflow");
    }
    valid_savepoints_.emplace(id, std::pair{next_registration_++, snapshot});
    persistent_savepoint_ids_.insert(id);
  }
}

void TransactionTracker::raise_next_savepoint_id(uint64_t id) {
  std::lock_guard lock(mutex_);
  next_savepoint_id_ = std::max(next_savepoint_id_, id);
}

// Touches only the two id records; the snapshot counts are left alone, and an unknown id changes
// nothing.
void TransactionTracker::forget_savepoint_locked(SavepointIdValue id) {
  valid_savepoints_.erase(id);
  persistent_savepoint_ids_.erase(id);
}

void TransactionTracker::forget_savepoint(SavepointIdValue id) {
  std::lock_guard lock(mutex_);
  forget_savepoint_locked(id);
}

void TransactionTracker::forget_persistent_savepoint(SavepointIdValue id, uint64_t snapshot) {
  forget_savepoint(id);
  // Taken only now, since forget_savepoint locks the same non-recursive mutex itself.
  std::lock_guard lock(mutex_);
  drop_persistent_ref(snapshot);
}

void TransactionTracker::forget_savepoints(const std::map<SavepointIdValue, uint64_t>& ids) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, snapshot] : ids) {
    forget_savepoint_locked(id);
  }
}

bool TransactionTracker::defer_close(std::function<void()> close) {
  // The state test and the store share one lock, so the slot cannot be released between them and
  // leave a close that its writer never receives.
  std::lock_guard lock(mutex_);
  if (write_slot_ == WriteSlot::Free) {
    return false;
  }
  deferred_close_ = std::move(close);
  return true;
}

TransactionTracker::WriteSlot TransactionTracker::write_slot() const {
  std::lock_guard lock(mutex_);
  return write_slot_;
}

uint64_t TransactionTracker::highest_transaction_id() const {
  std::lock_guard lock(mutex_);
  return highest_transaction_id_;
}

// Returns a copy, so the caller can read it without the mutex while the counts move on.
std::map<uint64_t, uint64_t> TransactionTracker::live_reads() const {
  std::lock_guard lock(mutex_);
  return live_reads_;
}

uint64_t TransactionTracker::next_savepoint_id() const {
  std::lock_guard lock(mutex_);
  return next_savepoint_id_;
}

}  // namespace kelm
