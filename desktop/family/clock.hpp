// Time as the family client sees it: Unix seconds and sleeping, behind one interface so that
// tests move a fake clock instead of waiting; and Wake, the supervisor's wake-up signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "platform/async/channel.hpp"
#include "platform/async/stream.hpp"

namespace ombrik::desktop::family {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole Unix seconds (0 before 1970).
  virtual std::uint64_t now_secs() const = 0;
  // Returns once `duration` has passed on this clock; throws operation_aborted when the waiting
  // task is cancelled.
  virtual async::Task<> sleep(std::chrono::milliseconds duration) const = 0;
};

// The system's wall clock and the runtime's timers.
std::shared_ptr<const Clock> system_clock();

// A signal that wakes one waiter: a signal given while nobody waits is kept (one at most) and
// ends the next wait at once. Safe from any thread; one task waits at a time.
class Wake {
 public:
  Wake() : Wake(async::channel<std::monostate>(1)) {}
  void notify_one();
  // Returns at the next signal (at once for a kept one). Cancellation-safe: a cancelled wait
  // leaves a signal that arrived meanwhile kept.
  async::Task<> wait();

 private:
  explicit Wake(std::pair<async::Sender<std::monostate>, async::Receiver<std::monostate>> ends)
      : tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}
  async::Sender<std::monostate> tx_;
  async::Receiver<std::monostate> rx_;
};

}  // namespace ombrik::desktop::family
