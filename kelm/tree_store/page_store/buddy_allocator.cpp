/*
 * Hands out blocks of one region's pages from a set of bitmaps, one per order, in which a clear
 * bit marks a whole free block and a set bit means allocated, split or part of a larger free
 * block. Allocation climbs the orders until it finds a free block and splits it on the way back
 * down; freeing climbs for as long as the buddy is free. Resizing applies the same two walks to
 * the pages added or cut off. The bitmaps can be turned into bytes and back, and decoding refuses
 * a state those walks could not have left behind.
 */
#include "kelm/tree_store/page_store/buddy_allocator.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/page_number.hpp"
#include "platform/base/error.hpp"

namespace kelm {

namespace {

void assert_equal(uint64_t left, uint64_t right) {
  if (left != right) {
    ombrik::fatal(
        fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", left, right));
  }
}

}  // namespace

BuddyAllocator::BuddyAllocator(uint32_t num_pages, uint32_t capacity) : len_(num_pages) {
  if (capacity == 0) {
    ombrik::fatal("assertion failed: capacity > 0");
  }
  // Before the cap, a capacity of 100 gives bit_width 7 and so order 6, blocks of 64 pages.
  max_order_ = static_cast<uint8_t>(
      std::min<uint32_t>(static_cast<uint32_t>(std::bit_width(capacity) - 1), kMaxPageOrder));
  for (uint8_t k = 0; k <= max_order_; ++k) {
    free_.emplace_back(num_pages >> k, capacity >> k);
  }
  uint64_t cursor = 0;
  // Going from the largest order down keeps cursor a multiple of the current block size and leaves
  // no unmerged free buddies below max_order_: 7 pages with max_order_ 2 become the free blocks
  // 0-3, 4-5 and 6.
  for (int k = max_order_; k >= 0; --k) {
    while (cursor + (uint64_t{1} << k) <= num_pages) {
      free_[k].clear(static_cast<uint32_t>(cursor >> k));
      cursor += uint64_t{1} << k;
    }
  }
  assert_equal(cursor, num_pages);
}

bool BuddyAllocator::is_free(uint32_t index, uint8_t order) const {
  return order <= max_order_ && index < free_[order].len() && !free_[order].get(index);
}

std::optional<uint32_t> BuddyAllocator::alloc_inner(uint8_t order) {
  if (order > max_order_) {
    return std::nullopt;
  }
  if (auto index = free_[order].find_first_unset()) {
    free_[order].set(*index);
    return index;
  }
  // Taking page 4 out of the free block 4-7: order 2 yields index 1, order 1 clears index 3 (pages
  // 6-7) and returns 2, order 0 clears index 5 and returns 4.
  auto larger = alloc_inner(static_cast<uint8_t>(order + 1));
  if (!larger) {
    return std::nullopt;
  }
  free_[order].clear(2 * *larger + 1);
  return 2 * *larger;
}

// Takes a block of the wanted order, then one of each larger order, keeping whichever starts
// lowest and freeing the other, which also merges its splits again. With page 9 and block 4-7
// free, order 0 first gets 9, then order 1 offers index 2, position 4, so 9 goes back.
std::optional<uint32_t> BuddyAllocator::alloc(uint8_t order) {
  auto first = alloc_inner(order);
  if (!first) {
    return std::nullopt;
  }
  uint64_t best = *first;
  uint8_t best_order = order;
  uint64_t position = best;  // in blocks of `order`
  for (uint8_t g = static_cast<uint8_t>(order + 1); g <= max_order_; ++g) {
    const uint64_t factor = uint64_t{1} << (g - order);
    auto candidate = alloc_inner(g);
    if (!candidate) {
      continue;
    }
    if (*candidate * factor < position) {
      free(static_cast<uint32_t>(best), best_order);
      best = *candidate;
      best_order = g;
      position = *candidate * factor;
    } else {
      free(*candidate, g);
    }
  }
  // The winner may be larger than asked for: its lower half is kept at each step and the upper
  // half becomes free. Index 2 of order 1 thus ends as page 4, with page 5 free.
  for (int i = best_order - 1; i >= order; --i) {
    best *= 2;
    free_[i].clear(static_cast<uint32_t>(best + 1));
  }
  assert_equal(best, position);
  return static_cast<uint32_t>(best);
}

uint8_t BuddyAllocator::free(uint32_t index, uint8_t order) {
  // A free buddy is marked set before moving up, so that the merged pages are recorded at one
  // order only. A buddy past the end of a partial region counts as not free and stops the merge.
  while (order < max_order_) {
    const uint32_t buddy = index ^ 1;
    if (buddy >= free_[order].len() || free_[order].get(buddy)) {
      free_[order].clear(index);
      return order;
    }
    free_[order].set(buddy);
    index /= 2;
    ++order;
  }
  free_[order].clear(index);
  return order;
}

bool BuddyAllocator::record_alloc_inner(uint32_t index, uint8_t order) {
  if (order > max_order_ || index >= free_[order].len()) {
    return false;
  }
  if (!free_[order].get(index)) {
    free_[order].set(index);
    return true;
  }
  // Not free at this order, so the block may lie inside a larger free one: that is taken first and
  // the sibling half given back. Bits change only after the recursion succeeds, so a false result
  // leaves the bitmaps as they were.
  if (!record_alloc_inner(index / 2, static_cast<uint8_t>(order + 1))) {
    return false;
  }
  free_[order].clear(index ^ 1);
  return true;
}

uint32_t BuddyAllocator::trailing_free_pages() const {
  if (len_ == 0) {
    return 0;
  }
  uint64_t page = len_ - 1;
  uint64_t total = 0;
  while (true) {
    std::optional<uint8_t> found;
    // `page` is the last page of the block looked for, which may be free at any order. With 7
    // pages, 4-5 and 6 free, the walk finds order 0 at page 6, order 1 at page 5, then stops at
    // page 3 with 3.
    for (uint8_t k = 0; k <= max_order_; ++k) {
      if (is_free(static_cast<uint32_t>(page >> k), k)) {
        found = k;
        break;
      }
    }
    if (!found) {
      break;
    }
    const uint64_t size = uint64_t{1} << *found;
    total += size;
    // The block began at page 0, and subtracting its size would wrap.
    if (page < size) {
      break;
    }
    page -= size;
  }
  return static_cast<uint32_t>(total);
}

void BuddyAllocator::resize(uint32_t new_len) {
  uint64_t cursor = len_;
  if (new_len > len_) {
    if (len_ == 0) {
      ombrik::fatal("attempt to grow a region of 0 pages");
    }
    // The bitmaps grow first because free looks at their length to decide whether a buddy exists.
    for (uint8_t k = 0; k <= max_order_; ++k) {
      free_[k].resize(new_len >> k);
    }
    // First climbs with the alignment of cursor, then descends from the largest order. From 5 to
    // 12 pages with max_order_ 2 this frees page 5, pages 6-7 and pages 8-11, each merging with
    // free neighbours below the old end.
    while (true) {
      const int align = std::countr_zero(cursor);
      if (align >= max_order_ || cursor + (uint64_t{1} << align) > new_len) {
        break;
      }
      free(static_cast<uint32_t>(cursor >> align), static_cast<uint8_t>(align));
      cursor += uint64_t{1} << align;
    }
    for (int k = max_order_; k >= 0; --k) {
      while (cursor + (uint64_t{1} << k) <= new_len) {
        free(static_cast<uint32_t>(cursor >> k), static_cast<uint8_t>(k));
        cursor += uint64_t{1} << k;
      }
    }
    assert_equal(cursor, new_len);
  } else {
    cursor = new_len;
    // Cut-off pages are marked in aligned blocks. Free buddies are merged at once, so an aligned
    // range that is wholly free is one free block or lies inside one, and a refusal means some
    // page is in use.
    const auto record = [&](int order) {
      if (!record_alloc_inner(static_cast<uint32_t>(cursor >> order),
                              static_cast<uint8_t>(order))) {
        ombrik::fatal("assertion failed: self.record_alloc_inner(page, order)");
      }
      cursor += uint64_t{1} << order;
    };
    while (cursor != 0) {
      const int align = std::countr_zero(cursor);
      if (align >= max_order_ || cursor + (uint64_t{1} << align) > len_) {
        break;
      }
      record(align);
    }
    for (int k = max_order_; k >= 0; --k) {
      while (cursor + (uint64_t{1} << k) <= len_) {
        record(k);
      }
    }
    assert_equal(cursor, len_);
    // Cut only now, since marking the blocks needs the bitmaps at their old length.
    for (uint8_t k = 0; k <= max_order_; ++k) {
      free_[k].resize(new_len >> k);
    }
  }
  len_ = new_len;
}

std::vector<uint8_t> BuddyAllocator::encode() const {
  std::vector<uint8_t> out{max_order_, 0, 0, 0};
  le::append_u32(out, len_);
  std::vector<std::vector<uint8_t>> bitmaps;
  // Where the first bitmap starts: 8 bytes of header plus 4 for each of the max_order_ + 1 end
  // offsets, so 20 for max_order_ 2.
  uint64_t end = 12 + 4 * uint64_t{max_order_};
  for (const auto& bitmap : free_) {
    bitmaps.push_back(bitmap.encode());
    end += bitmaps.back().size();
    if (end > std::numeric_limits<uint32_t>::max()) {
      ombrik::fatal("called `Result::unwrap()` on an `Err` value");
    }
    le::append_u32(out, static_cast<uint32_t>(end));
  }
  for (const auto& bytes : bitmaps) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::optional<BuddyAllocator> BuddyAllocator::decode(std::span<const uint8_t> b) {
  if (b.size() < 8) {
    return std::nullopt;
  }
  BuddyAllocator allocator;
  allocator.max_order_ = b[0];
  allocator.len_ = le::u32(b, 4);
  if (allocator.max_order_ > kMaxPageOrder || allocator.len_ == 0) {
    return std::nullopt;
  }
  uint64_t start = 12 + 4 * uint64_t{allocator.max_order_};
  for (uint8_t k = 0; k <= allocator.max_order_; ++k) {
    const uint64_t at = 8 + 4 * uint64_t{k};
    if (at + 4 > b.size()) {
      return std::nullopt;
    }
    const uint64_t end = le::u32(b, at);
    // Rejecting an end before start keeps the length passed to subspan from wrapping.
    if (end < start || end > b.size()) {
      return std::nullopt;
    }
    auto bitmap = AllocationBitmap::from_bytes(b.subspan(start, end - start));
    if (!bitmap || bitmap->len() != allocator.len_ >> k) {
      return std::nullopt;
    }
    allocator.free_.push_back(std::move(*bitmap));
    start = end;
  }
  if (!allocator.free_blocks_consistent()) {
    return std::nullopt;
  }
  return allocator;
}

bool BuddyAllocator::free_blocks_consistent() const {
  for (uint8_t k = 0; k <= max_order_; ++k) {
    const AllocationBitmap& bitmap = free_[k];
    const std::vector<uint64_t>& words = bitmap.level(bitmap.height() - 1).words;
    for (uint32_t w = 0; w * 64 < bitmap.len(); ++w) {
      for (uint64_t clear = ~words[w]; clear != 0; clear &= clear - 1) {
        const uint32_t j = w * 64 + static_cast<uint32_t>(std::countr_zero(clear));
        if (k < max_order_ && is_free(j ^ 1, k)) {
          return false;
        }
        // Aligned blocks overlap only when one contains the other, so looking upward from each
        // free block finds every overlap. For page 5 that means index 2 at order 1 and index 1 at
        // order 2.
        for (uint8_t up = static_cast<uint8_t>(k + 1); up <= max_order_; ++up) {
          if (is_free(j >> (up - k), up)) {
            return false;
          }
        }
      }
    }
  }
  return true;
}

}  // namespace kelm
