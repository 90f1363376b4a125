// The allocator of one region's data pages: blocks of 2^order consecutive pages aligned to their
// size, split on allocation and merged with their free buddy when given back. No locking and
// no I/O; the page manager calls it under its state lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kelm/tree_store/page_store/allocation_bitmap.hpp"

namespace kelm {

class BuddyAllocator {
 public:
  // `num_pages` pages, all free; `capacity` (the pages of a full region, not 0) fixes
  // max_order().
  BuddyAllocator(uint32_t num_pages, uint32_t capacity);

  // First fit: the lowest free block of `order`, splitting a larger one when there is none.
  std::optional<uint32_t> alloc_inner(uint8_t order);
  // The lowest-addressed free space of the region that holds a block of `order`.
  std::optional<uint32_t> alloc(uint8_t order);
  // Gives a block back; returns the order of the free block it ended up in after merging.
  uint8_t free(uint32_t index, uint8_t order);
  // Marks a block allocated (rebuilding the state, shrinking); false when it is not free.
  bool record_alloc_inner(uint32_t index, uint8_t order);
  // How many pages at the end of the region are free.
  uint32_t trailing_free_pages() const;
  // Grows (the new pages free) or shrinks (the pages cut off must be free, else the process
  // ends) the region.
  void resize(uint32_t new_len);

  // Whether block `index` of `order` is itself a free block.
  bool is_free(uint32_t index, uint8_t order) const;
  uint32_t len() const { return len_; }
  uint8_t max_order() const { return max_order_; }
  const AllocationBitmap& free_bitmap(uint8_t order) const { return free_.at(order); }

  // max_order, three zero bytes, len, the end offset of each order's bitmap, the bitmaps.
  std::vector<uint8_t> encode() const;
  // None for a malformed encoding, including free blocks that overlap or sit beside a free
  // buddy, which later operations could not survive.
  static std::optional<BuddyAllocator> decode(std::span<const uint8_t> bytes);

  bool operator==(const BuddyAllocator&) const = default;

 private:
  BuddyAllocator() = default;
  // Free blocks are disjoint and, below max_order, never beside a free buddy.
  bool free_blocks_consistent() const;
  // Order k's bitmap: bit j is clear when pages [j * 2^k, (j + 1) * 2^k) are one free block.
  std::vector<AllocationBitmap> free_;
  uint32_t len_ = 0;       // the region's data pages
  uint8_t max_order_ = 0;  // fixed by the full region's size; no merging above it
};

}  // namespace kelm
