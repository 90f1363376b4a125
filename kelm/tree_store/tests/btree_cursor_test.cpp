// Tree cursors and range cursors: positions, steps across leaves, depth limits, failures, and
// the bound table read forward, backward and from both ends.
#include "kelm/tree_store/btree_cursor.hpp"

#include <gtest/gtest.h>

#include <map>

#include "kelm/tree_store/btree_cursor_range.hpp"
#include "kelm/tree_store/tests/tree_test_support.hpp"

namespace kelm::testing {
namespace {

using Key8 = FixedBytesKey<8>;
using Cursor8 = TreeCursor<Key8, VariableValue>;
using Range8 = TreeRangeCursor<Key8, VariableValue>;

// Writes v with its high byte first, so that comparing two keys byte by byte orders them as their
// numbers would be; for 300 the last two bytes are 0x01 and 0x2C.
ByteVec key8(uint64_t v) {
  ByteVec key(8);
  for (int i = 0; i < 8; ++i)
    key[i] = uint8_t((v >> (56 - 8 * i)) & 0xFF);
  return key;
}
uint64_t value_of_key8(Bytes key) {
  uint64_t v = 0;
  for (uint8_t b : key)
    v = v << 8 | static_cast<uint8_t>(b);
  return v;
}

// A tree of keys 10, 20, ..., 10 * count over 512-byte pages, spread over many leaves.
class KeyedTree : public ::testing::Test {
 protected:
  // Besides filling the tree, this records where the leaves begin and end, because the tests aim
  // at leaf borders whose keys depend on how the inserts split the pages. leaf_firsts_[i] and
  // leaf_lasts_[i] describe the same leaf.
  void build(uint64_t count) {
    for (uint64_t k = 1; k <= count; ++k) {
      ASSERT_TRUE(tree_.insert(key8(10 * k), bytes_of(fmt::format("v{}", 10 * k))));
      keys_.push_back(10 * k);
    }
    tree_.commit();
    // The first and last key of every leaf, from a walk along the leaves.
    auto snapshot = tree_.snapshot();
    ASSERT_TRUE(snapshot);
    Cursor8 cursor(tree_.store_handle(), snapshot->root()->root, ReadHint::MayBeDirty);
    ASSERT_TRUE(cursor.seek(SeekTarget::start()));
    std::optional<PageNumber> leaf;
    while (true) {
      auto entry = cursor.step(Direction::Forward);
      ASSERT_TRUE(entry);
      if (!*entry)
        break;
      const uint64_t k = value_of_key8((*entry)->key());
      // A changed page number marks the first entry of another leaf. previous_ then still holds
      // the last key of the leaf just left; for the very first leaf there is nothing to close.
      if (!leaf || !((*entry)->page.number == *leaf)) {
        leaf_firsts_.push_back(k);
        if (leaf)
          leaf_lasts_.push_back(previous_);
        leaf = (*entry)->page.number;
      }
      previous_ = k;
    }
    // No page change follows the last leaf, so its last key is added after the walk; without this,
    // leaf_lasts_ would be one shorter than leaf_firsts_.
    leaf_lasts_.push_back(previous_);
    // The tests index leaves up to number 3, so with fewer than four leaves they would read past
    // the vectors.
    ASSERT_GE(leaf_firsts_.size(), 4u);
  }

  Cursor8 cursor() {
    return Cursor8(tree_.store_handle(), tree_.slot().header->root, ReadHint::MayBeDirty);
  }
  Range8 range(KeyBound start, KeyBound end) {
    auto snapshot = tree_.snapshot();
    EXPECT_TRUE(snapshot);
    return Range8::create(*snapshot, std::move(start), std::move(end));
  }

  TestTree<Key8, VariableValue> tree_{512};
  std::vector<uint64_t> keys_;
  std::vector<uint64_t> leaf_firsts_, leaf_lasts_;
  uint64_t previous_ = 0;
};

// A nullopt means the edge of the tree. A failed step returns it too, but records a test failure
// first, so an error cannot pass for an edge.
std::optional<uint64_t> step_key(Cursor8& cursor, Direction direction) {
  auto entry = cursor.step(direction);
  EXPECT_TRUE(entry) << entry.error().text();
  if (!entry || !*entry)
    return std::nullopt;
  return value_of_key8((*entry)->key());
}

TEST_F(KeyedTree, SeeksAndStepsAcrossLeaves) {
  build(300);
  struct Case {
    const char* name;
    SeekTarget target;
    std::optional<uint64_t> forward, backward;
  };
  const ByteVec k5 = key8(5), k20 = key8(20), k25 = key8(25), k3000 = key8(3000),
                k9999 = key8(9999), border = key8(leaf_lasts_[0]);
  // A seek lands in a gap between entries, and the two columns name its neighbours: the lower
  // bound of 20 is the gap between 10 and 20, its upper bound the gap between 20 and 30, and 25
  // falls in that same second gap.
  const Case cases[] = {
      {"start", SeekTarget::start(), 10, std::nullopt},
      {"end", SeekTarget::end(), std::nullopt, 3000},
      {"lower bound of a present key", SeekTarget::lower_bound(k20), 20, 10},
      {"upper bound of a present key", SeekTarget::upper_bound(k20), 30, 20},
      {"lower bound between keys", SeekTarget::lower_bound(k25), 30, 20},
      {"lower bound above every key", SeekTarget::lower_bound(k9999), std::nullopt, 3000},
      {"upper bound below every key", SeekTarget::upper_bound(k5), 10, std::nullopt},
      {"upper bound of the last key", SeekTarget::upper_bound(k3000), std::nullopt, 3000},
      {"upper bound of a leaf's last key", SeekTarget::upper_bound(border), leaf_firsts_[1],
       leaf_lasts_[0]},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cursor8 forward = cursor();
    ASSERT_TRUE(forward.seek(c.target));
    EXPECT_EQ(step_key(forward, Direction::Forward), c.forward);
    Cursor8 backward = cursor();
    ASSERT_TRUE(backward.seek(c.target));
    EXPECT_EQ(step_key(backward, Direction::Backward), c.backward);
  }

  // A walk forward and back visits every key once, in order, and stays at the edges.
  Cursor8 walk = cursor();
  ASSERT_TRUE(walk.seek(SeekTarget::start()));
  for (uint64_t k : keys_)
    ASSERT_EQ(step_key(walk, Direction::Forward), k);
  EXPECT_EQ(step_key(walk, Direction::Forward), std::nullopt);
  // The repeat shows that a step at the edge leaves the position in place: the first backward step
  // below must still give 3000.
  EXPECT_EQ(step_key(walk, Direction::Forward), std::nullopt);
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
    ASSERT_EQ(step_key(walk, Direction::Backward), *it);
  }
  EXPECT_EQ(step_key(walk, Direction::Backward), std::nullopt);
  EXPECT_EQ(step_key(walk, Direction::Forward), 10u);
}

TEST_F(KeyedTree, PositionsCompareByGapAndByBranchPath) {
  build(300);
  Cursor8 a = cursor(), b = cursor();
  ASSERT_TRUE(a.seek(SeekTarget::lower_bound(key8(leaf_firsts_[1]))));
  ASSERT_TRUE(b.seek(SeekTarget::lower_bound(key8(leaf_firsts_[1] + 10))));
  EXPECT_EQ(*cursor_position_cmp(a, b), std::strong_ordering::less);
  EXPECT_EQ(*cursor_position_cmp(b, a), std::strong_ordering::greater);
  // b now stands in leaf 3 and a in leaf 1, so the order has to come from the path through the
  // branches rather than from the gap number.
  ASSERT_TRUE(b.seek(SeekTarget::lower_bound(key8(leaf_firsts_[3]))));
  EXPECT_EQ(*cursor_position_cmp(a, b), std::strong_ordering::less);
  // The end of one leaf comes before gap 0 of the next, although both are one place in order.
  ASSERT_TRUE(a.seek(SeekTarget::upper_bound(key8(leaf_lasts_[1]))));
  ASSERT_TRUE(b.seek(SeekTarget::lower_bound(key8(leaf_firsts_[2]))));
  EXPECT_EQ(*cursor_position_cmp(a, b), std::strong_ordering::less);
  ASSERT_TRUE(a.advance_leaf());
  EXPECT_EQ(*cursor_position_cmp(a, b), std::strong_ordering::equal);
}

TEST_F(KeyedTree, FailedMoveAnswersPreviousIoUntilTheNextSeek) {
  build(300);
  Cursor8 c = cursor();
  ASSERT_TRUE(c.seek(SeekTarget::upper_bound(key8(leaf_lasts_[0]))));
  // The cursor sits at the end of the first leaf; the next leaf cannot be read.
  Cursor8 probe = cursor();
  // The probe serves to learn the page number of the second leaf, the page that c has to read on
  // its next forward step.
  ASSERT_TRUE(probe.seek(SeekTarget::lower_bound(key8(leaf_firsts_[1]))));
  tree_.store().fail_reads_of(probe.leaf()->number);
  auto failed = c.step(Direction::Forward);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Io);
  // With the fault gone the store could serve the page again, so the errors below come from the
  // state the cursor keeps. Two rounds show that reporting the error does not clear it.
  tree_.store().clear_faults();
  for (int i = 0; i < 2; ++i) {
    auto again = c.step(Direction::Forward);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), StoreError::Kind::PreviousIo);
  }
  EXPECT_EQ(c.advance_leaf().error().kind(), StoreError::Kind::PreviousIo);
  ASSERT_TRUE(c.seek(SeekTarget::start()));
  EXPECT_EQ(step_key(c, Direction::Forward), 10u);
}

// The bound table: every pair of bounds, read forward, backward, alternately and front-then-back,
// against the keys the bounds admit.
TEST_F(KeyedTree, RangeBoundTable) {
  build(300);
  // The points cover a key below the first (5), stored keys, places between keys (1005 and 2995),
  // both sides of a leaf border, and a key above the last (4000). With both kinds of bound and the
  // unbounded one that gives 21 bounds and 441 pairs, reversed ones included.
  std::vector<uint64_t> points = {5,    10,   leaf_lasts_[0],      leaf_firsts_[1],
                                  1005, 1500, leaf_firsts_.back(), leaf_lasts_.back() - 5,
                                  3000, 4000};
  std::vector<KeyBound> bounds = {KeyBound::unbounded()};
  for (uint64_t p : points) {
    bounds.push_back(KeyBound::included(key8(p)));
    bounds.push_back(KeyBound::excluded(key8(p)));
  }
  // The model answer comes from a plain filter over keys_, without the tree. An unbounded side
  // matches none of the four tests. For start excluded 10 and end included 1005 it keeps 20 to
  // 1000, which is 99 keys.
  auto admitted = [&](const KeyBound& start, const KeyBound& end) {
    std::vector<uint64_t> out;
    for (uint64_t k : keys_) {
      const ByteVec key = key8(k);
      if (start.kind == KeyBound::Kind::Included && compare_bytes(key, start.key) < 0)
        continue;
      if (start.kind == KeyBound::Kind::Excluded && compare_bytes(key, start.key) <= 0)
        continue;
      if (end.kind == KeyBound::Kind::Included && compare_bytes(key, end.key) > 0)
        continue;
      if (end.kind == KeyBound::Kind::Excluded && compare_bytes(key, end.key) >= 0)
        continue;
      out.push_back(k);
    }
    return out;
  };
  auto take = [](Range8& r, RangeSide side) -> std::optional<uint64_t> {
    auto entry = r.next(side);
    EXPECT_TRUE(entry) << entry.error().text();
    if (!entry || !*entry)
      return std::nullopt;
    return value_of_key8((*entry)->key());
  };

  for (const KeyBound& start : bounds) {
    for (const KeyBound& end : bounds) {
      const std::vector<uint64_t> expected = admitted(start, end);
      SCOPED_TRACE(fmt::format("start kind {} {}, end kind {} {}", int(start.kind),
                               start.key.empty() ? 0 : value_of_key8(start.key), int(end.kind),
                               end.key.empty() ? 0 : value_of_key8(end.key)));
      {
        Range8 r = range(start, end);
        std::vector<uint64_t> got;
        while (auto k = take(r, RangeSide::Front))
          got.push_back(*k);
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(r.started(RangeSide::Back));
        EXPECT_EQ(take(r, RangeSide::Front), std::nullopt);
      }
      {
        Range8 r = range(start, end);
        std::vector<uint64_t> got;
        while (auto k = take(r, RangeSide::Back))
          got.push_back(*k);
        std::reverse(got.begin(), got.end());
        EXPECT_EQ(got, expected);
      }
      const size_t half = expected.size() / 2;
      // The last value lets the front take the whole range, so the first request from the back
      // must already answer nothing. When expected is empty, the value 1 asks once in vain and
      // adds no key.
      for (size_t front_first : {size_t{0}, size_t{1}, half, expected.size()}) {
        // `front_first` entries from the front, then alternately, until both ends meet.
        Range8 r = range(start, end);
        std::vector<uint64_t> front, back;
        for (size_t i = 0; i < front_first; ++i) {
          if (auto k = take(r, RangeSide::Front))
            front.push_back(*k);
        }
        // With five keys a to e and one read first, the turns give e, b, d, c and then nothing:
        // front holds a b c, back holds e d. The loop stops at the first side that has nothing
        // left.
        for (bool from_back = true;; from_back = !from_back) {
          auto k = take(r, from_back ? RangeSide::Back : RangeSide::Front);
          if (!k)
            break;
          (from_back ? back : front).push_back(*k);
        }
        EXPECT_EQ(take(r, RangeSide::Front), std::nullopt);
        EXPECT_EQ(take(r, RangeSide::Back), std::nullopt);
        front.insert(front.end(), back.rbegin(), back.rend());
        EXPECT_EQ(front, expected) << "front first " << front_first;
      }
    }
  }
}

TEST_F(KeyedTree, RangeEndsMeetAtALeafBorder) {
  build(300);
  for (size_t leaf = 0; leaf + 1 < leaf_firsts_.size(); ++leaf) {
    SCOPED_TRACE(leaf);
    // The two ends stop at one place in the order but on different pages, the front at the end of
    // one leaf and the back at gap 0 of the next. The range must recognise that they have met, or
    // entries would come out twice.
    Range8 r = range(KeyBound::included(key8(leaf_firsts_[leaf])),
                     KeyBound::included(key8(leaf_lasts_[leaf + 1])));
    std::vector<uint64_t> seen;
    // The front reads its leaf to the end, the back reads the next leaf down to its first key.
    while (seen.empty() || seen.back() != leaf_lasts_[leaf]) {
      auto e = r.next(RangeSide::Front);
      ASSERT_TRUE(e && *e);
      seen.push_back(value_of_key8((*e)->key()));
    }
    // seen.back() is still the last key of the first leaf here, so at least one entry is read from
    // the back, even if the next leaf holds just one.
    while (seen.back() != leaf_firsts_[leaf + 1]) {
      auto e = r.next(RangeSide::Back);
      ASSERT_TRUE(e && *e);
      seen.push_back(value_of_key8((*e)->key()));
    }
    auto front = r.next(RangeSide::Front);
    ASSERT_TRUE(front);
    EXPECT_FALSE(front->has_value());
    auto back = r.next(RangeSide::Back);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->has_value());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  }
}

}  // namespace
}  // namespace kelm::testing
