// Coroutines that wait for a change of state owned by one strand.
#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "platform/async/run_on.hpp"
#include "platform/async/stream.hpp"

namespace ombrik::p2p::detail {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

// A list of suspended coroutines, all running on the strand that owns the watched state.
// A waiter wakes on notify_all() or when its own operation is cancelled.
class Waiters {
 public:
  // Suspends until notify_all(); false when the wait was cancelled instead. Call on the strand
  // that owns the state; `executor` is that strand (or any executor serialised by it).
  async::Task<bool> wait(boost::asio::any_io_executor executor) {
    boost::asio::steady_timer timer(executor, boost::asio::steady_timer::time_point::max());
    list_.push_back(&timer);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    std::erase(list_, &timer);
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() == boost::asio::cancellation_type::none;
  }

  void notify_all() {
    for (auto* timer : list_)
      timer->cancel();
    list_.clear();
  }

  bool empty() const { return list_.empty(); }

 private:
  // Timers living in the frames of the waiting coroutines; cancelling one wakes its waiter.
  std::vector<boost::asio::steady_timer*> list_;
};

// Runs `task` on `strand` and gives its result to the calling coroutine, whatever executor that
// runs on. Cancelling the caller cancels the task.
template <class T>
async::Task<T> on_strand(const Strand& strand, async::Task<T> task) {
  co_return co_await async::run_on(strand, std::move(task));
}

}  // namespace ombrik::p2p::detail
