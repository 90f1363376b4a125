// Tree handles and point lookups: a tree is reached through its TreeHeader; a read-only handle
// holds the root page and looks keys up by descending through the branches.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/read_hint.hpp"
#include "kelm/tree_store/page_store/tree_header.hpp"
#include "kelm/tree_store/snapshot_pages.hpp"
#include "kelm/tree_store/value_guard.hpp"

namespace kelm {

namespace detail {
StoreError removal_guard_outstanding();
}  // namespace detail

// The root of a tree a write transaction changes, and whether the tree can be used: a failed
// mutation has no undo and may leave the tree referring to freed pages, so a failed tree refuses
// every later operation (PreviousIo); while the guard of a removal deferred in a leaf is held,
// the header already counts the entry removed but the leaf still holds it, so the tree refuses
// reads, edits and commit until the guard is released.
struct TreeSlot {
  std::optional<TreeHeader> header;
  bool failed = false;
  // Made on the first deferred removal; shared with the guard that holds it.
  std::shared_ptr<DeferredRemovalHold> removal_hold = nullptr;

  // PreviousIo when a mutation of this tree failed; an invalid-input error while a deferred
  // removal's guard is held; nothing otherwise.
  StoreResult<void> check_usable() const {
    if (failed)
      return store_fail(StoreError::previous_io());
    if (removal_hold && removal_hold->held)
      return store_fail(detail::removal_guard_outstanding());
    return {};
  }
  // Makes `guard`, the result of a removal from this tree, hold the tree while its removal is
  // pending; nothing for a guard without one.
  void hold_for(ValueGuard& guard) {
    if (!guard.has_pending_removal())
      return;
    if (!removal_hold)
      removal_hold = std::make_shared<DeferredRemovalHold>();
    guard.hold_tree(removal_hold);
  }
};

// Keeps a transaction registered while a tree handle reads its snapshot; the transaction layer
// derives its own guard from it.
class TransactionGuard {
 public:
  virtual ~TransactionGuard() = default;
};

// A lookup examines at most this many pages, the root included.
inline constexpr size_t kMaxLookupPages = 128;
// The greatest-key descent goes one level deeper.
inline constexpr size_t kMaxLastDepth = 128;

// A read-only tree handle: an immutable snapshot from `root`, whose root page it reads once.
class ReadOnlyTree {
 public:
  // Reads the root page when there is a root; its read error is returned. With `snapshot`, the
  // branch pages of a committed snapshot that `root` belongs to, lookups take branch pages from
  // there and leave the ones they read there.
  static StoreResult<ReadOnlyTree> open(std::optional<TreeHeader> root, ReadHint read_hint,
                                        std::shared_ptr<TransactionGuard> guard,
                                        std::shared_ptr<PageStore> pages,
                                        std::shared_ptr<SnapshotPages> snapshot = nullptr);

  const std::optional<TreeHeader>& root() const noexcept { return root_; }
  // Present exactly when root() is.
  const ReadOnlyPage* root_page() const noexcept { return root_page_ ? &*root_page_ : nullptr; }
  const std::shared_ptr<PageStore>& pages() const noexcept { return pages_; }
  const std::shared_ptr<TransactionGuard>& transaction_guard() const noexcept { return guard_; }
  ReadHint read_hint() const noexcept { return read_hint_; }
  const std::shared_ptr<SnapshotPages>& snapshot_pages() const noexcept { return snapshot_; }

 private:
  ReadOnlyTree(std::optional<TreeHeader> root, std::optional<ReadOnlyPage> root_page,
               std::shared_ptr<PageStore> pages, std::shared_ptr<TransactionGuard> guard,
               ReadHint read_hint, std::shared_ptr<SnapshotPages> snapshot)
      : root_(root),
        root_page_(std::move(root_page)),
        pages_(std::move(pages)),
        guard_(std::move(guard)),
        read_hint_(read_hint),
        snapshot_(std::move(snapshot)) {}

  std::optional<TreeHeader> root_;
  std::optional<ReadOnlyPage> root_page_;  // read once; every lookup starts here
  std::shared_ptr<PageStore> pages_;
  std::shared_ptr<TransactionGuard> guard_;  // keeps the snapshot's transaction registered
  ReadHint read_hint_;                       // handed to every page read
  std::shared_ptr<SnapshotPages> snapshot_;  // the snapshot's shared branch pages, if any
};

// A snapshot over the current root of a tree a write transaction changes (read hint 0); refused
// with PreviousIo once a mutation of the tree failed.
StoreResult<ReadOnlyTree> tree_slot_snapshot(const TreeSlot& slot,
                                             std::shared_ptr<TransactionGuard> guard,
                                             std::shared_ptr<PageStore> pages);

// A named table opened by a read transaction.
struct ReadOnlyTable {
  ReadOnlyTree tree;
  std::string name;
  std::shared_ptr<TransactionGuard> guard;
};

// read_only_table_open: opens the tree of a table; the root page's read error is returned.
StoreResult<ReadOnlyTable> read_only_table_open(std::string name, std::optional<TreeHeader> root,
                                                ReadHint read_hint,
                                                std::shared_ptr<TransactionGuard> guard,
                                                std::shared_ptr<PageStore> pages);

namespace detail {
StoreError damaged_leaf(PageNumber number);
StoreError damaged_branch(PageNumber number);
StoreError depth_exceeded();
}  // namespace detail

// btree_get: the value stored under `key` (in K's stored form), absent when there is none.
template <class K, class V>
StoreResult<std::optional<ValueGuard>> btree_get(const ReadOnlyTree& tree, Bytes key) {
  constexpr TreeLayout layout = tree_layout_of<K, V>;
  const ReadOnlyPage* const root = tree.root_page();
  if (root == nullptr)
    return std::nullopt;
  std::optional<ReadOnlyPage> held;  // the current page when it is not the root
  const ReadOnlyPage* page = root;
  for (size_t examined = 0;; ++examined) {
    if (examined == kMaxLookupPages)
      return store_fail(detail::depth_exceeded());
    const Bytes bytes = page->memory();
    const auto kind = page_kind(bytes, page->number);
    if (!kind)
      return store_fail(kind.error());
    if (*kind == PageKind::Leaf) {
      const LeafAccessor leaf(bytes, layout);
      const auto found = leaf.template position<K>(key);
      if (!found)
        return store_fail(detail::damaged_leaf(page->number));
      if (!found->second)
        return std::nullopt;
      const auto range = leaf.value_range(found->first);
      if (!range || range->first > range->second || range->second > bytes.size()) {
        return store_fail(detail::damaged_leaf(page->number));
      }
      PageHandle handle = held ? PageHandle(std::move(*held)) : PageHandle(*root);
      return ValueGuard(std::move(handle), range->first, range->second - range->first);
    }
    const BranchAccessor branch(bytes, page->number, layout.fixed_key_size);
    const auto child =
        branch.num_keys() == 0 ? std::nullopt : branch.template child_for_key<K>(key);
    if (!child)
      return store_fail(detail::damaged_branch(page->number));
    SnapshotPages* const shared = tree.snapshot_pages().get();
    if (shared != nullptr) {
      if (const ReadOnlyPage* known = shared->find(child->second)) {
        held.reset();
        page = known;
        continue;
      }
    }
    auto next = tree.pages()->get_page(child->second, tree.read_hint());
    if (!next)
      return store_fail(std::move(next.error()));
    held = std::move(*next);
    page = &*held;
    if (shared != nullptr && !page->memory().empty() && page->memory()[0] == kBranchPageType)
      shared->remember(*page);
  }
}

// A key guard and a value guard over one entry.
struct EntryGuards {
  ValueGuard key;
  ValueGuard value;
};

// btree_last: the entry with the greatest key, absent for an empty tree.
template <class K, class V>
StoreResult<std::optional<EntryGuards>> btree_last(const ReadOnlyTree& tree) {
  constexpr TreeLayout layout = tree_layout_of<K, V>;
  const ReadOnlyPage* const root = tree.root_page();
  if (root == nullptr)
    return std::nullopt;
  std::optional<ReadOnlyPage> held;
  const ReadOnlyPage* page = root;
  for (size_t depth = 0;; ++depth) {
    if (depth > kMaxLastDepth)
      return store_fail(detail::depth_exceeded());
    const Bytes bytes = page->memory();
    const auto kind = page_kind(bytes, page->number);
    if (!kind)
      return store_fail(kind.error());
    if (*kind == PageKind::Leaf) {
      const LeafAccessor leaf(bytes, layout);
      const auto range =
          leaf.num_pairs() == 0 ? std::nullopt : leaf.entry_range(leaf.num_pairs() - 1);
      if (!range || !leaf.entry(leaf.num_pairs() - 1)) {
        return store_fail(detail::damaged_leaf(page->number));
      }
      const ReadOnlyPage& source = held ? *held : *root;
      return EntryGuards{
          ValueGuard(PageHandle(source), range->key_start, range->key_end - range->key_start),
          ValueGuard(PageHandle(source), range->value_start,
                     range->value_end - range->value_start)};
    }
    const BranchAccessor branch(bytes, page->number, layout.fixed_key_size);
    const auto child = branch.num_keys() == 0 ? std::nullopt : branch.child_page(branch.num_keys());
    if (!child)
      return store_fail(detail::damaged_branch(page->number));
    auto next = tree.pages()->get_page(*child, tree.read_hint());
    if (!next)
      return store_fail(std::move(next.error()));
    held = std::move(*next);
    page = &*held;
  }
}

}  // namespace kelm
