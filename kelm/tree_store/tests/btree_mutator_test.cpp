// Insertion, removal, the repair of partial children, finishing the root and in-place value
// replacement: the edge cases of each, the failure paths, and the refusal of a tree whose
// mutation failed.
#include "kelm/tree_store/btree_mutator.hpp"

#include <gtest/gtest.h>

#include "kelm/tree_store/tests/tree_test_support.hpp"

namespace kelm::testing {
namespace {

using Tree = TestTree<BytesKey, VariableValue>;
// The layout of leaves with variable keys and values, for cases that build or read pages without
// going through the tree.
constexpr TreeLayout kVarVar{};
constexpr TreeShape kVarShape{kVarVar, false};

ByteVec filler(size_t n, char c = 'v') {
  return ByteVec(n, static_cast<uint8_t>(c));
}

// The hint is MayBeDirty because the tests look at uncommitted pages as well as committed ones.
ReadOnlyPage read(PageStore& store, PageNumber number) {
  auto page = store.get_page(number, ReadHint::MayBeDirty);
  EXPECT_TRUE(page);
  return *page;
}

// The leaves of a tree, left to right.
std::vector<PageNumber> leaves_of(PageStore& store, PageNumber page) {
  // The first byte alone decides: whatever is not a leaf is read as a branch with variable-width
  // keys. Call this only on an undamaged tree. Children are visited in slot order, which gives the
  // leaves in key order.
  const ReadOnlyPage p = read(store, page);
  if (p.memory()[0] == kLeafPageType)
    return {page};
  std::vector<PageNumber> out;
  const BranchAccessor branch(p.memory(), page, std::nullopt);
  for (size_t i = 0; i < branch.count_children(); ++i) {
    auto below = leaves_of(store, *branch.child_page(i));
    out.insert(out.end(), below.begin(), below.end());
  }
  return out;
}

// The keys are copied into strings, so the result stays valid after the page handle is gone.
std::vector<std::string> keys_of(PageStore& store, PageNumber leaf) {
  const ReadOnlyPage p = read(store, leaf);
  const LeafAccessor accessor(p.memory(), kVarVar);
  std::vector<std::string> out;
  for (size_t i = 0; i < accessor.num_pairs(); ++i)
    out.push_back(text_of(*accessor.key(i)));
  return out;
}

void expect_clean(Tree& tree, CheckOptions options = {}) {
  const auto problems = tree.check(options);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

// ---- insertion ----

TEST(Insert, IntoAnEmptyTree) {
  Tree tree(4096);
  auto ctx = tree.context();
  auto result = btree_insert_top<BytesKey, VariableValue>(ctx, as_bytes("k"), as_bytes("value"));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->replaced_value);
  EXPECT_EQ(text_of(result->written_value.bytes()), "value");
  ASSERT_TRUE(tree.slot().header);
  // The new leaf is recorded with the pending checksum in place of a computed one.
  EXPECT_EQ(tree.slot().header->checksum, CHECKSUM_PENDING);
  EXPECT_EQ(tree.slot().header->length, 1u);
  // The returned value is a view into the root leaf itself, not into a separate buffer.
  EXPECT_EQ(result->written_value.page_number(), tree.slot().header->root);
}

// Four replacements that build on each other: each block expects the values and the committed or
// uncommitted state the one before it left behind, so their order matters.
TEST(Insert, ReplacementsInUncommittedAndCommittedLeaves) {
  Tree tree(4096);
  ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("alpha")));
  ASSERT_TRUE(tree.insert(as_bytes("b"), as_bytes("bravo")));
  const PageNumber first = tree.slot().header->root;
  const uint64_t attempts = tree.store().allocation_attempts();
  {
    // Uncommitted, shorter: in place, with a copy of the old value.
    auto ctx = tree.context();
    auto r = btree_insert_top<BytesKey, VariableValue>(ctx, as_bytes("a"), as_bytes("al"));
    ASSERT_TRUE(r && r->replaced_value);
    EXPECT_EQ(text_of(r->replaced_value->bytes()), "alpha");
    // The old bytes are about to be overwritten in the same page, so the result has to own a copy
    // of them.
    EXPECT_TRUE(std::holds_alternative<OwnedBytes>(r->replaced_value->page()));
    EXPECT_EQ(tree.slot().header->root, first);
    EXPECT_EQ(tree.slot().header->length, 2u);
    EXPECT_EQ(tree.store().allocation_attempts(), attempts);
  }
  tree.commit();
  {
    // Committed, same length: one copy of the page, differing only in the value.
    const ReadOnlyPage old = read(tree.store(), first);
    auto ctx = tree.context();
    auto r = btree_insert_top<BytesKey, VariableValue>(ctx, as_bytes("b"), as_bytes("BRAVO"));
    ASSERT_TRUE(r && r->replaced_value);
    // When an operation is run through a context directly, flush comes before pending_free is
    // read. The cases that call tree.insert or tree.remove read the list without it.
    tree.flush();
    const PageNumber copy = tree.slot().header->root;
    EXPECT_NE(copy, first);
    EXPECT_EQ(tree.pending_free(), std::vector<PageNumber>{first});
    // With equal lengths nothing in the page moves, so the old value in the old page and the new
    // value in the copy sit at the same offset.
    EXPECT_EQ(r->replaced_value->offset(), r->written_value.offset());
    EXPECT_EQ(text_of(r->replaced_value->bytes()), "bravo");
    const Bytes fresh = r->written_value.bytes();
    (void)fresh;
    const Bytes was = old.memory();
    const size_t at = r->written_value.offset();
    // Copied out because the result that holds the written value is dropped just below.
    const ByteVec now(r->written_value.bytes().begin(), r->written_value.bytes().end());
    EXPECT_EQ(text_of(now), "BRAVO");
    // Assigning an error destroys the result together with its accessors into the pages, before
    // the copy is opened for reading. Later cases release handles the same way.
    r = std::unexpected(StoreError::previous_io());
    const ReadOnlyPage copied = read(tree.store(), copy);
    ASSERT_EQ(copied.memory().size(), was.size());
    // Apart from the five value bytes at offset at, the copy must equal the committed page byte
    // for byte, header and unused space included.
    for (size_t i = 0; i < was.size(); ++i) {
      if (i >= at && i < at + 5)
        continue;
      ASSERT_EQ(copied.memory()[i], was[i]) << i;
    }
  }
  tree.commit();
  {
    // Committed, longer: rebuilt; the old page goes to the freed list and still reads.
    const PageNumber before = tree.slot().header->root;
    auto ctx = tree.context();
    auto r =
        btree_insert_top<BytesKey, VariableValue>(ctx, as_bytes("a"), as_bytes("a longer one"));
    ASSERT_TRUE(r && r->replaced_value);
    tree.flush();
    EXPECT_EQ(tree.pending_free(), std::vector<PageNumber>{before});
    // The committed page is left untouched until the commit, so the old value can be read straight
    // from it without a copy.
    EXPECT_TRUE(std::holds_alternative<ReadOnlyPage>(r->replaced_value->page()));
    EXPECT_EQ(text_of(r->replaced_value->bytes()), "al");
  }
  {
    // Uncommitted, not fitting: rebuilt, the old page freed at once, the old value still reads.
    const PageNumber before = tree.slot().header->root;
    const size_t allocated = tree.store().allocated_count();
    auto ctx = tree.context();
    // With b still holding 5 bytes, the two entries need 4 + 2 * 8 + 2 + 4070 + 5 = 4097 bytes,
    // one more than the page.
    auto r = btree_insert_top<BytesKey, VariableValue>(ctx, as_bytes("a"), Bytes(filler(4070)));
    ASSERT_TRUE(r && r->replaced_value);
    tree.flush();
    EXPECT_EQ(tree.pending_free().size(), 1u);  // only the committed page of before
    (void)before;
    (void)allocated;
    // The page is already freed, so the result keeps the memory itself alive instead of a page
    // handle.
    EXPECT_TRUE(std::holds_alternative<SharedMemory>(r->replaced_value->page()));
    EXPECT_EQ(text_of(r->replaced_value->bytes()), "a longer one");
  }
  expect_clean(tree, {.leaf_fill = false});
}

// Ascending keys fill the rightmost leaf completely; the full leaf keeps its page and checksum
// and the new key starts the next leaf; the separator is the full leaf's last key, or for text
// keys the shortest prefix that separates.
TEST(Insert, AscendingKeysUseTheAppendSplit) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text keys" : "byte keys");
    // A template lambda, so that byte keys and text keys go through the same steps and differ only
    // in the separator expected.
    auto run = [&]<class K>(TestTree<K, VariableValue>& tree) {
      std::vector<std::string> keys;
      // Keys whose common prefix grows and shrinks, so that text separators are cut short.
      for (int i = 0; i < 400; ++i) {
        // Three digits and then zero to nine z's: i = 57 gives key005zzzzzzz. The digits decide
        // before the z's do, so the list is in ascending order.
        keys.push_back(
            fmt::format("key{:03}{}", i / 10, std::string(static_cast<size_t>(i % 10), 'z')));
      }
      std::optional<PageNumber> last_leaf;
      size_t splits = 0, leaf_count = 0;
      for (size_t n = 0; n < keys.size(); ++n) {
        const std::string& key = keys[n];
        if (key == "key00200")
          tree.commit();  // the full leaves from here on are committed
        ASSERT_TRUE(tree.insert(as_bytes(key), Bytes(filler(20))));
        const auto leaves = leaves_of(tree.store(), tree.slot().header->root);
        // The first insertion takes the count from 0 to 1 without a split, hence the test of
        // leaf_count.
        if (leaf_count > 0 && leaves.size() > leaf_count) {
          ++splits;
          // The full leaf stayed where it was; the new key alone starts the next leaf, after a
          // separator made from the full leaf's last key.
          ASSERT_EQ(leaves[leaves.size() - 2], *last_leaf);
          EXPECT_EQ(keys_of(tree.store(), leaves.back()), std::vector<std::string>{key});
          PageNumber parent = tree.slot().header->root;
          // Goes down the last children until it reaches the branch that holds the new leaf. That
          // branch's last key is the separator just in front of it.
          while (true) {
            const ReadOnlyPage p = read(tree.store(), parent);
            const BranchAccessor b(p.memory(), parent, std::nullopt);
            if (*b.child_page(b.num_keys()) == leaves.back()) {
              // Keys arrive in ascending order, so keys[n - 1] is the last key of the full leaf.
              // Text keys expect the shortened form, byte keys the whole key.
              const Bytes expected = K::shortened_separator
                                         ? separator_key_str(as_bytes(keys[n - 1]), as_bytes(key))
                                         : as_bytes(keys[n - 1]);
              EXPECT_EQ(text_of(*b.key(b.num_keys() - 1)), text_of(expected));
              break;
            }
            parent = *b.child_page(b.num_keys());
          }
        }
        leaf_count = leaves.size();
        last_leaf = leaves.back();
      }
      // An entry takes 8 + 20 bytes and a key of 10.5 bytes on average, so 400 of them need about
      // 15,400 bytes, some 30 pages of 512. Ten is a loose lower bound.
      EXPECT_GE(splits, 10u);
      // Every leaf but the last is full: the next leaf's first entry would not fit its page.
      const auto leaves = leaves_of(tree.store(), tree.slot().header->root);
      for (size_t i = 0; i + 1 < leaves.size(); ++i) {
        const ReadOnlyPage p = read(tree.store(), leaves[i]);
        const size_t next_key = keys_of(tree.store(), leaves[i + 1]).front().size();
        // Adds what the next leaf's first entry would need, 8 bytes of offsets, its key and its 20
        // value bytes. A sum above 512 proves that it could not have gone into this leaf.
        EXPECT_GT(*LeafAccessor(p.memory(), kVarVar).total_length() + 8 + next_key + 20, 512u);
      }
      const auto problems = tree.check();
      EXPECT_TRUE(problems.empty()) << problems.front();
    };
    if (text) {
      TestTree<TextKey, VariableValue> tree(512);
      run(tree);
    } else {
      TestTree<BytesKey, VariableValue> tree(512);
      run(tree);
    }
  }
}

TEST(Insert, ALeafOfOneLargeEntryGetsANeighbour) {
  for (bool smaller : {true, false}) {
    Tree tree(512);
    // 4 + 8 + 1 + 600 = 613 bytes, more than one page of 512, so this leaf takes a larger page.
    ASSERT_TRUE(tree.insert(as_bytes("m"), Bytes(filler(600))));
    tree.commit();
    const PageNumber big = tree.slot().header->root;
    const Checksum big_sum = tree.slot().header->checksum;
    ASSERT_TRUE(tree.insert(as_bytes(smaller ? "a" : "z"), as_bytes("small")));
    const ReadOnlyPage root = read(tree.store(), tree.slot().header->root);
    const BranchAccessor branch(root.memory(), root.number, std::nullopt);
    ASSERT_EQ(branch.num_keys(), 1u);
    // The small key a sorts before m and pushes the large leaf to slot 1; z goes after it and
    // leaves it at slot 0.
    const size_t big_slot = smaller ? 1 : 0;
    EXPECT_EQ(*branch.child_page(big_slot), big);
    // The large leaf is linked into the new root without being read into a new page, so its slot
    // keeps the checksum from the commit. Only the new neighbour is pending.
    EXPECT_EQ(*branch.child_checksum(big_slot), big_sum);
    EXPECT_EQ(*branch.child_checksum(1 - big_slot), CHECKSUM_PENDING);
    // The separator is the last key of the left leaf: a when the small entry is on the left, m
    // when the large one is.
    EXPECT_EQ(text_of(*branch.key(0)), smaller ? "a" : "m");
    EXPECT_EQ(tree.slot().header->length, 2u);
    EXPECT_TRUE(tree.pending_free().empty());
  }
}

TEST(Insert, LargePagesTakeInPlaceInsertionsOnlyAtTheirEnd) {
  Tree tree(512);
  ASSERT_TRUE(tree.insert(as_bytes("m"), Bytes(filler(600))));  // an order-1 root leaf
  // Only 4 + 8 + 1 + 5 = 18 bytes remain in use, yet the page keeps its order. So there is plenty
  // of room below, and position alone decides whether an insertion is done in place.
  ASSERT_TRUE(tree.insert(as_bytes("m"), as_bytes("small")));   // shrunk in place
  ASSERT_EQ(tree.slot().header->root.order, 1);
  const uint64_t attempts = tree.store().allocation_attempts();
  ASSERT_TRUE(tree.insert(as_bytes("n"), as_bytes("after")));
  EXPECT_EQ(tree.store().allocation_attempts(), attempts);  // in place, at the end
  ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("before")));
  EXPECT_GT(tree.store().allocation_attempts(), attempts);  // rebuilt
  EXPECT_EQ(keys_of(tree.store(), tree.slot().header->root),
            (std::vector<std::string>{"a", "m", "n"}));
}

// 65,535 is the largest number the 16-bit entry count of a leaf can hold. One more entry has to
// open a new leaf, whatever room the page has left.
TEST(Insert, AFullEntryCountNeverGrowsInPlace) {
  using K = FixedBytesKey<2>;
  using V = FixedValue<0>;
  TestTree<K, V> tree(1u << 18);
  // One leaf of 65,535 entries, keys 0 to 65,534 big-endian, built in one go.
  std::vector<ByteVec> keys;
  // High byte first, so that byte order equals numeric order: 258 becomes 01 02.
  for (uint32_t i = 0; i < 0xFFFF; ++i)
    keys.push_back({uint8_t(i >> 8), uint8_t(i)});
  {
    LeafBuilder builder(tree.store(), tree.tracker(), keys.size(), tree_layout_of<K, V>);
    for (const ByteVec& k : keys)
      builder.push(k, {});
    auto built = std::move(builder).build();
    ASSERT_TRUE(built);
    // The leaf was built outside the tree, so the header is filled in by hand, with the pending
    // checksum of an uncommitted page. The block then ends and releases the builder and the page
    // handle before the insertion.
    tree.slot().header = TreeHeader{built->page_number(), CHECKSUM_PENDING, keys.size()};
  }
  const PageNumber full = tree.slot().header->root;
  // FF FF sorts just after the last key, FF FE, so the full leaf stays as it is and the new key
  // gets a leaf of its own.
  ASSERT_TRUE(tree.insert(ByteVec{0xFF, 0xFF}, {}));  // after the last: the append split
  const ReadOnlyPage root = read(tree.store(), tree.slot().header->root);
  // The 2 is the fixed key width; branches with variable keys are read with nullopt here.
  const BranchAccessor branch(root.memory(), root.number, 2);
  EXPECT_EQ(*branch.child_page(0), full);
  EXPECT_EQ(LeafAccessor(read(tree.store(), *branch.child_page(1)).memory(), tree_layout_of<K, V>)
                .num_pairs(),
            1u);
  EXPECT_EQ(tree.slot().header->length, 65536u);
}

TEST(Insert, ARepeatedInPlaceEditWritesNothingAbove) {
  Tree tree(512);
  // Even numbers only, which leaves gaps for k001 and k003. An entry takes 8 + 4 + 1 = 13 bytes,
  // so the first leaf fills up at 39 entries, with 4 + 39 * 13 = 511 bytes.
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:03}", i * 2)), as_bytes("v")));
  // A fortieth entry would need 524 bytes, so this insertion splits the first leaf and leaves room
  // in it for k003.
  ASSERT_TRUE(tree.insert(as_bytes("k001"), as_bytes("v")));
  const TreeHeader header = *tree.slot().header;
  const uint64_t attempts = tree.store().allocation_attempts();
  // Lands in the leaf just split, which is uncommitted and has room. Nothing above it needs a
  // change, so only the length in the header moves.
  ASSERT_TRUE(tree.insert(as_bytes("k003"), as_bytes("v")));
  EXPECT_EQ(tree.store().allocation_attempts(), attempts);
  EXPECT_EQ(tree.slot().header->root, header.root);
  EXPECT_EQ(tree.slot().header->length, header.length + 1);
  expect_clean(tree);
}

// A failed mutation has no undo: the tree refuses every later operation.
TEST(Insert, AFailedInsertionLeavesTheTreeRefusingEverything) {
  Tree tree(512);
  for (int i = 0; i < 200; ++i) {
    // 7 and 200 share no factor, so i * 7 % 200 takes each value from 0 to 199 once, in scattered
    // order.
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:04}", i * 7 % 200)), Bytes(filler(20))));
  }
  const TreeHeader before = *tree.slot().header;
  // The leaf split allocates, then the branch rebuild above it fails: the lower level's
  // uncommitted leaf is already freed.
  tree.store().fail_allocations_after(2);
  // Holds the index plus one, so that 0 can mean that no insertion has failed yet.
  size_t failed_at = 0;
  for (int i = 0; i < 200 && failed_at == 0; ++i) {
    // The x puts each new key right after an existing one, so the insertions move through the
    // leaves from left to right and split them.
    auto r = tree.insert(as_bytes(fmt::format("k{:04}x", i)), Bytes(filler(20)));
    if (!r)
      failed_at = static_cast<size_t>(i) + 1;
  }
  ASSERT_NE(failed_at, 0u);
  // With allocation working again, the refusals below can come only from the tree's failed mark.
  tree.store().clear_faults();
  EXPECT_TRUE(tree.slot().failed);
  (void)before;
  auto insert = tree.insert(as_bytes("late"), as_bytes("v"));
  ASSERT_FALSE(insert);
  EXPECT_EQ(insert.error().kind(), StoreError::Kind::PreviousIo);
  auto removed = tree.remove(as_bytes("k0001"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), StoreError::Kind::PreviousIo);
  auto found = tree.get(as_bytes("k0001"));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind(), StoreError::Kind::PreviousIo);
  auto ctx = tree.context();
  auto replaced =
      btree_replace_value_in_place<BytesKey, VariableValue>(ctx, as_bytes("k0001"), as_bytes("v"));
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().kind(), StoreError::Kind::PreviousIo);
}

TEST(Insert, AnAllocationFailureInARebuildLeavesTheLeafAndHeader) {
  Tree tree(512);
  // The leaf holds 4 + 12 * (8 + 3 + 30) = 496 bytes. The longer value below makes it 506, which
  // still fits, so the allocation is needed only because the leaf is committed.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:02}", i)), Bytes(filler(30))));
  tree.commit();
  const TreeHeader header = *tree.slot().header;
  const ByteVec old_root(read(tree.store(), header.root).memory().begin(),
                         read(tree.store(), header.root).memory().end());
  tree.store().fail_allocations_after(0);
  auto r = tree.insert(as_bytes("k05"), Bytes(filler(40)));  // a committed leaf: a rebuild
  ASSERT_FALSE(r);
  // The operation that meets the failure reports Io itself; PreviousIo is the answer to operations
  // that come after a failed one.
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Io);
  // The header is compared whole, checksum and length included: a rebuild that gets no page must
  // not have touched it.
  EXPECT_EQ(*tree.slot().header, header);
  const ReadOnlyPage now = read(tree.store(), header.root);
  EXPECT_TRUE(std::equal(old_root.begin(), old_root.end(), now.memory().begin()));
  EXPECT_TRUE(tree.pending_free().empty());
}

// Twelve entries k00..k11 fill a 512-byte leaf; a thirteenth splits it.
void fill_root_leaf(Tree& tree) {
  // An entry takes 8 + 3 + 30 = 41 bytes, so the leaf uses 4 + 12 * 41 = 496 of its 512 bytes. One
  // more entry of about that size cannot fit.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:02}", i)), Bytes(filler(30))));
  ASSERT_EQ(tree.slot().header->root.order, 0);
}

TEST(Insert, ASplitOfAnUncommittedLeafWritesItsLeftHalfOverTheLeaf) {
  // A new first key, one in the left half and one in the right half.
  for (const char* key : {"a", "k02x", "k09x"}) {
    SCOPED_TRACE(key);
    Tree tree(512);
    fill_root_leaf(tree);
    const PageNumber leaf = tree.slot().header->root;
    const size_t used_before =
        *LeafAccessor(read(tree.store(), leaf).memory(), kVarVar).total_length();
    // Counted before the split, so that exactly two attempts show the left half did not ask for a
    // page.
    const uint64_t attempts = tree.store().allocation_attempts();
    ASSERT_TRUE(tree.insert(as_bytes(key), Bytes(filler(30))));
    // One new page for the right half and one for the new root: the leaf keeps its page.
    EXPECT_EQ(tree.store().allocation_attempts(), attempts + 2);
    const auto leaves = leaves_of(tree.store(), tree.slot().header->root);
    ASSERT_EQ(leaves.size(), 2u);
    EXPECT_EQ(leaves[0], leaf);
    EXPECT_TRUE(tree.pending_free().empty());

    // The left half is laid out as a builder writes its entries, and what the old content used
    // beyond it is zeros again.
    const ReadOnlyPage left = read(tree.store(), leaf);
    const LeafAccessor accessor(left.memory(), kVarVar);
    // A second store, filled with zeros, in which the builder writes the same entries. It gives
    // the bytes expected of the left half without touching the tree under test.
    MemoryPageStore fresh(MemoryPageStore::Options{.page_size = 512, .fresh_fill = 0});
    PageTracker tracker;
    LeafBuilder builder(fresh, tracker, accessor.num_pairs(), kVarVar);
    for (size_t i = 0; i < accessor.num_pairs(); ++i)
      builder.push(accessor.entry(i)->key, accessor.entry(i)->value);
    auto built = std::move(builder).build();
    ASSERT_TRUE(built);
    const size_t used = *accessor.total_length();
    // Entries moved to the right half, so the left half must be shorter than the old leaf; this
    // also keeps the subtraction below from wrapping.
    ASSERT_LT(used, used_before);
    const Bytes want = built->memory().first(used);
    // Compares everything from byte 2, where the entry count starts, to the end of the used part.
    // Byte 0, the page type, is compared on the next line, and byte 1 is left out.
    EXPECT_TRUE(std::equal(want.begin() + 2, want.end(), left.memory().begin() + 2));
    EXPECT_EQ(left.memory()[0], want[0]);
    // The stretch the old leaf used and the left half does not. Old entries lay here, so zeros
    // show that the split cleared them.
    const Bytes freed_tail = left.memory().subspan(used, used_before - used);
    EXPECT_TRUE(
        std::all_of(freed_tail.begin(), freed_tail.end(), [](uint8_t b) { return b == 0; }));

    // Both halves joined must give thirteen keys in order with the new one among them, so no entry
    // was lost, doubled or put on the wrong side.
    std::vector<std::string> keys = keys_of(tree.store(), leaves[0]);
    const auto right = keys_of(tree.store(), leaves[1]);
    keys.insert(keys.end(), right.begin(), right.end());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.size(), 13u);
    EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end());
    expect_clean(tree);
  }
}

TEST(Insert, ASplitOfACommittedLeafOrAFailedOneLeavesTheLeafAsItWas) {
  for (bool committed : {true, false}) {
    SCOPED_TRACE(committed ? "committed" : "uncommitted, allocation fails");
    Tree tree(512);
    fill_root_leaf(tree);
    if (committed)
      tree.commit();
    const TreeHeader header = *tree.slot().header;
    // A copy, since the insertion may write to the page and a view would change with it.
    const ByteVec old_leaf = copy_of(read(tree.store(), header.root).memory());
    // Set only after the leaf is filled, so that the first allocation of the split is the one that
    // fails.
    if (!committed)
      tree.store().fail_allocations_after(0);
    auto r = tree.insert(as_bytes("k05x"), Bytes(filler(30)));
    const ReadOnlyPage after = read(tree.store(), header.root);
    // Holds in both cases: a committed leaf is never written over, and an uncommitted one may be
    // overwritten only once the allocations have succeeded.
    EXPECT_TRUE(std::equal(old_leaf.begin(), old_leaf.end(), after.memory().begin()));
    if (committed) {
      // Two new leaves; the committed one is listed to be freed at the commit.
      ASSERT_TRUE(r);
      const auto leaves = leaves_of(tree.store(), tree.slot().header->root);
      ASSERT_EQ(leaves.size(), 2u);
      EXPECT_NE(leaves[0], header.root);
      EXPECT_EQ(tree.pending_free(), std::vector<PageNumber>{header.root});
      expect_clean(tree);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(*tree.slot().header, header);
    }
  }
}

// ---- removal ----

TEST(Remove, AbsentKeysAndEmptyTreesChangeNothing) {
  Tree tree(512);
  auto none = tree.remove(as_bytes("x"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  for (int i = 0; i < 300; ++i)
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:04}", i)), as_bytes("v")));
  // With all pages committed, a removal that rewrote any of them would show up in the allocation
  // count and in the list of pages to free.
  tree.commit();
  const TreeHeader header = *tree.slot().header;
  const uint64_t attempts = tree.store().allocation_attempts();
  // One key before all others, one between k0150 and k0151 and one after the last, so the search
  // ends at the left edge, inside and at the right edge.
  for (const char* absent : {"a", "k0150x", "z"}) {
    auto r = tree.remove(as_bytes(absent));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
  }
  EXPECT_EQ(*tree.slot().header, header);
  EXPECT_EQ(tree.store().allocation_attempts(), attempts);
  EXPECT_TRUE(tree.pending_free().empty());
  ASSERT_TRUE(tree.remove(as_bytes("k0100")) && true);
  // The second removal of the same key must find nothing, which shows that the first one took
  // effect.
  auto twice = tree.remove(as_bytes("k0100"));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(twice->has_value());
}

TEST(Remove, TheLastEntryEmptiesTheTree) {
  Tree tree(512);
  ASSERT_TRUE(tree.insert(as_bytes("only"), Bytes(filler(2000))));  // a one-entry leaf, any size
  auto ctx = tree.context();
  // The last argument asks for removal in place. Here the leaf becomes empty, so the page is given
  // up and the header cleared.
  auto r = btree_delete_top<BytesKey, VariableValue>(ctx, as_bytes("only"), true);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE(tree.slot().header);
  EXPECT_EQ((*r)->bytes().size(), 2000u);  // the freed leaf's bytes still read
  // The result still holds the freed leaf's memory, so it is dropped before the pages are counted.
  r = std::unexpected(StoreError::previous_io());
  EXPECT_EQ(tree.store().allocated_count(), 0u);
  // An emptied tree is an ordinary empty tree: the next insertion makes a new root and counts from
  // one.
  ASSERT_TRUE(tree.insert(as_bytes("again"), as_bytes("v")));
  EXPECT_EQ(tree.slot().header->length, 1u);
}

// With 4,096-byte pages a third is 1,365 bytes: a leaf left needing 1,364 is partial.
TEST(Remove, ALeafBelowAThirdIsPartial) {
  // Removing a leaves 4 + 8 + 1 + 1351 = 1364 bytes in the first case, below 4096 / 3 = 1365. One
  // value byte more reaches 1365, and the leaf is built as usual.
  for (auto [value, partial] : {std::pair{size_t{1351}, true}, std::pair{size_t{1352}, false}}) {
    Tree tree(4096);
    ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("x")));
    ASSERT_TRUE(tree.insert(as_bytes("b"), Bytes(filler(value))));  // 4 + 8 + 1 + value bytes
    auto root = read(tree.store(), tree.slot().header->root);
    auto ctx = tree.context();
    // Calls the leaf step alone, since finishing the root would turn both outcomes into a header
    // and hide which one it was. The false asks for no in-place removal.
    auto r = detail::delete_from_leaf<BytesKey, VariableValue>(ctx, std::move(root), as_bytes("a"),
                                                               false);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::holds_alternative<PartialLeaf>(r->first), partial) << value;
    EXPECT_EQ(std::holds_alternative<Built>(r->first), !partial) << value;
  }
}

TEST(Remove, DeferredInAnUncommittedLeafRebuiltOtherwise) {
  auto fill = [](Tree& tree) {
    for (int i = 0; i < 10; ++i) {
      // Each value is forty copies of its own digit, so a removed value read back from the wrong
      // place would show.
      ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{}", i)), Bytes(filler(40, char('0' + i)))));
    }
  };
  {
    Tree tree(512);
    fill(tree);
    const PageNumber leaf = tree.slot().header->root;
    auto ctx = tree.context();
    // The entry stays in the page while the result is alive, so its value can be read without a
    // copy. The header already counts nine entries; the page follows when the result is released.
    auto r = btree_delete_top<BytesKey, VariableValue>(ctx, as_bytes("k3"), true);
    ASSERT_TRUE(r && *r);
    EXPECT_TRUE((*r)->has_pending_removal());
    EXPECT_EQ(text_of((*r)->bytes()), std::string(40, '3'));
    EXPECT_EQ(tree.slot().header->root, leaf);
    EXPECT_EQ(tree.slot().header->length, 9u);
    r = std::unexpected(StoreError::previous_io());  // the release cuts the entry out
    EXPECT_EQ(keys_of(tree.store(), leaf).size(), 9u);
    expect_clean(tree);
  }
  {
    Tree tree(512);
    fill(tree);
    const PageNumber leaf = tree.slot().header->root;
    const size_t allocated = tree.store().allocated_count();
    auto ctx = tree.context();
    // Without the in-place wish the nine entries left go to a new page. One page is allocated and
    // the uncommitted old one freed, so the total stays the same.
    auto r = btree_delete_top<BytesKey, VariableValue>(ctx, as_bytes("k3"), false);
    ASSERT_TRUE(r && *r);
    EXPECT_FALSE((*r)->has_pending_removal());
    EXPECT_NE(tree.slot().header->root, leaf);
    EXPECT_EQ(tree.store().allocated_count(), allocated);  // the old leaf is freed at once
    EXPECT_EQ(text_of((*r)->bytes()), std::string(40, '3'));
  }
  {
    Tree tree(512);
    fill(tree);
    tree.commit();
    const PageNumber leaf = tree.slot().header->root;
    ASSERT_TRUE(tree.remove(as_bytes("k3")));
    // A committed leaf is not cut in place, even though the removal went through the same call as
    // elsewhere. It is replaced and listed for the commit.
    EXPECT_EQ(tree.pending_free(), std::vector<PageNumber>{leaf});
    EXPECT_NE(tree.slot().header->root, leaf);
    expect_clean(tree);
  }
}

// ---- repair of partial children ----

// A parent branch over leaves of the given keys (values "v"), written with the builders.
struct Family {
  // Builds the leaves first, since the parent needs their page numbers. The last key of each leaf
  // but the last one becomes a separator, so n leaves give n - 1 separators. The header of the
  // tree is not set: the branch is handed to the repair directly.
  explicit Family(std::vector<std::vector<std::string>> leaf_keys, uint32_t page = 512)
      : tree(page), keys(std::move(leaf_keys)) {
    BranchBuilder parent(tree.store(), tree.tracker(), keys.size(), std::nullopt);
    for (size_t i = 0; i < keys.size(); ++i) {
      LeafBuilder leaf(tree.store(), tree.tracker(), keys[i].size(), kVarVar);
      for (const std::string& k : keys[i])
        leaf.push(as_bytes(k), as_bytes(value));
      auto built = std::move(leaf).build();
      EXPECT_TRUE(built);
      leaves.push_back(built->page_number());
      parent.push_child(built->page_number(), CHECKSUM_PENDING);
      if (i + 1 < keys.size())
        separators.push_back(keys[i].back());
    }
    for (const std::string& s : separators)
      parent.push_key(as_bytes(s));
    auto built = std::move(parent).build();
    EXPECT_TRUE(built);
    branch = built->page_number();
  }

  // Reads the branch afresh for each call and passes the outcome of child i as the level below
  // would have returned it. The outcome is consumed.
  StoreResult<RemovalOutcome> repair(size_t i, RemovalOutcome child) {
    auto ctx = tree.context();
    return btree_delete_repair_branch(ctx, kVarShape, read(tree.store(), branch), i,
                                      std::move(child));
  }
  // The partial form of leaf i without its first entry.
  RemovalOutcome partial(size_t i) {
    // The page itself still holds the entry. Only the record of removed entries says that index 0
    // is gone, and the merge has to leave it out.
    return PartialLeaf{RemovedEntries::one(0), read(tree.store(), leaves[i]).buffer};
  }

  Tree tree;
  std::vector<std::vector<std::string>> keys;
  std::vector<PageNumber> leaves;
  std::vector<std::string> separators;
  PageNumber branch;
  std::string value = "v";
};

std::vector<std::string> texts(const std::vector<SeparatorKey>& keys) {
  std::vector<std::string> out;
  for (const SeparatorKey& k : keys)
    out.push_back(text_of(k.bytes()));
  return out;
}

TEST(Repair, EmptiedChildrenDropTheirSeparator) {
  struct Case {
    size_t emptied;
    std::vector<size_t> children;
    std::vector<std::string> separators;
  };
  const Case cases[] = {
      {3, {0, 1, 2}, {"a2", "b2"}}, {1, {0, 2, 3}, {"a2", "c2"}}, {0, {1, 2, 3}, {"b2", "c2"}}};
  for (const Case& c : cases) {
    Family f({{"a1", "a2"}, {"b1", "b2"}, {"c1", "c2"}, {"d1", "d2"}});
    auto out = f.repair(c.emptied, Emptied{});
    ASSERT_TRUE(out);
    auto* under = std::get_if<Underfull>(&*out);  // three small children fill a third of nothing
    ASSERT_NE(under, nullptr);
    std::vector<PageNumber> expected;
    for (size_t i : c.children)
      expected.push_back(f.leaves[i]);
    std::vector<PageNumber> got;
    for (const BranchChild& child : under->children)
      got.push_back(child.page);
    EXPECT_EQ(got, expected) << c.emptied;
    EXPECT_EQ(texts(under->keys), c.separators) << c.emptied;
    // The children and keys now live only in the outcome, so the level above has to place them in
    // a new branch.
    EXPECT_FALSE(f.tree.store().is_uncommitted(f.branch));  // the branch itself was freed
  }
  Family two({{"a1"}, {"b1"}});
  auto lone = two.repair(0, Emptied{});
  // One child left means no separator, so there is no branch to build. The child moves up together
  // with the checksum its slot held.
  ASSERT_TRUE(lone && std::holds_alternative<LoneChild>(*lone));
  EXPECT_EQ(std::get<LoneChild>(*lone).child, two.leaves[1]);
  EXPECT_EQ(std::get<LoneChild>(*lone).checksum, CHECKSUM_PENDING);
}

TEST(Repair, PartialLeavesMergeWithTheirLeftNeighbourOrChildOne) {
  struct Case {
    size_t partial, partner;
    std::vector<std::string> merged;
    std::vector<std::string> separators;
  };
  const Case cases[] = {
      {0, 1, {"a2", "b1", "b2"}, {"b2"}},
      {2, 1, {"b1", "b2", "c2"}, {"a2"}},
  };
  for (const Case& c : cases) {
    Family f({{"a1", "a2"}, {"b1", "b2"}, {"c1", "c2"}});
    auto out = f.repair(c.partial, f.partial(c.partial));
    ASSERT_TRUE(out);
    auto* under = std::get_if<Underfull>(&*out);
    ASSERT_NE(under, nullptr);
    ASSERT_EQ(under->children.size(), 2u);
    // The merged leaf takes the lower slot of the pair: 0 for leaves 0 and 1, and 1 for leaves 1
    // and 2.
    const size_t merged_at = c.partial == 0 ? 0 : 1;
    EXPECT_EQ(keys_of(f.tree.store(), under->children[merged_at].page), c.merged);
    EXPECT_EQ(under->children[merged_at].checksum, CHECKSUM_PENDING);
    EXPECT_EQ(texts(under->keys), c.separators);
    // The partner was given up; the merged content lives in a new page.
    EXPECT_FALSE(f.tree.store().is_uncommitted(f.leaves[c.partner]));
  }
}

TEST(Repair, MergedLeavesThatOverflowAreSplitAgain) {
  // Values of 100 bytes: the five entries left need 4 + 40 + 510 bytes, more than a page.
  Tree t(512);
  BranchBuilder parent(t.store(), t.tracker(), 2, std::nullopt);
  std::vector<PageNumber> leaves;
  const ByteVec value = filler(100);
  for (auto keys :
       {std::vector<std::string>{"a1", "a2", "a3"}, std::vector<std::string>{"b1", "b2", "b3"}}) {
    LeafBuilder leaf(t.store(), t.tracker(), 3, kVarVar);
    for (const std::string& k : keys)
      leaf.push(as_bytes(k), value);
    auto built = std::move(leaf).build();
    ASSERT_TRUE(built);
    leaves.push_back(built->page_number());
    parent.push_child(built->page_number(), CHECKSUM_PENDING);
  }
  parent.push_key(as_bytes("a3"));
  auto p = std::move(parent).build();
  ASSERT_TRUE(p);
  const PageNumber branch = p->page_number();
  // Releases the branch's handle before the repair, which may free the page or write to it.
  p = std::unexpected(StoreError::previous_io());
  auto ctx = t.context();
  auto out = btree_delete_repair_branch(
      ctx, kVarShape, read(t.store(), branch), 0,
      PartialLeaf{RemovedEntries::one(0), read(t.store(), leaves[0]).buffer});
  ASSERT_TRUE(out);
  auto* under = std::get_if<Underfull>(&*out);
  ASSERT_NE(under, nullptr);
  // 4 + 5 * 8 + 5 * 102 = 554 bytes do not fit one page of 512, so the repair returns two children
  // again with a new separator between them.
  ASSERT_EQ(under->children.size(), 2u);  // split into two leaves again
  EXPECT_EQ(texts(under->keys).size(), 1u);
  const auto left = keys_of(t.store(), under->children[0].page);
  const auto right = keys_of(t.store(), under->children[1].page);
  EXPECT_EQ(left.size() + right.size(), 5u);
  // The new separator must be the last key of the left leaf; the old a3 may no longer match where
  // the entries were divided.
  EXPECT_EQ(left.back(), texts(under->keys)[0]);
}

TEST(Repair, ASingleLargeNeighbourIsNeverMerged) {
  Tree t(512);
  BranchBuilder parent(t.store(), t.tracker(), 2, std::nullopt);
  LeafBuilder small(t.store(), t.tracker(), 2, kVarVar);
  small.push(as_bytes("a"), as_bytes("1"));
  small.push(as_bytes("b"), as_bytes("2"));
  auto s = std::move(small).build();
  LeafBuilder large(t.store(), t.tracker(), 1, kVarVar);
  const ByteVec big = filler(700);
  large.push(as_bytes("c"), big);
  auto l = std::move(large).build();
  ASSERT_TRUE(s && l);
  const PageNumber small_page = s->page_number(), large_page = l->page_number();
  parent.push_child(small_page, CHECKSUM_PENDING);
  parent.push_key(as_bytes("b"));
  // A made-up checksum marks this slot. If it comes back unchanged, the large leaf was neither
  // rewritten nor marked pending.
  parent.push_child(large_page, Checksum{7, 7});
  auto p = std::move(parent).build();
  ASSERT_TRUE(p);
  const PageNumber branch = p->page_number();
  // The three results still hold page handles; they are released before the repair works on these
  // pages.
  s = std::unexpected(StoreError::previous_io());
  l = std::unexpected(StoreError::previous_io());
  p = std::unexpected(StoreError::previous_io());
  auto ctx = t.context();
  auto out = btree_delete_repair_branch(
      ctx, kVarShape, read(t.store(), branch), 0,
      PartialLeaf{RemovedEntries::one(0), read(t.store(), small_page).buffer});
  ASSERT_TRUE(out);
  auto* under = std::get_if<Underfull>(&*out);
  ASSERT_NE(under, nullptr);
  ASSERT_EQ(under->children.size(), 2u);
  EXPECT_EQ(under->children[1], (BranchChild{large_page, Checksum{7, 7}}));
  // The small leaf stays below the fill limit and is rebuilt alone with the one entry left,
  // because its only neighbour is not to be merged.
  EXPECT_EQ(keys_of(t.store(), under->children[0].page), std::vector<std::string>{"b"});
  EXPECT_TRUE(t.store().is_uncommitted(large_page));
}

TEST(Repair, ABuiltChildRewritesOneSlot) {
  Family f({{"a1", "a2"}, {"b1", "b2"}});
  // The same page with the pending checksum already recorded: nothing is written.
  auto same = f.repair(1, Built{f.leaves[1]});
  ASSERT_TRUE(same);
  EXPECT_EQ(std::get<Built>(*same).page, f.branch);
  // An uncommitted branch is patched in place.
  const PageNumber moved{0, 77, 0};
  auto patched = f.repair(1, Built{moved});
  ASSERT_TRUE(patched);
  // The branch keeps its own page number, so the level above finds nothing to change in its slot.
  EXPECT_EQ(std::get<Built>(*patched).page, f.branch);
  const ReadOnlyPage page = read(f.tree.store(), f.branch);
  EXPECT_EQ(*BranchAccessor(page.memory(), f.branch, std::nullopt).child_page(1), moved);
  // A committed branch is rebuilt, however small, and goes to the freed list.
  Family c({{"a1", "a2"}, {"b1", "b2"}});
  c.tree.commit();
  // Two children are few, but a child that was merely rebuilt takes none away, so the result is
  // Built and not Underfull.
  auto rebuilt = c.repair(0, Built{moved});
  ASSERT_TRUE(rebuilt);
  c.tree.flush();
  EXPECT_NE(std::get<Built>(*rebuilt).page, c.branch);
  EXPECT_EQ(c.tree.pending_free(), std::vector<PageNumber>{c.branch});
}

TEST(Repair, AnUnderfullBranchMergesWithTheSeparatorBetween) {
  Tree t(512);
  // Grandparent over two branches, each over two leaves.
  std::vector<PageNumber> branches;
  std::vector<std::vector<PageNumber>> leaves(2);
  // Four leaves of one key each. The branches get a and c as separators and the grandparent gets
  // b, the last key below its first branch.
  const std::vector<std::vector<std::string>> keys = {{"a", "b"}, {"c", "d"}};
  for (size_t b = 0; b < 2; ++b) {
    BranchBuilder branch(t.store(), t.tracker(), 2, std::nullopt);
    for (const std::string& k : keys[b]) {
      LeafBuilder leaf(t.store(), t.tracker(), 1, kVarVar);
      leaf.push(as_bytes(k), as_bytes("v"));
      auto built = std::move(leaf).build();
      ASSERT_TRUE(built);
      leaves[b].push_back(built->page_number());
      branch.push_child(built->page_number(), CHECKSUM_PENDING);
    }
    branch.push_key(as_bytes(keys[b][0]));
    auto built = std::move(branch).build();
    ASSERT_TRUE(built);
    branches.push_back(built->page_number());
  }
  BranchBuilder grand(t.store(), t.tracker(), 2, std::nullopt);
  grand.push_child(branches[0], CHECKSUM_PENDING);
  grand.push_key(as_bytes("b"));
  grand.push_child(branches[1], CHECKSUM_PENDING);
  auto g = std::move(grand).build();
  ASSERT_TRUE(g);
  const PageNumber top = g->page_number();
  g = std::unexpected(StoreError::previous_io());
  // Branch 1 came apart into its two children and separator "c".
  Underfull child{{{leaves[1][0], CHECKSUM_PENDING}, {leaves[1][1], CHECKSUM_PENDING}}, {}};
  child.keys.push_back(SeparatorKey::owned(as_bytes("c")));
  auto ctx = t.context();
  auto out = btree_delete_repair_branch(ctx, kVarShape, read(t.store(), top), 1, std::move(child));
  ASSERT_TRUE(out);
  // The grandparent is left with the merged branch alone.
  auto* lone = std::get_if<LoneChild>(&*out);
  ASSERT_NE(lone, nullptr);
  const ReadOnlyPage merged = read(t.store(), lone->child);
  const BranchAccessor m(merged.memory(), lone->child, std::nullopt);
  // One key from each branch and one from the grandparent: 1 + 1 + 1 = 3 keys for 2 + 2 = 4
  // children. Without the key moved down there would be one too few.
  ASSERT_EQ(m.num_keys(), 3u);
  EXPECT_EQ(text_of(*m.key(0)), "a");
  EXPECT_EQ(text_of(*m.key(1)), "b");  // the grandparent's separator moved down
  EXPECT_EQ(text_of(*m.key(2)), "c");
  for (size_t i = 0; i < 4; ++i) {
    // i / 2 picks the branch and i % 2 the leaf in it, so the children must come in the order 00,
    // 01, 10, 11.
    EXPECT_EQ(*m.child_page(i), leaves[i / 2][i % 2]);
  }
}

// ---- finishing the root ----

TEST(FinishRoot, EachOutcomeBecomesTheHeader) {
  Tree t(512);
  auto ctx = t.context();
  // A built root gets the pending checksum. The page numbers in these calls are made up, as they
  // are only copied into the header.
  ASSERT_TRUE(btree_delete_finish_root(ctx, kVarShape, Built{{0, 5, 0}}, 7));
  EXPECT_EQ(*t.slot().header, (TreeHeader{{0, 5, 0}, CHECKSUM_PENDING, 7}));
  // A lone child becomes the root itself, one level lower, and brings the checksum from its old
  // slot along instead of a pending one.
  ASSERT_TRUE(btree_delete_finish_root(ctx, kVarShape, LoneChild{{0, 6, 0}, {3, 4}}, 6));
  EXPECT_EQ(*t.slot().header, (TreeHeader{{0, 6, 0}, {3, 4}, 6}));
  ASSERT_TRUE(btree_delete_finish_root(ctx, kVarShape, Emptied{}, 0));
  EXPECT_FALSE(t.slot().header);

  // A small root branch is written all the same.
  Underfull two{{{{0, 1, 0}, CHECKSUM_PENDING}, {{0, 2, 0}, CHECKSUM_PENDING}}, {}};
  two.keys.push_back(SeparatorKey::owned(as_bytes("m")));
  // The root has no neighbour to merge with, so the fill limit of other branches does not apply;
  // two children are enough for it.
  ASSERT_TRUE(btree_delete_finish_root(ctx, kVarShape, std::move(two), 2));
  const ReadOnlyPage root = read(t.store(), t.slot().header->root);
  EXPECT_EQ(BranchAccessor(root.memory(), root.number, std::nullopt).num_keys(), 1u);

  // A partial root leaf whose count disagrees with the header: Corrupted, header unchanged.
  LeafBuilder leaf(t.store(), t.tracker(), 3, kVarVar);
  for (const char* k : {"a", "b", "c"})
    leaf.push(as_bytes(k), as_bytes("v"));
  auto built = std::move(leaf).build();
  ASSERT_TRUE(built);
  const PageNumber leaf_page = built->page_number();
  built = std::unexpected(StoreError::previous_io());
  const TreeHeader header = *t.slot().header;
  // Three entries less the removed one leave 2, but the caller claims 5. The counts are compared
  // before the header is replaced.
  auto bad = btree_delete_finish_root(
      ctx, kVarShape, PartialLeaf{RemovedEntries::one(0), read(t.store(), leaf_page).buffer}, 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Corrupted);
  EXPECT_EQ(*t.slot().header, header);
  // The same leaf with the right count, 3 - 1 = 2, is accepted, so the refusal before it did not
  // use up the page.
  ASSERT_TRUE(btree_delete_finish_root(
      ctx, kVarShape, PartialLeaf{RemovedEntries::one(0), read(t.store(), leaf_page).buffer}, 2));
  EXPECT_EQ(keys_of(t.store(), t.slot().header->root), (std::vector<std::string>{"b", "c"}));
}

// ---- counts and damage ----

TEST(Mutation, EntryCountsThatCannotBeGiveCorrupted) {
  Tree tree(512);
  ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("v")));
  // A header that names a root but counts no entries contradicts itself, and taking one away would
  // wrap below zero.
  tree.slot().header->length = 0;  // a root with no entries
  auto removed = tree.remove(as_bytes("a"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), StoreError::Kind::Corrupted);

  Tree full(512);
  ASSERT_TRUE(full.insert(as_bytes("a"), as_bytes("v")));
  // The count has no room for one more entry; adding it would wrap to 0.
  full.slot().header->length = UINT64_MAX;
  auto inserted = full.insert(as_bytes("b"), as_bytes("v"));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().kind(), StoreError::Kind::Corrupted);
}

// Damaged pages met by a mutation end it with Corrupted, including a damaged sibling.
TEST(Mutation, DamagedPagesGiveCorrupted) {
  struct Case {
    const char* name;
    // Damages a committed tree of several leaves; the key to remove or insert.
    std::function<void(Tree&)> damage;
    bool insert;
  };
  // Changes a byte range of one leaf directly in the store, so the tree does not notice. The
  // leaves are listed before the change because finding them depends on the type byte.
  auto poke_leaf = [](Tree& tree, size_t which, std::function<void(std::span<uint8_t>)> f) {
    const auto leaves = leaves_of(tree.store(), tree.slot().header->root);
    auto page = tree.store().get_page_mut(leaves[which]);
    ASSERT_TRUE(page);
    f(page->memory_mut());
  };
  const Case cases[] = {
      {"leaf type byte", [&](Tree& t) { poke_leaf(t, 0, [](auto p) { p[0] = 9; }); }, true},
      {"leaf count", [&](Tree& t) { poke_leaf(t, 0, [](auto p) { store_u16(&p[2], 0xFFFF); }); },
       false},
      {"value offset", [&](Tree& t) { poke_leaf(t, 0, [](auto p) { store_u32(&p[4], 60000); }); },
       true},
      {"sibling type byte", [&](Tree& t) { poke_leaf(t, 1, [](auto p) { p[0] = 2; }); }, false},
      {"branch count",
       [](Tree& t) {
         auto page = t.store().get_page_mut(t.slot().header->root);
         ASSERT_TRUE(page);
         // A branch that claims no keys cannot separate children, and must be refused before a
         // child is chosen.
         store_u16(&page->memory_mut()[2], 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree(512);
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:02}", i)), Bytes(filler(30))));
    }
    tree.commit();
    c.damage(tree);
    // Keys of the first leaf, removed in turn until it turns partial and its neighbour is read.
    for (int i = 0; i < 12; ++i) {
      auto r = c.insert ? tree.insert(as_bytes("k00"), as_bytes("v"))
                        : tree.remove(as_bytes(fmt::format("k{:02}", i)));
      if (!r) {
        EXPECT_EQ(r.error().kind(), StoreError::Kind::Corrupted) << r.error().text();
        break;
      }
      // Reached only after a step that succeeded; by the twelfth the leaf would be empty and the
      // damage should have been met.
      ASSERT_LT(i, 11) << "no removal met the damage";
    }
    auto found = tree.get(as_bytes("k01"));
    if (found)
      continue;
    // The lookup may still answer or may be refused, but damage in a page must not be reported as
    // a failed read or write.
    EXPECT_NE(found.error().kind(), StoreError::Kind::Io);
  }
}

// A branch naming a page above it: insertions and removals stop at the depth bound.
TEST(Mutation, ACycleOfBranchesEndsAtTheDepthBound) {
  Tree tree(512);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:02}", i)), Bytes(filler(30))));
  }
  tree.commit();
  // Forty entries of 41 bytes do not fit one leaf, so the root is a branch.
  const PageNumber root = tree.slot().header->root;
  {
    auto page = tree.store().get_page_mut(root);
    ASSERT_TRUE(page);
    // Slot 0 now leads back to the root, and k00, the smallest key, is always sent to slot 0. Only
    // the depth bound can end this descent.
    BranchMutator(page->memory_mut()).write_child(0, root, CHECKSUM_PENDING);
  }
  auto inserted = tree.insert(as_bytes("k00"), as_bytes("v"));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text(), "DB corrupted: Btree exceeded maximum depth");
  // A second tree, since the first one refuses every operation after its failed insertion.
  Tree again(512);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(again.insert(as_bytes(fmt::format("k{:02}", i)), Bytes(filler(30))));
  }
  again.commit();
  {
    auto page = again.store().get_page_mut(again.slot().header->root);
    ASSERT_TRUE(page);
    BranchMutator(page->memory_mut()).write_child(0, again.slot().header->root, CHECKSUM_PENDING);
  }
  auto removed = again.remove(as_bytes("k00"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "DB corrupted: Btree exceeded maximum depth");
}

// ---- in-place replacement ----

TEST(ReplaceInPlace, OverwritesAlongThePathWithoutAllocating) {
  Tree tree(512);
  for (int i = 0; i < 80; ++i) {
    // An entry takes 8 + 3 + 20 = 31 bytes and sixteen fill a leaf with 500, so the 80 keys make
    // several leaves, with k00, k01, k02 and k05 all in the first.
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:02}", i)), Bytes(filler(20, 'a'))));
  }
  const TreeHeader header = *tree.slot().header;
  const auto leaves = leaves_of(tree.store(), header.root);
  const ByteVec before(read(tree.store(), leaves[0]).memory().begin(),
                       read(tree.store(), leaves[0]).memory().end());
  const uint64_t attempts = tree.store().allocation_attempts();
  auto ctx = tree.context();
  // The new value is as long as the old one, so no offset changes and only value bytes are
  // written.
  ASSERT_TRUE((btree_replace_value_in_place<BytesKey, VariableValue>(ctx, as_bytes("k00"),
                                                                     Bytes(filler(20, 'b')))));
  {
    const ReadOnlyPage same = read(tree.store(), leaves[0]);
    size_t changed = 0;
    for (size_t i = 0; i < before.size(); ++i)
      changed += before[i] != same.memory()[i];
    // Every a becomes a b, so exactly 20 bytes differ; one more would mean that something beside
    // the value was written.
    EXPECT_EQ(changed, 20u);  // the value bytes only
  }
  ASSERT_TRUE((btree_replace_value_in_place<BytesKey, VariableValue>(ctx, as_bytes("k01"),
                                                                     as_bytes("short"))));
  EXPECT_EQ(tree.store().allocation_attempts(), attempts);
  EXPECT_EQ(tree.slot().header->root, header.root);
  EXPECT_EQ(tree.slot().header->length, header.length);
  EXPECT_EQ(tree.slot().header->checksum, CHECKSUM_PENDING);
  auto found = tree.get(as_bytes("k01"));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(text_of(**found), "short");
  auto other = tree.get(as_bytes("k02"));
  ASSERT_TRUE(other && *other);
  // The shorter value of k01 must not disturb the entry behind it.
  EXPECT_EQ(**other, filler(20, 'a'));
  // The branch slot of the leaf records the pending checksum, with the same page number.
  tree.commit();
  ASSERT_TRUE(tree.insert(as_bytes("k05"), Bytes(filler(40))));  // makes the path uncommitted
  const auto path_leaves = leaves_of(tree.store(), tree.slot().header->root);
  // A new context for the state after the commit and the insertion. The insertion first had to
  // copy the path, because a committed leaf may not be replaced in place.
  auto ctx2 = tree.context();
  ASSERT_TRUE((
      btree_replace_value_in_place<BytesKey, VariableValue>(ctx2, as_bytes("k05"), as_bytes("x"))));
  const ReadOnlyPage root = read(tree.store(), tree.slot().header->root);
  const BranchAccessor branch(root.memory(), root.number, std::nullopt);
  // The first part of the answer is the slot index, used to read the checksum recorded for that
  // leaf.
  auto child = branch.child_for_key<BytesKey>(as_bytes("k05"));
  ASSERT_TRUE(child);
  EXPECT_EQ(*branch.child_checksum(child->first), CHECKSUM_PENDING);
  // The same leaves under the same numbers: the replacement moved no page and touched the branch
  // only for the checksum.
  EXPECT_EQ(leaves_of(tree.store(), tree.slot().header->root), path_leaves);
  expect_clean(tree);
}

// The contract breaches of an in-place replacement, each run in a tree with the key "k".
void replace_in_place(bool committed, bool empty, std::string_view key, std::string_view value) {
  // Each flag breaks or keeps one precondition. The results are thrown away, as the call is
  // expected to stop the process and not to return an error.
  Tree tree(512);
  if (!empty)
    (void)tree.insert(as_bytes("k"), as_bytes("value"));
  if (committed)
    tree.commit();
  auto ctx = tree.context();
  (void)btree_replace_value_in_place<BytesKey, VariableValue>(ctx, as_bytes(key), as_bytes(value));
}

TEST(ReplaceInPlaceDeathTest, BrokenPreconditionsStopTheProcess) {
  // In this style the test program is started anew for each death check, so threads already
  // running in the parent do no harm.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The stored value has 5 bytes and the new one 12; a replacement in place can shrink a value but
  // not lengthen it. The patterns are regular expressions, hence the escaped brackets.
  EXPECT_DEATH(replace_in_place(false, false, "k", "longer value"), "value.len\\(\\) <= old_len");
  EXPECT_DEATH(replace_in_place(false, false, "x", "v"), "assertion failed: found");
  EXPECT_DEATH(replace_in_place(false, true, "k", "v"), "Key not found \\(tree is empty\\)");
  // The key exists and the value fits, so only the committed leaf can stop this call.
  EXPECT_DEATH(replace_in_place(true, false, "k", "v"), "uncommitted");
}

}  // namespace
}  // namespace kelm::testing
