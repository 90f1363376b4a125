// Whole-tree maintenance: giving every page the running write transaction wrote its real
// checksum at commit (from the leaves up, parents and header updated), walking every page of a
// tree with a visitor (repair marks each reachable page allocated, deleting a table collects
// them), verifying every page against the checksum recorded for it, and listing page numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/mutable_tree.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/tree_header.hpp"

namespace kelm {

// What every maintenance operation works on. `pages` outlives the context.
struct MaintenanceContext {
  std::optional<TreeHeader> root;
  TreeLayout layout;
  PageStore& pages;
  ReadHint read_hint = ReadHint::MayBeDirty;
  // Whether leaf values may be sub-trees (a multimap table): kind 1 inline, kind 3 a 33-byte
  // sub-tree reference; the sub-trees' keys are `subtree_key_width` wide, their values empty.
  bool multimap = false;
  std::optional<uint32_t> subtree_key_width = std::nullopt;
};

// A walk depth bound: a path holds at most this many pages.
inline constexpr size_t kMaxWalkPages = 128;

// finalize_dirty_checksums: computes the checksums of `page` and of every page below it that the
// running transaction wrote, writing each changed child's checksum into its parent, and answers
// the page's own. `page` must be uncommitted (the process stops otherwise). Children written by
// earlier transactions are not read.
StoreResult<Checksum> finalize_dirty_checksums(const MaintenanceContext& ctx, PageNumber page);

// The tree's root header once every page the running transaction wrote under it carries its
// real checksum: finalize_dirty_checksums on a root the transaction allocated; a root of an earlier
// transaction (or none) is answered as it is, nothing read.
StoreResult<std::optional<TreeHeader>> finalize_root_checksums(const MaintenanceContext& ctx);

// finalize_subtree_checksums: finalizes every sub-tree that the transaction wrote and that a leaf
// of the transaction references, and rewrites those references in place with the new
// checksums, in entry order. Run before the table's own pages are finalized.
StoreResult<void> finalize_subtree_checksums(const MaintenanceContext& ctx);

// A walk's visitor: the path from the walk's root to the current page (last). Its failure ends
// the walk.
using PageVisitor = std::function<StoreResult<void>(std::span<const PageNumber> path)>;

// visit_pages: visits the pages below the last page of `path` (pre-order, children first to
// last, each leaf's sub-trees right after it). Corrupted "Btree exceeded maximum depth" for a
// path of more than 128 pages, "Cycle detected in Btree pages" for a child on its own path.
StoreResult<void> visit_pages(const MaintenanceContext& ctx, std::vector<PageNumber>& path,
                              const PageVisitor& visitor);

// visit_tree_pages: visit_pages from the tree's root; nothing for a tree without one.
StoreResult<void> visit_tree_pages(const ReadOnlyTree& tree, TreeLayout layout,
                                   const PageVisitor& visitor);
// The same from the context's root (a multimap table's sub-trees included).
StoreResult<void> visit_tree_pages(const MaintenanceContext& ctx, const PageVisitor& visitor);

// The two visitors of the database: marking each page allocated while the allocator state is
// rebuilt, and collecting each page number into `out`.
PageVisitor mark_allocated_visitor(PageStore& pages);
PageVisitor collect_visitor(std::vector<PageNumber>& out);

// verify_checksums: true when every page reachable from the root matches the checksum recorded
// for it (a tree without root is true); false at the first mismatch, damage, cycle, path of
// 128 pages or page outside the file; read errors are errors. Reads at most as many pages as the
// file holds. A multimap table's sub-trees are not read (see multimap_subtree_visit).
StoreResult<bool> verify_checksums(const MaintenanceContext& ctx);

// multimap_subtree_visit: the sub-tree headers of a multimap leaf's values of kind 3, in entry
// order (kind 1 values are inline); nothing for a branch. Corrupted for another page type byte,
// another value kind or a sub-tree value shorter than 33 bytes.
StoreResult<std::vector<TreeHeader>> multimap_subtree_visit(Bytes page, PageNumber number,
                                                            TreeLayout layout);

// Every page number of a tree in pre-order; a read or page type error is yielded as an item (that
// page's children are then not listed).
class AllPageNumbers {
 public:
  AllPageNumbers(std::optional<PageNumber> root, PageStore& pages, TreeLayout layout,
                 ReadHint read_hint);
  // The next page, an error item, or none at the end.
  std::optional<StoreResult<PageNumber>> next();

 private:
  std::vector<PageNumber> stack_;  // the next page on top
  PageStore& pages_;
  TreeLayout layout_;
  ReadHint read_hint_;
};

// A maintenance context over a mutable tree's current root.
template <class K, class V>
MaintenanceContext maintenance_context(MutableTree<K, V>& tree) {
  return MaintenanceContext{.root = tree.root(),
                            .layout = tree_layout_of<K, V>,
                            .pages = *tree.pages(),
                            .read_hint = tree.read_hint()};
}

// tree_finalize_checksums: the tree's root header once every page the transaction wrote under it
// carries its real checksum; also stored as the tree's root. A root of an earlier transaction is
// kept as it is, nothing read. On error the root stays as it was. Refused while the tree is
// unusable (a failed mutation, a deferred removal's guard still held).
template <class K, class V>
StoreResult<std::optional<TreeHeader>> tree_finalize_checksums(MutableTree<K, V>& tree) {
  if (auto usable = tree.slot().check_usable(); !usable)
    return store_fail(std::move(usable.error()));
  auto root = finalize_root_checksums(maintenance_context(tree));
  if (!root)
    return root;
  tree.slot().header = *root;
  return root;
}

}  // namespace kelm
