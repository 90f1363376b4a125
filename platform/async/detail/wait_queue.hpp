// The waiting machinery under every primitive of this folder: a coroutine parks on a queue of
// its primitive's shared state, another thread wakes it, and cancelling the waiting task takes it
// out of the queue. Not for use outside platform/async.
//
// Threading: a primitive's state is guarded by `Waitable::mu`. A parked coroutine is resumed by
// posting its handler to the coroutine's own executor, never inline, so waking is safe with any
// lock held by the caller except `mu` (wake after releasing it). Cancellation arrives through
// the coroutine's cancellation slot on the coroutine's executor; it finds the waiter by a number
// that is never reused, so a late cancellation of a waiter already woken does nothing.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async/stream.hpp"

namespace ombrik::async::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// One parked coroutine.
struct Waiter {
  std::uint64_t id = 0;
  // What the waiter hands over to whoever wakes it (a value to send, the kind of lock wanted).
  void* data = nullptr;
  WaitHandler handler;
};

// The waiters of one condition, in arrival order. Every call needs the owner's mutex.
class WaitQueue {
 public:
  bool empty() const noexcept { return waiters_.empty(); }
  std::size_t size() const noexcept { return waiters_.size(); }
  Waiter& front() { return waiters_.front(); }
  Waiter pop_front();
  void push(Waiter waiter) { waiters_.push_back(std::move(waiter)); }
  // Removes the waiter with `id`, if it is still here.
  std::optional<Waiter> remove(std::uint64_t id);
  // Moves every waiter to the end of `out`.
  void take_all(std::vector<Waiter>& out);
  std::uint64_t next_id() noexcept { return ++last_id_; }

 private:
  std::deque<Waiter> waiters_;
  // Ids only grow, so a stale cancellation never matches a newer waiter.
  std::uint64_t last_id_ = 0;
};

// Base of the shared state of every primitive.
class Waitable {
 public:
  virtual ~Waitable() = default;

  // Guards the whole state, including its wait queues.
  std::mutex mu;

  // Runs with `mu` held after a cancelled waiter left `queue`; moves waiters that may proceed
  // now (readers behind a writer that gave up, say) into `wake`.
  virtual void on_cancelled(WaitQueue& queue, std::vector<Waiter>& wake);
};

// Resumes `waiter` with `ec` on its own executor. Call without holding the owner's mutex.
void wake(Waiter waiter, boost::system::error_code ec = {});
void wake_all(std::vector<Waiter>& waiters, boost::system::error_code ec = {});

// Throws operation_aborted when the calling task has been cancelled; primitives call it before
// they take a value so that a cancelled wait leaves the value where it was.
void throw_if_cancelled(const boost::asio::cancellation_state& state);

// The cancellation handler of one parked waiter.
struct CancelWait {
  CancelWait(std::weak_ptr<Waitable> o, WaitQueue* q, std::uint64_t i)
      : owner(std::move(o)), queue(q), id(i) {}
  std::weak_ptr<Waitable> owner;
  WaitQueue* queue;
  std::uint64_t id;
  void operator()(boost::asio::cancellation_type_t type);
};

// Parks the calling coroutine on `queue` of `owner` unless `try_now(wake)`, called with
// `owner->mu` held, returns true. Waiters that `try_now` puts in `wake` are woken after the lock
// is released. Returns the code the waiter was woken with; throws
// system_error(operation_aborted) when the waiting task is cancelled first.
template <class TryNow>
Task<boost::system::error_code> park(std::shared_ptr<Waitable> owner, WaitQueue& queue, void* data,
                                     TryNow try_now) {
  // Named: see the note on temporaries in stream.hpp.
  auto initiation = [&owner, &queue, data, &try_now](auto handler) {
    WaitHandler h(std::move(handler));
    std::vector<Waiter> wake_now;
    bool ready;
    {
      std::lock_guard lock(owner->mu);
      ready = try_now(wake_now);
      if (!ready) {
        std::uint64_t id = queue.next_id();
        // The slot of the type-erased handler: the erasure keeps the outer slot for itself.
        auto slot = h.get_cancellation_slot();
        if (slot.is_connected())
          slot.template emplace<CancelWait>(owner, &queue, id);
        queue.push(Waiter{id, data, std::move(h)});
      }
    }
    wake_all(wake_now);
    if (ready)
      wake(Waiter{0, data, std::move(h)});
  };
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] =
      co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
          std::move(initiation), token);
  if (ec == boost::asio::error::operation_aborted)
    throw boost::system::system_error(ec);
  co_return ec;
}

}  // namespace ombrik::async::detail
