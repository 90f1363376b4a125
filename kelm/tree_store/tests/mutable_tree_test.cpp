// The mutable tree handle: seeded model runs over three tables of one transaction, the refusal
// of every use while a deferred removal's guard is held, the size checks, the freed-page flush,
// closing a write table and the table tree's definition store.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "kelm/tree_store/btree_cursor.hpp"
#include "kelm/tree_store/extract_if.hpp"
#include "kelm/tree_store/tests/write_txn_support.hpp"

namespace kelm::testing {
namespace {

constexpr uint32_t kPageSize = 512;

using TagsTree = MutableTree<BytesKey, FixedValue<33>>;
using FreedTree = MutableTree<TxnIdWithPaginationKey, VariableValue>;
using TextTree = MutableTree<TextKey, VariableValue>;

template <class K>
using Model = std::map<ByteVec, ByteVec, KeyLess<K>>;

ByteVec txn_key(uint64_t id, uint64_t pagination) {
  ByteVec key(16);
  std::memcpy(key.data(), &id, 8);
  std::memcpy(key.data() + 8, &pagination, 8);
  return key;
}

// Whether every page from the root down to the leaf that holds `key` was written by the running
// transaction: the condition of an in-place overwrite.
template <class K, class V>
bool path_uncommitted(MutableTree<K, V>& tree, Bytes key) {
  if (!tree.root())
    return false;
  TreeCursor<K, V> cursor(tree.pages(), tree.root()->root, ReadHint::MayBeDirty);
  if (!cursor.seek(SeekTarget::lower_bound(key)))
    return false;
  for (const BranchFrame& frame : cursor.stack()) {
    if (!tree.pages()->is_uncommitted(frame.page.number))
      return false;
  }
  return tree.pages()->is_uncommitted(cursor.leaf()->number);
}

class MutableTreeModel : public ::testing::TestWithParam<uint64_t> {};

// Seeded random inserts, removals, reservations and in-place overwrites through one handle per
// table, checked against std::map with the tree checker after every step.
TEST_P(MutableTreeModel, ThreeTablesOfOneTransaction) {
  std::mt19937_64 rng(GetParam());
  TxnFixture fx(kPageSize);
  TagsTree tags = fx.tree<BytesKey, FixedValue<33>>();
  FreedTree freed = fx.tree<TxnIdWithPaginationKey, VariableValue>();
  TextTree text = fx.tree<TextKey, VariableValue>();
  Model<BytesKey> tags_model;
  Model<TxnIdWithPaginationKey> freed_model;
  Model<TextKey> text_model;
  // Overwrites in place may shrink values, which no rebalancing follows.
  fx.relaxed[&text] = CheckOptions{.leaf_fill = false};

  auto random_bytes = [&](size_t n) {
    ByteVec v(n);
    for (auto& b : v)
      b = uint8_t(rng());
    return v;
  };
  auto tag_key = [&] {
    ByteVec key = bytes_of(fmt::format("tag-{}", rng() % 400));
    key.resize(key.size() + rng() % 24, uint8_t('x'));
    return key;
  };
  auto text_key = [&] { return bytes_of(fmt::format("table \xc3\xa9{:03}", rng() % 300)); };
  auto pick = [&](auto& model) {
    auto it = model.begin();
    std::advance(it, rng() % model.size());
    return it->first;
  };
  auto check = [&](size_t step, const char* what) {
    auto problems = fx.check({}, tags, freed, text);
    ASSERT_TRUE(problems.empty()) << "step " << step << " (" << what << "): " << problems[0];
    ASSERT_EQ(tags.len(), tags_model.size());
    ASSERT_EQ(freed.len(), freed_model.size());
    ASSERT_EQ(text.len(), text_model.size());
  };
  // Inserts into any of the three tables and compares the replaced value.
  // Entries stay small beside the page and replacements never shrink a value, so that splits and
  // replacements leave every leaf a third full.
  auto insert = [&](auto& tree, auto& model, ByteVec key, ByteVec value) {
    if (auto it = model.find(key); it != model.end() && value.size() < it->second.size())
      value.resize(it->second.size(), uint8_t(0x5A));
    auto replaced = tree.insert_checked(key, value);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
    auto it = model.find(key);
    ASSERT_EQ(replaced->has_value(), it != model.end());
    if (*replaced) {
      ASSERT_EQ(copy_of((*replaced)->bytes()), it->second);
    }
    model[key] = value;
  };
  // Removes a present key; a guard that still owes its removal is kept for a while, and every
  // use of the tree is refused until it goes.
  auto remove = [&](auto& tree, auto& model, const ByteVec& key) {
    auto removed = tree.remove(key);
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    ASSERT_TRUE(removed->has_value());
    ASSERT_EQ(copy_of((*removed)->bytes()), model.at(key));
    const bool deferred = (*removed)->has_pending_removal();
    EXPECT_EQ(tree.snapshot_get(key).has_value(), !deferred);
    if (deferred) {
      EXPECT_FALSE(tree.insert(key, model.at(key)).has_value());
      EXPECT_FALSE(tree.remove(key).has_value());
      EXPECT_FALSE(tree.snapshot_last().has_value());
    }
    removed->reset();
    model.erase(key);
    auto gone = tree.snapshot_get(key);
    ASSERT_TRUE(gone.has_value()) << gone.error().text();
    ASSERT_FALSE(gone->has_value());
  };

  for (size_t step = 0; step < 700; ++step) {
    const int dice = static_cast<int>(rng() % 100);
    const bool grow = tags_model.size() + freed_model.size() + text_model.size() < 600;
    if (dice < (grow ? 20 : 12)) {
      insert(tags, tags_model, tag_key(), random_bytes(33));
      check(step, "tags insert");
    } else if (dice < 28 && !tags_model.empty()) {
      remove(tags, tags_model, pick(tags_model));
      check(step, "tags remove");
    } else if (dice < (grow ? 42 : 36)) {
      insert(freed, freed_model, txn_key(rng() % 50, rng() % 8), random_bytes(8 + rng() % 40));
      check(step, "freed insert");
    } else if (dice < 48) {
      // A reservation, filled in place through its writable guard.
      const ByteVec key = txn_key(rng() % 50, rng() % 8);
      size_t length = 8 + rng() % 40;
      if (auto it = freed_model.find(key); it != freed_model.end())
        length = std::max(length, it->second.size());
      auto reserved = freed.insert_empty_page_list(key, length);
      ASSERT_TRUE(reserved.has_value()) << reserved.error().text();
      ASSERT_EQ(reserved->length(), length);
      ASSERT_EQ(copy_of(reserved->bytes()), ByteVec(length, 0));
      const ByteVec fill = random_bytes(length);
      std::memcpy(reserved->bytes_mut().data(), fill.data(), length);
      reserved = std::unexpected(StoreError::previous_io());  // hands the page back
      freed_model[key] = fill;
      check(step, "reservation");
    } else if (dice < 56 && !freed_model.empty()) {
      remove(freed, freed_model, pick(freed_model));
      check(step, "freed remove");
    } else if (dice < (grow ? 72 : 64)) {
      insert(text, text_model, text_key(), random_bytes(4 + rng() % 40));
      check(step, "text insert");
    } else if (dice < 84 && !text_model.empty()) {
      // An in-place overwrite where the path allows it, otherwise a removal.
      const ByteVec key = pick(text_model);
      if (path_uncommitted(text, key)) {
        const size_t old_length = text_model.at(key).size();
        const ByteVec value = random_bytes(rng() % (old_length + 1));
        auto written = text.insert_inplace(key, value);
        ASSERT_TRUE(written.has_value()) << written.error().text();
        ASSERT_EQ(text.root()->checksum, CHECKSUM_PENDING);
        text_model[key] = value;
        check(step, "in-place overwrite");
      } else {
        remove(text, text_model, key);
        check(step, "text remove");
      }
    } else if (dice < 90) {
      auto absent = tags.remove(bytes_of("never stored"));
      ASSERT_TRUE(absent.has_value());
      ASSERT_FALSE(absent->has_value());
    } else {
      fx.commit(tags, freed, text);
      check(step, "commit");
    }
    ASSERT_FALSE(fx.txn->poisoned);

    // Lookups through snapshots of the current roots.
    for (auto* model : {&text_model}) {
      if (model->empty())
        continue;
      const ByteVec key = pick(*model);
      auto found = text.snapshot_get(key);
      ASSERT_TRUE(found.has_value() && found->has_value());
      ASSERT_EQ(copy_of((*found)->bytes()), model->at(key));
    }
    if (!freed_model.empty()) {
      auto last = freed.snapshot_last();
      ASSERT_TRUE(last.has_value() && last->has_value());
      ASSERT_EQ(copy_of((*last)->key.bytes()), freed_model.rbegin()->first);
      ASSERT_EQ(copy_of((*last)->value.bytes()), freed_model.rbegin()->second);
    }
  }

  // A range over the whole tags table gives the model in order.
  auto range = tags.range(KeyBound::unbounded(), KeyBound::unbounded());
  ASSERT_TRUE(range.has_value()) << range.error().text();
  auto expected = tags_model.begin();
  while (true) {
    auto entry = range->next(RangeSide::Front);
    ASSERT_TRUE(entry.has_value()) << entry.error().text();
    if (!*entry)
      break;
    ASSERT_NE(expected, tags_model.end());
    ASSERT_EQ(copy_of((*entry)->key()), expected->first);
    ASSERT_EQ(copy_of((*entry)->value()), expected->second);
    ++expected;
  }
  EXPECT_EQ(expected, tags_model.end());
}

INSTANTIATE_TEST_SUITE_P(Seeds, MutableTreeModel, ::testing::Values(11, 12, 13));

// While the guard of a removal deferred in its leaf lives, the header already counts the entry
// gone: reads, edits, finalising and closing the table are refused until it is released.
TEST(MutableTree, HeldDeferredRemovalRefusesEveryUse) {
  TxnFixture fx(kPageSize);
  auto table =
      std::make_unique<WriteTable<TextKey, VariableValue>>(fx.txn, nullptr, "t", std::nullopt);
  TextTree& tree = table->tree();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(tree.insert(bytes_of(fmt::format("k{}", i)), ByteVec(60, uint8_t('v'))));
  auto removed = tree.remove(bytes_of("k2"));
  ASSERT_TRUE(removed.has_value() && removed->has_value());
  ASSERT_TRUE((*removed)->has_pending_removal());
  EXPECT_EQ(tree.len(), 4u);

  const std::string refusal =
      "I/O error: The guard of a removed value is still held: release it before the table is used "
      "again";
  auto expect_refused = [&](const auto& result, const char* what) {
    ASSERT_FALSE(result.has_value()) << what;
    EXPECT_EQ(result.error().text(), refusal) << what;
  };
  expect_refused(tree.snapshot_get(bytes_of("k1")), "get");
  expect_refused(tree.snapshot_last(), "last");
  expect_refused(tree.range(KeyBound::unbounded(), KeyBound::unbounded()), "range");
  expect_refused(tree.insert(bytes_of("k9"), bytes_of("v")), "insert");
  expect_refused(tree.remove(bytes_of("k1")), "remove");
  expect_refused(tree.insert_inplace(bytes_of("k1"), bytes_of("v")), "in-place");
  expect_refused(tree_finalize_checksums(tree), "finalise");
  {
    auto extract = extract_if_range(tree, KeyBound::unbounded(), KeyBound::unbounded(),
                                    [](Bytes, Bytes) { return true; });
    expect_refused(extract.next(), "extract-if");
  }
  EXPECT_FALSE(fx.txn->poisoned) << "a refusal changes nothing";
  EXPECT_FALSE(tree.slot().failed);

  // The guard still reads the removed value; releasing it makes the tree whole again.
  EXPECT_EQ(copy_of((*removed)->bytes()), ByteVec(60, uint8_t('v')));
  removed->reset();
  auto problems = fx.check({}, tree);
  ASSERT_TRUE(problems.empty()) << problems[0];
  {
    auto found = tree.snapshot_get(bytes_of("k3"));
    ASSERT_TRUE(found.has_value() && found->has_value());
  }
  ASSERT_TRUE(tree.insert(bytes_of("k9"), ByteVec(60, uint8_t('w'))));

  // A table closed while such a guard lives poisons the transaction and stages nothing.
  auto again = tree.remove(bytes_of("k9"));
  ASSERT_TRUE(again.has_value() && again->has_value() && (*again)->has_pending_removal());
  table.reset();
  EXPECT_TRUE(fx.txn->poisoned);
  EXPECT_TRUE(fx.txn->staged.empty());
  EXPECT_EQ(fx.txn->closed, std::vector<std::string>{"t"});
}

TEST(MutableTree, ClosingATableStagesItsRootUnlessPoisoned) {
  TxnFixture fx(kPageSize);
  std::optional<TreeHeader> root;
  {
    WriteTable<TextKey, VariableValue> table(fx.txn, nullptr, "names", std::nullopt);
    ASSERT_TRUE(table.tree().insert(bytes_of("a"), bytes_of("1")));
    ASSERT_TRUE(table.tree().insert(bytes_of("b"), bytes_of("2")));
    root = table.tree().root();
  }
  ASSERT_EQ(fx.txn->staged.count("names"), 1u);
  EXPECT_EQ(fx.txn->staged["names"].first, root);
  EXPECT_EQ(fx.txn->staged["names"].second, 2u);
  EXPECT_EQ(root->checksum, CHECKSUM_PENDING);

  fx.txn->poisoned = true;
  {
    WriteTable<TextKey, VariableValue> table(fx.txn, nullptr, "other", std::nullopt);
    ASSERT_TRUE(table.tree().insert(bytes_of("c"), bytes_of("3")));
  }
  EXPECT_EQ(fx.txn->staged.count("other"), 0u);
  EXPECT_EQ(fx.txn->closed, std::vector<std::string>{"other"});
}

TEST(MutableTree, SizeChecksInOrderWithExactLimitsPassing) {
  struct Case {
    uint64_t key, value;
    std::optional<uint64_t> refused;  // the length ValueTooLarge carries
  };
  const Case cases[] = {
      {16, 0xC0000000, std::nullopt},         {16, 0xC0000001, 0xC0000001},
      {0xC0000000, 0, std::nullopt},          {0xC0000001, 5, 0xC0000001},
      {0xC0000001, 0xC0000001, 0xC0000001},  // the value is checked first
      {0x30000000, 0xC0000000, std::nullopt}, {0x30000001, 0xC0000000, 0xF0000001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("key {:#x}, value {:#x}", c.key, c.value));
    auto checked = check_stored_sizes(c.key, c.value);
    ASSERT_EQ(checked.has_value(), !c.refused.has_value());
    if (c.refused) {
      EXPECT_EQ(checked.error().text(),
                fmt::format("The value (length={}) being inserted exceeds the maximum of 3GiB",
                            *c.refused));
    }
  }
}

// The committed pages an operation replaces reach the transaction's list in release order, after
// what was there; the tree's own list is empty between operations.
TEST(MutableTree, ReplacedCommittedPagesReachTheTransactionListInOrder) {
  TxnFixture fx(kPageSize);
  TextTree tree = fx.tree<TextKey, VariableValue>();
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(tree.insert(bytes_of(fmt::format("key {:03}", i)), ByteVec(20, uint8_t(i))));
  fx.commit(tree);
  const PageNumber already{0, 999, 0};
  fx.txn->freed.pages.push_back(already);

  // The path to the key: the pages an insert below them replaces, root first.
  std::vector<PageNumber> path;
  {
    TreeCursor<TextKey, VariableValue> cursor(tree.pages(), tree.root()->root,
                                              ReadHint::MayBeDirty);
    ASSERT_TRUE(cursor.seek(SeekTarget::lower_bound(bytes_of("key 030"))));
    for (const BranchFrame& frame : cursor.stack())
      path.push_back(frame.page.number);
    path.push_back(cursor.leaf()->number);
  }
  ASSERT_GE(path.size(), 2u);
  ASSERT_TRUE(tree.insert(bytes_of("key 030"), ByteVec(20, 0xEE)));
  ASSERT_EQ(fx.txn->freed.pages.size(), 1 + path.size());
  EXPECT_EQ(fx.txn->freed.pages.front(), already);
  std::set<uint64_t> listed, expected;
  for (size_t i = 1; i < fx.txn->freed.pages.size(); ++i)
    listed.insert(fx.txn->freed.pages[i].to_u64());
  for (PageNumber p : path)
    expected.insert(p.to_u64());
  EXPECT_EQ(listed, expected);
  // The same edit again touches only pages of this transaction: nothing more is listed.
  ASSERT_TRUE(tree.insert(bytes_of("key 030"), ByteVec(20, 0xEF)));
  EXPECT_EQ(fx.txn->freed.pages.size(), 1 + path.size());
}

TEST(MutableTree, TableTreeStoresTheDefinitionAlreadyThere) {
  TxnFixture fx(kPageSize);
  TextTree tree = fx.tree<TextKey, VariableValue>();
  TableDefinition first;
  first.table_length = 7;
  first.fixed_key_size = 32;
  first.key_type = TypeName::internal("[u8;32]");
  first.value_type = TypeName::internal("&[u8]");
  auto stored = table_tree_store_definition(tree, "blobs-0", first);
  ASSERT_TRUE(stored.has_value()) << stored.error().text();
  EXPECT_EQ(*stored, encode_table_definition(first));

  TableDefinition second = first;
  second.table_length = 99;
  auto again = table_tree_store_definition(tree, "blobs-0", second);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(*again, encode_table_definition(first));
  auto found = tree.snapshot_get(as_bytes(std::string_view("blobs-0")));
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ(copy_of((*found)->bytes()), encode_table_definition(first));
  found->reset();

  // A stored record that does not decode is reported, and nothing is written.
  ASSERT_TRUE(tree.insert(bytes_of("broken"), bytes_of("xx")));
  auto broken = table_tree_store_definition(tree, "broken", first);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::Corrupted);
}

}  // namespace
}  // namespace kelm::testing
