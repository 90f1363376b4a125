// Wall-clock time as it crosses every interface: Unix seconds.
#pragma once

#include <cstdint>

namespace ombrik {

// Seconds since 1970-01-01 UTC (0 if the clock is set before it).
std::uint64_t now_secs();

}  // namespace ombrik
