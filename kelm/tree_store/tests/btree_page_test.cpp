#include <gtest/gtest.h>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_mutator.hpp"
#include "kelm/tree_store/memory_page_store.hpp"

namespace kelm {
TEST(X, Y) {
  auto store = std::make_shared<MemoryPageStore>();
  TreeSlot slot;
  std::vector<PageNumber> freed;
  PageTracker tracker;
  MutationContext ctx{slot, *store, freed, tracker};
  auto r = btree_insert_top<BytesKey, VariableValue>(ctx, as_bytes("a"), as_bytes("b"));
  ASSERT_TRUE(r);
  r = std::unexpected(StoreError::previous_io());
  auto d = btree_delete_top<BytesKey, VariableValue>(ctx, as_bytes("a"), true);
  ASSERT_TRUE(d);
  auto t = ReadOnlyTree::open(slot.header, 0, nullptr, store);
  auto g = btree_get<BytesKey, VariableValue>(*t, as_bytes("a"));
  auto l = btree_last<BytesKey, VariableValue>(*t);
  auto p = btree_replace_value_in_place<BytesKey, VariableValue>(ctx, as_bytes("a"), as_bytes("b"));
}
}  // namespace kelm
