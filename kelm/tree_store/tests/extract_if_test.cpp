// Scans that remove while they walk, editing ranges and extract-if: random ranges against a
// model, passes dropped part-way, guards read after their leaves were rewritten, a scan ending
// in a batch removal and one ending in a leaf-run rewrite, parked ends that owe removals, and
// failures.
#include "kelm/tree_store/extract_if.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "kelm/tree_store/tests/write_txn_support.hpp"

namespace kelm::testing {
namespace {

using TagsTree = MutableTree<BytesKey, FixedValue<33>>;
using FreedTree = MutableTree<TxnIdWithPaginationKey, VariableValue>;

ByteVec txn_key(uint64_t id, uint64_t pagination) {
  ByteVec key(16);
  std::memcpy(key.data(), &id, 8);
  std::memcpy(key.data() + 8, &pagination, 8);
  return key;
}

ByteVec tag_value(uint64_t i) {
  ByteVec value(33, uint8_t(i));
  value[0] = uint8_t(i >> 8);
  return value;
}

auto accept_all = [](Bytes, Bytes) { return true; };

template <class K>
using Model = std::map<ByteVec, ByteVec, KeyLess<K>>;

// The model's keys between two bounds, in order.
template <class K>
std::vector<ByteVec> keys_between(const Model<K>& model, const KeyBound& start,
                                  const KeyBound& end) {
  std::vector<ByteVec> out;
  bool damaged = false;
  for (const auto& [key, value] : model) {
    if (start.kind != KeyBound::Kind::Unbounded) {
      const auto c = K::compare(key, start.key, damaged);
      if (c < 0 || (c == 0 && start.kind == KeyBound::Kind::Excluded))
        continue;
    }
    if (end.kind != KeyBound::Kind::Unbounded) {
      const auto c = K::compare(key, end.key, damaged);
      if (c > 0 || (c == 0 && end.kind == KeyBound::Kind::Excluded))
        continue;
    }
    out.push_back(key);
  }
  return out;
}

// A yielded entry, kept with its guards to be read after the pass.
struct Yielded {
  EntryGuards guards;
};

template <class K, class V>
void run_extract_model(uint64_t seed, uint32_t page_size, auto make_key, auto make_value) {
  std::mt19937_64 rng(seed);
  TxnFixture fx(page_size);
  MutableTree<K, V> tree = fx.tree<K, V>();
  Model<K> model;
  auto fill = [&](size_t count) {
    for (size_t i = 0; i < count; ++i) {
      ByteVec key = make_key(rng);
      ByteVec value = make_value(rng);
      if (model.contains(key))
        continue;
      ASSERT_TRUE(tree.insert(key, value));
      model[key] = value;
    }
  };
  auto random_bound = [&]() -> KeyBound {
    const int dice = static_cast<int>(rng() % 10);
    if (dice == 0 || model.empty())
      return KeyBound::unbounded();
    ByteVec key = make_key(rng);
    if (dice < 6) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      key = it->first;
    }
    return rng() % 2 ? KeyBound::included(key) : KeyBound::excluded(key);
  };

  for (int pass = 0; pass < 40; ++pass) {
    SCOPED_TRACE(fmt::format("pass {}", pass));
    if (model.size() < 150)
      fill(200);
    if (rng() % 3 == 0)
      fx.commit(tree);  // committed leaves are rewritten, never edited in place
    KeyBound start = random_bound();
    KeyBound end = random_bound();
    if (rng() % 4 != 0 && start.bounded() && end.bounded()) {
      bool damaged = false;
      if (K::compare(start.key, end.key, damaged) > 0)
        std::swap(start, end);
    }
    std::vector<ByteVec> expected = keys_between(model, start, end);
    // Some passes are dropped part-way; some reject every third entry, which stays.
    const size_t stop_after = rng() % 3 == 0 ? rng() % (expected.size() + 1) : SIZE_MAX;
    const bool rejecting = rng() % 4 == 0;
    size_t offered = 0;
    auto predicate = [&](Bytes, Bytes) { return !rejecting || offered++ % 3 != 2; };
    std::vector<ByteVec> yielded_keys;
    std::vector<Yielded> kept;
    {
      auto extract = extract_if_range(tree, start, end, predicate);
      while (yielded_keys.size() < stop_after) {
        auto next = extract.next();
        ASSERT_TRUE(next.has_value()) << next.error().text();
        if (!*next) {
          auto again = extract.next();
          ASSERT_TRUE(again.has_value() && !again->has_value());
          break;
        }
        yielded_keys.push_back(copy_of((*next)->key.bytes()));
        ASSERT_EQ(copy_of((*next)->value.bytes()), model.at(yielded_keys.back()));
        kept.push_back({std::move(**next)});
      }
    }
    // Exactly the yielded entries are gone, in key order, each accepted in the range.
    std::vector<ByteVec> accepted;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (!rejecting || i % 3 != 2)
        accepted.push_back(expected[i]);
    }
    accepted.resize(std::min(accepted.size(), yielded_keys.size()));
    ASSERT_EQ(yielded_keys, accepted);
    if (stop_after == SIZE_MAX && !rejecting) {
      ASSERT_EQ(yielded_keys, expected);
    }
    // The guards still read their entries after the leaves were flushed and rewritten.
    for (size_t i = 0; i < kept.size(); ++i) {
      ASSERT_EQ(copy_of(kept[i].guards.key.bytes()), yielded_keys[i]);
      ASSERT_EQ(copy_of(kept[i].guards.value.bytes()), model.at(yielded_keys[i]));
    }
    kept.clear();
    for (const ByteVec& key : yielded_keys)
      model.erase(key);
    // A run that replaces every leaf of its parent has no neighbour to take in and may leave one
    // small leaf, which its parent's repair moves beside a sibling's leaves: the fill rule for
    // leaves does not hold after scans.
    auto problems = fx.check({.leaf_fill = false}, tree);
    ASSERT_TRUE(problems.empty()) << problems[0];
    ASSERT_EQ(tree.len(), model.size());
    ASSERT_FALSE(fx.txn->poisoned);
  }
  // Whatever is left comes back in order.
  auto all = tree.range(KeyBound::unbounded(), KeyBound::unbounded());
  ASSERT_TRUE(all.has_value());
  for (const auto& [key, value] : model) {
    auto entry = all->next(RangeSide::Front);
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    ASSERT_EQ(copy_of((*entry)->key()), key);
  }
}

class ExtractIfModel : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ExtractIfModel, TagsTable) {
  run_extract_model<BytesKey, FixedValue<33>>(
      GetParam(), 512,
      [](std::mt19937_64& rng) {
        ByteVec key = bytes_of(fmt::format("tag {}", rng() % 1000));
        key.resize(key.size() + rng() % 20, uint8_t('-'));
        return key;
      },
      [](std::mt19937_64& rng) { return tag_value(rng()); });
}

TEST_P(ExtractIfModel, FreedPageTable) {
  run_extract_model<TxnIdWithPaginationKey, VariableValue>(
      GetParam(), 512, [](std::mt19937_64& rng) { return txn_key(rng() % 100, rng() % 10); },
      [](std::mt19937_64& rng) { return ByteVec(8 + rng() % 30, uint8_t(rng())); });
}

INSTANTIATE_TEST_SUITE_P(Seeds, ExtractIfModel, ::testing::Values(21, 22, 23));

// A tree of `count` tags "tag 0000", "tag 0001", ... over pages of `page_size`.
TagsTree tags_tree(TxnFixture& fx, size_t count, size_t key_length = 8) {
  TagsTree tree = fx.tree<BytesKey, FixedValue<33>>();
  for (size_t i = 0; i < count; ++i) {
    ByteVec key = bytes_of(fmt::format("tag {:04}", i));
    key.resize(std::max(key.size(), key_length), uint8_t('.'));
    EXPECT_TRUE(tree.insert(key, tag_value(i)));
  }
  return tree;
}

TEST(ExtractIf, DroppedAfterKYieldsRemovesExactlyK) {
  for (size_t k : {size_t{0}, size_t{1}, size_t{7}, size_t{60}, size_t{199}, size_t{200}}) {
    SCOPED_TRACE(fmt::format("k = {}", k));
    for (bool committed : {false, true}) {
      TxnFixture fx(512);
      TagsTree tree = tags_tree(fx, 200);
      if (committed)
        fx.commit(tree);
      {
        auto extract =
            extract_if_range(tree, KeyBound::unbounded(), KeyBound::unbounded(), accept_all);
        for (size_t i = 0; i < k; ++i) {
          auto next = extract.next();
          ASSERT_TRUE(next.has_value() && next->has_value());
          ASSERT_EQ(text_of((*next)->key.bytes()), fmt::format("tag {:04}", i));
        }
      }
      EXPECT_EQ(tree.len(), 200 - k);
      for (size_t i = 0; i < 200; ++i) {
        auto found = tree.snapshot_get(bytes_of(fmt::format("tag {:04}", i)));
        ASSERT_TRUE(found.has_value());
        ASSERT_EQ(found->has_value(), i >= k) << i;
      }
      auto problems = fx.check({}, tree);
      ASSERT_TRUE(problems.empty()) << problems[0];
      EXPECT_FALSE(fx.txn->poisoned);
    }
  }
}

TEST(ExtractIf, BoundsAndEnds) {
  struct Case {
    const char* name;
    KeyBound start, end;
    std::vector<int> yielded;  // tag numbers
  };
  auto tag = [](int i) { return bytes_of(fmt::format("tag {:04}", i)); };
  const Case cases[] = {
      {"excluded end keeps its key",
       KeyBound::included(tag(3)),
       KeyBound::excluded(tag(6)),
       {3, 4, 5}},
      {"included end takes its key",
       KeyBound::excluded(tag(3)),
       KeyBound::included(tag(6)),
       {4, 5, 6}},
      {"start above end", KeyBound::included(tag(8)), KeyBound::included(tag(2)), {}},
      {"between two keys",
       KeyBound::included(bytes_of("tag 0003x")),
       KeyBound::excluded(bytes_of("tag 0004x")),
       {4}},
      {"past the last key", KeyBound::excluded(tag(98)), KeyBound::unbounded(), {99}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxnFixture fx(512);
    TagsTree tree = tags_tree(fx, 100);
    auto extract = extract_if_range(tree, c.start, c.end, accept_all);
    std::vector<int> yielded;
    while (true) {
      auto next = extract.next();
      ASSERT_TRUE(next.has_value()) << next.error().text();
      if (!*next)
        break;
      yielded.push_back(std::stoi(text_of((*next)->key.bytes()).substr(4)));
    }
    EXPECT_EQ(yielded, c.yielded);
    auto after = extract.next();
    EXPECT_TRUE(after.has_value() && !after->has_value()) << "a clean end answers none again";
    EXPECT_EQ(tree.len(), 100 - c.yielded.size());
  }

  // An empty tree: nothing at once, and finishing changes nothing.
  TxnFixture fx(512);
  TagsTree empty = fx.tree<BytesKey, FixedValue<33>>();
  auto extract = extract_if_range(empty, KeyBound::unbounded(), KeyBound::unbounded(), accept_all);
  auto next = extract.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  EXPECT_FALSE(empty.root().has_value());
  EXPECT_EQ(fx.store->allocated_count(), 0u);
}

// The freed-page tables drain every entry below a key.
TEST(ExtractIf, FreedPageTablePassBelowAKey) {
  TxnFixture fx(512);
  FreedTree tree = fx.tree<TxnIdWithPaginationKey, VariableValue>();
  for (uint64_t id = 1; id <= 30; ++id) {
    for (uint64_t page = 0; page < 3; ++page)
      ASSERT_TRUE(tree.insert(txn_key(id, page), ByteVec(24, uint8_t(id))));
  }
  fx.commit(tree);
  const ByteVec limit = txn_key(21, 0);
  size_t yielded = 0;
  {
    auto extract = extract_if_start(tree, Bytes(limit), accept_all);
    while (true) {
      auto next = extract.next();
      ASSERT_TRUE(next.has_value()) << next.error().text();
      if (!*next)
        break;
      uint64_t id;
      std::memcpy(&id, (*next)->key.bytes().data(), 8);
      EXPECT_LT(id, 21u);
      ++yielded;
    }
  }
  EXPECT_EQ(yielded, 60u);
  EXPECT_EQ(tree.len(), 30u);
  auto first = tree.snapshot_get(txn_key(21, 0));
  ASSERT_TRUE(first.has_value() && first->has_value());
  first->reset();
  // The rows of transaction 21, from its first page list up to the next transaction.
  auto rows = tree.freed_range(txn_key(21, 0), txn_key(22, 0));
  ASSERT_TRUE(rows.has_value());
  for (uint64_t page = 0; page < 3; ++page) {
    auto row = rows->next(RangeSide::Front);
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ(copy_of((*row)->key()), txn_key(21, page));
  }
  auto past = rows->next(RangeSide::Front);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
  auto problems = fx.check({}, tree);
  ASSERT_TRUE(problems.empty()) << problems[0];
}

// The fixture of the "tags-0" example: pages of 4,096 bytes, entries of 100 key and value bytes
// (67-byte keys), ascending inserts filling every leaf with 39 entries.
struct ExampleTree {
  static constexpr size_t kKeyLength = 67;
  TxnFixture fx{4096};
  TagsTree tree = tags_tree(fx, 39 * 8, kKeyLength);

  // The root branch's leaves and their entry counts.
  std::vector<std::pair<PageNumber, size_t>> leaves() {
    std::vector<std::pair<PageNumber, size_t>> out;
    auto root = fx.store->get_page(tree.root()->root, ReadHint::MayBeDirty);
    EXPECT_TRUE(root.has_value());
    const BranchAccessor branch(root->memory(), root->number, std::nullopt);
    for (size_t i = 0; i < branch.count_children(); ++i) {
      const PageNumber child = *branch.child_page(i);
      auto page = fx.store->get_page(child, ReadHint::MayBeDirty);
      EXPECT_TRUE(page.has_value());
      out.emplace_back(
          child,
          LeafAccessor(page->memory(), tree_layout_of<BytesKey, FixedValue<33>>).num_pairs());
    }
    return out;
  }
};

TEST(ScanRemovals, ExampleFixtureIsALevelOfFullLeaves) {
  ExampleTree example;
  auto leaves = example.leaves();
  ASSERT_EQ(leaves.size(), 8u);
  for (const auto& [page, count] : leaves)
    EXPECT_EQ(count, 39u);
}

// Taking a few entries of one leaf that stays full enough: the scan leaves the leaf with a batch
// removal; only that leaf is replaced (it was lent, so not edited in place).
TEST(ScanRemovals, FewEntriesOfOneLeafEndInABatchRemoval) {
  ExampleTree example;
  example.fx.commit(example.tree);
  const auto before = example.leaves();
  auto key = [](int i) {
    ByteVec k = bytes_of(fmt::format("tag {:04}", i));
    k.resize(ExampleTree::kKeyLength, uint8_t('.'));
    return k;
  };
  {
    auto extract = extract_if_range(example.tree, KeyBound::included(key(80)),
                                    KeyBound::included(key(82)), accept_all);
    for (int i = 80; i <= 83; ++i) {
      auto next = extract.next();
      ASSERT_TRUE(next.has_value()) << next.error().text();
      ASSERT_EQ(next->has_value(), i <= 82);
    }
  }
  const auto after = example.leaves();
  ASSERT_EQ(after.size(), 8u);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(after[i].first == before[i].first, i != 2) << i;
    EXPECT_EQ(after[i].second, i == 2 ? 36u : 39u) << i;
  }
  EXPECT_EQ(example.tree.len(), 39u * 8 - 3);
  auto problems = example.fx.check({}, example.tree);
  ASSERT_TRUE(problems.empty()) << problems[0];
}

// A scan that leaves ten of the 39 entries of each of the first five leaves: each collapses, one
// run gathers their 50 survivors and, when the scan stops in the sixth leaf, replaces the five
// leaves in one rebuild of the parent. The plan of 39 and 11 entries is balanced into 25 and 25.
TEST(ScanRemovals, CollapsingLeavesEndInALeafRunRewrite) {
  ExampleTree example;
  example.fx.commit(example.tree);
  const auto before = example.leaves();
  const uint64_t allocations = example.fx.store->allocation_attempts();
  size_t offered = 0;
  auto keep_ten_of_each_leaf = [&](Bytes, Bytes) { return offered++ % 39 >= 10; };
  size_t yielded = 0;
  {
    auto extract =
        extract_if_range(example.tree, KeyBound::unbounded(),
                         KeyBound::excluded(bytes_of("tag 0195")), keep_ten_of_each_leaf);
    while (true) {
      auto next = extract.next();
      ASSERT_TRUE(next.has_value()) << next.error().text();
      if (!*next)
        break;
      ++yielded;
    }
  }
  EXPECT_EQ(yielded, 5u * 29);
  EXPECT_EQ(example.tree.len(), 39u * 8 - 5 * 29);
  const auto after = example.leaves();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[0].second, 25u);
  EXPECT_EQ(after[1].second, 25u);
  for (size_t i = 2; i < 5; ++i)
    EXPECT_EQ(after[i].first, before[i + 3].first) << "leaves after the run stay";
  // Two new leaves and one new parent: one rebuild for the whole run.
  EXPECT_EQ(example.fx.store->allocation_attempts() - allocations, 3u);
  // The replaced committed pages wait for a later commit: the parent and the five leaves.
  EXPECT_EQ(example.fx.txn->freed.pages.size(), 6u);
  auto problems = example.fx.check({}, example.tree);
  ASSERT_TRUE(problems.empty()) << problems[0];
}

// Parking the front while it owes removals keeps them with the leaf; an unchanged leaf gets them
// back as they were, a changed one has them replayed key by key.
TEST(ScanRange, ParkedRemovalsSurviveOrAreReplayed) {
  for (bool change_leaf : {false, true}) {
    SCOPED_TRACE(change_leaf ? "leaf changed while parked" : "leaf unchanged");
    TxnFixture fx(512);
    TagsTree tree = tags_tree(fx, 60);
    fx.commit(tree);
    ScanRange<BytesKey, FixedValue<33>> range(tree, KeyBound::unbounded(), KeyBound::unbounded(),
                                              fx.txn);
    for (int i = 0; i < 2; ++i) {
      auto taken = range.take_front();
      ASSERT_TRUE(taken.has_value() && taken->has_value());
    }
    using Range = ScanRange<BytesKey, FixedValue<33>>;
    ASSERT_TRUE(range.park(Range::Side::Front));
    ASSERT_TRUE(std::holds_alternative<ParkedSnapshot>(range.end(Range::Side::Front)));
    EXPECT_EQ(tree.len(), 60u) << "nothing is removed by parking";
    if (change_leaf) {
      ASSERT_TRUE(tree.insert(bytes_of("tag 0001x"), tag_value(7)));
    }
    ASSERT_TRUE(range.resume(Range::Side::Front));
    const auto* live = std::get_if<Range::State>(&range.end(Range::Side::Front));
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->removed_indexes.size(), change_leaf ? 0u : 2u);
    ASSERT_TRUE(range.finish());
    EXPECT_FALSE(range.errored());
    for (const char* gone : {"tag 0000", "tag 0001"}) {
      auto found = tree.snapshot_get(bytes_of(gone));
      ASSERT_TRUE(found.has_value());
      EXPECT_FALSE(found->has_value()) << gone;
    }
    EXPECT_EQ(tree.len(), change_leaf ? 59u : 58u);
    auto problems = fx.check({}, tree);
    ASSERT_TRUE(problems.empty()) << problems[0];
  }
}

// A read failure in the middle of a pass is answered once, then PreviousIo; dropping the pass
// poisons the transaction.
TEST(ExtractIf, AnErrorIsAnsweredOnceThenPreviousIo) {
  TxnFixture fx(512);
  TagsTree tree = tags_tree(fx, 120);
  fx.commit(tree);
  std::vector<PageNumber> leaves;
  {
    auto all = tree.range(KeyBound::unbounded(), KeyBound::unbounded());
    ASSERT_TRUE(all.has_value());
    while (true) {
      auto entry = all->next(RangeSide::Front);
      ASSERT_TRUE(entry.has_value());
      if (!*entry)
        break;
      if (leaves.empty() || leaves.back() != (*entry)->page.number)
        leaves.push_back((*entry)->page.number);
    }
  }
  ASSERT_GE(leaves.size(), 3u);
  fx.store->fail_reads_of(leaves[2]);
  {
    auto extract = extract_if_range(tree, KeyBound::unbounded(), KeyBound::unbounded(), accept_all);
    std::optional<StoreError> error;
    while (!error) {
      auto next = extract.next();
      if (!next)
        error = next.error();
      else
        ASSERT_TRUE(next->has_value()) << "the pass cannot end before the failing leaf";
    }
    EXPECT_NE(error->kind(), StoreError::Kind::PreviousIo);
    auto later = extract.next();
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind(), StoreError::Kind::PreviousIo);
  }
  EXPECT_TRUE(fx.txn->poisoned);
}

// The final flush of a dropped pass fails: the transaction is poisoned, and finish() reports the
// error to a caller that asks.
TEST(ExtractIf, AFailedFinalFlushPoisonsAndIsReported) {
  for (bool explicit_finish : {false, true}) {
    SCOPED_TRACE(explicit_finish ? "finish" : "drop");
    TxnFixture fx(512);
    TagsTree tree = tags_tree(fx, 120);
    fx.commit(tree);
    {
      auto extract =
          extract_if_range(tree, KeyBound::unbounded(), KeyBound::unbounded(), accept_all);
      for (int i = 0; i < 3; ++i) {
        auto next = extract.next();
        ASSERT_TRUE(next.has_value() && next->has_value());
      }
      EXPECT_FALSE(fx.txn->poisoned);
      fx.store->fail_allocations_after(0);  // the lent leaf can only be rebuilt
      if (explicit_finish) {
        auto finished = extract.finish();
        ASSERT_FALSE(finished.has_value());
        EXPECT_EQ(finished.error().text(), "I/O error: injected allocation failure");
        EXPECT_TRUE(fx.txn->poisoned);
      }
    }
    EXPECT_TRUE(fx.txn->poisoned);
    fx.store->clear_faults();
  }
}

}  // namespace
}  // namespace kelm::testing
