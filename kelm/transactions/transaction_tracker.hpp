// The record of every transaction alive in this process: who holds the single write slot and
// which id it gets, which committed snapshots are still held (so that their pages are not
// reused), which savepoints are valid, and which commits were made non-durably on which durable
// one. One per open database, shared by the handle, every transaction and every guard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "kelm/transactions/database_state.hpp"

namespace kelm {

using TransactionIdValue = uint64_t;
using SavepointIdValue = uint64_t;

class TransactionTracker {
 public:
  enum class WriteSlot : uint8_t { Free, Initializing, Live, Finalizing };

  // `highest_transaction_id`: the latest committed id of the file plus 1.
  explicit TransactionTracker(uint64_t highest_transaction_id);

  TransactionTracker(const TransactionTracker&) = delete;
  TransactionTracker& operator=(const TransactionTracker&) = delete;

  // Waits, without time-out, until the write slot is free; it becomes Initializing.
  void acquire_write_slot();
  // The new writer's id: one above the larger of the highest id handed out and the file's latest
  // committed id. The slot (Initializing) becomes Live.
  uint64_t assign_write_id(uint64_t latest_committed);
  // Live becomes Finalizing.
  void finalize_write_slot();
  // Initializing or Finalizing becomes Free and one waiter is woken; returns the close handed
  // to the writer by defer_close, if any.
  std::function<void()> release_write_slot();
  // The reclamation commit takes the next id while the writer `writer` stays Live.
  void advance_write_id(uint64_t new_id, uint64_t writer);

  // One more holder of the latest commit's snapshot; returns it.
  StoreResult<CommitSnapshot> register_read_transaction(DatabaseState& db);
  void deregister_read_transaction(DatabaseState& db, uint64_t id);
  // Records a non-durable commit resting on `durable_ancestor`, which it holds until
  // clear_non_durable_commits.
  StoreResult<> register_non_durable_commit(DatabaseState& db, uint64_t id,
                                            uint64_t durable_ancestor);
  void clear_non_durable_commits(DatabaseState& db);

  // The smallest snapshot still held by a reader, a persistent savepoint or a pending
  // non-durable commit's durable ancestor.
  std::optional<uint64_t> oldest_live_read() const;
  bool any_savepoint_exists() const;
  // The first valid savepoint in id order not in `except`: (savepoint id, snapshot id).
  std::optional<std::pair<SavepointIdValue, uint64_t>> oldest_savepoint_except(
      const std::set<SavepointIdValue>& except) const;
  // Makes the persistent savepoints those stored in the file (savepoint id to snapshot id).
  void sync_persistent_savepoints(const std::map<SavepointIdValue, uint64_t>& stored);
  void raise_next_savepoint_id(uint64_t id);
  void forget_savepoint(SavepointIdValue id);
  void forget_persistent_savepoint(SavepointIdValue id, uint64_t snapshot);
  void forget_savepoints(const std::map<SavepointIdValue, uint64_t>& ids);

  // When a write transaction holds the slot, `close` runs once the slot is released: true.
  // Otherwise false, and nothing changes.
  bool defer_close(std::function<void()> close);

  // For inspection.
  WriteSlot write_slot() const;
  uint64_t highest_transaction_id() const;
  std::map<uint64_t, uint64_t> live_reads() const;
  uint64_t next_savepoint_id() const;

 private:
  // Needs `mutex_`.
  StoreResult<> add_read_ref(DatabaseState& db, uint64_t id);
  void drop_read_ref(DatabaseState& db, uint64_t id);
  void drop_persistent_ref(uint64_t snapshot);
  void forget_savepoint_locked(SavepointIdValue id);
  uint64_t ordinary_holders(uint64_t id) const;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable write_slot_freed_;
  WriteSlot write_slot_ = WriteSlot::Free;
  uint64_t writer_id_ = 0;  // while Live
  uint64_t next_savepoint_id_ = 0;
  uint64_t next_registration_ = 0;
  std::map<uint64_t, uint64_t> live_reads_;                 // snapshot id -> holders
  std::map<uint64_t, uint64_t> persistent_savepoint_refs_;  // of those, persistent savepoints
  uint64_t highest_transaction_id_;
  // Savepoint id -> (registration, snapshot id).
  std::map<SavepointIdValue, std::pair<uint64_t, uint64_t>> valid_savepoints_;
  std::set<SavepointIdValue> persistent_savepoint_ids_;
  // Non-durable commit id -> the durable commit it rests on.
  std::map<uint64_t, uint64_t> pending_non_durable_commits_;
  std::function<void()> deferred_close_;
};

}  // namespace kelm
