/*
 * Grants a mutex and a reader-writer lock in arrival order. A request takes the lock under `mu` or
 * parks in the core's queue. A release records the next holder under `mu` and wakes it after
 * unlocking, so no newcomer can slip in between.
 */
#include "platform/async/lock.hpp"

namespace ombrik::async::detail {

namespace {
// Tags stored in Waiter::data of a reader-writer lock's queue.
char kReader;
// Only the addresses matter: they tell the two kinds of waiter apart.
char kWriter;
}  // namespace

Task<> MutexCore::lock(std::shared_ptr<MutexCore> self) {
  // The unlocking side hands the lock over (locked_ stays true), so waking means owning.
  co_await park(self, self->waiters_, nullptr, [&](auto&) {
    if (self->locked_ || !self->waiters_.empty())
      return false;
    self->locked_ = true;
    return true;
  });
}

bool MutexCore::try_lock() {
  std::lock_guard lock(mu);
  if (locked_ || !waiters_.empty())
    return false;
  locked_ = true;
  return true;
}

void MutexCore::unlock() {
  std::optional<Waiter> next;
  {
    std::lock_guard lock(mu);
    if (waiters_.empty()) {
      locked_ = false;
    } else {
      next = waiters_.pop_front();
    }
  }
  if (next)
    wake(std::move(*next));
}

std::size_t MutexCore::waiting() {
  std::lock_guard lock(mu);
  return waiters_.size();
}

Task<> RwLockCore::lock_shared(std::shared_ptr<RwLockCore> self) {
  co_await park(self, self->waiters_, &kReader, [&](auto&) {
    if (self->writer_ || !self->waiters_.empty())
      return false;
    ++self->readers_;
    return true;
  });
}

Task<> RwLockCore::lock(std::shared_ptr<RwLockCore> self) {
  co_await park(self, self->waiters_, &kWriter, [&](auto&) {
    if (self->writer_ || self->readers_ > 0 || !self->waiters_.empty())
      return false;
    self->writer_ = true;
    return true;
  });
}

bool RwLockCore::try_lock_shared() {
  std::lock_guard lock(mu);
  if (writer_ || !waiters_.empty())
    return false;
  ++readers_;
  return true;
}

bool RwLockCore::try_lock() {
  std::lock_guard lock(mu);
  if (writer_ || readers_ > 0 || !waiters_.empty())
    return false;
  writer_ = true;
  return true;
}

void RwLockCore::unlock_shared() {
  std::vector<Waiter> wake;
  {
    std::lock_guard lock(mu);
    // The caller must hold a shared lock: the count is unsigned and would wrap below zero.
    --readers_;
    grant(wake);
  }
  wake_all(wake);
}

void RwLockCore::unlock() {
  std::vector<Waiter> wake;
  {
    std::lock_guard lock(mu);
    writer_ = false;
    grant(wake);
  }
  wake_all(wake);
}

std::size_t RwLockCore::waiting() {
  std::lock_guard lock(mu);
  return waiters_.size();
}

// Counts each waiter as a holder before it is woken. With the lock free and reader, reader,
// writer, reader queued, readers_ becomes 2 and the loop stops at the writer; when both leave, the
// writer is granted and the last reader still waits.
void RwLockCore::grant(std::vector<Waiter>& wake) {
  while (!waiters_.empty() && !writer_) {
    if (waiters_.front().data == &kWriter) {
      if (readers_ > 0)
        return;
      writer_ = true;
    } else {
      ++readers_;
    }
    wake.push_back(waiters_.pop_front());
  }
}

void RwLockCore::on_cancelled(WaitQueue&, std::vector<Waiter>& wake) {
  // If a queued writer gives up while readers hold the lock, the readers behind it can join them
  // now.
  grant(wake);
}

}  // namespace ombrik::async::detail
