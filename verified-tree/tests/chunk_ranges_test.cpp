#include "verified-tree/chunk_ranges.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace verified_tree {
namespace {

using B = std::vector<std::uint64_t>;

ChunkRanges set(const B& boundaries) {
  return *ChunkRanges::from_boundaries(boundaries);
}

B boundaries(ChunkRangesRef r) {
  B out;
  for (ChunkNum c : r.boundaries())
    out.push_back(c.value);
  return out;
}

TEST(ChunkRanges, SetOperationsKeepTheFormMinimal) {
  struct Case {
    B a, b, unite, intersect, minus;
  };
  const Case cases[] = {
      {{}, {}, {}, {}, {}},
      {{0}, {}, {0}, {}, {0}},
      {{2, 5}, {5, 8}, {2, 8}, {}, {2, 5}},  // touching ranges merge
      {{2, 5}, {3, 4}, {2, 5}, {3, 4}, {2, 3, 4, 5}},
      {{2, 5}, {4}, {2}, {4, 5}, {2, 4}},  // open ranges
      {{0}, {10, 20}, {0}, {10, 20}, {0, 10, 20}},
      {{1, 3, 7, 9}, {2, 8}, {1, 9}, {2, 3, 7, 8}, {1, 2, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(chunk_ranges_debug(set(c.a).view()) + " with " +
                 chunk_ranges_debug(set(c.b).view()));
    EXPECT_EQ(boundaries((set(c.a) | set(c.b)).view()), c.unite);
    EXPECT_EQ(boundaries((set(c.a) & set(c.b)).view()), c.intersect);
    EXPECT_EQ(boundaries((set(c.a) - set(c.b)).view()), c.minus);
    auto in_place = set(c.a);
    in_place |= set(c.b);
    EXPECT_EQ(boundaries(in_place.view()), c.unite);
    // a is a subset of b exactly when nothing of a is left outside b.
    EXPECT_EQ(set(c.a).is_subset_of(set(c.b)), c.minus.empty());
    EXPECT_TRUE(set(c.intersect).is_subset_of(set(c.a)));
    EXPECT_TRUE(set(c.a).is_subset_of(set(c.unite)));
  }
  EXPECT_TRUE(set({2, 5}).is_subset_of(set({0})));
  EXPECT_FALSE(set({5}).is_subset_of(set({5, 1000})));  // an open range is in no bounded one
  EXPECT_TRUE(set({5}).is_subset_of(set({3})));
  EXPECT_FALSE(ChunkRanges::from_boundaries(B{3, 3}).has_value());
  EXPECT_FALSE(ChunkRanges::from_boundaries(B{5, 2}).has_value());
  EXPECT_TRUE(ChunkRanges::range(ChunkNum{4}, ChunkNum{4}).is_empty());
  EXPECT_EQ(chunk_ranges_debug(set({0, 3, 5}).view()), "{0..3, 5..}");
}

TEST(ChunkRanges, SplitAtMid) {
  struct Case {
    B ranges;
    std::uint64_t start, mid;
    B left, right;
  };
  const Case cases[] = {
      {{}, 0, 4, {}, {}},
      {{0}, 0, 4, {0}, {0}},           // the full set stays full on both sides
      {{2, 5}, 0, 4, {2}, {2, 5}},     // mid inside a range
      {{4, 6}, 0, 4, {}, {4, 6}},      // a range starts at mid
      {{2, 4}, 0, 4, {2}, {}},         // a range ends at mid
      {{6, 8}, 0, 4, {}, {6, 8}},      // everything right of mid
      {{1, 2}, 0, 4, {1, 2}, {}},      // everything left of mid
      {{4}, 4, 6, {0}, {0}},           // open from the node's start: both halves whole
      {{3, 5, 7}, 4, 6, {3, 5}, {7}},  // a range crossing the node start
      {{5}, 4, 6, {5}, {0}},           // open from inside the left half: right half whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(chunk_ranges_debug(set(c.ranges).view()) + " at " + std::to_string(c.mid));
    auto r = set(c.ranges);
    auto [left, right] = chunk_ranges_split(r.view(), ChunkNum{c.start}, ChunkNum{c.mid});
    EXPECT_EQ(boundaries(left), c.left);
    EXPECT_EQ(boundaries(right), c.right);
  }
}

// Over random sets: each half agrees with the set on every chunk of that half.
TEST(ChunkRanges, SplitHalvesAgreeWithTheSet) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 500; ++round) {
    B b;
    std::uint64_t x = rng() % 4;
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) {
      b.push_back(x);
      x += 1 + rng() % 5;
    }
    const auto r = set(b);
    const std::uint64_t start = rng() % 12, mid = start + 1 + rng() % 8, end = mid + (mid - start);
    auto [left, right] = chunk_ranges_split(r.view(), ChunkNum{start}, ChunkNum{mid});
    for (std::uint64_t c = start; c < end; ++c) {
      const bool in_half = c < mid ? left.contains(ChunkNum{c}) : right.contains(ChunkNum{c});
      ASSERT_EQ(in_half, r.contains(ChunkNum{c}))
          << chunk_ranges_debug(r.view()) << " split " << start << "/" << mid << " chunk " << c;
    }
  }
}

TEST(ChunkRanges, PrefixForSize) {
  struct Case {
    B ranges;
    std::uint64_t size;
    B kept;
  };
  const Case cases[] = {
      {{10, 20, 30, 40}, 5000, {10}},   // everything past the end: the last chunk, open
      {{0, 3, 4, 9}, 5000, {0, 3, 4}},  // a range starting at the last chunk stays open
      {{0, 4}, 5000, {0, 4}},           // ends exactly at the last chunk: kept as it is
      {{0, 4, 6, 9}, 5000, {0}},        // ends at the last chunk, more follows: opened
      {{2, 9}, 5000, {2}},              // the last chunk inside a range
      {{0, 2}, 5000, {0, 2}},           // nothing past the end: unchanged
      {{}, 5000, {}},
      {{0}, 0, {0}},
      {{3, 4}, 0, {3}},  // size 0: the one empty chunk
      {{1, 2}, 1024, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(chunk_ranges_debug(set(c.ranges).view()) + " size " + std::to_string(c.size));
    auto r = set(c.ranges);
    EXPECT_EQ(boundaries(ranges_prefix_for_size(r.view(), c.size)), c.kept);
    ranges_prefix_for_size_owned(r, c.size);
    EXPECT_EQ(boundaries(r.view()), c.kept);
  }
}

TEST(ChunkRanges, FromByteRanges) {
  struct Case {
    B bytes;
    B chunks;
  };
  const Case cases[] = {
      {{}, {}},
      {{0, 1}, {0, 1}},
      {{0, 1024}, {0, 1}},
      {{1023, 1025}, {0, 2}},
      {{5000, 5000}, {}},  // an empty byte range touches nothing
      {{3000, 1000}, {}},
      {{0, 10, 2048, 2050}, {0, 1, 2, 3}},
      {{0, 1500, 1000, 3000}, {0, 3}},  // overlapping pairs join
      {{4096}, {4}},                    // unpaired: open
      {{0, 10, 9000}, {0, 1, 8}},
      {{0, ~0ull}, {0, 1ull << 54}},  // no overflow at the top
  };
  for (const Case& c : cases) {
    EXPECT_EQ(boundaries(chunk_ranges_from_byte_ranges(c.bytes).view()), c.chunks);
  }
}

}  // namespace
}  // namespace verified_tree
