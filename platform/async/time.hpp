// The monotonic clock, sleeping, and timeouts. Durations and deadlines are always parameters, so
// tests run them short.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/async/race.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/expected.hpp"

namespace ombrik::async {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The text of a timeout.
inline constexpr std::string_view kElapsed = "deadline has elapsed";

// The operation did not finish before its deadline.
struct Elapsed {
  std::string_view text() const { return kElapsed; }
};

// Waits for `duration` (`deadline`); throws operation_aborted when the task is cancelled.
Task<> sleep(Clock::duration duration);
Task<> sleep_until(Deadline deadline);

// Lets the other ready tasks run before this one goes on.
Task<> yield_now();

namespace detail {

// What a bounded task shares with its timer and with the caller's cancellation, whose handlers
// may run after timeout_at returned. Touched only on the caller's strand.
struct TimeoutState {
  boost::asio::cancellation_signal signal;
  // The deadline came while the task ran.
  bool elapsed = false;
  // The task has ended: nothing may be delivered to its signal any more.
  bool ended = false;

  void cancel(boost::asio::cancellation_type type) {
    if (!ended)
      signal.emit(type);
  }
};

// Ends the task's side of a TimeoutState, also when the task threw.
class TimeoutEnd {
 public:
  explicit TimeoutEnd(TimeoutState& state) : state_(state) {}
  TimeoutEnd(const TimeoutEnd&) = delete;
  TimeoutEnd& operator=(const TimeoutEnd&) = delete;
  ~TimeoutEnd() { state_.ended = true; }

 private:
  TimeoutState& state_;
};

}  // namespace detail

// Runs `task` until `deadline`; Elapsed when it had not finished with a value by then (it is
// cancelled and awaited). A value the task obtained is returned even if the deadline passed
// meanwhile (see race.hpp). Cancelling the caller cancels the task; unless the deadline had
// come first, this then throws operation_aborted.
//
// On a strand (every task of the runtime runs on one), the task runs on the caller's strand and
// one timer, armed beside it and cancelled after it, cancels it at the deadline: no second
// strand, no branch for the timer, nothing awaited after the task ended. Elsewhere this is
// race(task, sleep_until(deadline)).
template <class T>
Task<std::expected<T, Elapsed>> timeout_at(Deadline deadline, Task<T> task) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!detail::is_strand(ex)) {
    auto r = co_await race(std::move(task), sleep_until(deadline));
    if (!r.first)
      co_return std::unexpected(Elapsed{});
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Elapsed>{};
    } else {
      co_return std::move(*r.first);
    }
  }
  // Every handler below runs on the caller's strand: the timer's and the task's completion by
  // the executor they were given, the caller's cancellation by being dispatched there.
  auto state = std::make_shared<detail::TimeoutState>();
  boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  auto outer = cs.slot();
  if (outer.is_connected()) {
    outer.assign([state, ex](boost::asio::cancellation_type type) {
      boost::asio::dispatch(ex, [state, type] { state->cancel(type); });
    });
  }
  detail::SlotClearer clearer(outer);
  boost::asio::steady_timer timer(ex, deadline);
  timer.async_wait([state](boost::system::error_code ec) {
    if (ec || state->ended)
      return;
    state->elapsed = true;
    state->cancel(boost::asio::cancellation_type::terminal);
  });
  std::optional<RaceValue<T>> value;
  {
    detail::TimeoutEnd end(*state);
    auto run = boost::asio::co_spawn(
        ex, detail::race_branch(std::move(task)),
        boost::asio::bind_cancellation_slot(state->signal.slot(), boost::asio::use_awaitable));
    if (auto got = co_await std::move(run))
      value.emplace(std::move(*got));
  }
  // The timer's handler runs later with operation_aborted and finds the task ended.
  timer.cancel();
  if (!value) {
    if (!state->elapsed)
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::unexpected(Elapsed{});
  }
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(*value);
  }
}

// The deadline is taken when the returned task starts.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock::duration duration, Task<T> task) {
  co_return co_await timeout_at(Clock::now() + duration, std::move(task));
}

}  // namespace ombrik::async
