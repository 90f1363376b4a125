/*
 * Keeps a buddy allocator for each region of the file and, for each tracked page order, a bitmap
 * with one bit per region, cleared to mark the region as having room at that order. The pair is
 * built fresh for a layout or checked against the layout when restored, and resize then carries
 * both along as the file grows or shrinks. A region's number is its index in the allocator vector
 * and in every bitmap.
 */
#include "kelm/tree_store/page_store/region_tracker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/page_number.hpp"
#include "platform/base/error.hpp"

namespace kelm {

namespace {

// The highest order at which the allocator has a free block.
uint8_t highest_free_order(const BuddyAllocator& a) {
  // The counter is a signed int so that it can drop below 0 and end the loop. Callers need an
  // allocator with at least one free block, as a full one ends the process.
  for (int k = a.max_order(); k >= 0; --k) {
    if (a.free_bitmap(static_cast<uint8_t>(k)).find_first_unset()) {
      return static_cast<uint8_t>(k);
    }
  }
  ombrik::fatal("called `Option::unwrap()` on a `None` value");
}

// A free block of order 2 can be split to serve orders 1 and 0, so `up_to` = 2 clears the region's
// bit in trackers 0, 1 and 2. Bits of higher orders stay as they were.
void clear_orders(RegionTracker& tracker, uint32_t region, uint8_t up_to) {
  for (uint8_t k = 0; k <= up_to; ++k) {
    tracker.order_trackers()[k].clear(region);
  }
}

}  // namespace

RegionTracker::RegionTracker(uint32_t regions) {
  for (size_t k = 0; k < kTrackedOrders; ++k) {
    order_trackers_.emplace_back(std::max(regions, kMinTrackedRegions), kMaxRegions);
  }
}

std::vector<uint8_t> RegionTracker::encode() const {
  std::vector<uint8_t> out;
  le::append_u32(out, static_cast<uint32_t>(order_trackers_.size()));
  // Held back until the second loop, because the lengths of all bitmaps are written before the
  // bytes of the first.
  std::vector<std::vector<uint8_t>> bitmaps;
  for (const auto& bitmap : order_trackers_) {
    bitmaps.push_back(bitmap.encode());
    if (bitmaps.back().size() > std::numeric_limits<uint32_t>::max()) {
      ombrik::fatal("called `Result::unwrap()` on an `Err` value");
    }
    le::append_u32(out, static_cast<uint32_t>(bitmaps.back().size()));
  }
  for (const auto& bytes : bitmaps) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::optional<RegionTracker> RegionTracker::decode(std::span<const uint8_t> b) {
  if (b.size() <= 3) {
    return std::nullopt;
  }
  const uint32_t count = le::u32(b, 0);
  if (count != kTrackedOrders) {
    return std::nullopt;
  }
  RegionTracker tracker;
  // Bitmap bytes begin after the count and the length table: 3 bitmaps would put them at 4 + 4 * 3
  // = 16.
  uint64_t start = 4 + 4 * uint64_t{count};
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = 4 + 4 * uint64_t{i};
    if (at + 4 > b.size()) {
      return std::nullopt;
    }
    const uint64_t length = le::u32(b, at);
    // The test of `start` comes first because `b.size() - start` would wrap around if `start` lay
    // past the end.
    if (start > b.size() || length > b.size() - start) {
      return std::nullopt;
    }
    auto bitmap = AllocationBitmap::from_bytes(b.subspan(start, length));
    if (!bitmap) {
      return std::nullopt;
    }
    tracker.order_trackers_.push_back(std::move(*bitmap));
    start += length;
  }
  return tracker;
}

RegionAllocators RegionAllocators::for_layout(const FileLayout& layout) {
  const uint32_t regions = layout.num_regions();
  RegionAllocators state{RegionTracker(regions), {}};
  for (uint32_t r = 0; r < regions; ++r) {
    BuddyAllocator allocator(layout.region_layout(r).num_pages, layout.full_region.num_pages);
    clear_orders(state.region_tracker, r, allocator.max_order());
    state.region_allocators.push_back(std::move(allocator));
  }
  return state;
}

StoreResult<RegionAllocators> RegionAllocators::from_saved(RegionTracker tracker,
                                                           std::vector<BuddyAllocator> allocators,
                                                           const FileLayout& layout) {
  const uint32_t regions = layout.num_regions();
  if (allocators.size() != regions) {
    return corrupted(
        fmt::format("Allocator state has {} regions, the file has {}", allocators.size(), regions));
  }
  const uint32_t capacity = layout.full_region.num_pages;
  // Built with one page but full capacity, to get the maximum order that even a short last region
  // must share.
  const BuddyAllocator reference(1, capacity);
  for (uint32_t r = 0; r < regions; ++r) {
    const BuddyAllocator& a = allocators[r];
    if (a.len() != layout.region_layout(r).num_pages || a.max_order() != reference.max_order()) {
      return corrupted(fmt::format("Allocator state of region {} does not match its layout", r));
    }
    for (uint8_t k = 0; k <= a.max_order(); ++k) {
      // Room is required for a full region, so that a short one can grow later: a capacity of 1000
      // pages needs 1000 >> 3 = 125 slots at order 3.
      if (!a.free_bitmap(k).can_hold(capacity >> k)) {
        return corrupted(fmt::format("Allocator state of region {} does not match its layout", r));
      }
    }
  }
  // The bitmaps must agree in length because resize looks only at the first one to decide whether
  // all of them need to grow.
  const uint32_t tracked = tracker.order_trackers().front().len();
  for (const auto& bitmap : tracker.order_trackers()) {
    if (bitmap.len() != tracked || tracked < regions || !bitmap.can_hold(kMaxRegions)) {
      return corrupted("Region tracker does not match the file's regions");
    }
  }
  return RegionAllocators{std::move(tracker), std::move(allocators)};
}

void RegionAllocators::resize(const FileLayout& new_layout) {
  auto& allocators = region_allocators;
  auto& orders = region_tracker.order_trackers();
  const uint32_t old_count = static_cast<uint32_t>(allocators.size());
  const uint32_t new_count = new_layout.num_regions();
  // Both the new layout and the current allocators must have at least one region, since the last
  // of each is read here.
  const uint32_t new_last_pages = new_layout.region_layout(new_count - 1).num_pages;
  const uint32_t old_last_pages = allocators.back().len();
  if (new_count == old_count && new_last_pages == old_last_pages) {
    return;
  }
  if (new_count < old_count || (new_count == old_count && new_last_pages < old_last_pages)) {
    for (uint32_t r = new_count; r < old_count; ++r) {
      for (auto& bitmap : orders) {
        // Set bits withdraw the dropped region at every order. The bitmaps keep their length, so
        // the region number still has its bits if the file grows again.
        bitmap.set(r);
      }
    }
    allocators.erase(allocators.begin() + new_count, allocators.end());
    if (allocators.back().len() > new_last_pages) {
      allocators.back().resize(new_last_pages);
    }
    return;
  }
  const uint32_t capacity = new_layout.full_region.num_pages;
  for (uint32_t r = 0; r < new_count; ++r) {
    const uint32_t pages = new_layout.region_layout(r).num_pages;
    if (r < old_count) {
      BuddyAllocator& allocator = allocators[r];
      if (pages < allocator.len()) {
        ombrik::fatal("assertion failed: new_region.num_pages() >= allocator.len()");
      }
      if (pages == allocator.len()) {
        continue;
      }
      allocator.resize(pages);
      // Added pages can make larger blocks available, so the highest free order is looked up again
      // after the resize.
      clear_orders(region_tracker, r, highest_free_order(allocator));
    } else {
      BuddyAllocator allocator(pages, capacity);
      if (r >= orders.front().len()) {
        for (auto& bitmap : orders) {
          bitmap.resize(r + 1);
        }
      }
      clear_orders(region_tracker, r, highest_free_order(allocator));
      allocators.push_back(std::move(allocator));
    }
  }
}

// The reference points into the slot, so it must not be used once the slot's state is replaced.
RegionAllocators& AllocatorStateSlot::get() {
  if (std::holds_alternative<NotLoaded>(state_)) {
    ombrik::fatal("allocator state has not been loaded yet");
  }
  if (std::holds_alternative<Invalidated>(state_)) {
    ombrik::fatal("allocator state has been invalidated");
  }
  return std::get<RegionAllocators>(state_);
}

}  // namespace kelm
