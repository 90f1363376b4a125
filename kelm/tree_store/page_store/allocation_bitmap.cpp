/*
 * Keeps a bitmap in which each bit of an upper level says whether the matching 64-bit word one
 * level down is all ones. Changes are made in the last level and carried upwards, while a search
 * for a clear bit starts at the top and goes down one word per level. Both depend on the bits past
 * a level's length being set, so that a partly used last word can still count as full. Decoded
 * bitmaps are checked against these rules before they are handed out.
 */
#include "kelm/tree_store/page_store/allocation_bitmap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <limits>

#include "kelm/tree_store/page_store/le.hpp"
#include "platform/base/error.hpp"

namespace kelm {

namespace {

constexpr uint64_t kAllOnes = ~uint64_t{0};

// The sum is widened to 64 bits so that a length near the uint32_t maximum cannot wrap.
uint32_t words_for(uint32_t bits) {
  return static_cast<uint32_t>((uint64_t{bits} + 63) / 64);
}

BitmapLevel full_level(uint32_t bits) {
  return BitmapLevel{bits, std::vector<uint64_t>(words_for(bits), kAllOnes)};
}

// Levels needed until the top fits in one word: 64 bits need 1, 65 need 2, and 4097 need 3 (4097,
// 65, 2).
uint32_t height_for(uint32_t capacity) {
  uint32_t height = 1;
  while (capacity > 64) {
    capacity = words_for(capacity);
    ++height;
  }
  return height;
}

void set_bit(BitmapLevel& level, uint32_t bit) {
  level.words[bit / 64] |= uint64_t{1} << (bit % 64);
}
void clear_bit(BitmapLevel& level, uint32_t bit) {
  level.words[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

}  // namespace

// Levels are built from the bottom up, then reversed to put the top first. Extra levels go on top
// when `capacity` calls for them, because resize never adds any. With len 100 and capacity 5000
// the lengths are 100 and 2, and a third level of 1 bit is put in front.
AllocationBitmap::AllocationBitmap(uint32_t len, uint32_t capacity) {
  uint32_t bits = len;
  levels_.push_back(full_level(bits));
  while (bits > 64) {
    bits = words_for(bits);
    levels_.push_back(full_level(bits));
  }
  std::reverse(levels_.begin(), levels_.end());
  const uint32_t height = height_for(capacity);
  while (levels_.size() < height) {
    levels_.insert(levels_.begin(), full_level(words_for(levels_.front().len)));
  }
}

bool AllocationBitmap::get(uint32_t bit) const {
  const BitmapLevel& last = levels_.back();
  if (bit >= last.len) {
    ombrik::fatal("assertion failed: bit < self.len");
  }
  return (last.words[bit / 64] >> (bit % 64)) & 1;
}

void AllocationBitmap::set(uint32_t bit) {
  BitmapLevel& last = levels_.back();
  if (bit >= last.len) {
    ombrik::fatal("assertion failed: bit < self.len");
  }
  set_bit(last, bit);
  update_parents(bit, last.words[bit / 64] == kAllOnes);
}

void AllocationBitmap::clear(uint32_t bit) {
  BitmapLevel& last = levels_.back();
  if (bit >= last.len) {
    ombrik::fatal(fmt::format("{} must be less than {}", bit, last.len));
  }
  clear_bit(last, bit);
  // A word with a clear bit is not full, so every ancestor bit is cleared without looking at the
  // other words.
  for (size_t i = levels_.size() - 1; i-- > 0;) {
    bit /= 64;
    clear_bit(levels_[i], bit);
  }
}

void AllocationBitmap::update_parents(uint32_t bit, bool full) {
  for (size_t i = levels_.size() - 1; i-- > 0;) {
    bit /= 64;
    BitmapLevel& level = levels_[i];
    if (full) {
      set_bit(level, bit);
      // The parent's own bit may be set only if this word has now filled up too; otherwise the
      // remaining ancestors are cleared.
      full = level.words[bit / 64] == kAllOnes;
    } else {
      clear_bit(level, bit);
    }
  }
}

// Follows the lowest clear bit down. If the top word ends in one set bit, the index is 1; if word
// 1 of the next level then ends in three set bits, the result is 1 * 64 + 3 = 67.
std::optional<uint32_t> AllocationBitmap::find_first_unset() const {
  const BitmapLevel& top = levels_.front();
  if (top.len == 0 || top.words[0] == kAllOnes) {
    return std::nullopt;
  }
  uint64_t index = static_cast<uint64_t>(std::countr_one(top.words[0]));
  for (size_t i = 1; i < levels_.size(); ++i) {
    const BitmapLevel& level = levels_[i];
    // A clear summary bit promises a clear bit in the word below, so a full or absent word means
    // the levels disagree.
    if (level.len == 0 || index >= level.words.size() || level.words[index] == kAllOnes) {
      ombrik::fatal("allocation bitmap summary does not match its words");
    }
    index = index * 64 + static_cast<uint64_t>(std::countr_one(level.words[index]));
  }
  return static_cast<uint32_t>(index);
}

void AllocationBitmap::resize(uint32_t new_len) {
  uint32_t n = new_len;
  for (size_t i = levels_.size(); i-- > 0;) {
    BitmapLevel& level = levels_[i];
    // Words are added but never dropped, so a shrink only lowers `len`.
    if (level.words.size() < words_for(n)) {
      level.words.resize(words_for(n), kAllOnes);
    }
    const uint32_t old = level.len;
    level.len = n;
    // Growing from 100 to 200 sets bits 100 to 127 singly, 128 to 191 as one word, and 192 to 199
    // singly.
    for (uint32_t bit = old; bit < n;) {
      if (bit % 64 == 0 && n - bit >= 64) {
        level.words[bit / 64] = kAllOnes;
        bit += 64;
      } else {
        set_bit(level, bit++);
      }
    }
    n = words_for(n);
  }
  if (levels_.front().len > 64) {
    ombrik::fatal("assertion failed: self.get_level(0).len() <= 64");
  }
}

bool AllocationBitmap::can_hold(uint32_t capacity) const {
  return height() >= height_for(capacity);
}

std::vector<uint8_t> AllocationBitmap::encode() const {
  const size_t height = levels_.size();
  std::vector<uint8_t> out;
  le::append_u32(out, static_cast<uint32_t>(height));
  // End offsets count from the start of the encoding. Levels of 2 and 100 bits have a 12-byte
  // header and end at 24 and 44.
  uint64_t end = 4 + 4 * height;
  for (const auto& level : levels_) {
    end += 4 + 8 * uint64_t{words_for(level.len)};
    if (end > std::numeric_limits<uint32_t>::max()) {
      ombrik::fatal("called `Result::unwrap()` on an `Err` value");
    }
    le::append_u32(out, static_cast<uint32_t>(end));
  }
  if (out.size() != 4 + 4 * height) {
    ombrik::fatal("assertion `left == right` failed: bitmap header length");
  }
  for (const auto& level : levels_) {
    le::append_u32(out, level.len);
    for (uint32_t w = 0; w < words_for(level.len); ++w) {
      le::append_u64(out, level.words[w]);
    }
  }
  return out;
}

std::optional<AllocationBitmap> AllocationBitmap::from_bytes(std::span<const uint8_t> b) {
  if (b.size() < 4) {
    return std::nullopt;
  }
  const uint64_t height = le::u32(b, 0);
  if (height == 0) {
    return std::nullopt;
  }
  AllocationBitmap bitmap;
  uint64_t start = 4 + 4 * height;
  for (uint64_t i = 0; i < height; ++i) {
    const uint64_t at = 4 + 4 * i;
    // Checked on each pass, so an oversized height stops at the first offset that is not there.
    if (at + 4 > b.size()) {
      return std::nullopt;
    }
    const uint64_t end = le::u32(b, at);
    if (end < start || end > b.size()) {
      return std::nullopt;
    }
    const uint64_t bytes = end - start;
    if (bytes < 4 || (bytes - 4) % 8 != 0) {
      return std::nullopt;
    }
    BitmapLevel level;
    level.len = le::u32(b, start);
    const uint64_t words = (bytes - 4) / 8;
    // is_consistent indexes words by the level's length, so too few must be refused here.
    if (words < words_for(level.len)) {
      return std::nullopt;
    }
    level.words.resize(words);
    for (uint64_t w = 0; w < words; ++w) {
      level.words[w] = le::u64(b, start + 4 + 8 * w);
    }
    bitmap.levels_.push_back(std::move(level));
    start = end;
  }
  if (!bitmap.is_consistent()) {
    return std::nullopt;
  }
  return bitmap;
}

bool AllocationBitmap::is_consistent() const {
  if (levels_.front().len > 64) {
    return false;
  }
  for (size_t i = 0; i < levels_.size(); ++i) {
    const BitmapLevel& level = levels_[i];
    const uint32_t used = words_for(level.len);
    // Spare bits of the last word, and every word kept past it, are set.
    if (level.len % 64 != 0 &&
        (level.words[used - 1] | (kAllOnes >> (64 - level.len % 64))) != kAllOnes) {
      return false;
    }
    if (std::any_of(level.words.begin() + used, level.words.end(),
                    [](uint64_t w) { return w != kAllOnes; })) {
      return false;
    }
    if (i + 1 == levels_.size()) {
      break;
    }
    const BitmapLevel& below = levels_[i + 1];
    // Must come before the loop below, which uses this level's bit numbers as word indexes into
    // the next.
    if (level.len != words_for(below.len)) {
      return false;
    }
    for (uint32_t j = 0; j < level.len; ++j) {
      const bool summary = (level.words[j / 64] >> (j % 64)) & 1;
      if (summary != (below.words[j] == kAllOnes)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace kelm
