#include "desktop/family/clock.hpp"

#include "platform/async/time.hpp"
#include "platform/base/time.hpp"

namespace ombrik::desktop::family {

namespace {

class SystemClock final : public Clock {
 public:
  std::uint64_t now_secs() const override { return ombrik::now_secs(); }
  async::Task<> sleep(std::chrono::milliseconds duration) const override {
    co_await async::sleep(duration);
  }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

void Wake::notify_one() {
  // A full channel already holds the one signal that is kept.
  (void)tx_.try_send(std::monostate{});
}

async::Task<> Wake::wait() {
  (void)co_await rx_.recv();
}

}  // namespace ombrik::desktop::family
