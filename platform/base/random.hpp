// Secure random bytes and numbers from the operating system's generator.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ombrik {

void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(out);
  return out;
}

std::uint64_t random_u64();

// A uniformly chosen number in [0, bound); bound must be above 0.
std::uint64_t random_below(std::uint64_t bound);

// True when both spans have the same length and bytes; the time taken depends on the length only.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace ombrik
