// Point lookups and the depth limits of lookups and cursors, snapshots, cursors over leaves
// without entries, range bounds in a key type's own order, and the system-tree keys.
#include <gtest/gtest.h>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/btree_cursor_range.hpp"
#include "kelm/tree_store/system_keys.hpp"
#include "kelm/tree_store/tests/tree_test_support.hpp"

namespace kelm::testing {
namespace {

constexpr TreeLayout kVarVar{};

// Writes one leaf straight through the builder, without a tree. The keys are pushed as given, so
// the caller must list them in ascending order. Each value is "v:" plus its key, which is why the
// depth test expects "v:z".
PageNumber build_leaf_page(PageStore& store, PageTracker& tracker,
                           const std::vector<std::string>& keys) {
  LeafBuilder leaf(store, tracker, keys.size(), kVarVar);
  std::vector<std::string> values;
  for (const std::string& k : keys)
    values.push_back("v:" + k);
  for (size_t i = 0; i < keys.size(); ++i)
    leaf.push(as_bytes(keys[i]), as_bytes(values[i]));
  auto built = std::move(leaf).build();
  EXPECT_TRUE(built);
  return built->page_number();
}

// `branches` branch pages, each with the key "m", a leaf of "a" left and the next level right,
// above a leaf of "z".
PageNumber build_chain(PageStore& store, PageTracker& tracker, size_t branches) {
  // One leaf of "a" serves as the left child of every branch, so a chain of n branches costs n + 2
  // pages. Since "z" sorts above "m", the way to it runs through all n branches and then the leaf;
  // n = 0 would give the bare leaf.
  const PageNumber a = build_leaf_page(store, tracker, {"a"});
  PageNumber below = build_leaf_page(store, tracker, {"z"});
  for (size_t i = 0; i < branches; ++i) {
    BranchBuilder branch(store, tracker, 2, std::nullopt);
    branch.push_child(a, CHECKSUM_PENDING);
    branch.push_key(as_bytes("m"));
    branch.push_child(below, CHECKSUM_PENDING);
    auto built = std::move(branch).build();
    EXPECT_TRUE(built);
    below = built->page_number();
  }
  return below;
}

TEST(Lookup, DepthLimits) {
  struct Case {
    size_t branches;
    bool get_ok, last_ok, cursor_ok;
  };
  // A lookup examines at most 128 pages, the greatest-key descent 129, a cursor path holds at
  // most 128 branch pages.
  const Case cases[] = {
      {127, true, true, true}, {128, false, true, true}, {129, false, false, false}};
  // With 127 branches the path to "z" is 128 pages, just within the lookup limit. With 128
  // branches it is 129 pages: the lookup fails, while the greatest-key descent and the cursor,
  // whose limit counts branch pages alone, still pass. One more branch exceeds all three limits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.branches);
    auto store = std::make_shared<MemoryPageStore>();
    PageTracker tracker;
    const PageNumber root = build_chain(*store, tracker, c.branches);
    auto tree =
        ReadOnlyTree::open(TreeHeader{root, CHECKSUM_PENDING, 2}, ReadHint::Clean, nullptr, store);
    ASSERT_TRUE(tree);
    auto got = btree_get<BytesKey, VariableValue>(*tree, as_bytes("z"));
    EXPECT_EQ(got.has_value(), c.get_ok);
    if (got) {
      EXPECT_EQ(text_of((*got)->bytes()), "v:z");
    } else {
      EXPECT_EQ(got.error().text(), "DB corrupted: Btree exceeded maximum depth");
    }
    auto last = btree_last<BytesKey, VariableValue>(*tree);
    EXPECT_EQ(last.has_value(), c.last_ok);
    if (last) {
      EXPECT_EQ(text_of((*last)->key.bytes()), "z");
    }
    TreeCursor<BytesKey, VariableValue> cursor(store, root, ReadHint::Clean);
    auto sought = cursor.seek(SeekTarget::end());
    EXPECT_EQ(sought.has_value(), c.cursor_ok);
    if (!sought) {
      EXPECT_EQ(sought.error().kind(), StoreError::Kind::Corrupted);
      // The failed seek reported Corrupted, but a later step answers PreviousIo: the cursor
      // remembers that it failed and does not repeat the first cause.
      auto step = cursor.step(Direction::Backward);
      ASSERT_FALSE(step);
      EXPECT_EQ(step.error().kind(), StoreError::Kind::PreviousIo);
    }
  }
}

TEST(Lookup, EmptyTreesSingleRowsAndEmptyRootLeaves) {
  auto store = std::make_shared<MemoryPageStore>();
  // No header means no root page. Both lookups then succeed and answer that there is no entry,
  // which is different from an error; hence the check of the result first and of its content
  // second.
  auto none = ReadOnlyTree::open(std::nullopt, ReadHint::Clean, nullptr, store);
  ASSERT_TRUE(none);
  auto absent = btree_get<BytesKey, VariableValue>(*none, as_bytes("a"));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  auto no_last = btree_last<BytesKey, VariableValue>(*none);
  ASSERT_TRUE(no_last);
  EXPECT_FALSE(*no_last);

  // The single-row table with the empty key finds its row.
  TestTree<UnitKey, FixedValue<8>> unit(512);
  const ByteVec id = {1, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(unit.insert({}, id));
  auto row = unit.get({});
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, id);

  // A root leaf whose count reads zero finds nothing; its greatest entry is Corrupted.
  TestTree<BytesKey, VariableValue> tree(512);
  ASSERT_TRUE(tree.insert(as_bytes("a"), as_bytes("v")));
  tree.commit();
  {
    // The inner block ends the mutable access before the snapshot reads the page. The two bytes at
    // offset 2 of a leaf hold its entry count; the entry itself stays in the page.
    auto page = tree.store().get_page_mut(tree.slot().header->root);
    ASSERT_TRUE(page);
    store_u16(&page->memory_mut()[2], 0);
  }
  auto snapshot = tree.snapshot();
  ASSERT_TRUE(snapshot);
  auto found = btree_get<BytesKey, VariableValue>(*snapshot, as_bytes("a"));
  ASSERT_TRUE(found);
  EXPECT_FALSE(*found);
  // A search over zero entries can answer that the key is absent, but a tree with a root has to
  // have a greatest entry, so an empty leaf here counts as damage.
  auto last = btree_last<BytesKey, VariableValue>(*snapshot);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), StoreError::Kind::Corrupted);
}

TEST(Lookup, ASnapshotKeepsAnsweringFromItsRoot) {
  TestTree<BytesKey, VariableValue> tree(512);
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:03}", i)), as_bytes("old")));
  }
  tree.commit();
  auto before = tree.snapshot();
  ASSERT_TRUE(before);
  // The 50 even keys get a longer value, and k001, k005 and so on up to k097, 25 keys, are
  // removed. The loop below must still find 100 rows with "old" through the earlier snapshot, so
  // none of these changes may alter what its pages hold.
  for (int i = 0; i < 100; i += 2)
    ASSERT_TRUE(tree.insert(as_bytes(fmt::format("k{:03}", i)), as_bytes("new!")));
  for (int i = 1; i < 100; i += 4)
    ASSERT_TRUE(tree.remove(as_bytes(fmt::format("k{:03}", i))));
  for (int i = 0; i < 100; ++i) {
    auto old = btree_get<BytesKey, VariableValue>(*before, as_bytes(fmt::format("k{:03}", i)));
    ASSERT_TRUE(old && *old) << i;
    EXPECT_EQ(text_of((*old)->bytes()), "old");
  }
  auto now = tree.get(as_bytes("k000"));
  ASSERT_TRUE(now && *now);
  EXPECT_EQ(text_of(**now), "new!");
  EXPECT_FALSE(*tree.get(as_bytes("k001")));
}

TEST(Cursor, LeavesWithoutEntriesArePassedOver) {
  auto store = std::make_shared<MemoryPageStore>();
  PageTracker tracker;
  const PageNumber left = build_leaf_page(*store, tracker, {"a", "b"});
  PageNumber empty;
  {
    auto page = store->allocate(4096, tracker);
    ASSERT_TRUE(page);
    auto mem = page->memory_mut();
    mem[0] = kLeafPageType;
    store_u16(&mem[2], 0);
    empty = page->page_number();
  }
  const PageNumber right = build_leaf_page(*store, tracker, {"c", "d"});
  BranchBuilder parent(*store, tracker, 3, std::nullopt);
  // The separators keep the order of the children: "b" is the greatest key on the left, "c" lies
  // above "bb", and the empty leaf covers the span between the two.
  parent.push_child(left, CHECKSUM_PENDING);
  parent.push_key(as_bytes("b"));
  parent.push_child(empty, CHECKSUM_PENDING);
  parent.push_key(as_bytes("bb"));
  parent.push_child(right, CHECKSUM_PENDING);
  auto built = std::move(parent).build();
  ASSERT_TRUE(built);
  const PageNumber root = built->page_number();
  // Overwriting built destroys the page handle it held, so the test no longer holds the root page
  // when the cursor reads it.
  built = std::unexpected(StoreError::previous_io());
  TreeCursor<BytesKey, VariableValue> cursor(store, root, ReadHint::Clean);
  ASSERT_TRUE(cursor.seek(SeekTarget::start()));
  std::string forward, backward;
  // The loop ends at the first step without an entry, so a step that stopped at the empty leaf
  // would leave "ab" here. The backward walk goes on with the same cursor, from the place behind
  // "d".
  while (auto e = *cursor.step(Direction::Forward))
    forward += text_of(e->key());
  while (auto e = *cursor.step(Direction::Backward))
    backward += text_of(e->key());
  EXPECT_EQ(forward, "abcd");
  EXPECT_EQ(backward, "dcba");
}

TEST(Cursor, ASeekAtTheEndOfALeafStepsIntoTheNext) {
  // Text separators are shortened: "b" stands between "apple" and "banana"; "az" lies above
  // every key of the left leaf and at or below the separator.
  TestTree<TextKey, VariableValue> tree(512);
  for (const char* k : {"apple", "banana"}) {
    // Two values of 300 bytes exceed a page of 512, so the two keys cannot share a leaf and the
    // tree gets a separator.
    ASSERT_TRUE(tree.insert(as_bytes(k), Bytes(ByteVec(300, 'v'))));
  }
  ASSERT_TRUE(tree.snapshot());
  TreeCursor<TextKey, VariableValue> cursor(tree.store_handle(), tree.slot().header->root,
                                            ReadHint::MayBeDirty);
  ASSERT_TRUE(cursor.seek(SeekTarget::lower_bound(as_bytes("az"))));
  // Because "az" sorts below the separator "b", the seek goes down to the left leaf, and as
  // "apple" is smaller than "az" the position is behind the last entry. The step then has to cross
  // to the next leaf.
  EXPECT_EQ(cursor.index(), cursor.num_pairs());
  auto e = cursor.step(Direction::Forward);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(text_of((*e)->key()), "banana");
}

// Emptiness and bounds of a range follow the key type's order: for the freed-page tables'
// little-endian keys, not the bytes.
TEST(RangeCursor, BoundsUseTheKeyOrder) {
  using K = TxnIdWithPaginationKey;
  TestTree<K, VariableValue> tree(512);
  // A key is 16 bytes, transaction then page, each with its low byte first. Transaction 256 starts
  // with 00 01 and transaction 1 with 01 00, so a byte comparison would put 256 first.
  auto key = [](uint64_t txn, uint64_t page) {
    const auto b = TransactionIdWithPagination{txn, page}.to_bytes();
    return ByteVec(b.begin(), b.end());
  };
  for (uint64_t txn : {1, 2, 256, 257}) {
    for (uint64_t page : {0, 5})
      ASSERT_TRUE(tree.insert(key(txn, page), ByteVec(40, 1)));
  }
  auto snapshot = tree.snapshot();
  ASSERT_TRUE(snapshot);
  auto read_all = [&](KeyBound start, KeyBound end) {
    auto range =
        TreeRangeCursor<K, VariableValue>::create(*snapshot, std::move(start), std::move(end));
    std::vector<std::pair<uint64_t, uint64_t>> out;
    while (auto e = *range.next(RangeSide::Front)) {
      out.emplace_back(load_u64(e->key().data()), load_u64(e->key().data() + 8));
    }
    return out;
  };
  EXPECT_EQ(
      read_all(KeyBound::included(key(1, 5)), KeyBound::excluded(key(257, 0))),
      (std::vector<std::pair<uint64_t, uint64_t>>{{1, 5}, {2, 0}, {2, 5}, {256, 0}, {256, 5}}));
  // (256, 0) comes after (1, 5) although its bytes come first: the range is empty.
  auto reversed = TreeRangeCursor<K, VariableValue>::create(
      *snapshot, KeyBound::included(key(256, 0)), KeyBound::included(key(1, 5)));
  EXPECT_TRUE(reversed.exhausted());

  struct Case {
    const char* name;
    KeyBound start, end;
    bool empty;
  };
  // Exhaustion is judged here from the two bounds, not from the rows: no row is at or above (999,
  // 0), yet that range does not count as exhausted. A range of one key is non-empty only if both
  // bounds include it.
  const Case cases[] = {
      {"start above end", KeyBound::included(key(2, 0)), KeyBound::included(key(1, 0)), true},
      {"one key, both included", KeyBound::included(key(2, 0)), KeyBound::included(key(2, 0)),
       false},
      {"one key, start excluded", KeyBound::excluded(key(2, 0)), KeyBound::included(key(2, 0)),
       true},
      {"one key, end excluded", KeyBound::included(key(2, 0)), KeyBound::excluded(key(2, 0)), true},
      {"start unbounded", KeyBound::unbounded(), KeyBound::excluded(key(0, 0)), false},
      {"end unbounded", KeyBound::included(key(999, 0)), KeyBound::unbounded(), false},
  };
  for (const Case& c : cases) {
    auto range = TreeRangeCursor<K, VariableValue>::create(*snapshot, c.start, c.end);
    EXPECT_EQ(range.exhausted(), c.empty) << c.name;
  }
  auto empty_tree = ReadOnlyTree::open(std::nullopt, ReadHint::Clean, nullptr, tree.store_handle());
  auto nothing = TreeRangeCursor<K, VariableValue>::create(*empty_tree, KeyBound::unbounded(),
                                                           KeyBound::unbounded());
  EXPECT_FALSE(*nothing.next(RangeSide::Front));
  EXPECT_FALSE(*nothing.next(RangeSide::Back));
}

// ---- system-tree keys ----

TEST(SystemKeys, PrintedForms) {
  EXPECT_EQ(fmt::format("{}", TransactionId{42}), "TransactionId(42)");
  using S = WriteSlotState;
  EXPECT_EQ(fmt::format("{}", S{S::Live{TransactionId{42}}}), "Live(TransactionId(42))");
  EXPECT_EQ(fmt::format("{}", S{S::Free{}}), "Free");
  EXPECT_EQ(fmt::format("{}", S{S::Initializing{}}), "Initializing");
  EXPECT_EQ(fmt::format("{}", S{S::Finalizing{}}), "Finalizing");
  EXPECT_EQ(savepoint_type_name(), TypeName::internal("kelm::SavepointId"));
}

TEST(SystemKeys, AllocatorStateKeysOrderAndRanges) {
  // Builds the key bytes by hand, a tag byte followed by the region in the machine's byte order,
  // so that keys with an invalid tag, such as 9, can be made too.
  auto raw = [](uint8_t tag, uint32_t region) {
    ByteVec k(5);
    k[0] = tag;
    std::memcpy(&k[1], &region, 4);
    return k;
  };
  bool damaged = false;
  auto cmp = [&](const ByteVec& a, const ByteVec& b) {
    return AllocatorStateTreeKey::compare(a, b, damaged);
  };
  // The tag decides first and the region second: (3, 999) comes before (4, 0) despite its larger
  // region. Tags 0 and 2 compare as equal.
  EXPECT_EQ(cmp(raw(0, 0), raw(2, 0)), std::weak_ordering::equivalent);
  EXPECT_EQ(cmp(raw(3, 7), raw(2, 0)), std::weak_ordering::greater);
  EXPECT_EQ(cmp(raw(3, 7), raw(3, 9)), std::weak_ordering::less);
  EXPECT_EQ(cmp(raw(3, 999), raw(4, 0)), std::weak_ordering::less);
  EXPECT_EQ(cmp(raw(4, 0), raw(5, 0)), std::weak_ordering::less);
  // A comparison returns just an ordering, so it reports a bad key through the flag. Nothing here
  // resets the flag, so it must still be clear after the valid tags and before tag 9 is tried.
  EXPECT_FALSE(damaged);
  (void)cmp(raw(9, 0), raw(4, 0));
  EXPECT_TRUE(damaged);

  TestTree<AllocatorStateTreeKey, VariableValue> tree(512);
  for (uint32_t r = 0; r < 12; ++r)
    ASSERT_TRUE(tree.insert(raw(3, r), ByteVec(8, 1)));
  const PageNumber root = tree.slot().header->root;
  auto start = [&](KeyBound from, KeyBound to) {
    return range_start_allocator_state(std::move(from), std::move(to), root, tree.store_handle(),
                                       ReadHint::MayBeDirty);
  };
  // The same key at both ends gives an empty range if one side excludes it, and that one row if
  // both include it.
  EXPECT_TRUE(start(KeyBound::included(raw(3, 5)), KeyBound::excluded(raw(3, 5))).exhausted());
  auto one = start(KeyBound::included(raw(3, 5)), KeyBound::included(raw(3, 5)));
  EXPECT_FALSE(one.exhausted());
  auto e = one.next(RangeSide::Front);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(copy_of((*e)->key()), raw(3, 5));
  EXPECT_FALSE(*one.next(RangeSide::Front));
  // No root is given, so the full range ends at once, although the store holds the twelve rows
  // inserted above.
  auto all = range_start_full<AllocatorStateTreeKey, VariableValue>(
      std::nullopt, tree.store_handle(), ReadHint::MayBeDirty);
  EXPECT_FALSE(*all.next(RangeSide::Front));

  // Keys and ids read back from guards; wrong forms are Corrupted.
  const ByteVec region = raw(3, 7), bad_tag = raw(9, 0), id = {42, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*allocator_state_key_from_guard(ValueGuard(PageHandle(OwnedBytes(region)), 0, 5)),
            AllocatorStateKey::for_region(7));
  EXPECT_FALSE(allocator_state_key_from_guard(ValueGuard(PageHandle(OwnedBytes(bad_tag)), 0, 5)));
  EXPECT_EQ(*id_from_value_guard(ValueGuard(PageHandle(OwnedBytes(id)), 0, 8)), 42u);
  // The buffer still has eight bytes, but the guard covers seven of them and an id needs eight:
  // the length of the guard counts, not that of the buffer.
  auto short_id = id_from_value_guard(ValueGuard(PageHandle(OwnedBytes(id)), 0, 7));
  ASSERT_FALSE(short_id);
  EXPECT_EQ(short_id.error().kind(), StoreError::Kind::Corrupted);
}

TEST(SystemKeys, SavepointsNeedReleaseWhenTheStoredOnesDisagree) {
  const std::map<SavepointId, TransactionId> registered = {{SavepointId{1}, TransactionId{10}},
                                                           {SavepointId{2}, TransactionId{20}},
                                                           {SavepointId{3}, TransactionId{30}}};
  const std::map<SavepointId, TransactionId> persistent = {{SavepointId{1}, TransactionId{10}},
                                                           {SavepointId{2}, TransactionId{21}}};
  // Savepoint 1 has transaction 10 in both maps and stays. Savepoint 2 is stored with 21 instead
  // of 20, and savepoint 3 is not stored at all, so both need a release.
  EXPECT_FALSE(savepoint_needs_release(SavepointId{1}, persistent, registered));
  EXPECT_TRUE(savepoint_needs_release(SavepointId{2}, persistent, registered));
  EXPECT_TRUE(savepoint_needs_release(SavepointId{3}, persistent, registered));
}

}  // namespace
}  // namespace kelm::testing
