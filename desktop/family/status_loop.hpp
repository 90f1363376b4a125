// The start-up and status task: brings the engine up, then once a period tells the user who
// connected and disconnected, keeps the tray tooltip and the keep-awake guard current, saves the
// sending totals when they change, and relaunches the engine after a pause (the computer slept),
// resetting the member connections.
#pragma once

#include <chrono>
#include <cstdint>

#include "desktop/family/desktop_port.hpp"
#include "desktop/family/state.hpp"
#include "platform/async/stream.hpp"

namespace ombrik::desktop::family {

struct StatusOptions {
  std::chrono::milliseconds period{1000};
  // A pass that comes more than this long after the previous one counts as a return from sleep.
  std::uint64_t resume_gap_secs = 30;
};

// Runs until cancelled, on `family`'s clock. `port` must outlive it.
async::Task<> startup_task(DesktopPort& port, FamilyStatePtr family, StatusOptions options = {});

}  // namespace ombrik::desktop::family
