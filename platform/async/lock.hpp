// Asynchronous locks for state shared by tasks: a mutex and a reader-writer lock, each holding
// its value. Waiting for them suspends the task, not the thread, so a guard may be kept across a
// co_await.
//
//   Mutex<std::vector<PeerConnection>> connections;
//   { auto list = co_await connections.lock(); list->push_back(pc); }
//   RwLock<Registry> state;
//   { auto r = co_await state.read(); find_share(*r, id); }
//
// Both locks are fair: waiters get the lock in the order they asked for it, and a waiting writer
// holds back readers that come after it, so writers are never starved. A guard may be released
// on any thread. The lock object must outlive its guards and waiters.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "platform/async/detail/wait_queue.hpp"

namespace ombrik::async {

namespace detail {

class MutexCore final : public Waitable {
 public:
  // Returns when the lock is ours. Throws operation_aborted if cancelled before it was granted.
  static Task<> lock(std::shared_ptr<MutexCore> self);
  bool try_lock();
  void unlock();
  std::size_t waiting();

 private:
  bool locked_ = false;
  WaitQueue waiters_;
};

class RwLockCore final : public Waitable {
 public:
  static Task<> lock_shared(std::shared_ptr<RwLockCore> self);
  static Task<> lock(std::shared_ptr<RwLockCore> self);
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();
  std::size_t waiting();

 private:
  // Hands the lock to the waiters at the front that may hold it now (needs `mu`).
  void grant(std::vector<Waiter>& wake);
  void on_cancelled(WaitQueue& queue, std::vector<Waiter>& wake) override;

  std::size_t readers_ = 0;
  bool writer_ = false;
  // One queue for both kinds keeps the order of arrival; data is &kWriter or &kReader.
  WaitQueue waiters_;
};

}  // namespace detail

template <class T = std::monostate>
class Mutex {
 public:
  // Holds the lock; releases it when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : core_(std::move(other.core_)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (core_)
        core_->unlock();
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Mutex;
    Guard(std::shared_ptr<detail::MutexCore> core, T* value)
        : core_(std::move(core)), value_(value) {}
    std::shared_ptr<detail::MutexCore> core_;
    T* value_;
  };

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock. Throws operation_aborted when the waiting task is cancelled before the
  // lock was granted; a lock granted at the same moment is returned, not lost.
  Task<Guard> lock() {
    co_await detail::MutexCore::lock(core_);
    co_return Guard(core_, &value_);
  }

  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock() {
    if (!core_->try_lock())
      return std::nullopt;
    return Guard(core_, &value_);
  }

  // Tasks waiting for the lock now.
  std::size_t waiting() const { return core_->waiting(); }

 private:
  // Shared with guards and waiters, so a cancelled waiter never touches a freed lock.
  std::shared_ptr<detail::MutexCore> core_ = std::make_shared<detail::MutexCore>();
  T value_{};
};

template <class T = std::monostate>
class RwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : core_(std::move(other.core_)), value_(std::exchange(other.value_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (core_)
        core_->unlock_shared();
    }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLock;
    ReadGuard(std::shared_ptr<detail::RwLockCore> core, const T* value)
        : core_(std::move(core)), value_(value) {}
    std::shared_ptr<detail::RwLockCore> core_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : core_(std::move(other.core_)), value_(std::exchange(other.value_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (core_)
        core_->unlock();
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLock;
    WriteGuard(std::shared_ptr<detail::RwLockCore> core, T* value)
        : core_(std::move(core)), value_(value) {}
    std::shared_ptr<detail::RwLockCore> core_;
    T* value_;
  };

  RwLock() = default;
  explicit RwLock(T value) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // Shared access, with other readers. Waits while a writer holds the lock or waits for it.
  // Cancellation as for Mutex::lock.
  Task<ReadGuard> read() {
    co_await detail::RwLockCore::lock_shared(core_);
    co_return ReadGuard(core_, &value_);
  }

  // Exclusive access. Waits until the readers and writers before it are done.
  Task<WriteGuard> write() {
    co_await detail::RwLockCore::lock(core_);
    co_return WriteGuard(core_, &value_);
  }

  std::optional<ReadGuard> try_read() {
    if (!core_->try_lock_shared())
      return std::nullopt;
    return ReadGuard(core_, &value_);
  }
  std::optional<WriteGuard> try_write() {
    if (!core_->try_lock())
      return std::nullopt;
    return WriteGuard(core_, &value_);
  }

  std::size_t waiting() const { return core_->waiting(); }

 private:
  std::shared_ptr<detail::RwLockCore> core_ = std::make_shared<detail::RwLockCore>();
  T value_{};
};

}  // namespace ombrik::async
