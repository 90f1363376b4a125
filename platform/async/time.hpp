// The monotonic clock, sleeping, and timeouts. Durations and deadlines are always parameters, so
// tests run them short.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/async/race.hpp"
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

// Runs `task` until `deadline`; Elapsed when it had not finished with a value by then (it is
// cancelled and awaited). A value the task obtained is returned even if the deadline passed
// meanwhile (see race.hpp).
template <class T>
Task<std::expected<T, Elapsed>> timeout_at(Deadline deadline, Task<T> task) {
  auto r = co_await race(std::move(task), sleep_until(deadline));
  if (!r.first)
    co_return std::unexpected(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, Elapsed>{};
  } else {
    co_return std::move(*r.first);
  }
}

// The deadline is taken when the returned task starts.
template <class T>
Task<std::expected<T, Elapsed>> timeout(Clock::duration duration, Task<T> task) {
  co_return co_await timeout_at(Clock::now() + duration, std::move(task));
}

}  // namespace ombrik::async
