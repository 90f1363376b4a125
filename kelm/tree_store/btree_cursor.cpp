/*
 * Holds the parts of the cursor code that do not depend on key or value types: the corruption
 * errors and a key copy.
 */
#include "kelm/tree_store/btree_cursor.hpp"

#include <fmt/format.h>

namespace kelm {

namespace detail {

StoreError cursor_depth_exceeded() {
  return StoreError::corrupted("Btree exceeded maximum depth");
}

StoreError damaged_key(PageNumber page) {
  return StoreError::corrupted(fmt::format("Page {} holds a key of the wrong form", page));
}

StoreError cursor_paths_differ() {
  return StoreError::corrupted("Btree leaves lie at different depths");
}

}  // namespace detail

// The copy stays usable after the page handle is gone; an entry that cannot be read stops the
// process.
std::vector<uint8_t> cursor_key_to_vec(const ReadOnlyPage& leaf, TreeLayout layout, size_t i) {
  const auto entry = LeafAccessor(leaf.memory(), layout).entry(i);
  if (!entry)
    ombrik::fatal("cursor entry must exist");
  return std::vector<uint8_t>(entry->key.begin(), entry->key.end());
}

}  // namespace kelm
