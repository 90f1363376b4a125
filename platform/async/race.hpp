// A race of two operations: the first to finish wins, the other is cancelled and awaited.
//
//   auto r = co_await race(rx.recv(), sleep(200ms));
//   if (r.first) handle(*r.first);        // a value the receive got, whether it won or not
//
// Nothing a branch already received is lost. A branch that the race cancels ends in one of two
// ways: it notices the cancellation at a waiting point and gives nothing (operations of this
// folder then leave their value where it was: a channel receive keeps it in the channel), or it
// has already finished with a value, which the race returns beside the winner's. For
// `race(rx.recv(), sleep(d))`, "already received" means that recv() took the value out of the
// channel, which it does only at the moment it returns; a value that arrived while the timer was
// winning but was not yet taken stays in the channel for the next recv().
//
// Both branches run on one strand, one at a time: the caller's own when it runs on a strand (as
// every task of the runtime does), else a new strand over the caller's executor. Which starts
// first is chosen at random each time, so neither side is always served first. The race returns
// only after both branches have ended, so they may refer to the caller's locals.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/async/run_on.hpp"
#include "platform/async/stream.hpp"

namespace ombrik::async {

// What a branch of type T gives: T itself, or std::monostate for a Task<void>.
template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class A, class B>
struct Raced {
  // 0 when `first` won, 1 when `second` won: the first branch to finish with a value.
  std::size_t winner = 0;
  // The value of each branch that finished with one; at least one is set. Both are set when the
  // loser had finished before it could see the cancellation.
  std::optional<RaceValue<A>> first;
  std::optional<RaceValue<B>> second;
};

namespace detail {

bool race_coin();

// True when `ex` is a strand, whose tasks already run one at a time: a task of the runtime runs
// on one, so racing on it needs no second strand and no hand-over to and from it.
inline bool is_strand(const boost::asio::any_io_executor& ex) {
  return ex.target<boost::asio::strand<boost::asio::any_io_executor>>() != nullptr ||
         ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr;
}

// Runs a branch; nullopt when it ended by cancellation.
template <class T>
Task<std::optional<RaceValue<T>>> race_branch(Task<T> task) {
  std::optional<RaceValue<T>> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.emplace();
    } else {
      out.emplace(co_await std::move(task));
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted)
      throw;
  }
  co_return out;
}

template <class A, class B>
Task<Raced<A, B>> race_on_strand(Task<A> a, Task<B> b, bool b_first) {
  namespace ex = boost::asio::experimental;
  auto strand = co_await boost::asio::this_coro::executor;
  Raced<A, B> r;
  std::size_t first_done;
  std::exception_ptr ea, eb;
  auto op_a = boost::asio::co_spawn(strand, race_branch(std::move(a)), boost::asio::deferred);
  auto op_b = boost::asio::co_spawn(strand, race_branch(std::move(b)), boost::asio::deferred);
  if (b_first) {
    auto [order, e2, r2, e1, r1] =
        co_await ex::make_parallel_group(std::move(op_b), std::move(op_a))
            .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    first_done = order[0] == 0 ? 1 : 0;
    ea = e1;
    eb = e2;
    if (r1)
      r.first.emplace(std::move(*r1));
    if (r2)
      r.second.emplace(std::move(*r2));
  } else {
    auto [order, e1, r1, e2, r2] =
        co_await ex::make_parallel_group(std::move(op_a), std::move(op_b))
            .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
    first_done = order[0];
    ea = e1;
    eb = e2;
    if (r1)
      r.first.emplace(std::move(*r1));
    if (r2)
      r.second.emplace(std::move(*r2));
  }
  if (ea)
    std::rethrow_exception(ea);
  if (eb)
    std::rethrow_exception(eb);
  if (r.first && r.second) {
    r.winner = first_done;
  } else if (r.first) {
    r.winner = 0;
  } else if (r.second) {
    r.winner = 1;
  } else {
    // Both were cancelled: the race itself was.
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return r;
}

}  // namespace detail

// Runs `a` and `b` at the same time and returns when both have ended, the loser cancelled as
// soon as the winner finished. Throws operation_aborted when the calling task is cancelled and
// neither branch finished with a value; rethrows any other exception of a branch.
template <class A, class B>
Task<Raced<A, B>> race(Task<A> a, Task<B> b) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (detail::is_strand(ex))
    co_return co_await detail::race_on_strand(std::move(a), std::move(b), detail::race_coin());
  auto strand = boost::asio::make_strand(ex);
  co_return co_await run_on(
      strand, detail::race_on_strand(std::move(a), std::move(b), detail::race_coin()));
}

}  // namespace ombrik::async
