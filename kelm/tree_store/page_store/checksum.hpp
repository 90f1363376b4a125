// The 128-bit checksum of commit slots and tree pages: XXH3-128, stored little-endian with its
// low 64 bits first.
#pragma once

#include <cstdint>
#include <span>

namespace kelm {

struct Checksum {
  uint64_t low = 0;
  uint64_t high = 0;

  // The 16 stored bytes: `low` little-endian, then `high` little-endian.
  static Checksum from_bytes(std::span<const uint8_t, 16> bytes) noexcept;
  void to_bytes(std::span<uint8_t, 16> out) const noexcept;

  bool operator==(const Checksum&) const = default;
};

// XXH3-128 of `data` with `seed` (every caller of the database passes 0).
Checksum xxh3_128(std::span<const uint8_t> data, uint64_t seed = 0) noexcept;

}  // namespace kelm
