// A bitmap of up to millions of bits with a summary tree on top, so that setting, clearing and
// finding the lowest clear bit each touch one word per level. A set bit means not available.
// A plain value without locking; callers lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelm {

// One level: `len` bits in words, least significant bit first. Words past ceil(len / 64) are
// left over from a shrink; they are ignored and never encoded.
struct BitmapLevel {
  uint32_t len = 0;
  std::vector<uint64_t> words;

  bool operator==(const BitmapLevel&) const = default;
};

class AllocationBitmap {
 public:
  // `len` bits, all set, with enough levels to grow to `capacity` bits.
  AllocationBitmap(uint32_t len, uint32_t capacity);

  // Reading, setting or clearing a bit at or beyond len() ends the process.
  bool get(uint32_t bit) const;
  void set(uint32_t bit);
  void clear(uint32_t bit);
  // The lowest clear bit.
  std::optional<uint32_t> find_first_unset() const;
  // Changes the length; new bits are set. Shrink only over bits that are set.
  void resize(uint32_t new_len);

  uint32_t len() const { return levels_.back().len; }
  uint32_t height() const { return static_cast<uint32_t>(levels_.size()); }
  // Level 0 is the top.
  const BitmapLevel& level(uint32_t i) const { return levels_.at(i); }
  // Whether the bitmap has the levels to grow to `capacity` bits.
  bool can_hold(uint32_t capacity) const;

  // The number of levels, the end offset of each level, then each level: its bit count and
  // exactly ceil(bits / 64) words, all little-endian.
  std::vector<uint8_t> encode() const;
  // None for a malformed encoding, including one whose levels do not agree with each other
  // (summary bits, level lengths, spare bits), which later operations could not survive.
  static std::optional<AllocationBitmap> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const AllocationBitmap&) const = default;

 private:
  AllocationBitmap() = default;
  // After a bit of the last level changed; `full` tells whether its word is now all ones.
  void update_parents(uint32_t bit, bool full);
  bool is_consistent() const;

  std::vector<BitmapLevel> levels_;  // top first; the last level holds the real bits
};

}  // namespace kelm
