// The region tracker and the "allocator_state" encodings: fresh states for a layout, growing and
// shrinking with the layout, the stored forms of keys, tracker and state, and the checks that
// keep a damaged saved state from stopping the process.
#include "kelm/tree_store/page_store/region_tracker.hpp"

#include <gtest/gtest.h>

#include "kelm/tree_store/page_store/allocator_state.hpp"
#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/tests/test_util.hpp"

namespace kelm {
namespace {

using testing::hex;

// Checks the allocator bookkeeping of a file split into regions. RegionAllocators keeps one buddy
// allocator per region and, in its tracker, one bitmap per order with a bit per region, where a
// clear bit means the region is worth trying at that order. resize() has to keep both in step with
// the layout. Saved states pass through encode(), decode() and from_saved(), which must answer
// damage with an error, while AllocatorStateSlot ends the process when read before load(). The
// last tests cover the bytes, order and ranges of the stored keys.
constexpr uint32_t kPage = 4096;

// Full regions come first and the trailing one last, so layout(3, 64, 10) has four regions and
// region 3 holds 10 pages.
FileLayout layout(uint32_t full_regions, uint32_t full_pages, std::optional<uint32_t> trailing) {
  FileLayout l;
  l.full_region = RegionLayout{full_pages, 2, kPage};
  l.full_regions = full_regions;
  if (trailing) {
    l.trailing_region = RegionLayout{*trailing, 2, kPage};
  }
  return l;
}

// The regions whose bit is clear at `order`.
std::vector<uint32_t> clear_regions(const RegionAllocators& s, size_t order) {
  std::vector<uint32_t> out;
  const auto& bitmap = s.region_tracker.order_trackers().at(order);
  for (uint32_t r = 0; r < bitmap.len(); ++r) {
    if (!bitmap.get(r)) {
      out.push_back(r);
    }
  }
  return out;
}

TEST(RegionAllocatorsTest, FreshStateForALayout) {
  const auto s = RegionAllocators::for_layout(layout(3, 64, 10));
  ASSERT_EQ(s.region_allocators.size(), 4u);
  EXPECT_EQ(s.region_allocators[3].len(), 10u);
  // The order comes from the 64 pages of a full region (2^6), not from the 10 present, so the
  // allocator can grow in place.
  EXPECT_EQ(s.region_allocators[3].max_order(), 6);
  ASSERT_EQ(s.region_tracker.order_trackers().size(), 21u);
  for (size_t k = 0; k < 21; ++k) {
    EXPECT_EQ(s.region_tracker.order_trackers()[k].len(), 1000u);
    // Region 3 is clear up to order 6 although 10 pages cannot hold a block of 64. In a fresh
    // state a clear bit is a hint, not a promise.
    EXPECT_EQ(clear_regions(s, k),
              k <= 6 ? (std::vector<uint32_t>{0, 1, 2, 3}) : std::vector<uint32_t>{})
        << k;
  }
}

TEST(RegionAllocatorsTest, GrowingTheTrailingRegion) {
  auto s = RegionAllocators::for_layout(layout(3, 64, 10));
  // Marks region 3 as full at every order, so the bits found clear afterwards are the ones
  // resize() cleared. With 20 free pages the largest block has 16, which is order 4.
  for (auto& bitmap : s.region_tracker.order_trackers()) {
    bitmap.set(3);
  }
  s.resize(layout(3, 64, 20));
  EXPECT_EQ(s.region_allocators[3].len(), 20u);
  for (size_t k = 0; k < 21; ++k) {
    const bool clear = k <= 4;  // pages 0 to 19 free: the largest free block has order 4
    EXPECT_EQ(s.region_tracker.order_trackers()[k].get(3), !clear) << k;
  }
  // The trailing region becomes full and a new one follows.
  s.resize(layout(4, 64, 5));
  ASSERT_EQ(s.region_allocators.size(), 5u);
  EXPECT_EQ(s.region_allocators[3].len(), 64u);
  EXPECT_EQ(s.region_allocators[4].len(), 5u);
  // Region 3 now has a free block of 64 pages. Region 4 has 5 pages, so its largest block is 4
  // pages, order 2, and it shows up at order 2 but not here.
  EXPECT_EQ(clear_regions(s, 6), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(clear_regions(s, 2), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST(RegionAllocatorsTest, Shrinking) {
  auto s = RegionAllocators::for_layout(layout(3, 64, 10));
  s.resize(layout(2, 64, std::nullopt));
  EXPECT_EQ(s.region_allocators.size(), 2u);
  // The bits of the dropped regions 2 and 3 must be set, or a search could pick a region that no
  // longer exists. The bitmaps keep their length of 1000.
  for (size_t k = 0; k < 21; ++k) {
    EXPECT_TRUE(s.region_tracker.order_trackers()[k].get(2));
    EXPECT_TRUE(s.region_tracker.order_trackers()[k].get(3));
    EXPECT_EQ(s.region_tracker.order_trackers()[k].len(), 1000u);
  }
  // A full region that becomes a smaller trailing one shrinks its allocator.
  s.resize(layout(1, 64, 30));
  EXPECT_EQ(s.region_allocators.size(), 2u);
  EXPECT_EQ(s.region_allocators[1].len(), 30u);
  EXPECT_EQ(s.region_allocators[1].trailing_free_pages(), 30u);
}

TEST(RegionAllocatorsTest, GrowingPastTheTrackedRegions) {
  // 1000 regions use up the 1000 bits a tracker starts with, so one more makes the bitmap of each
  // order grow.
  auto s = RegionAllocators::for_layout(layout(1000, 1, std::nullopt));
  EXPECT_EQ(s.region_tracker.order_trackers()[0].len(), 1000u);
  s.resize(layout(1001, 1, std::nullopt));
  for (const auto& bitmap : s.region_tracker.order_trackers()) {
    EXPECT_EQ(bitmap.len(), 1001u);
  }
  // The new region has a single page, so it offers order 0 and nothing larger.
  EXPECT_FALSE(s.region_tracker.order_trackers()[0].get(1000));
  EXPECT_TRUE(s.region_tracker.order_trackers()[1].get(1000));
}

TEST(RegionTrackerTest, Encoding) {
  RegionTracker t(3);
  t.order_trackers()[2].clear(1);
  const auto bytes = t.encode();
  // The header is a count and 21 lengths of four bytes each, 4 + 21 * 4 = 88, and the bitmaps
  // follow it.
  ASSERT_GE(bytes.size(), 88u);
  EXPECT_EQ(le::u32(bytes, 0), 21u);
  const auto b0 = t.order_trackers()[0].encode();
  EXPECT_EQ(le::u32(bytes, 4), b0.size());  // a length, not an end offset
  // The second length equals the first because both orders track the same regions; an end offset
  // would have been twice as large.
  EXPECT_EQ(le::u32(bytes, 8), b0.size());
  EXPECT_TRUE(std::equal(b0.begin(), b0.end(), bytes.begin() + 88));
  auto back = region_tracker_from_guard(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);

  auto twenty = bytes;
  le::put_u32(twenty, 0, 20);
  EXPECT_FALSE(RegionTracker::decode(twenty));
  auto past_end = bytes;
  // Offset 12 holds the length for order 2. Set to the size of the whole encoding, it runs past
  // the end, since the header and two bitmaps already come before it.
  le::put_u32(past_end, 12, static_cast<uint32_t>(bytes.size()));
  EXPECT_FALSE(RegionTracker::decode(past_end));
  EXPECT_FALSE(RegionTracker::decode(std::span(bytes).first(3)));
  // 50 bytes hold the count and 11 whole lengths, while the count still promises 21.
  EXPECT_FALSE(RegionTracker::decode(std::span(bytes).first(50)));  // lengths cut off
  auto bad_bitmap = bytes;
  bad_bitmap[88] = 0;  // the first bitmap claims 0 levels
  EXPECT_FALSE(RegionTracker::decode(bad_bitmap));
}

TEST(RegionAllocatorsTest, SavedStateMustFitTheLayout) {
  const FileLayout l = layout(2, 64, 10);
  auto s = RegionAllocators::for_layout(l);
  // Takes a block of 2^3 = 8 pages, so the round trip carries a state that differs from a fresh
  // one. 64 - 8 leaves the 56 trailing free pages checked below.
  ASSERT_TRUE(s.region_allocators[0].alloc(3));

  // Through the stored forms and back.
  std::vector<BuddyAllocator> allocators;
  for (const auto& a : s.region_allocators) {
    auto decoded = BuddyAllocator::decode(a.encode());
    ASSERT_TRUE(decoded);
    allocators.push_back(std::move(*decoded));
  }
  auto tracker = RegionTracker::decode(s.region_tracker.encode());
  ASSERT_TRUE(tracker);
  auto loaded = RegionAllocators::from_saved(*tracker, allocators, l);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->region_allocators[0].trailing_free_pages(), 56u);

  struct Case {
    const char* what;
    std::vector<BuddyAllocator> allocators;
    RegionTracker tracker;
    const char* text;
  };
  // Each variant spoils one property of a state that otherwise loads, and the error text shows
  // which check caught it.
  auto fewer = allocators;
  fewer.pop_back();
  auto wrong_len = allocators;
  // The trailing region has 10 pages; this allocator has 11 with the right capacity.
  wrong_len[2] = BuddyAllocator(11, 64);
  auto wrong_capacity = allocators;
  // The page count of 64 is right and only the capacity differs, which would change how far the
  // region could grow.
  wrong_capacity[1] = BuddyAllocator(64, 128);
  RegionTracker shallow = *tracker;
  // The length of 1000 agrees with the other orders, so comparing lengths alone would accept this
  // bitmap.
  shallow.order_trackers()[4] = AllocationBitmap(1000, 1000);
  RegionTracker uneven = *tracker;
  // One order tracks 1200 regions and the others 1000, but a region's bit must exist at every
  // order.
  uneven.order_trackers()[4].resize(1200);
  const Case cases[] = {
      {"region count", fewer, *tracker,
       "DB corrupted: Allocator state has 2 regions, the file has 3"},
      {"page count", wrong_len, *tracker,
       "DB corrupted: Allocator state of region 2 does not match its layout"},
      {"capacity", wrong_capacity, *tracker,
       "DB corrupted: Allocator state of region 1 does not match its layout"},
      {"tracker too shallow to grow", allocators, shallow,
       "DB corrupted: Region tracker does not match the file's regions"},
      {"tracker lengths differ", allocators, uneven,
       "DB corrupted: Region tracker does not match the file's regions"},
  };
  for (const auto& c : cases) {
    auto bad = RegionAllocators::from_saved(c.tracker, c.allocators, l);
    ASSERT_FALSE(bad) << c.what;
    EXPECT_EQ(bad.error().text(), c.text) << c.what;
  }
}

TEST(AllocatorStateSlotTest, UseBeforeLoadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AllocatorStateSlot slot;
        slot.get();
      },
      "allocator state has not been loaded yet");
  // A slot that was loaded and then invalidated reports a different message from one that was
  // never loaded.
  EXPECT_DEATH(
      {
        AllocatorStateSlot slot;
        slot.load(RegionAllocators::for_layout(layout(1, 8, std::nullopt)));
        slot.invalidate();
        slot.get();
      },
      "allocator state has been invalidated");
  AllocatorStateSlot slot;
  slot.load(RegionAllocators::for_layout(layout(1, 8, std::nullopt)));
  EXPECT_TRUE(slot.is_loaded());
  EXPECT_EQ(slot.get().region_allocators.size(), 1u);
}

std::vector<uint8_t> key_bytes(const AllocatorStateKey& k) {
  const auto b = k.to_bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

TEST(AllocatorStateKeyTest, Bytes) {
  struct Case {
    AllocatorStateKey key;
    const char* bytes;
  };
  // The tag byte comes first, then the region number with its low byte first: 258 is 0x0102 and is
  // stored as 02 01 00 00. Keys that carry no region store zeros there.
  const Case cases[] = {
      {AllocatorStateKey{}, "0000000000"},
      {AllocatorStateKey::for_region(258), "0302010000"},
      {AllocatorStateKey::for_region(0xFFFFFFFF), "03ffffffff"},
      {AllocatorStateKey::tracker(), "0400000000"},
      {AllocatorStateKey::transaction_id(), "0500000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_bytes(c.key), hex(c.bytes));
    auto back = AllocatorStateKey::from_bytes(hex(c.bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.key);
  }
  EXPECT_EQ(AllocatorStateKey::from_bytes(hex("0200000000"))->kind,
            AllocatorStateKey::Kind::Legacy);
}

TEST(AllocatorStateKeyTest, Order) {
  const std::vector<std::string> ascending = {"0000000000", "0300000000", "0301010000",
                                              "0302010000", "03ffffffff", "0400000000",
                                              "0500000000"};
  // Compares each pair both ways and each key with itself, so an order that is right only for
  // neighbours would fail.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      auto order = compare_allocator_state_key(hex(ascending[i]), hex(ascending[j]));
      ASSERT_TRUE(order);
      EXPECT_EQ(*order, i <=> j) << ascending[i] << " " << ascending[j];
    }
  }
  // Tags 1 and 2 are equivalent even when their numbers differ, which is why the result is a weak
  // ordering.
  EXPECT_EQ(compare_allocator_state_key(hex("0100000000"), hex("0209000000")).value(),
            std::weak_ordering::equivalent);

  struct Bad {
    std::vector<uint8_t> key;
    const char* text;
  };
  // A key needs a tag from 0 to 5 and exactly five bytes. The first operand below is well formed,
  // so the error must come from the second.
  const Bad bad[] = {
      {{}, "DB corrupted: Empty allocator state key"},
      {hex("0600000000"), "DB corrupted: Invalid allocator state key tag 6"},
      {hex("ff00000000"), "DB corrupted: Invalid allocator state key tag 255"},
      {hex("03000000"), "DB corrupted: Invalid allocator state key of 4 bytes"},
      {hex("030000000000"), "DB corrupted: Invalid allocator state key of 6 bytes"},
  };
  for (const auto& b : bad) {
    auto order = compare_allocator_state_key(hex("0400000000"), b.key);
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().text(), b.text);
  }
}

TEST(AllocatorStateKeyTest, Ranges) {
  // Both ends are included, as no region key comes after 0xFFFFFFFF to serve as an excluded end.
  const auto [start, end] = allocator_state_key_range(
      AllocatorStateKey::for_region(0), AllocatorStateKey::for_region(0xFFFFFFFF), true);
  EXPECT_EQ(start, KeyBound::included(hex("0300000000")));
  EXPECT_EQ(end, KeyBound::included(hex("03ffffffff")));
  const auto half_open = allocator_state_key_range(AllocatorStateKey::for_region(0),
                                                   AllocatorStateKey::tracker(), false);
  // Covers the same region keys, because the tracker key sorts directly after the last of them.
  EXPECT_EQ(half_open.second, KeyBound::excluded(hex("0400000000")));

  // The start is included and the end excluded. A key is 16 bytes, the transaction id and then the
  // page within it.
  const auto [from, to] = freed_list_key_range({7, 0}, {9, 2});
  EXPECT_EQ(from, KeyBound::included(hex("0700000000000000 0000000000000000")));
  EXPECT_EQ(to, KeyBound::excluded(hex("0900000000000000 0200000000000000")));
}

TEST(AllocatorStateKeyTest, TransactionIdWithPaginationOrder) {
  // {1, 5} before {2, 0} shows that the id outranks the second number. 0x100 is stored as 00 01,
  // so comparing raw bytes would wrongly put it first.
  const TransactionIdWithPagination keys[] = {{1, 5}, {2, 0}, {2, 1}, {0x100, 0}};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(compare_txn_id_with_pagination(keys[i].to_bytes(), keys[j].to_bytes()).value(),
                i <=> j);
    }
  }
  auto bad = compare_txn_id_with_pagination(keys[0].to_bytes(), hex("01"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "DB corrupted: Invalid key of 1 bytes for kelm::TransactionIdWithPagination");
}

TEST(AllocatorStateKeyTest, SavedStateValidity) {
  const auto id = [](uint64_t v) {
    std::vector<uint8_t> b(8);
    le::store(b.data(), v);
    return b;
  };
  const auto v41 = id(41);
  const auto v42 = id(42);
  // A saved state counts only when its id equals the expected 42. An older id or a missing value
  // gives false, not an error.
  EXPECT_FALSE(is_valid_allocator_state(std::span<const uint8_t>(v41), 42).value());
  EXPECT_TRUE(is_valid_allocator_state(std::span<const uint8_t>(v42), 42).value());
  EXPECT_FALSE(is_valid_allocator_state(std::nullopt, 42).value());
  // 2a is 42, so the number would match; with seven bytes instead of eight, the value is reported
  // as corrupted.
  const auto short_value = hex("2a000000000000");
  auto bad = is_valid_allocator_state(std::span<const uint8_t>(short_value), 42);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "DB corrupted: Invalid allocator state transaction id of 7 bytes");
}

}  // namespace
}  // namespace kelm
