// Range iteration over a fake B-tree of in-memory leaves: bounds, walks from both ends that meet
// across leaf boundaries, errors handed out as items, and random ranges against a sorted list.
#include "kelm/tree_store/page_store/range_iter.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>

#include "kelm/tree_store/page_store/allocator_state.hpp"
#include "kelm/tree_store/page_store/le.hpp"

namespace kelm {
namespace {

using Key = std::vector<uint8_t>;

// Drives RangeIter over leaves held in memory. tree_of() builds the leaves, range() wraps them in
// an iterator that reads through FakeCursor, and walk() turns a pattern of steps into text to
// compare. The cursors share one tree and count their opens and steps on it, so a test can see how
// much was read, and the same tree tells them when to fail.
Key u64_key(uint64_t v) {
  Key k(8);
  le::store(k.data(), v);
  return k;
}

uint64_t u64_of(std::span<const uint8_t> k) {
  return le::u64(k, 0);
}

// Leaves of keys in order, as a B-tree whose separators are each left leaf's last key.
struct FakeTree {
  std::vector<std::vector<Key>> leaves;
  // The counters are mutable because cursors hold the tree as a pointer to const and still have to
  // update them.
  mutable int opens = 0;
  mutable int steps = 0;
  mutable int fail_seeks = 0;     // seeks to fail before one succeeds
  mutable int fail_step_at = -1;  // the step (count) that fails
};

struct FakeEntry {
  Key k;
  std::span<const uint8_t> key() const { return k; }
};

// A position is a gap between entries: index_ entries of leaf_ lie before it, so index_ runs from
// 0 to the leaf's size. A forward step returns the entry after the gap and a backward step the one
// before it. The gap at a leaf boundary has two spellings: with leaves {1, 2} and {3, 4}, the gap
// between 2 and 3 is both (0, 2) and (1, 0).
class FakeCursor {
 public:
  using Source = std::shared_ptr<const FakeTree>;
  using Entry = FakeEntry;
  using KeyOrder = U64KeyOrder;

  static FakeCursor open(const Source& tree, PageNumber, ReadHint) {
    ++tree->opens;
    return FakeCursor(tree);
  }

  StoreResult<> seek_more(const KeyBound& bound, RangeDirection d) {
    // Fails before leaf_ and index_ are touched and uses up one planned failure, so a later seek
    // can succeed.
    if (tree_->fail_seeks > 0) {
      --tree_->fail_seeks;
      return corrupted("Btree exceeded maximum depth");
    }
    const auto& leaves = tree_->leaves;
    if (!bound.bounded()) {
      leaf_ = d == RangeDirection::Forward ? 0 : leaves.size() - 1;
      index_ = d == RangeDirection::Forward ? 0 : leaves[leaf_].size();
      return {};
    }
    const uint64_t k = u64_of(bound.key);
    // The descent picks the first leaf whose last key is at or above the bound.
    leaf_ = leaves.size() - 1;
    // If no leaf reaches the bound, the last leaf stays chosen and the count below ends at its
    // size. Bound 100 over {1, 2}, {3, 4}, {5, 6} gives (2, 2), the gap after 6.
    for (size_t i = 0; i < leaves.size(); ++i) {
      if (u64_of(leaves[i].back()) >= k) {
        leaf_ = i;
        break;
      }
    }
    const bool included = bound.kind == KeyBound::Kind::Included;
    index_ = 0;
    for (const auto& key : leaves[leaf_]) {
      const uint64_t v = u64_of(key);
      // Decides which keys lie before the gap, so that the first step in direction d lands on the
      // first key inside the bound. For bound 3 in leaf {3, 4}, going forward gives index 0 when
      // included and 1 when excluded; going backward gives 1 when included and 0 when excluded.
      const bool before =
          d == RangeDirection::Forward ? (included ? v < k : v <= k) : (included ? v <= k : v < k);
      if (before) {
        ++index_;
      }
    }
    return {};
  }

  // Rewrites the end of a leaf as the start of the next, (0, 2) to (1, 0), which is the same gap.
  // At the end of the last leaf there is nothing to move to and the position stays.
  StoreResult<> seek() {
    if (index_ == tree_->leaves[leaf_].size() && leaf_ + 1 < tree_->leaves.size()) {
      ++leaf_;
      index_ = 0;
    }
    return {};
  }

  StoreResult<std::optional<Entry>> cross_leaf(RangeDirection d) {
    // Compares the count before raising it, so fail_step_at = n fails the call made after n
    // earlier ones, and -1 matches none. The position has not moved yet, so the next call returns
    // the entry this one withheld.
    if (tree_->steps++ == tree_->fail_step_at) {
      return std::unexpected(StoreError::previous_io());
    }
    const auto& leaves = tree_->leaves;
    if (d == RangeDirection::Forward) {
      // The leaf is changed lazily, at the start of the step that needs it. After returning 2 from
      // {1, 2} the cursor rests at (0, 2), not at (1, 0).
      while (index_ == leaves[leaf_].size()) {
        if (leaf_ + 1 == leaves.size()) {
          return std::optional<Entry>();
        }
        ++leaf_;
        index_ = 0;
      }
      return std::optional<Entry>(Entry{leaves[leaf_][index_++]});
    }
    while (index_ == 0) {
      if (leaf_ == 0) {
        return std::optional<Entry>();
      }
      --leaf_;
      index_ = leaves[leaf_].size();
    }
    return std::optional<Entry>(Entry{leaves[leaf_][--index_]});
  }

  // Compares spellings, not gaps: (0, 2) is less than (1, 0) even when no entry lies between them.
  std::strong_ordering position_cmp(const FakeCursor& o) const {
    if (auto c = leaf_ <=> o.leaf_; c != 0) {
      return c;
    }
    return index_ <=> o.index_;
  }

 private:
  explicit FakeCursor(Source tree) : tree_(std::move(tree)) {}
  Source tree_;
  size_t leaf_ = 0;
  size_t index_ = 0;
};

// Reports a mismatch with the cursor concept here instead of deep inside the RangeIter template.
static_assert(RangeCursor<FakeCursor>);

// Keys must ascend within and across leaves, and no leaf may be empty, because seek_more() reads
// each leaf's last key.
std::shared_ptr<FakeTree> tree_of(std::vector<std::vector<uint64_t>> leaves) {
  auto tree = std::make_shared<FakeTree>();
  for (const auto& leaf : leaves) {
    tree->leaves.emplace_back();
    for (uint64_t v : leaf) {
      tree->leaves.back().push_back(u64_key(v));
    }
  }
  return tree;
}

using Iter = RangeIter<FakeCursor>;

// FakeCursor ignores the page number; it only has to be present, as an iterator without a root
// yields nothing.
Iter range(const std::shared_ptr<FakeTree>& tree, KeyBound start, KeyBound end) {
  return Iter(std::move(start), std::move(end), PageNumber{0, 1, 0}, tree, ReadHint::Clean);
}

KeyBound inc(uint64_t v) {
  return KeyBound::included(u64_key(v));
}
KeyBound exc(uint64_t v) {
  return KeyBound::excluded(u64_key(v));
}

// Steps by a pattern of 'f' (front) and 'b' (back); a step that yields nothing is "-".
std::string walk(Iter& it, std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    auto item = c == 'f' ? it.next() : it.next_back();
    if (!out.empty()) {
      out += ' ';
    }
    // Three outcomes are nested here: no item ends the range, an item can hold an error, and
    // otherwise it holds an entry. The outer optional has to be tested before it is dereferenced.
    if (!item) {
      out += '-';
    } else if (!*item) {
      out += "error";
    } else {
      out += std::to_string(u64_of((*item)->key()));
    }
  }
  return out;
}

TEST(RangeIterTest, Walks) {
  const auto tree = tree_of({{1, 2}, {3, 4}, {5, 6}});
  struct Case {
    const char* what;
    KeyBound start, end;
    const char* pattern;
    const char* expected;
  };
  const Case cases[] = {
      {"all forward", {}, {}, "fffffff", "1 2 3 4 5 6 -"},
      {"all backward", {}, {}, "bbbbbbb", "6 5 4 3 2 1 -"},
      {"alternating", {}, {}, "fbfbfbff", "1 6 2 5 3 4 - -"},
      {"one key, front first", inc(3), inc(3), "fbf", "3 - -"},
      {"one key, back first", inc(3), inc(3), "bfb", "3 - -"},
      {"excluded ends", exc(2), exc(5), "fff", "3 4 -"},
      {"excluded ends backward", exc(2), exc(5), "bbb", "4 3 -"},
      {"bounds between keys", inc(0), inc(100), "bfbfbfb", "6 1 5 2 4 3 -"},
      {"front stops past the end bound", inc(2), inc(4), "ffff", "2 3 4 -"},
      {"back stops past the start bound", inc(2), inc(4), "bbbb", "4 3 2 -"},
      {"end below every key", {}, exc(1), "f", "-"},
      {"start above every key", exc(6), {}, "b", "-"},
  };
  for (const auto& c : cases) {
    auto it = range(tree, c.start, c.end);
    EXPECT_EQ(walk(it, c.pattern), c.expected) << c.what;
  }
}

TEST(RangeIterTest, AlternatingOverFiveEntries) {
  const auto tree = tree_of({{1, 2, 3, 4, 5}});
  auto it = range(tree, {}, {});
  EXPECT_EQ(walk(it, "fbfbfbf"), "1 5 2 4 3 - -");
}

TEST(RangeIterTest, EmptyRangesReadNothing) {
  const auto tree = tree_of({{1, 2}, {3, 4}});
  struct Case {
    KeyBound start, end;
  };
  // Two ranges that meet at 3 with one side excluded, and one whose start is above its end.
  const Case cases[] = {{inc(3), exc(3)}, {exc(3), inc(3)}, {inc(4), inc(3)}};
  for (const auto& c : cases) {
    auto it = range(tree, c.start, c.end);
    EXPECT_EQ(walk(it, "fb"), "- -");
  }
  Iter rootless({}, {}, std::nullopt, tree, ReadHint::Clean);
  EXPECT_EQ(walk(rootless, "fbf"), "- - -");
  // No cursor was even opened, so emptiness was settled from the bounds or the absent root.
  EXPECT_EQ(tree->opens, 0);
  EXPECT_EQ(tree->steps, 0);
}

TEST(RangeIterTest, ForwardWalkStopsAtTheFirstKeyPastTheEnd) {
  const auto tree = tree_of({{1, 2}, {3, 4}, {5, 6}, {7, 8}});
  auto it = range(tree, {}, inc(3));
  // Reading 4 is what reveals the end. The fifth step must not touch the tree again, or steps
  // would be 5.
  EXPECT_EQ(walk(it, "fffff"), "1 2 3 - -");
  EXPECT_EQ(tree->steps, 4);  // read 4, then stopped
}

TEST(RangeIterTest, CursorsMeetingAcrossALeafBoundary) {
  const auto tree = tree_of({{1, 2}, {3, 4}, {5, 6}});
  for (const char* last : {"f", "b"}) {
    auto it = range(tree, {}, {});
    // The front ends after the last entry of the first leaf, the back before the first entry of
    // the second.
    EXPECT_EQ(walk(it, "ffbbbb"), "1 2 6 5 4 3");
    // The front now rests at (0, 2) and the back at (1, 0), two spellings of one gap. Comparing
    // raw positions would see room between them and hand out 3 again.
    EXPECT_EQ(walk(it, last), "-");
    EXPECT_EQ(walk(it, "fb"), "- -");
  }
  // The same meeting right after seeking: bounds that fall on the boundary.
  for (const char* first : {"f", "b"}) {
    // The front seeks to (0, 2) and the back to (1, 0), so the cursors meet before any entry has
    // been returned.
    auto it = range(tree, exc(2), exc(3));
    EXPECT_EQ(walk(it, first), "-");
  }
}

TEST(RangeIterTest, ErrorsAreItems) {
  const auto tree = tree_of({{1, 2}, {3, 4}});
  tree->fail_seeks = 1;
  auto it = range(tree, {}, {});
  auto failed = it.next();
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().text(), "DB corrupted: Btree exceeded maximum depth");
  // The side stays unpositioned: the next step seeks again.
  EXPECT_EQ(walk(it, "ff"), "1 2");
  // Aims the failure at the very next step. The walk then goes on with 3, so the error costs no
  // entry.
  tree->fail_step_at = tree->steps;
  EXPECT_EQ(walk(it, "fff"), "error 3 4");
}

TEST(RangeIterTest, DamagedStoredKeyIsCorruptedNotAStop) {
  const auto tree = tree_of({{1, 2}, {3}});
  // Added directly because tree_of() can only make keys of eight bytes.
  tree->leaves[1].push_back(Key{9, 9, 9});  // a key of 3 bytes in a table of u64 keys
  auto it = range(tree, {}, inc(100));
  EXPECT_EQ(walk(it, "fff"), "1 2 3");
  auto bad = it.next();
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().text(), "DB corrupted: Invalid key of 3 bytes for kelm::SavepointId");
  // Unlike the failed step in ErrorsAreItems, a key that cannot be compared finishes the range
  // after its error.
  EXPECT_FALSE(it.next());
}

TEST(RangeIterTest, RandomRangesAgainstSortedKeys) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint64_t> keys;
    std::vector<std::vector<uint64_t>> leaves;
    uint64_t next = rng() % 3;
    const int leaf_count = 1 + static_cast<int>(rng() % 5);
    for (int l = 0; l < leaf_count; ++l) {
      leaves.emplace_back();
      const int n = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) {
        leaves.back().push_back(next);
        keys.push_back(next);
        // Gaps of 1 to 3 keep the keys strictly ascending and leave room for bounds that fall
        // between two keys.
        next += 1 + rng() % 3;
      }
    }
    const auto tree = tree_of(leaves);
    auto bound = [&] {
      switch (rng() % 3) {
        case 0:
          return KeyBound::unbounded();
        case 1:
          // next is already above the last key, so values up to next + 1 also give bounds past the
          // end.
          return inc(rng() % (next + 2));
        default:
          return exc(rng() % (next + 2));
      }
    };
    KeyBound start = bound();
    KeyBound end = bound();
    // The model of the range: each step must match and remove the key at its own end. It stays
    // empty when the random start lies above the end.
    std::deque<uint64_t> expected;
    for (uint64_t k : keys) {
      const bool above =
          !start.bounded() ||
          (start.kind == KeyBound::Kind::Included ? k >= u64_of(start.key) : k > u64_of(start.key));
      const bool below =
          !end.bounded() ||
          (end.kind == KeyBound::Kind::Included ? k <= u64_of(end.key) : k < u64_of(end.key));
      if (above && below) {
        expected.push_back(k);
      }
    }
    auto it = range(tree, start, end);
    // A tree has at most 5 * 4 = 20 keys, so at least half of the 40 steps ask an exhausted range,
    // from either side.
    for (int step = 0; step < 40; ++step) {
      const bool forward = rng() % 2 == 0;
      auto item = forward ? it.next() : it.next_back();
      if (expected.empty()) {
        ASSERT_FALSE(item) << "round " << round << " step " << step;
        continue;
      }
      ASSERT_TRUE(item) << "round " << round << " step " << step;
      ASSERT_TRUE(*item);
      const uint64_t want = forward ? expected.front() : expected.back();
      ASSERT_EQ(u64_of((*item)->key()), want) << "round " << round << " step " << step;
      if (forward) {
        expected.pop_front();
      } else {
        expected.pop_back();
      }
    }
  }
}

TEST(RangeIterTest, TrackerFilteredNext) {
  std::vector<uint64_t> ids = {3, 4, 7, 9};
  size_t at = 0;
  // at is captured by reference, so each call resumes where the last stopped. The second one below
  // draws 4, rejects it and returns 7.
  auto next = [&]() -> std::optional<uint64_t> {
    if (at == ids.size()) {
      return std::nullopt;
    }
    return ids[at++];
  };
  auto odd = [](uint64_t id) { return id % 2 == 1; };
  EXPECT_EQ(tracker_filtered_next(next, odd), 3u);
  EXPECT_EQ(tracker_filtered_next(next, odd), 7u);
  EXPECT_EQ(tracker_filtered_next(next, odd), 9u);
  EXPECT_EQ(tracker_filtered_next(next, odd), std::nullopt);
}

}  // namespace
}  // namespace kelm
