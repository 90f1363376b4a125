// The allocation bitmap and the buddy allocator: their byte encodings, the edge cases of
// splitting, merging, growing and shrinking, and random sequences checked against a model that
// keeps one flag per page.
#include <gtest/gtest.h>

#include <random>

#include "kelm/tree_store/page_store/buddy_allocator.hpp"
#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/tests/test_util.hpp"

namespace kelm {
namespace {

using testing::hex;

// Lists the level lengths from the top down; the last entry is the level with one bit per item. A
// level above holds one bit for each 64-bit word of the level below it, rounded up: 1000 bits give
// 16, then 1.
std::vector<uint32_t> level_lengths(const AllocationBitmap& b) {
  std::vector<uint32_t> out;
  for (uint32_t i = 0; i < b.height(); ++i) {
    out.push_back(b.level(i).len);
  }
  return out;
}

// The height follows the capacity, while the level lengths follow the current length. A capacity
// of 0x100000 needs levels of 16384, 256 and 4 bits above the bottom one, so there are four levels
// even for 1000 bits. A capacity of 64 fits one word, and 65 is the first to need a second level.
TEST(AllocationBitmapTest, Shape) {
  EXPECT_FALSE(AllocationBitmap(0, 0).find_first_unset());
  EXPECT_FALSE(AllocationBitmap(0, 0x100000).find_first_unset());
  EXPECT_EQ(level_lengths(AllocationBitmap(1000, 0x100000)),
            (std::vector<uint32_t>{1, 1, 16, 1000}));
  EXPECT_EQ(level_lengths(AllocationBitmap(64, 64)), (std::vector<uint32_t>{64}));
  EXPECT_EQ(level_lengths(AllocationBitmap(65, 65)), (std::vector<uint32_t>{2, 65}));

  const AllocationBitmap b(100, 100);
  EXPECT_EQ(b.level(1).words.at(1), ~uint64_t{0});  // bits 100 to 127 are spare bits
  EXPECT_EQ(b.level(0).words.at(0) & 0b11, 0b11u);
}

// 130 bits take three words, and bits 3, 64 and 129 each sit in a different one. The summary has
// to follow both ways: a clear opens the word's summary bit, and a set closes it once the word is
// full. A stale summary would hide a free bit or point at a full word.
TEST(AllocationBitmapTest, SetClearFind) {
  AllocationBitmap b(130, 130);
  EXPECT_FALSE(b.find_first_unset());
  b.clear(64);
  EXPECT_EQ(b.find_first_unset(), 64u);
  b.clear(129);
  b.clear(3);
  EXPECT_EQ(b.find_first_unset(), 3u);
  b.set(3);
  b.set(64);
  EXPECT_EQ(b.find_first_unset(), 129u);
  b.set(129);
  EXPECT_FALSE(b.find_first_unset());
  EXPECT_TRUE(b.get(64));
}

// Bits added by a resize start out set, so they have to be cleared before a search can find them.
// The sizes cross word borders at both levels: 5000 bits take 79 words, whose summary bits no
// longer fit one word.
TEST(AllocationBitmapTest, GrowingMakesNothingAvailable) {
  AllocationBitmap b(100, 0x100000);
  b.resize(200);
  EXPECT_EQ(b.len(), 200u);
  EXPECT_FALSE(b.find_first_unset());
  b.clear(150);
  EXPECT_EQ(b.find_first_unset(), 150u);
  b.set(150);
  b.resize(5000);
  EXPECT_FALSE(b.find_first_unset());
  b.resize(60);  // shrink over set bits
  b.clear(59);
  EXPECT_EQ(b.find_first_unset(), 59u);
}

TEST(AllocationBitmapTest, RandomSequenceAgainstModel) {
  std::mt19937_64 rng(7);
  std::vector<bool> model(3000, true);
  AllocationBitmap b(3000, 0x100000);
  for (int step = 0; step < 20000; ++step) {
    const uint32_t bit = static_cast<uint32_t>(rng() % model.size());
    if (rng() % 3 == 0) {
      b.set(bit);
      model[bit] = true;
    } else {
      b.clear(bit);
      model[bit] = false;
    }
    if (step % 97 == 0) {
      const auto first = std::find(model.begin(), model.end(), false);
      const auto found = b.find_first_unset();
      if (first == model.end()) {
        EXPECT_FALSE(found);
      } else {
        ASSERT_EQ(found, static_cast<uint32_t>(first - model.begin())) << step;
      }
    }
  }
  auto back = AllocationBitmap::from_bytes(b.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);
}

// The layout is the number of levels, the end offset of each level counted from the start of the
// bytes, then the levels from the top down, each a bit length followed by 64-bit words, all
// little-endian. For three bits with bit 1 clear, the single level ends at 4 + 4 + (4 + 8) = 20
// (0x14), and the low byte of its word is 11111101, or fd.
TEST(AllocationBitmapTest, Encoding) {
  AllocationBitmap b(3, 3);
  b.clear(1);
  EXPECT_EQ(b.encode(), hex("01000000 14000000 03000000 fdffffffffffffff"));

  AllocationBitmap two(65, 65);
  // Bit 64 is the first bit of the second word, so that word starts with fe. Its summary bit, bit
  // 1 of the top level, is clear too, which makes the top word start with fd.
  two.clear(64);
  // H = 2, end offsets 4 + 8 + (4 + 8) = 24 and 24 + (4 + 16) = 44.
  EXPECT_EQ(two.encode(), hex("02000000 18000000 2c000000"
                              "02000000 fdffffffffffffff"
                              "41000000 ffffffffffffffff feffffffffffffff"));
  auto back = AllocationBitmap::from_bytes(two.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->find_first_unset(), 64u);
}

TEST(AllocationBitmapTest, MalformedEncodingsDecodeToNone) {
  // The base is 44 bytes: the level count at 0, end offsets at 4 and 8, the top level's length at
  // 12 and word at 16, the bottom level's length at 24 and words at 28 and 36. A patched case
  // overwrites one of these fields.
  const auto good = [] {
    AllocationBitmap b(65, 65);
    b.clear(64);
    return b.encode();
  }();
  auto with_u32 = [&](size_t at, uint32_t v) {
    auto b = good;
    le::put_u32(b, at, v);
    return b;
  };
  auto with_u64 = [&](size_t at, uint64_t v) {
    auto b = good;
    le::put_u64(b, at, v);
    return b;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // In the patched offsets, 11 lies before the first level's start at 12, 45 passes the 44 bytes,
  // and 23 leaves 11 bytes, a length and 7 more. The length c1ffffff is 2^32 - 63: adding 63 in 32
  // bits to round up to whole words would wrap to 0 and ask for no words. The spare-bit case
  // clears bit 127 of a 65-bit level.
  const Case cases[] = {
      {"short", {1, 0, 0}},
      {"no levels", hex("00000000")},
      {"end offset missing", hex("02000000 18000000")},
      {"end before start", with_u32(4, 11)},
      {"end past data", with_u32(8, 45)},
      {"level under 4 bytes", hex("01000000 0a000000 0000")},
      {"level not whole words", with_u32(4, 23)},
      {"too few words", hex("01000000 14000000 41000000 ffffffffffffffff")},
      {"length near 2^32", hex("01000000 14000000 c1ffffff ffffffffffffffff")},
      // Checks beyond the plain format: levels that disagree could not be used safely.
      {"summary bit wrong", with_u64(16, 0xFFFFFFFFFFFFFFFF)},
      {"summary length wrong", with_u32(12, 3)},
      {"spare bit clear", with_u64(36, 0x7FFFFFFFFFFFFFFE)},
      {"top over 64 bits", hex("01000000 18000000 41000000 ffffffffffffffff ffffffffffffffff")},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(AllocationBitmap::from_bytes(c.bytes)) << c.what;
  }
  // The decoder keeps words past the length (left by a shrink) when they are all ones.
  auto extra = hex("01000000 1c000000 03000000 fdffffffffffffff ffffffffffffffff");
  auto decoded = AllocationBitmap::from_bytes(extra);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->find_first_unset(), 1u);
}

// A level with 12 bytes (one word) but a length of 65 bits needs two words.
TEST(AllocationBitmapTest, LevelLengthNeedsItsWords) {
  EXPECT_FALSE(AllocationBitmap::from_bytes(hex("01000000 14000000 41000000 ffffffffffffffff")));
}

// Lists free blocks as (index, order), by rising order and then rising index, so that tests can
// compare whole vectors. An index counts blocks of its own order: (3, 5) means pages 96 to 127.
std::vector<std::pair<uint32_t, uint8_t>> free_blocks(const BuddyAllocator& a) {
  std::vector<std::pair<uint32_t, uint8_t>> out;
  for (uint8_t k = 0; k <= a.max_order(); ++k) {
    for (uint32_t j = 0; j < a.free_bitmap(k).len(); ++j) {
      if (a.is_free(j, k)) {
        out.emplace_back(j, k);
      }
    }
  }
  return out;
}

using Blocks = std::vector<std::pair<uint32_t, uint8_t>>;

TEST(BuddyAllocatorTest, NewAllocatorCoversPagesLargestFirst) {
  const BuddyAllocator a(1000, 1024);
  EXPECT_EQ(a.max_order(), 10);
  // 1000 is 512 + 256 + 128 + 64 + 32 + 8, laid out in that order: (0, 9) is pages 0 to 511, (2,
  // 8) is 512 to 767, and so on to (124, 3), pages 992 to 999.
  EXPECT_EQ(free_blocks(a), (Blocks{{124, 3}, {30, 5}, {14, 6}, {6, 7}, {2, 8}, {0, 9}}));
  const BuddyAllocator one(1, 1);
  EXPECT_EQ(one.max_order(), 0);
  EXPECT_EQ(free_blocks(one), (Blocks{{0, 0}}));
  // The maximum order comes from the capacity but stops at 20; 3000000 is above 2^21 and would
  // otherwise give 21.
  EXPECT_EQ(BuddyAllocator(5, 3000000).max_order(), 20);
}

TEST(BuddyAllocatorTest, SplitAndMerge) {
  BuddyAllocator one(1, 1);
  EXPECT_FALSE(one.alloc_inner(1));
  EXPECT_EQ(one.alloc_inner(0), 0u);
  EXPECT_FALSE(one.alloc_inner(0));

  BuddyAllocator a(8, 8);
  // Taking page 0 halves the order-3 block three times and leaves the upper half each time: pages
  // 4 to 7, pages 2 and 3, then page 1. Freeing it merges with these in turn, and free returns the
  // order of the resulting block.
  EXPECT_EQ(a.alloc_inner(0), 0u);
  EXPECT_EQ(free_blocks(a), (Blocks{{1, 0}, {1, 1}, {1, 2}}));
  EXPECT_EQ(a.free(0, 0), 3);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 3}}));
}

BuddyAllocator all_allocated(uint32_t pages) {
  BuddyAllocator a(pages, pages);
  for (const auto& [index, order] : free_blocks(a)) {
    EXPECT_TRUE(a.record_alloc_inner(index, order));
  }
  EXPECT_TRUE(free_blocks(a).empty());
  return a;
}

// alloc_inner takes a block from the smallest order that has one, so it hands out page 600 without
// a split. alloc looks for the lowest address and splits the block at page 16, leaving page 17,
// pages 18 and 19, 20 to 23 and 24 to 31. The copy lets both start from the same state.
TEST(BuddyAllocatorTest, LowestAddressBeatsFirstFit) {
  BuddyAllocator a = all_allocated(1024);
  a.free(600, 0);
  a.free(1, 4);  // pages 16 to 31
  BuddyAllocator first_fit = a;
  EXPECT_EQ(first_fit.alloc_inner(0), 600u);
  EXPECT_EQ(a.alloc(0), 16u);
  EXPECT_EQ(free_blocks(a), (Blocks{{17, 0}, {600, 0}, {9, 1}, {5, 2}, {3, 3}}));
}

TEST(BuddyAllocatorTest, RecordAllocation) {
  BuddyAllocator a(16, 16);
  EXPECT_TRUE(a.record_alloc_inner(5, 0));
  EXPECT_EQ(free_blocks(a), (Blocks{{4, 0}, {3, 1}, {0, 2}, {1, 3}}));
  EXPECT_FALSE(a.record_alloc_inner(5, 0));   // already allocated
  EXPECT_FALSE(a.record_alloc_inner(2, 1));   // contains page 5
  EXPECT_FALSE(a.record_alloc_inner(16, 0));  // beyond the region
  EXPECT_FALSE(a.record_alloc_inner(0, 5));   // beyond max_order
}

TEST(BuddyAllocatorTest, TrailingFreePages) {
  BuddyAllocator a = all_allocated(20);
  for (uint32_t p = 15; p < 20; ++p) {
    a.free(p, 0);
  }
  // The count runs across block borders: page 15 is a block of its own and pages 16 to 19 have
  // merged into one of order 2, yet the result is 5.
  EXPECT_EQ(a.trailing_free_pages(), 5u);
  a.free(13, 0);  // page 14 still allocated
  EXPECT_EQ(a.trailing_free_pages(), 5u);
  EXPECT_TRUE(a.record_alloc_inner(19, 0));
  EXPECT_EQ(a.trailing_free_pages(), 0u);
  EXPECT_EQ(BuddyAllocator(20, 32).trailing_free_pages(), 20u);
}

TEST(BuddyAllocatorTest, GrowAndShrink) {
  BuddyAllocator a(1000, 1024);
  a.resize(1024);
  EXPECT_EQ(free_blocks(a), (Blocks{{0, 10}}));

  BuddyAllocator b(10, 32);
  b.resize(20);
  EXPECT_EQ(free_blocks(b), (Blocks{{4, 2}, {0, 4}}));
  EXPECT_EQ(b.trailing_free_pages(), 20u);

  BuddyAllocator c(16, 16);
  ASSERT_TRUE(c.record_alloc_inner(0, 0));
  // The cut falls inside the free block of pages 8 to 15, so pages 8 and 9 have to stay free as
  // the smaller block (4, 1). Growing back joins them with the new pages into (1, 3) again.
  c.resize(10);
  EXPECT_EQ(c.len(), 10u);
  EXPECT_EQ(free_blocks(c), (Blocks{{1, 0}, {1, 1}, {4, 1}, {1, 2}}));
  c.resize(16);
  EXPECT_EQ(free_blocks(c), (Blocks{{1, 0}, {1, 1}, {1, 2}, {1, 3}}));

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A shrink records the pages it cuts off as allocated, which works only while they are free.
  // Page 12 is already allocated, so the resize to 8 ends the process.
  EXPECT_DEATH(
      {
        BuddyAllocator d(16, 16);
        d.record_alloc_inner(12, 0);
        d.resize(8);
      },
      "assertion failed: self.record_alloc_inner\\(page, order\\)");
}

TEST(BuddyAllocatorTest, Encoding) {
  BuddyAllocator a(3, 4);  // max_order 2: bitmaps of 3, 1 and 0 bits
  const auto bytes = a.encode();
  const auto b0 = a.free_bitmap(0).encode();
  const auto b1 = a.free_bitmap(1).encode();
  const auto b2 = a.free_bitmap(2).encode();
  // The fixed part is max_order in one byte, three ignored bytes, the page count in four, then one
  // end offset per order: 8 + 4 * 3 = 20 here. The empty order-2 bitmap still has an offset and an
  // encoding of its own.
  const uint32_t start = 12 + 4 * 2;
  std::vector<uint8_t> expected = hex("02 000000 03000000");
  le::append_u32(expected, static_cast<uint32_t>(start + b0.size()));
  le::append_u32(expected, static_cast<uint32_t>(start + b0.size() + b1.size()));
  le::append_u32(expected, static_cast<uint32_t>(start + b0.size() + b1.size() + b2.size()));
  expected = testing::concat({expected, b0, b1, b2});
  EXPECT_EQ(bytes, expected);
  // Order 0 has page 2 free (bit 2 clear); order 1 has pages 0-1 free.
  EXPECT_EQ(b0, hex("01000000 14000000 03000000 fbffffffffffffff"));
  EXPECT_EQ(b1, hex("01000000 14000000 01000000 feffffffffffffff"));
  auto back = BuddyAllocator::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a);

  auto with = [&](size_t at, uint8_t v) {
    auto b = bytes;
    b[at] = v;
    return b;
  };
  EXPECT_FALSE(BuddyAllocator::decode(with(0, 21)));
  EXPECT_FALSE(BuddyAllocator::decode(with(4, 0)));  // len 0
  EXPECT_FALSE(BuddyAllocator::decode(with(4, 5)));  // order-1 bitmap not len / 2 bits
  EXPECT_FALSE(BuddyAllocator::decode(std::span(bytes).first(7)));
  EXPECT_FALSE(BuddyAllocator::decode(std::span(bytes).first(bytes.size() - 1)));
  EXPECT_TRUE(BuddyAllocator::decode(with(1, 9)));  // the three bytes after max_order are ignored
}

// Free blocks that overlap, or a free block beside its free buddy, would make a later shrink
// stop the process: such a state does not decode.
TEST(BuddyAllocatorTest, InconsistentFreeBlocksDoNotDecode) {
  // 8 pages, max_order 3: each order's bitmap is one level; order 0's word sits at byte 36.
  BuddyAllocator whole(8, 8);
  auto overlap = whole.encode();
  ASSERT_TRUE(BuddyAllocator::decode(overlap));
  // Byte 36 is the 8 + 4 * 4 = 24 bytes of the fixed part plus the order-0 bitmap's level count,
  // end offset and length.
  le::put_u64(overlap, 36, 0xFFFFFFFFFFFFFFFE);  // page 0 free inside the free order-3 block
  EXPECT_FALSE(BuddyAllocator::decode(overlap));

  BuddyAllocator split(8, 8);
  ASSERT_EQ(split.alloc_inner(0), 0u);
  auto buddies = split.encode();
  ASSERT_TRUE(BuddyAllocator::decode(buddies));
  le::put_u64(buddies, 36, 0xFFFFFFFFFFFFFFFC);  // pages 0 and 1 both free, unmerged
  EXPECT_FALSE(BuddyAllocator::decode(buddies));
}

// The model: one flag per page. Its canonical free blocks are the maximal aligned runs of free
// pages, merged up to max_order, which a buddy allocator must hold exactly.
class Model {
 public:
  Model(uint32_t pages, uint8_t max_order) : free_(pages, true), max_order_(max_order) {}

  // A run that passes the end counts as not free. This lets a tail page be a block of its own:
  // with 37 pages, the pair 36 and 37 is half outside, so page 36 stays at order 0.
  bool run_free(uint64_t first, uint64_t count) const {
    if (first + count > free_.size()) {
      return false;
    }
    return std::all_of(free_.begin() + static_cast<ptrdiff_t>(first),
                       free_.begin() + static_cast<ptrdiff_t>(first + count),
                       [](bool f) { return f; });
  }
  Blocks canonical() const {
    Blocks out;
    for (uint8_t k = 0; k <= max_order_; ++k) {
      const uint64_t size = uint64_t{1} << k;
      for (uint64_t j = 0; (j + 1) * size <= free_.size(); ++j) {
        // Rounding j down to even gives the first of the two buddies, so this tests the whole
        // parent: for j = 5 and size 4, pages 16 to 23. A block whose parent is free belongs to
        // the larger block and is left out; at max_order there is no parent to merge into.
        const bool parent_free = k < max_order_ && run_free((j / 2) * 2 * size, 2 * size);
        if (run_free(j * size, size) && !parent_free) {
          out.emplace_back(static_cast<uint32_t>(j), k);
        }
      }
    }
    return out;
  }
  std::optional<uint32_t> lowest_fit(uint8_t order) const {
    const uint64_t size = uint64_t{1} << order;
    for (uint64_t p = 0; p + size <= free_.size(); p += size) {
      if (run_free(p, size)) {
        return static_cast<uint32_t>(p / size);
      }
    }
    return std::nullopt;
  }
  void mark(uint64_t first, uint64_t count, bool is_free) {
    for (uint64_t p = first; p < first + count; ++p) {
      // Each page has to change state, so a block handed out twice or freed twice fails here. The
      // assertion returns from mark only, not from the test.
      ASSERT_NE(free_[p], is_free) << p;
      free_[p] = is_free;
    }
  }
  uint32_t trailing_free() const {
    uint32_t n = 0;
    for (size_t p = free_.size(); p-- > 0 && free_[p];) {
      ++n;
    }
    return n;
  }
  void resize(uint32_t pages) { free_.resize(pages, true); }
  uint32_t pages() const { return static_cast<uint32_t>(free_.size()); }

 private:
  std::vector<bool> free_;
  uint8_t max_order_;
};

TEST(BuddyAllocatorTest, RandomSequencesAgainstModel) {
  struct Case {
    uint32_t pages;
    uint32_t capacity;
  };
  const Case cases[] = {{1, 1}, {8, 8}, {37, 64}, {100, 128}, {1000, 1024}, {1500, 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pages << " pages, capacity " << c.capacity);
    std::mt19937_64 rng(c.pages);
    BuddyAllocator a(c.pages, c.capacity);
    Model model(c.pages, a.max_order());
    std::vector<std::pair<uint32_t, uint8_t>> held;
    for (int step = 0; step < 3000; ++step) {
      const int op = static_cast<int>(rng() % 10);
      // The range goes one past max_order. With op below 5 such an order lands in the alloc_inner
      // branch, which has to refuse it.
      const uint8_t order = static_cast<uint8_t>(rng() % (a.max_order() + 2));
      if (op < 3 && order <= a.max_order()) {
        const auto expected = model.lowest_fit(order);
        const auto got = a.alloc(order);
        ASSERT_EQ(got, expected) << "alloc " << int(order) << " at step " << step;
        if (got) {
          model.mark(uint64_t{*got} << order, uint64_t{1} << order, false);
          held.emplace_back(*got, order);
        }
      } else if (op < 5) {
        // alloc_inner may return a block other than the lowest, so only success or failure is
        // compared, and the block is then checked to be free.
        const bool fits = order <= a.max_order() && model.lowest_fit(order).has_value();
        const auto got = a.alloc_inner(order);
        ASSERT_EQ(got.has_value(), fits) << "alloc_inner at step " << step;
        if (got) {
          ASSERT_TRUE(model.run_free(uint64_t{*got} << order, uint64_t{1} << order));
          model.mark(uint64_t{*got} << order, uint64_t{1} << order, false);
          held.emplace_back(*got, order);
        }
      } else if (op < 9 && !held.empty()) {
        const size_t i = rng() % held.size();
        const auto [index, o] = held[i];
        held.erase(held.begin() + static_cast<ptrdiff_t>(i));
        a.free(index, o);
        model.mark(uint64_t{index} << o, uint64_t{1} << o, true);
      } else if (model.pages() > 1) {
        // Shrink over the free tail, or grow back up to the capacity.
        ASSERT_EQ(a.trailing_free_pages(), model.trailing_free());
        if (rng() % 2 == 0 && model.trailing_free() > 0) {
          // The cut stays within the free tail, since shrinking over an allocated page ends the
          // process. When the whole region is free the cut can equal its size, and the maximum
          // below keeps one page.
          const uint32_t cut = 1 + static_cast<uint32_t>(rng() % model.trailing_free());
          const uint32_t pages = std::max<uint32_t>(1, model.pages() - cut);
          a.resize(pages);
          model.resize(pages);
        } else if (model.pages() < c.capacity) {
          const uint32_t pages =
              model.pages() + 1 + static_cast<uint32_t>(rng() % (c.capacity - model.pages()));
          a.resize(pages);
          model.resize(pages);
        }
      }
      // Comparing the full free list after each step shows a missed merge at the step that caused
      // it.
      ASSERT_EQ(free_blocks(a), model.canonical()) << "step " << step;
    }
    auto back = BuddyAllocator::decode(a.encode());
    ASSERT_TRUE(back);
    EXPECT_EQ(free_blocks(*back), free_blocks(a));
    EXPECT_EQ(back->encode(), a.encode());
  }
}

}  // namespace
}  // namespace kelm
