// Tree maintenance: finalising the checksums of a transaction's pages, verification against a
// flipped byte in any page, page walks with their visitors, cycles, and multimap sub-trees.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "kelm/tree_store/btree_page_mutator.hpp"
#include "kelm/tree_store/tests/write_txn_support.hpp"

namespace kelm::testing {
namespace {

using TextTree = MutableTree<TextKey, VariableValue>;
// Pages are read back with the layout their tree was built with. Text keys have no fixed width, so
// some tests below pass std::nullopt where others pass fixed_key_size.
constexpr TreeLayout kTextLayout = tree_layout_of<TextKey, VariableValue>;

// Keys are padded to five digits so that their byte order is the order of their numbers: "key
// 00009" sorts before "key 00010", which unpadded "key 9" and "key 10" would not. Each value is 24
// copies of the low byte of i, so entry 256 has the same value as entry 0.
TextTree filled(TxnFixture& fx, size_t count) {
  TextTree tree = fx.tree<TextKey, VariableValue>();
  for (size_t i = 0; i < count; ++i) {
    // EXPECT rather than ASSERT, because ASSERT only works in functions that return void. A
    // refused insert is recorded as a failure and the loop goes on.
    EXPECT_TRUE(tree.insert(bytes_of(fmt::format("key {:05}", i)), ByteVec(24, uint8_t(i))));
  }
  return tree;
}

std::vector<PageNumber> all_pages(TxnFixture& fx, const std::optional<TreeHeader>& root) {
  std::vector<PageNumber> out;
  // Without a root the iterator gets no start page and the list comes back empty. The hint lets
  // the walk read pages the transaction has not committed yet.
  AllPageNumbers pages(root ? std::optional(root->root) : std::nullopt, *fx.store, kTextLayout,
                       ReadHint::MayBeDirty);
  // Two layers: an empty optional ends the walk, while an engaged one holds either a page number
  // or an error. An error fails the test and adds nothing to the list.
  while (auto next = pages.next()) {
    EXPECT_TRUE(next->has_value());
    if (*next)
      out.push_back(**next);
  }
  return out;
}

// The checksum of a page as its bytes say.
Checksum actual_checksum(TxnFixture& fx, PageNumber number) {
  auto page = fx.store->get_page(number, ReadHint::MayBeDirty);
  EXPECT_TRUE(page.has_value());
  // The first byte of a page is its type and picks the checksum function. A leaf needs the widths
  // of keys and values, a branch only that of the keys.
  auto sum = page->memory()[0] == kLeafPageType
                 ? leaf_checksum(page->memory(), number, kTextLayout)
                 : branch_checksum(page->memory(), number, kTextLayout.fixed_key_size);
  EXPECT_TRUE(sum.has_value());
  return *sum;
}

// After finalising, the header and every branch record the real checksum of each child.
TEST(FinalizeChecksums, EveryRecordedChecksumBecomesReal) {
  TxnFixture fx(512);
  TextTree tree = filled(fx, 400);
  // Until it is finalised, a changed tree carries a placeholder instead of a root checksum.
  // Without this check the test could pass on a tree that was already settled.
  ASSERT_EQ(tree.root()->checksum, CHECKSUM_PENDING);
  auto root = tree_finalize_checksums(tree);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  ASSERT_TRUE(root->has_value());
  // The result and the tree's own header must agree: finalising returns the new header and also
  // stores it in the tree.
  EXPECT_EQ(**root, *tree.root());
  EXPECT_EQ((*root)->checksum, actual_checksum(fx, (*root)->root));
  EXPECT_EQ((*root)->length, 400u);
  size_t branches = 0;
  for (PageNumber number : all_pages(fx, tree.root())) {
    auto page = fx.store->get_page(number, ReadHint::MayBeDirty);
    ASSERT_TRUE(page.has_value());
    if (page->memory()[0] != kBranchPageType)
      continue;
    ++branches;
    const BranchAccessor branch(page->memory(), number, kTextLayout.fixed_key_size);
    for (size_t i = 0; i < branch.count_children(); ++i) {
      EXPECT_EQ(*branch.child_checksum(i), actual_checksum(fx, *branch.child_page(i)));
    }
  }
  // With a single branch every child would be a leaf. A second branch proves that a branch's
  // checksum was taken after its children's checksums had been written into it, as those are part
  // of its bytes.
  EXPECT_GT(branches, 1u) << "a tree of three levels";
  auto verified = verify_checksums(maintenance_context(tree));
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);
}

TEST(FinalizeChecksums, ACommittedRootIsNeitherReadNorChanged) {
  TxnFixture fx(512);
  TextTree tree = filled(fx, 100);
  fx.commit(tree);
  const TreeHeader before = *tree.root();
  // Reads of the root page now fail, so success below shows that finalising decided from the
  // page's committed state alone, without opening it.
  fx.store->fail_reads_of(before.root);
  auto root = tree_finalize_checksums(tree);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  EXPECT_EQ(**root, before);
  fx.store->clear_faults();
}

// One changed child of three: only its slot is rewritten.
TEST(FinalizeChecksums, OnlyTheChangedChildSlotIsRewritten) {
  TxnFixture fx(512);
  TextTree tree = fx.tree<TextKey, VariableValue>();
  // Lists the root's children with their recorded checksums. A root that is still a leaf gives an
  // empty list, which keeps the growing loop below running. The values are copied out, so no page
  // is held when the lambda returns.
  auto children = [&] {
    auto page = fx.store->get_page(tree.root()->root, ReadHint::MayBeDirty);
    EXPECT_TRUE(page.has_value());
    if (page->memory()[0] != kBranchPageType)
      return std::vector<BranchChild>{};
    const BranchAccessor branch(page->memory(), page->number, kTextLayout.fixed_key_size);
    std::vector<BranchChild> out;
    for (size_t i = 0; i < branch.count_children(); ++i)
      out.push_back({*branch.child_page(i), *branch.child_checksum(i)});
    return out;
  };
  ASSERT_TRUE(tree.insert(bytes_of("key"), ByteVec(24, 1)));
  size_t count = 0;
  // Growth stops at the first insert that gives the root three children, so there is exactly one
  // middle leaf with a neighbour on each side.
  while (children().size() < 3) {
    ASSERT_TRUE(tree.insert(bytes_of(fmt::format("key {:05}", count)), ByteVec(24, 1)));
    ++count;
  }
  fx.commit(tree);
  // Taken after the commit, so these are real checksums and the three leaves are committed pages.
  const auto before = children();
  ASSERT_EQ(before.size(), 3u);
  // A replacement of the same length in the middle leaf.
  auto middle = tree.range(KeyBound::unbounded(), KeyBound::unbounded());
  ASSERT_TRUE(middle.has_value());
  ByteVec middle_key;
  // Finds some key of the middle leaf by comparing the page each entry lies on with the second
  // child. If the range ran out first, the ASSERT would end the test.
  while (true) {
    auto entry = middle->next(RangeSide::Front);
    ASSERT_TRUE(entry.has_value() && entry->has_value());
    if ((*entry)->page.number == before[1].page) {
      // The key is copied because the entry, and its view into the page, ends with this pass of
      // the loop.
      middle_key = copy_of((*entry)->key());
      break;
    }
  }
  // Overwriting the result with an error destroys the range, and with it any page it holds, before
  // the insert changes the tree. Which error it is does not matter.
  middle = std::unexpected(StoreError::previous_io());
  // The new value is 24 bytes like the old one, so the leaf neither splits nor merges and the root
  // keeps its three children.
  ASSERT_TRUE(tree.insert(middle_key, ByteVec(24, 2)));
  auto root = tree_finalize_checksums(tree);
  ASSERT_TRUE(root.has_value()) << root.error().text();
  const auto after = children();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0].page, before[0].page);
  EXPECT_EQ(after[0].checksum, before[0].checksum);
  EXPECT_EQ(after[2].page, before[2].page);
  EXPECT_EQ(after[2].checksum, before[2].checksum);
  // A committed leaf is not changed in place: the replacement lands on a new page, so the slot
  // differs in page number as well as in checksum.
  EXPECT_NE(after[1].page, before[1].page);
  EXPECT_EQ(after[1].checksum, actual_checksum(fx, after[1].page));
}

// A flipped byte anywhere in the used part of any page makes verification answer false; put
// back, it answers true again.
TEST(VerifyChecksums, AFlippedByteInAnyPageIsFound) {
  TxnFixture fx(512);
  TextTree tree = filled(fx, 250);
  fx.commit(tree);
  auto verify = [&] {
    auto verified = verify_checksums(maintenance_context(tree));
    EXPECT_TRUE(verified.has_value());
    // An error also counts as false here, but the EXPECT above has then already failed the test,
    // so it cannot pass for a detected flip.
    return verified && *verified;
  };
  ASSERT_TRUE(verify());
  const std::vector<PageNumber> pages = all_pages(fx, tree.root());
  ASSERT_GT(pages.size(), 10u);
  for (PageNumber number : pages) {
    // The end of the used bytes. Only those are flipped, as the claim under test covers the used
    // part of a page and not the free space behind it.
    size_t used;
    {
      // This inner scope releases the read page before the flips below ask for the same page as
      // mutable.
      auto page = fx.store->get_page(number, ReadHint::MayBeDirty);
      ASSERT_TRUE(page.has_value());
      const Bytes bytes = page->memory();
      if (bytes[0] == kLeafPageType) {
        used = *LeafAccessor(bytes, kTextLayout).total_length();
      } else {
        const BranchAccessor branch(bytes, number, kTextLayout.fixed_key_size);
        // The keys come last in a branch, so the end of the last key is the end of the used part,
        // measured from the start of the page.
        const Bytes last = *branch.key(branch.num_keys() - 1);
        used = static_cast<size_t>(last.data() + last.size() - bytes.data());
      }
    }
    // With 300 used bytes this flips bytes 0, 2, 9, 150 and 299: the type byte, two more near the
    // front, one in the middle and the last used one.
    for (size_t offset : {size_t{0}, size_t{2}, size_t{9}, used / 2, used - 1}) {
      SCOPED_TRACE(fmt::format("page {} byte {}", number, offset));
      auto flip = [&] {
        auto page = fx.store->get_page_mut(number);
        ASSERT_TRUE(page.has_value());
        // XOR with the same bit undoes itself, for example 0x41 to 0x51 and back to 0x41, so the
        // second call restores the page exactly.
        page->memory_mut()[offset] ^= 0x10;
      };
      flip();
      EXPECT_FALSE(verify());
      flip();
      // Besides testing the recovery, this ensures that the next flip starts from an intact tree
      // and is the only damage in it.
      EXPECT_TRUE(verify());
    }
  }
  // A tree without a root verifies.
  TextTree empty = fx.tree<TextKey, VariableValue>();
  auto verified = verify_checksums(maintenance_context(empty));
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);
}

TEST(VisitPages, PreOrderWithTheRootFirst) {
  for (size_t count : {size_t{3}, size_t{12}, size_t{300}}) {
    SCOPED_TRACE(fmt::format("{} entries", count));
    TxnFixture fx(512);
    TextTree tree = filled(fx, count);
    auto snapshot = tree.snapshot();
    ASSERT_TRUE(snapshot.has_value());
    std::vector<PageNumber> visited;
    std::vector<size_t> depths;
    // The path runs from the root to the page being visited, so its last element is that page and
    // its length is the depth, 1 for the root.
    auto visitor = [&](std::span<const PageNumber> path) -> StoreResult<void> {
      visited.push_back(path.back());
      depths.push_back(path.size());
      return {};
    };
    ASSERT_TRUE(visit_tree_pages(*snapshot, kTextLayout, visitor));
    EXPECT_EQ(visited, all_pages(fx, tree.root()));
    EXPECT_EQ(visited.front(), tree.root()->root);
    // No page is left out or visited twice: the count must match what the store has allocated,
    // which holds because the inserts leave no page outside the tree.
    EXPECT_EQ(visited.size(), fx.store->allocated_count());
    EXPECT_EQ(depths.front(), 1u);
    if (count == 3) {
      EXPECT_EQ(visited.size(), 1u);
    }
    // The collect visitor lists the same pages.
    std::vector<PageNumber> collected;
    // visit_pages starts from the last page of the path it is given, so the caller puts the root
    // in first.
    std::vector<PageNumber> path{tree.root()->root};
    ASSERT_TRUE(visit_pages(maintenance_context(tree), path, collect_visitor(collected)));
    EXPECT_EQ(collected, visited);
  }
}

TEST(VisitPages, AVisitorFailureEndsTheWalk) {
  TxnFixture fx(512);
  TextTree tree = filled(fx, 100);
  std::vector<PageNumber> path{tree.root()->root};
  // The visitor tries to mark pages as allocated that the store already has in use. Since the root
  // is visited first, it is the page the error names.
  auto walked = visit_pages(maintenance_context(tree), path, mark_allocated_visitor(*fx.store));
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().text(),
            fmt::format("DB corrupted: Page {} overlaps a page that is already allocated",
                        tree.root()->root));
}

// A branch that lists its own ancestor: the walk reports the cycle, verification answers false.
TEST(VisitPages, ACycleIsReported) {
  TxnFixture fx(512);
  TextTree tree = filled(fx, 300);
  fx.commit(tree);
  const PageNumber root = tree.root()->root;
  PageNumber first_child;
  {
    auto page = fx.store->get_page(root, ReadHint::MayBeDirty);
    ASSERT_TRUE(page.has_value());
    first_child = *BranchAccessor(page->memory(), root, std::nullopt).child_page(0);
  }
  {
    auto child = fx.store->get_page_mut(first_child);
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(child->memory()[0], kBranchPageType) << "a tree of three levels";
    // The path now leads root, first child, root again. The write also changes the first child's
    // bytes, so they no longer match the checksum the root recorded.
    BranchMutator(child->memory_mut()).write_child(1, root, Checksum{});
  }
  std::vector<PageNumber> path{root};
  std::vector<PageNumber> collected;
  auto walked = visit_pages(maintenance_context(tree), path, collect_visitor(collected));
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error().text(), "DB corrupted: Cycle detected in Btree pages");
  auto verified = verify_checksums(maintenance_context(tree));
  ASSERT_TRUE(verified.has_value());
  EXPECT_FALSE(*verified);
}

// The first child of the root branch of a committed three-level tree, itself a branch.
PageNumber inner_branch(TxnFixture& fx, const TextTree& tree) {
  const PageNumber root = tree.root()->root;
  auto page = fx.store->get_page(root, ReadHint::MayBeDirty);
  EXPECT_TRUE(page.has_value());
  const PageNumber child = *BranchAccessor(page->memory(), root, std::nullopt).child_page(0);
  auto inner = fx.store->get_page(child, ReadHint::MayBeDirty);
  EXPECT_TRUE(inner.has_value());
  EXPECT_EQ(inner->memory()[0], kBranchPageType) << "a tree of three levels";
  return child;
}

// Damage a walk meets in a committed branch: the walk stops with Corrupted, verification answers
// false (a child outside the file is damage too, not a read error).
TEST(VisitPages, ADamagedBranchIsCorruptedAndFailsVerification) {
  struct Case {
    const char* name;
    std::function<void(std::span<uint8_t>, PageNumber)> damage;
    std::string walk_error;  // "{}" stands for the damaged page
  };
  // Bytes 2 and 3 hold the number of keys. Both get the same value, so byte order plays no part:
  // 0xFF twice reads as 65535, the number in the message.
  const std::vector<Case> cases{
      {"no keys", [](std::span<uint8_t> page, PageNumber) { page[2] = page[3] = 0; },
       "DB corrupted: Branch page {} corrupted. Number of keys is zero"},
      {"more keys than fit", [](std::span<uint8_t> page, PageNumber) { page[2] = page[3] = 0xFF; },
       "DB corrupted: Branch page {} corrupted. 65535 keys do not fit the page"},
      {"a child outside the file",
       [](std::span<uint8_t> page, PageNumber) {
         BranchMutator(page).write_child(0, PageNumber{7, 9, 0}, Checksum{});
       },
       "DB corrupted: Page r7.9/0 is not allocated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxnFixture fx(512);
    TextTree tree = filled(fx, 300);
    fx.commit(tree);
    const PageNumber damaged = inner_branch(fx, tree);
    {
      auto page = fx.store->get_page_mut(damaged);
      ASSERT_TRUE(page.has_value());
      c.damage(page->memory_mut(), damaged);
    }
    std::vector<PageNumber> collected;
    auto walked = visit_tree_pages(maintenance_context(tree), collect_visitor(collected));
    ASSERT_FALSE(walked.has_value());
    // The pattern is only known at run time, hence fmt::runtime. A pattern without "{}" ignores
    // the surplus argument, as in the case that names page r7.9/0.
    EXPECT_EQ(walked.error().text(), fmt::format(fmt::runtime(c.walk_error), damaged));
    auto verified = verify_checksums(maintenance_context(tree));
    // Verification must succeed as a call and answer false; returning an error would fail here.
    ASSERT_TRUE(verified.has_value()) << verified.error().text();
    EXPECT_FALSE(*verified);
  }
}

// The sub-tree references of a multimap page, and the damage they may show.
TEST(MultimapSubtrees, ListedFromALeafNoneFromABranch) {
  constexpr TreeLayout kOuter{std::nullopt, std::nullopt};
  const TreeHeader first{PageNumber{0, 5, 0}, Checksum{1, 2}, 7};
  const TreeHeader second{PageNumber{1, 6, 2}, Checksum{3, 4}, 9};
  const auto sub = [](const TreeHeader& h) {
    const auto encoded = encode_subtree_value(h);
    return ByteVec(encoded.begin(), encoded.end());
  };
  struct Case {
    const char* name;
    std::vector<ByteVec> values;  // of keys "a", "b", ...
    // Without a value the call must fail with the error below; an empty list means success with no
    // sub-trees.
    std::optional<std::vector<TreeHeader>> listed;
    std::string error;
  };
  // A full sub-tree value is 33 bytes, one for the kind and 32 for the header. Dropping the last
  // leaves the 32 bytes the message reports.
  ByteVec short_sub = sub(first);
  short_sub.pop_back();
  // The first byte of a value is its kind. A lone {1} is still a valid inline value, while an
  // empty value has no kind at all. One bad value fails the whole call, even after a good one.
  const std::vector<Case> cases{
      {"inline and sub-tree values",
       {{1, 0xAA}, sub(first), {1}, sub(second)},
       std::vector<TreeHeader>{first, second},
       ""},
      {"inline only", {{1, 0xAA, 0xBB}}, std::vector<TreeHeader>{}, ""},
      {"a value without a kind",
       {sub(first), {}},
       std::nullopt,
       "DB corrupted: Leaf page {} holds a multimap value without a kind"},
      {"kind 2",
       {{2, 0, 0}},
       std::nullopt,
       "DB corrupted: Leaf page {} holds a multimap value of kind 2"},
      {"a short sub-tree value",
       {short_sub},
       std::nullopt,
       "DB corrupted: Leaf page {} holds a sub-tree value of 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TxnFixture fx(512);
    MutableTree<BytesKey, VariableValue> outer = fx.tree<BytesKey, VariableValue>();
    for (size_t i = 0; i < c.values.size(); ++i) {
      ASSERT_TRUE(outer.insert(bytes_of(std::string(1, char('a' + i))), c.values[i]));
    }
    // At most four short values go in, 69 bytes in the largest case, so the root of a 512-byte
    // page tree is still a single leaf.
    const PageNumber leaf = outer.root()->root;
    auto page = fx.store->get_page(leaf, ReadHint::MayBeDirty);
    ASSERT_TRUE(page.has_value());
    auto listed = multimap_subtree_visit(page->memory(), leaf, kOuter);
    if (c.listed) {
      ASSERT_TRUE(listed.has_value()) << listed.error().text();
      EXPECT_EQ(*listed, *c.listed);
    } else {
      ASSERT_FALSE(listed.has_value());
      EXPECT_EQ(listed.error().text(), fmt::format(fmt::runtime(c.error), leaf));
    }
  }
  // A branch lists nothing; another page type is Corrupted.
  TxnFixture fx(512);
  TextTree tree = filled(fx, 100);
  const PageNumber root = tree.root()->root;
  auto page = fx.store->get_page_mut(root);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->memory()[0], kBranchPageType);
  auto listed = multimap_subtree_visit(page->memory(), root, kOuter);
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_TRUE(listed->empty());
  page->memory_mut()[0] = 7;
  listed = multimap_subtree_visit(page->memory(), root, kOuter);
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(),
            fmt::format("DB corrupted: Invalid page type byte 7 for page {}", root));
}

// A multimap leaf with two sub-tree values the transaction wrote: both are rewritten with the
// sub-trees' real checksums, and a walk visits each sub-tree right after the leaf.
TEST(MultimapSubtrees, FinalizedAndWalkedAfterTheirLeaf) {
  using Subtree = MutableTree<FixedBytesKey<8>, FixedValue<0>>;
  using Outer = MutableTree<BytesKey, VariableValue>;
  TxnFixture fx(512);
  Subtree first = fx.tree<FixedBytesKey<8>, FixedValue<0>>();
  Subtree second = fx.tree<FixedBytesKey<8>, FixedValue<0>>();
  // The first tree gets keys 0 to 4, the second only 0, 2 and 4. Lengths of 5 and 3 would reveal
  // values that were mixed up.
  for (uint64_t i = 0; i < 5; ++i) {
    uint8_t key[8];
    std::memcpy(key, &i, 8);
    ASSERT_TRUE(first.insert(Bytes(key), Bytes()));
    if (i % 2 == 0) {
      ASSERT_TRUE(second.insert(Bytes(key), Bytes()));
    }
  }
  Outer outer = fx.tree<BytesKey, VariableValue>();
  ByteVec inline_value{1, 0xAB, 0xCD};
  ASSERT_TRUE(outer.insert(bytes_of("a"), inline_value));
  // Encoded before anything is finalised, so both stored headers still carry unsettled checksums.
  const auto first_value = encode_subtree_value(*first.root());
  const auto second_value = encode_subtree_value(*second.root());
  ASSERT_TRUE(outer.insert(bytes_of("b"), first_value));
  ASSERT_TRUE(outer.insert(bytes_of("c"), second_value));

  MaintenanceContext ctx = maintenance_context(outer);
  // The outer tree's types do not show that its values may hold sub-trees, so the context has to
  // say so and give the width of the sub-trees' keys.
  ctx.multimap = true;
  ctx.subtree_key_width = 8;
  ASSERT_TRUE(finalize_subtree_checksums(ctx));
  constexpr TreeLayout kSubLayout{8, 0};
  for (auto [key, tree] : {std::pair{"b", &first}, std::pair{"c", &second}}) {
    SCOPED_TRACE(key);
    auto found = outer.snapshot_get(bytes_of(key));
    ASSERT_TRUE(found.has_value() && found->has_value());
    const Bytes value = (*found)->bytes();
    ASSERT_EQ(value.size(), 33u);
    ASSERT_EQ(value[0], kSubtreeValueKind);
    // Skips the kind byte. Root and length must come through unchanged; only the checksum is
    // replaced.
    const TreeHeader header = TreeHeader::from_bytes(value.subspan<1, 32>());
    EXPECT_EQ(header.root, tree->root()->root);
    EXPECT_EQ(header.length, tree->root()->length);
    auto page = fx.store->get_page(header.root, ReadHint::MayBeDirty);
    ASSERT_TRUE(page.has_value());
    // Five keys of 8 bytes with empty values fit one page, so each sub-tree's root is a leaf.
    EXPECT_EQ(header.checksum, *leaf_checksum(page->memory(), header.root, kSubLayout));
  }
  auto inline_found = outer.snapshot_get(bytes_of("a"));
  ASSERT_TRUE(inline_found.has_value() && inline_found->has_value());
  EXPECT_EQ(copy_of((*inline_found)->bytes()), inline_value);
  // Lets go of the found value, and any page it holds, before the walk.
  inline_found->reset();

  std::vector<std::vector<PageNumber>> paths;
  std::vector<PageNumber> path{outer.root()->root};
  ASSERT_TRUE(visit_pages(ctx, path, [&](std::span<const PageNumber> p) -> StoreResult<void> {
    // The span does not own the path, so each path is copied to outlast the call.
    paths.emplace_back(p.begin(), p.end());
    return {};
  }));
  // Sub-trees follow in key order, "b" before "c", each path extending that of the leaf. The
  // inline value under "a" adds none.
  const std::vector<std::vector<PageNumber>> expected{{outer.root()->root},
                                                      {outer.root()->root, first.root()->root},
                                                      {outer.root()->root, second.root()->root}};
  EXPECT_EQ(paths, expected);
}

}  // namespace
}  // namespace kelm::testing
