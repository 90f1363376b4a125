// The tokens by which transactions hold their place in the transaction tracker. Every tree
// handle of a transaction shares its guard; releasing the last holder deregisters a read
// transaction's snapshot or ends the write slot.
#pragma once

#include <cstdint>
#include <memory>

#include "kelm/transactions/transaction_tracker.hpp"
#include "kelm/tree_store/btree.hpp"

namespace kelm {

// Holds one reader of snapshot `id`.
class ReadGuard final : public TransactionGuard {
 public:
  ReadGuard(uint64_t id, std::shared_ptr<DatabaseState> db,
            std::shared_ptr<TransactionTracker> tracker)
      : id_(id), db_(std::move(db)), tracker_(std::move(tracker)) {}
  ~ReadGuard() override { tracker_->deregister_read_transaction(*db_, id_); }

  uint64_t id() const { return id_; }

 private:
  uint64_t id_;
  std::shared_ptr<DatabaseState> db_;
  std::shared_ptr<TransactionTracker> tracker_;
};

// Owns the write slot for writer `id`. Its release finalizes and frees the slot, then runs a
// close that was handed to the writer.
class WriteGuard final : public TransactionGuard {
 public:
  WriteGuard(uint64_t id, std::shared_ptr<WriterLock> writer_lock,
             std::shared_ptr<TransactionTracker> tracker)
      : id_(id), writer_lock_(std::move(writer_lock)), tracker_(std::move(tracker)) {}
  ~WriteGuard() override {
    tracker_->finalize_write_slot();
    writer_lock_.reset();
    if (auto close = tracker_->release_write_slot()) {
      close();
    }
  }

  uint64_t id() const { return id_; }
  const std::shared_ptr<WriterLock>& writer_lock() const { return writer_lock_; }

 private:
  uint64_t id_;
  std::shared_ptr<WriterLock> writer_lock_;
  std::shared_ptr<TransactionTracker> tracker_;
};

}  // namespace kelm
