// Whole-table walks over a multimap table with fixed-width values: the commit-time flush gives
// its value sub-trees their checksums, verification reads every sub-tree, and the page walk and
// the deletion of the table reach every sub-tree page.
#include "kelm/transactions/table_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "kelm/tree_store/tests/write_txn_support.hpp"

namespace kelm::testing {
namespace {

using SubTree = MutableTree<FixedBytesKey<8>, FixedValue<0>>;
using OuterTree = MutableTree<BytesKey, VariableValue>;

ByteVec u64_key(uint64_t v) {
  ByteVec key(8);
  std::memcpy(key.data(), &v, 8);
  return key;
}

ByteVec subtree_value(const SubTree& tree) {
  const auto encoded = encode_subtree_value(*tree.root());
  return ByteVec(encoded.begin(), encoded.end());
}

// A multimap table "m" of byte-string keys and 8-byte values, written by the running
// transaction: "a" holds its values inline, "b" and "c" in sub-trees (that of "b" of two
// levels), staged in a table tree and flushed as the commit does.
class MultimapTable : public ::testing::Test {
 protected:
  void SetUp() override {
    first_.emplace(fx_.tree<FixedBytesKey<8>, FixedValue<0>>());
    second_.emplace(fx_.tree<FixedBytesKey<8>, FixedValue<0>>());
    for (uint64_t i = 0; i < 150; ++i) {
      ASSERT_TRUE(first_->insert(u64_key(i), Bytes()));
      if (i < 3) {
        ASSERT_TRUE(second_->insert(u64_key(i * 10), Bytes()));
      }
    }
    OuterTree outer = fx_.tree<BytesKey, VariableValue>();
    ASSERT_TRUE(outer.insert(bytes_of("a"), ByteVec{1, 0x11, 0x22}));
    ASSERT_TRUE(outer.insert(bytes_of("b"), subtree_value(*first_)));
    ASSERT_TRUE(outer.insert(bytes_of("c"), subtree_value(*second_)));

    tables_.emplace(std::nullopt, fx_.store, nullptr, freed_, false);
    TableDefinition definition;
    definition.table_type = TableType::Multimap;
    definition.fixed_value_size = 8;
    definition.key_type = type_name_bytes();
    definition.value_type = type_name_user("u64");
    ASSERT_TRUE(tables_->insert_definition("m", definition));
    tables_->stage_table_root("m", outer.root(), outer.len());
    auto flushed = tables_->flush_pending_table_updates();
    ASSERT_TRUE(flushed.has_value()) << flushed.error().text();
    auto stored = tables_->get_current("m", TableType::Multimap);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    definition_ = **stored;
  }

  // The pages of the table tree itself.
  std::set<uint64_t> table_tree_pages() {
    std::vector<PageNumber> pages;
    EXPECT_TRUE(visit_tree_pages(
        MaintenanceContext{
            .root = tables_->root(), .layout = kTableTreeLayout, .pages = *fx_.store},
        collect_visitor(pages)));
    std::set<uint64_t> out;
    for (PageNumber p : pages)
      out.insert(p.to_u64());
    return out;
  }

  TxnFixture fx_{512};
  std::optional<SubTree> first_;
  std::optional<SubTree> second_;
  std::shared_ptr<FreedPages> freed_ = std::make_shared<FreedPages>();
  std::optional<TableTree> tables_;
  TableDefinition definition_;
};

TEST_F(MultimapTable, FlushFinalizesTheSubtreesAndVerificationReadsThem) {
  ASSERT_NE(definition_.root->checksum, CHECKSUM_PENDING);
  auto verified = verify_table_checksums(*fx_.store, definition_);
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_TRUE(*verified);

  // A flipped byte in a leaf of the two-level sub-tree fails the whole table.
  std::vector<PageNumber> sub_pages;
  ASSERT_TRUE(visit_tree_pages(
      MaintenanceContext{.root = first_->root(), .layout = TreeLayout{8, 0}, .pages = *fx_.store},
      collect_visitor(sub_pages)));
  ASSERT_GE(sub_pages.size(), 3u) << "a branch and its leaves";
  auto flip = [&] {
    auto page = fx_.store->get_page_mut(sub_pages.back());
    ASSERT_TRUE(page.has_value());
    page->memory_mut()[20] ^= 0x04;
  };
  flip();
  verified = verify_table_checksums(*fx_.store, definition_);
  ASSERT_TRUE(verified.has_value()) << verified.error().text();
  EXPECT_FALSE(*verified);
  flip();
  verified = verify_table_checksums(*fx_.store, definition_);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(*verified);
}

TEST_F(MultimapTable, WalkAndDeletionReachEverySubtreePage) {
  const std::set<uint64_t> own = table_tree_pages();
  std::set<uint64_t> expected;
  for (PageNumber p : fx_.store->allocated_pages()) {
    if (!own.contains(p.to_u64()))
      expected.insert(p.to_u64());
  }
  ASSERT_GE(expected.size(), 5u) << "the outer leaf and the pages of both sub-trees";

  std::vector<PageNumber> visited;
  auto walked = visit_tree_pages(table_maintenance_context(definition_, *fx_.store),
                                 collect_visitor(visited));
  ASSERT_TRUE(walked.has_value()) << walked.error().text();
  std::set<uint64_t> seen;
  for (PageNumber p : visited)
    seen.insert(p.to_u64());
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(visited.size(), expected.size()) << "each page once";

  auto deleted = tables_->delete_table("m", TableType::Multimap);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().text();
  EXPECT_TRUE(*deleted);
  // Every page was written by the running transaction: all are freed at once.
  EXPECT_TRUE(freed_->pages.empty());
  std::set<uint64_t> left;
  for (PageNumber p : fx_.store->allocated_pages())
    left.insert(p.to_u64());
  EXPECT_EQ(left, table_tree_pages());
}

}  // namespace
}  // namespace kelm::testing
