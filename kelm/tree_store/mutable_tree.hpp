// The mutable tree handle through which a write transaction changes one table (one handle per
// open table and per system table), and the write table that owns it. Each entry point checks
// its arguments, runs one mutation over the handle's root, and then moves the committed pages the
// mutation gave up into the transaction's freed-page list. Lookups and ranges go through
// read-only snapshots of the current root.
//
// The entry points by table: the blob store's inserts (values, keys and their sum limited) use
// insert_checked; the table tree and the allocator state use insert; the freed-page tables
// reserve their page lists with insert_empty_page_list; removals use remove; the commit's
// overwrites of the table tree and the allocator state use insert_inplace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kelm/transactions/write_transaction_services.hpp"
#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_cursor_range.hpp"
#include "kelm/tree_store/btree_mutator.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/table_definition.hpp"
#include "kelm/tree_store/value_guard.hpp"
#include "platform/base/error.hpp"

namespace kelm {

// The blob store's limits: a value and a key of at most 3 GiB each, and at most 3.75 GiB
// together.
inline constexpr uint64_t kMaxStoredValueLength = 0xC0000000;
inline constexpr uint64_t kMaxStoredKeyLength = 0xC0000000;
inline constexpr uint64_t kMaxStoredPairLength = 0xF0000000;

// The size checks of the blob store's inserts, in this order: ValueTooLarge with the value
// length, the key length or their sum, for the first that exceeds its limit.
StoreResult<void> check_stored_sizes(uint64_t key_length, uint64_t value_length);

// flush_freed_pages: appends the local list to the transaction's list, in order, and empties it
// (keeping its buffer); takes no lock when the local list is empty.
void flush_freed_pages(FreedPages& transaction_freed, FreedPages& local);

// A table's tree as a write transaction changes it. One thread (the transaction's) uses it.
// Every handle given must outlive the tree's last use; the tree itself must outlive the extract-if
// passes and the written-value guards made from it.
template <class K, class V>
class MutableTree {
 public:
  using Key = K;
  using Value = V;

  // `poison_target`, when given, is poisoned by every mutation that fails half-way.
  MutableTree(std::optional<TreeHeader> root, std::shared_ptr<PageStore> pages, ReadHint read_hint,
              std::shared_ptr<TransactionGuard> guard,
              std::shared_ptr<FreedPages> transaction_freed, std::shared_ptr<PageTracker> tracker,
              std::shared_ptr<WriteTransactionServices> poison_target = nullptr)
      : pages_(std::move(pages)),
        guard_(std::move(guard)),
        transaction_freed_(std::move(transaction_freed)),
        tracker_(std::move(tracker)),
        poison_target_(std::move(poison_target)),
        read_hint_(read_hint) {
    slot_.header = root;
  }

  // A user table's tree: the transaction's page store, freed-page list and page tracker, and the
  // transaction as poison target.
  static MutableTree for_transaction(std::shared_ptr<WriteTransactionServices> txn,
                                     std::shared_ptr<TransactionGuard> guard,
                                     std::optional<TreeHeader> root) {
    std::shared_ptr<PageStore> pages(txn, &txn->pages());
    std::shared_ptr<FreedPages> freed(txn, &txn->freed_pages());
    std::shared_ptr<PageTracker> tracker(txn, &txn->page_tracker());
    return MutableTree(root, std::move(pages), ReadHint::MayBeDirty, std::move(guard),
                       std::move(freed), std::move(tracker), std::move(txn));
  }

  MutableTree(MutableTree&& o) noexcept
      : slot_(std::move(o.slot_)),
        pages_(std::move(o.pages_)),
        guard_(std::move(o.guard_)),
        transaction_freed_(std::move(o.transaction_freed_)),
        tracker_(std::move(o.tracker_)),
        poison_target_(std::move(o.poison_target_)),
        read_hint_(o.read_hint_) {
    local_freed_.pages = std::move(o.local_freed_.pages);
  }
  MutableTree& operator=(MutableTree&&) = delete;

  const std::optional<TreeHeader>& root() const noexcept { return slot_.header; }
  // Entries in the tree.
  uint64_t len() const noexcept { return slot_.header ? slot_.header->length : 0; }
  TreeSlot& slot() noexcept { return slot_; }
  const TreeSlot& slot() const noexcept { return slot_; }
  const std::shared_ptr<PageStore>& pages() const noexcept { return pages_; }
  const std::shared_ptr<TransactionGuard>& transaction_guard() const noexcept { return guard_; }
  const std::shared_ptr<FreedPages>& transaction_freed() const noexcept {
    return transaction_freed_;
  }
  const std::shared_ptr<PageTracker>& page_tracker() const noexcept { return tracker_; }
  const std::shared_ptr<WriteTransactionServices>& poison_target() const noexcept {
    return poison_target_;
  }
  ReadHint read_hint() const noexcept { return read_hint_; }
  // The mutation context over the root, the local freed list and the tracker.
  MutationContext context() { return MutationContext{slot_, *pages_, local_freed_, *tracker_}; }

  // Inserts or replaces (key, value); the replaced value's guard, none for a new key.
  StoreResult<std::optional<ValueGuard>> insert(Bytes key, Bytes value) {
    auto inserted =
        mutate([&](MutationContext& ctx) { return btree_insert_top<K, V>(ctx, key, value); });
    if (!inserted)
      return store_fail(std::move(inserted.error()));
    return std::move(inserted->replaced_value);
  }

  // insert after the blob store's size checks; ValueTooLarge changes nothing.
  StoreResult<std::optional<ValueGuard>> insert_checked(Bytes key, Bytes value) {
    if (auto sizes = check_stored_sizes(key.size(), value.size()); !sizes)
      return store_fail(std::move(sizes.error()));
    return insert(key, value);
  }

  // insert_empty_page_list: stores `length` zero bytes under `key` (at least 8, else the process
  // stops) and answers the writable guard over them, for the caller to fill in place.
  StoreResult<WritableValueGuard> insert_empty_page_list(Bytes key, size_t length) {
    if (length < 8)
      ombrik::fatal("assertion failed: data.len() >= 8");
    const std::vector<uint8_t> zeros(length, 0);
    auto inserted = mutate(
        [&](MutationContext& ctx) { return btree_insert_top<K, V>(ctx, key, Bytes(zeros)); });
    if (!inserted)
      return store_fail(std::move(inserted.error()));
    inserted->replaced_value.reset();
    return std::move(inserted->written_value);
  }

  // Removes `key`; the removed value's guard, none when the key was absent. While a guard whose
  // removal is deferred in its leaf lives, the tree refuses every use.
  StoreResult<std::optional<ValueGuard>> remove(Bytes key) {
    return mutate([&](MutationContext& ctx) {
      return btree_delete_top<K, V>(ctx, key, /*in_place_allowed=*/true);
    });
  }

  // An insert along a path the running transaction already wrote, with a scratch freed-page list
  // that must stay empty (the process stops otherwise).
  StoreResult<void> insert_freeing_nothing(Bytes key, Bytes value) {
    FreedPages scratch_freed;
    auto inserted = mutate_with(scratch_freed, [&](MutationContext& ctx) {
      return btree_insert_top<K, V>(ctx, key, value);
    });
    if (!inserted)
      return store_fail(std::move(inserted.error()));
    if (!scratch_freed.pages.empty())
      ombrik::fatal("assertion failed: fake_freed_pages.is_empty()");
    return {};
  }

  // Overwrites the value of a present key with one no longer than it, editing the tree's own
  // uncommitted pages without allocating or freeing one. The tree must have a root ("Key not found
  // (tree is empty)" otherwise).
  StoreResult<void> insert_inplace(Bytes key, Bytes value) {
    if (auto usable = slot_.check_usable(); !usable)
      return usable;
    FreedPages scratch_freed;
    PageTracker scratch_tracker;  // idle: tracks nothing
    MutationContext ctx{slot_, *pages_, scratch_freed, scratch_tracker};
    auto replaced = btree_replace_value_in_place<K, V>(ctx, key, value);
    if (!replaced)
      return replaced;  // nothing changed
    if (!scratch_freed.pages.empty())
      ombrik::fatal("assertion failed: fake_freed_pages.is_empty()");
    return {};
  }

  // The value under `key` in the current root.
  StoreResult<std::optional<ValueGuard>> snapshot_get(Bytes key) const {
    auto tree = snapshot();
    if (!tree)
      return store_fail(std::move(tree.error()));
    return btree_get<K, V>(*tree, key);
  }

  // The entry with the greatest key in the current root.
  StoreResult<std::optional<EntryGuards>> snapshot_last() const {
    auto tree = snapshot();
    if (!tree)
      return store_fail(std::move(tree.error()));
    return btree_last<K, V>(*tree);
  }

  // The entries of the current root between the bounds, from either end.
  StoreResult<TreeRangeCursor<K, V>> range(KeyBound start, KeyBound end) const {
    auto tree = snapshot();
    if (!tree)
      return store_fail(std::move(tree.error()));
    return TreeRangeCursor<K, V>::create(*tree, std::move(start), std::move(end));
  }

  // The entries from `start` (included) to `end` (excluded), for the tables keyed by transaction id
  // with pagination.
  StoreResult<TreeRangeCursor<K, V>> freed_range(Bytes start, Bytes end) const {
    return range(KeyBound::included(start), KeyBound::excluded(end));
  }

  // A read-only tree over the current root (read hint MayBeDirty).
  StoreResult<ReadOnlyTree> snapshot() const { return tree_slot_snapshot(slot_, guard_, pages_); }

  // Moves the pages the last operation gave up to the transaction's list.
  void flush_freed_pages() { kelm::flush_freed_pages(*transaction_freed_, local_freed_); }

  // Poisons the poison target, if any.
  void poison() {
    if (poison_target_)
      poison_target_->poison();
  }

 private:
  // Runs one mutation, flushes the freed pages after success and failure alike, and poisons the
  // transaction when the mutation failed half-way (the slot then refuses later use).
  template <class F>
  auto mutate(F&& f) -> decltype(f(std::declval<MutationContext&>())) {
    auto result = mutate_with(local_freed_, f);
    flush_freed_pages();
    return result;
  }
  // The same with the pages the mutation gives up going to `freed`, not flushed.
  template <class F>
  auto mutate_with(FreedPages& freed, F&& f) -> decltype(f(std::declval<MutationContext&>())) {
    const bool was_failed = slot_.failed;
    MutationContext ctx{slot_, *pages_, freed, *tracker_};
    auto result = f(ctx);
    if (!result && slot_.failed && !was_failed)
      poison();
    return result;
  }

  TreeSlot slot_;           // the root; every mutation rewrites it
  FreedPages local_freed_;  // committed pages the running operation gave up; empty in between
  std::shared_ptr<PageStore> pages_;
  std::shared_ptr<TransactionGuard> guard_;  // keeps the transaction registered
  std::shared_ptr<FreedPages> transaction_freed_;
  std::shared_ptr<PageTracker> tracker_;
  std::shared_ptr<WriteTransactionServices> poison_target_;  // none for scratch trees
  ReadHint read_hint_;
};

// A table opened by a write transaction: its tree and its name. Releasing it closes the table:
// its root is staged for commit, or, when the transaction is poisoned, the tree failed or a
// deferred removal's guard is still held, the transaction is poisoned and nothing is staged.
template <class K, class V>
class WriteTable {
 public:
  WriteTable(std::shared_ptr<WriteTransactionServices> txn, std::shared_ptr<TransactionGuard> guard,
             std::string name, std::optional<TreeHeader> root)
      : tree_(MutableTree<K, V>::for_transaction(txn, std::move(guard), root)),
        name_(std::move(name)),
        txn_(std::move(txn)) {}
  WriteTable(WriteTable&&) noexcept = default;
  WriteTable& operator=(WriteTable&&) = delete;
  ~WriteTable() { close(); }

  MutableTree<K, V>& tree() noexcept { return tree_; }
  const MutableTree<K, V>& tree() const noexcept { return tree_; }
  const std::string& name() const noexcept { return name_; }

 private:
  void close() {
    if (!txn_)
      return;
    if (!txn_->is_poisoned() && !tree_.slot().check_usable())
      txn_->poison();
    if (txn_->is_poisoned()) {
      txn_->close_table_name(name_);
    } else {
      txn_->stage_table_root(name_, tree_.root(), tree_.len());
    }
    txn_.reset();
  }

  MutableTree<K, V> tree_;
  std::string name_;
  std::shared_ptr<WriteTransactionServices> txn_;  // null once moved from or closed
};

// table_tree_insert: stores the encoded definition under the table's name in the table tree.
StoreResult<std::optional<ValueGuard>> table_tree_insert(MutableTree<TextKey, VariableValue>& tree,
                                                         std::string_view name,
                                                         const TableDefinition& definition);

// table_tree_insert_entry: table_tree_insert along a path the running transaction already wrote;
// a page freed by it ends the process.
StoreResult<void> table_tree_insert_entry(MutableTree<TextKey, VariableValue>& tree,
                                          std::string_view name, const TableDefinition& definition);

// table_tree_store_definition: writes the definition stored under `name` back, or `definition`
// when there is none, and answers the encoded bytes written. A stored definition that does not
// decode gives its Corrupted error.
StoreResult<std::vector<uint8_t>> table_tree_store_definition(
    MutableTree<TextKey, VariableValue>& tree, std::string_view name,
    const TableDefinition& definition);

}  // namespace kelm
