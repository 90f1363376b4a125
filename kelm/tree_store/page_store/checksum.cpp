/*
 * Converts a checksum between its two 64-bit halves in memory and 16 stored bytes, and computes
 * one with xxHash. Both directions must keep the same half order, or stored checksums no longer
 * match recomputed ones.
 */
#include "kelm/tree_store/page_store/checksum.hpp"

#include <xxhash.h>

#include "kelm/tree_store/page_store/le.hpp"

namespace kelm {

Checksum Checksum::from_bytes(std::span<const uint8_t, 16> bytes) noexcept {
  return Checksum{le::load<uint64_t>(bytes.data()), le::load<uint64_t>(bytes.data() + 8)};
}

void Checksum::to_bytes(std::span<uint8_t, 16> out) const noexcept {
  le::store(out.data(), low);
  le::store(out.data() + 8, high);
}

Checksum xxh3_128(std::span<const uint8_t> data, uint64_t seed) noexcept {
  const XXH128_hash_t h = XXH3_128bits_withSeed(data.data(), data.size(), seed);
  return Checksum{h.low64, h.high64};
}

}  // namespace kelm
