// Whole-tree operations of the table layer: the checksums of the pages a write transaction
// wrote, computed from the leaves up at commit; a pre-order walk over every page of a tree (a
// multimap table's value sub-trees included); and the verification of every recorded checksum.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/tree_header.hpp"

namespace kelm {

// A walk's page visitor: the path from the walk's root to the current page (the current one
// last). A failure ends the walk.
using PageVisitor = std::function<StoreResult<>(const std::vector<PageNumber>& path)>;

// The tree's root header once every page the running write transaction wrote under it carries
// its real checksum (its parents and the header recorded a pending one). A root written by an
// earlier transaction is returned unchanged, nothing read.
StoreResult<std::optional<TreeHeader>> finalize_tree_checksums(PageStore& pages, TreeLayout layout,
                                                               std::optional<TreeHeader> root);

// Visits every page of the tree in pre-order, children first to last. With `multimap`, each
// leaf value of kind 3 is a sub-tree whose keys are `subtree_key_width` bytes wide; its pages
// follow the leaf. Corrupted "Btree exceeded maximum depth" below 128 pages, "Cycle detected in
// Btree pages" for a child on its own path.
StoreResult<> visit_tree_pages(PageStore& pages, TreeLayout layout, std::optional<TreeHeader> root,
                               const PageVisitor& visitor, bool multimap = false);

// True when every page reachable from the root matches the checksum its parent (or the header)
// records; false at the first mismatch or damage; read errors are errors. The walk reads at most
// as many pages as the file has.
StoreResult<bool> verify_tree_checksums(PageStore& pages, TreeLayout layout,
                                        std::optional<TreeHeader> root);

// The sub-tree headers of a multimap leaf's values of kind 3 (kind 1 values are inline);
// Corrupted for another kind byte or a value too short to hold a sub-tree header.
StoreResult<std::vector<TreeHeader>> multimap_subtrees(std::span<const uint8_t> leaf,
                                                       PageNumber number, TreeLayout layout);

}  // namespace kelm
