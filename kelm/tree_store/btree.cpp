/*
 * Opens read-only trees and builds the errors that lookups share. A tree slot snapshot and a named
 * table both go through the same open step, which obtains the root page up front, so an unreadable
 * root fails there and not in a later lookup. The descents in the header then start from that held
 * page.
 */
#include "kelm/tree_store/btree.hpp"

namespace kelm {

StoreResult<ReadOnlyTree> ReadOnlyTree::open(std::optional<TreeHeader> root, ReadHint read_hint,
                                             std::shared_ptr<TransactionGuard> guard,
                                             std::shared_ptr<PageStore> pages,
                                             std::shared_ptr<SnapshotPages> snapshot) {
  std::optional<ReadOnlyPage> root_page;
  if (root) {
    if (const ReadOnlyPage* known = snapshot ? snapshot->find(root->root) : nullptr) {
      root_page = *known;
    } else {
      auto page = pages->get_page(root->root, read_hint);
      if (!page)
        return store_fail(std::move(page.error()));
      root_page = std::move(*page);
      // Only a branch root is shared, since lookups search the snapshot for branch pages alone;
      // the emptiness test must come first because the type is read from byte 0.
      if (snapshot && !root_page->memory().empty() && root_page->memory()[0] == kBranchPageType)
        snapshot->remember(*root_page);
    }
  }
  return ReadOnlyTree(root, std::move(root_page), std::move(pages), std::move(guard), read_hint,
                      std::move(snapshot));
}

StoreResult<ReadOnlyTree> tree_slot_snapshot(const TreeSlot& slot,
                                             std::shared_ptr<TransactionGuard> guard,
                                             std::shared_ptr<PageStore> pages) {
  if (auto usable = slot.check_usable(); !usable)
    return store_fail(std::move(usable.error()));
  // No shared snapshot pages are passed, so lookups here read each page below the root from the
  // page store.
  return ReadOnlyTree::open(slot.header, ReadHint::MayBeDirty, std::move(guard), std::move(pages));
}

StoreResult<ReadOnlyTable> read_only_table_open(std::string name, std::optional<TreeHeader> root,
                                                ReadHint read_hint,
                                                std::shared_ptr<TransactionGuard> guard,
                                                std::shared_ptr<PageStore> pages) {
  // The guard is copied, not moved, because the table returned below keeps it too.
  auto tree = ReadOnlyTree::open(root, read_hint, guard, std::move(pages));
  if (!tree)
    return store_fail(std::move(tree.error()));
  return ReadOnlyTable{std::move(*tree), std::move(name), std::move(guard)};
}

namespace detail {

StoreError damaged_leaf(PageNumber number) {
  return StoreError::corrupted(
      fmt::format("Leaf page {} corrupted. An entry lies outside the page", number));
}

StoreError damaged_branch(PageNumber number) {
  return StoreError::corrupted(
      fmt::format("Branch page {} corrupted. A key or child lies outside the page", number));
}

StoreError removal_guard_outstanding() {
  return StoreError::io(IoError(
      IoErrorKind::InvalidInput,
      "The guard of a removed value is still held: release it before the table is used again"));
}

// Bounds a descent whose child pointers form a cycle: btree_get fails after examining 128 pages,
// btree_last after 129.
StoreError depth_exceeded() {
  return StoreError::corrupted("Btree exceeded maximum depth");
}

}  // namespace detail

}  // namespace kelm
