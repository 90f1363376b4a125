#include "kelm/tree_store/btree_cursor.hpp"

namespace kelm {

namespace detail {

StoreError cursor_depth_exceeded() { return StoreError::corrupted("Btree exceeded maximum depth"); }

StoreError cursor_paths_differ() {
  return StoreError::corrupted("Btree leaves lie at different depths");
}

}  // namespace detail

std::vector<std::byte> cursor_key_to_vec(const ReadOnlyPage& leaf, TreeLayout layout, size_t i) {
  const auto entry = LeafAccessor(leaf.bytes(), layout).entry(i);
  if (!entry) ombrik::fatal("cursor entry must exist");
  return std::vector<std::byte>(entry->key.begin(), entry->key.end());
}

}  // namespace kelm
