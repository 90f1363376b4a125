// A watch cell: a value under a reader-writer lock, with a version that advances on every
// change and wakes the tasks waiting for one.
//
//   Watch<Storage> storage(Storage::initial());
//   std::uint64_t seen = storage.version();
//   ... inspect storage.read() ...
//   seen = co_await storage.changed(seen);   // returns once the version differs from `seen`
//
// The lock is a plain thread lock for short critical sections: never keep a guard across a
// co_await. Waiters always learn of the latest version; several changes may merge into one wake.
#pragma once

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/async/detail/wait_queue.hpp"

namespace ombrik::async {

template <class T>
class Watch {
  struct State;

 public:
  // Shared access to the value; other readers may hold one at the same time.
  class ReadGuard {
   public:
    const T& operator*() const { return state_->value; }
    const T* operator->() const { return &state_->value; }

   private:
    friend class Watch;
    explicit ReadGuard(const State* s) : state_(s), lock_(s->rw) {}
    const State* state_;
    std::shared_lock<std::shared_mutex> lock_;
  };

  // Exclusive access; releasing it advances the version and wakes every waiter, whether or not
  // the value was changed.
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&&) = delete;
    ~WriteGuard() { state_->bump_and_unlock(lock_); }
    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }

   private:
    friend class Watch;
    explicit WriteGuard(State* s) : state_(s), lock_(s->rw) {}
    State* state_;
    std::unique_lock<std::shared_mutex> lock_;
  };

  explicit Watch(T initial) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  ReadGuard read() const { return ReadGuard(state_.get()); }
  WriteGuard write() { return WriteGuard(state_.get()); }

  // Installs `value`, advances the version, wakes the waiters; returns the previous value.
  T replace(T value) {
    WriteGuard g = write();
    T previous = std::exchange(*g, std::move(value));
    return previous;
  }

  // Runs `f(value&)` under the write lock, then advances the version and wakes the waiters.
  template <class F>
  void modify(F&& f) {
    WriteGuard g = write();
    std::forward<F>(f)(*g);
  }

  // Starts at 0 and grows by one with each write.
  std::uint64_t version() const { return state_->version.load(std::memory_order_acquire); }

  // Waits until the version differs from `seen` and returns the new version (at once if it
  // already differs). Throws operation_aborted when the waiting task is cancelled.
  Task<std::uint64_t> changed(std::uint64_t seen) const {
    auto s = state_;
    for (;;) {
      std::uint64_t v = s->version.load(std::memory_order_acquire);
      if (v != seen)
        co_return v;
      co_await detail::park(s, s->waiters, nullptr, [&](auto&) {
        return s->version.load(std::memory_order_relaxed) != seen;
      });
    }
  }

 private:
  struct State final : detail::Waitable {
    explicit State(T v) : value(std::move(v)) {}

    // Advances the version while the write lock is held, then releases it and wakes.
    void bump_and_unlock(std::unique_lock<std::shared_mutex>& lock) {
      std::vector<detail::Waiter> wake;
      {
        std::lock_guard g(mu);
        version.fetch_add(1, std::memory_order_acq_rel);
        waiters.take_all(wake);
      }
      lock.unlock();
      detail::wake_all(wake);
    }

    mutable std::shared_mutex rw;
    T value;
    // Written under both `rw` (exclusive) and `mu`; read without either.
    std::atomic<std::uint64_t> version{0};
    detail::WaitQueue waiters;
  };

  // Shared with waiters, which may still be parked when the cell goes.
  std::shared_ptr<State> state_;
};

}  // namespace ombrik::async
