// The stall limit of exchanges with members: an exchange that makes no progress for the limit
// fails with "timeout", and its connection is closed, which ends every other exchange on it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "desktop/family/clock.hpp"
#include "platform/async/race.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::desktop::family {

inline constexpr std::string_view kTimeoutText = "timeout";

// Progress of one exchange: every step that moves it on bumps the count.
class Progress {
 public:
  void bump() { count_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

// Returns once `progress` has not moved for `limit` on `clock`.
async::Task<> stalled(const Clock& clock, std::chrono::milliseconds limit,
                      std::shared_ptr<const Progress> progress);

// Runs `task` until it ends or stalls; a stall closes `connection` (code 0, reason "timeout")
// and fails with "timeout". `task` reports its progress through `progress`.
template <class T>
async::Task<Result<T>> within_stall_limit(const Clock& clock, std::chrono::milliseconds limit,
                                          p2p::Connection& connection,
                                          std::shared_ptr<Progress> progress,
                                          async::Task<Result<T>> task) {
  auto raced = co_await async::race(std::move(task), stalled(clock, limit, progress));
  // A task the stall cancelled may still end with a value: its success counts, its failure is
  // the cancellation's.
  if (raced.first && (raced.winner == 0 || *raced.first))
    co_return std::move(*raced.first);
  connection.close(0, kTimeoutText);
  co_return fail(std::string(kTimeoutText));
}

// The same for one request whose only progress is its answer.
template <class T>
async::Task<Result<T>> within_stall_limit(const Clock& clock, std::chrono::milliseconds limit,
                                          p2p::Connection& connection,
                                          async::Task<Result<T>> task) {
  co_return co_await within_stall_limit(clock, limit, connection, std::make_shared<Progress>(),
                                        std::move(task));
}

}  // namespace ombrik::desktop::family
