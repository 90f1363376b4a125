/*
 * Reads the system clock in whole seconds.
 */
#include "platform/base/time.hpp"

#include <chrono>

namespace ombrik {

std::uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count would wrap to a huge unsigned value.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

}  // namespace ombrik
