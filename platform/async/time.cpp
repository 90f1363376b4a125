/*
 * Implements sleeping and yielding on the calling coroutine's own executor, with a steady_timer or
 * a post, and supplies a random bit from a generator kept per thread.
 */
#include "platform/async/time.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

namespace ombrik::async {

namespace detail {

bool race_coin() {
  // Fairness only: no secret depends on it.
  thread_local std::minstd_rand gen{std::random_device{}()};
  return (gen() & 1) != 0;
}

}  // namespace detail

Task<> sleep(Clock::duration duration) {
  co_await sleep_until(Clock::now() + duration);
}

Task<> sleep_until(Deadline deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Task<> yield_now() {
  // post never runs the continuation inline, so handlers already queued can go first.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

}  // namespace ombrik::async
