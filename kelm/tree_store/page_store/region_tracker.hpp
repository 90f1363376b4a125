// The allocation state of a whole file: one buddy allocator per region, and the region tracker,
// which tells for every block order which regions may still serve an allocation of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelm/tree_store/page_store/allocation_bitmap.hpp"
#include "kelm/tree_store/page_store/buddy_allocator.hpp"
#include "kelm/tree_store/page_store/header.hpp"
#include "kelm/tree_store/page_store/store_error.hpp"

namespace kelm {

inline constexpr size_t kTrackedOrders = 21;
// Order bitmaps start with at least this many regions.
inline constexpr uint32_t kMinTrackedRegions = 1000;

// Bit r of order k's bitmap is clear when region r may hold a free block of order k or larger;
// a set bit means it has none.
class RegionTracker {
 public:
  // 21 bitmaps of max(regions, 1000) bits, all set, each able to grow to 2^20 regions.
  explicit RegionTracker(uint32_t regions);

  std::vector<AllocationBitmap>& order_trackers() { return order_trackers_; }
  const std::vector<AllocationBitmap>& order_trackers() const { return order_trackers_; }

  // The bitmap count (21), the byte length of each bitmap's encoding, then the bitmaps.
  std::vector<uint8_t> encode() const;
  // None for 3 bytes or fewer, a count other than 21, a length that cannot be read, a bitmap
  // that passes the end of the data or does not decode.
  static std::optional<RegionTracker> decode(std::span<const uint8_t> bytes);

  bool operator==(const RegionTracker&) const = default;

 private:
  RegionTracker() = default;
  std::vector<AllocationBitmap> order_trackers_;
};

// Decodes the tracker straight from a stored "allocator_state" value.
inline std::optional<RegionTracker> region_tracker_from_guard(std::span<const uint8_t> value) {
  return RegionTracker::decode(value);
}

struct RegionAllocators {
  RegionTracker region_tracker;
  std::vector<BuddyAllocator> region_allocators;  // region order

  // Every page of every region of `layout` free.
  static RegionAllocators for_layout(const FileLayout& layout);
  // Builds the state from a saved tracker and allocators, Corrupted when they do not fit
  // `layout`: an allocator count, page count or order range other than the layout's regions
  // have, or bitmaps too short or too shallow for the regions they track.
  static StoreResult<RegionAllocators> from_saved(RegionTracker tracker,
                                                  std::vector<BuddyAllocator> allocators,
                                                  const FileLayout& layout);

  // Adapts the state to a grown or shrunk layout; a shrink cuts off free pages only.
  void resize(const FileLayout& new_layout);
};

// The page manager's slot for the state: not loaded yet, loaded, or discarded by a failed
// integrity check or commit.
class AllocatorStateSlot {
 public:
  bool is_loaded() const { return std::holds_alternative<RegionAllocators>(state_); }
  bool is_invalidated() const { return std::holds_alternative<Invalidated>(state_); }
  // The loaded state; any other slot ends the process.
  RegionAllocators& get();
  void load(RegionAllocators state) { state_ = std::move(state); }
  void invalidate() { state_ = Invalidated{}; }

 private:
  struct NotLoaded {};
  struct Invalidated {};
  std::variant<NotLoaded, RegionAllocators, Invalidated> state_;
};

}  // namespace kelm
