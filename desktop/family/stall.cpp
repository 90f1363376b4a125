/*
 * Samples the counter once per limit, so a stall shows between one and two limits after the last
 * bump.
 */
#include "desktop/family/stall.hpp"

namespace ombrik::desktop::family {

async::Task<> stalled(const Clock& clock, std::chrono::milliseconds limit,
                      std::shared_ptr<const Progress> progress) {
  for (;;) {
    const auto seen = progress->count();
    co_await clock.sleep(limit);
    if (progress->count() == seen)
      co_return;
  }
}

}  // namespace ombrik::desktop::family
