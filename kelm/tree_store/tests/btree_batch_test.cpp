// Batch removal from one leaf and leaf-run replacement, called directly with the path a cursor
// holds: in-place edits, the neighbour a small run takes in, runs that vanish, and a header whose
// count is smaller than what a run removed.
#include <gtest/gtest.h>

#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/tests/tree_test_support.hpp"

namespace kelm::testing {
namespace {

using K = BytesKey;
using V = FixedValue<33>;
constexpr TreeShape kShape = tree_shape_of<K, V>;
constexpr TreeLayout kLayout = tree_layout_of<K, V>;

ByteVec key_of(int i) {
  return bytes_of(fmt::format("key {:04}", i));
}

// 60 tags inserted in ascending order over pages of 512 bytes: a root branch over six leaves,
// five of them holding 11 entries.
struct SixLeaves {
  TestTree<K, V> tree{512};

  SixLeaves() {
    for (int i = 0; i < 60; ++i)
      EXPECT_TRUE(tree.insert(key_of(i), ByteVec(33, uint8_t(i))));
    tree.commit();
  }

  // The root's children.
  std::vector<PageNumber> children() {
    auto root = tree.store().get_page(tree.slot().header->root, ReadHint::MayBeDirty);
    EXPECT_TRUE(root.has_value());
    const BranchAccessor branch(root->memory(), root->number, kLayout.fixed_key_size);
    std::vector<PageNumber> out;
    for (size_t i = 0; i < branch.count_children(); ++i)
      out.push_back(*branch.child_page(i));
    return out;
  }

  // The cursor path to the leaf holding `key`.
  TreeCursor<K, V>::Path path_to(const ByteVec& key) {
    TreeCursor<K, V> cursor(tree.store_handle(), tree.slot().header->root, ReadHint::MayBeDirty);
    EXPECT_TRUE(cursor.seek(SeekTarget::lower_bound(key)));
    return cursor.take_path();
  }

  // A view of the leaf at `page`, whose bytes `holder` keeps.
  LeafAccessor leaf(PageNumber page, ReadOnlyPage& holder) {
    auto read = tree.store().get_page(page, ReadHint::MayBeDirty);
    EXPECT_TRUE(read.has_value());
    holder = std::move(*read);
    return LeafAccessor(holder.memory(), kLayout);
  }

  std::vector<ByteVec> all_keys() {
    std::vector<ByteVec> out;
    TreeCursor<K, V> cursor(tree.store_handle(), tree.slot().header->root, ReadHint::MayBeDirty);
    EXPECT_TRUE(cursor.seek(SeekTarget::start()));
    while (true) {
      auto entry = cursor.step(Direction::Forward);
      EXPECT_TRUE(entry.has_value());
      if (!entry || !*entry)
        break;
      out.push_back(copy_of((*entry)->key()));
    }
    return out;
  }
};

std::vector<size_t> range_indexes(size_t from, size_t to) {
  std::vector<size_t> out;
  for (size_t i = from; i < to; ++i)
    out.push_back(i);
  return out;
}

TEST(BatchRemoval, InPlaceOnlyWhenAllowedUncommittedAndFullEnough) {
  struct Case {
    const char* name;
    bool committed, allowed;
    bool in_place;
  };
  for (const Case& c :
       {Case{"uncommitted, allowed", false, true, true},
        Case{"uncommitted, lent", false, false, false}, Case{"committed", true, true, false}}) {
    SCOPED_TRACE(c.name);
    TestTree<K, V> tree(512);
    for (int i = 0; i < 10; ++i)
      ASSERT_TRUE(tree.insert(key_of(i), ByteVec(33, uint8_t(i))));
    if (c.committed)
      tree.commit();
    const PageNumber before = tree.slot().header->root;
    TreeCursor<K, V> cursor(tree.store_handle(), before, ReadHint::MayBeDirty);
    ASSERT_TRUE(cursor.seek(SeekTarget::start()));
    auto path = cursor.take_path();
    const std::vector<size_t> indexes{2, 5};
    auto ctx = tree.context();
    ASSERT_TRUE(btree_delete_indices(ctx, kShape, std::move(path.leaf), std::move(path.stack),
                                     indexes, c.allowed));
    tree.flush();
    EXPECT_EQ(tree.slot().header->root == before, c.in_place);
    EXPECT_EQ(tree.slot().header->length, 8u);
    EXPECT_EQ(tree.slot().header->checksum, CHECKSUM_PENDING);
    for (int i : {2, 5}) {
      auto found = tree.get(key_of(i));
      ASSERT_TRUE(found.has_value());
      EXPECT_FALSE(found->has_value());
    }
    auto problems = tree.check();
    ASSERT_TRUE(problems.empty()) << problems[0];
  }
}

TEST(LeafRunReplacement, ASmallRunTakesInItsNeighbour) {
  struct Case {
    const char* name;
    size_t start, end;
    size_t neighbour;  // the child merged into the run
  };
  for (const Case& c : {Case{"at child 0: the right neighbour", 0, 2, 2},
                        Case{"elsewhere: the left neighbour", 3, 5, 2}}) {
    SCOPED_TRACE(c.name);
    SixLeaves six;
    const auto children = six.children();
    ASSERT_EQ(children.size(), 6u);
    // The run keeps the first two entries of its first child and nothing else.
    LeafEntryBuffer entries;
    ReadOnlyPage holder;
    const LeafAccessor first = six.leaf(children[c.start], holder);
    leaf_entries_into_deque(entries, first, range_indexes(2, first.num_pairs()), true);
    const size_t removed = (c.end - c.start) * 11 - 2;
    holder = ReadOnlyPage{};
    auto path = six.path_to(key_of(int(c.start) * 11));
    auto ctx = six.tree.context();
    ASSERT_TRUE(btree_replace_leaf_runs(ctx, kShape, std::move(path.stack), c.start, c.end,
                                        std::move(entries), removed));
    six.tree.flush();
    EXPECT_EQ(six.tree.slot().header->length, 60 - removed);
    const auto after = six.children();
    // The run and its neighbour became one level of new leaves; the others stay.
    EXPECT_EQ(after.size(), 6 - (c.end - c.start) - 1 + 2);
    for (size_t i = 0; i < 6; ++i) {
      if (i >= std::min(c.start, c.neighbour) && i < std::max(c.end, c.neighbour + 1))
        continue;
      EXPECT_NE(std::find(after.begin(), after.end(), children[i]), after.end()) << i;
    }
    std::vector<ByteVec> expected;
    for (int i = 0; i < 60; ++i) {
      const size_t child = size_t(i) / 11;
      const bool survivor = child == c.start && size_t(i) % 11 < 2;
      if (child >= c.start && child < c.end && !survivor)
        continue;
      expected.push_back(key_of(i));
    }
    EXPECT_EQ(six.all_keys(), expected);
    auto problems = six.tree.check();
    ASSERT_TRUE(problems.empty()) << problems[0];
  }
}

TEST(LeafRunReplacement, ARunWithoutSurvivorsRemovesItsChildren) {
  SixLeaves six;
  const auto children = six.children();
  auto path = six.path_to(key_of(11));
  auto ctx = six.tree.context();
  ASSERT_TRUE(
      btree_replace_leaf_runs(ctx, kShape, std::move(path.stack), 1, 3, LeafEntryBuffer{}, 22));
  six.tree.flush();
  EXPECT_EQ(six.tree.slot().header->length, 38u);
  const std::vector<PageNumber> expected{children[0], children[3], children[4], children[5]};
  EXPECT_EQ(six.children(), expected);
  auto problems = six.tree.check();
  ASSERT_TRUE(problems.empty()) << problems[0];
}

// A header that counts fewer entries than the run removed comes only from a damaged file: the
// replacement answers Corrupted, and the header and every page stay as they were.
TEST(LeafRunReplacement, ACountBelowTheRemovedOnesIsCorruption) {
  SixLeaves six;
  const TreeHeader before = *six.tree.slot().header;
  const size_t allocated = six.tree.store().allocated_count();
  auto path = six.path_to(key_of(11));
  auto ctx = six.tree.context();
  auto replaced =
      btree_replace_leaf_runs(ctx, kShape, std::move(path.stack), 1, 3, LeafEntryBuffer{}, 61);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().kind(), StoreError::Kind::Corrupted);
  six.tree.flush();
  EXPECT_EQ(*six.tree.slot().header, before);
  EXPECT_EQ(six.tree.store().allocated_count(), allocated);
  EXPECT_TRUE(six.tree.pending_free().empty());
}

}  // namespace
}  // namespace kelm::testing
