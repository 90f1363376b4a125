// Write transactions: the only way to change the database, one at a time. A write transaction
// owns working copies of the user table tree and the system table tree, collects the pages its
// changes free, and ends in a commit that is durable when it returns success (an error may come
// after the durable point: see commit), or in a rollback. Tables are opened through it and write
// their new roots back into it when they are released.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "kelm/transactions/errors.hpp"
#include "kelm/transactions/guards.hpp"
#include "kelm/transactions/table_tree.hpp"
#include "kelm/transactions/table_types.hpp"
#include "kelm/transactions/transaction_tracker.hpp"
#include "kelm/transactions/write_transaction_services.hpp"
#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_cursor_range.hpp"
#include "kelm/tree_store/mutable_tree.hpp"

namespace kelm {

// The system tables.
inline constexpr std::string_view kPersistentSavepointsTable = "persistent_savepoints";
inline constexpr std::string_view kNextSavepointIdTable = "next_savepoint_id";
inline constexpr std::string_view kDataPagesUnreachable = "data_pages_unreachable";
inline constexpr std::string_view kSystemPagesUnreachable = "system_pages_unreachable";
inline constexpr std::string_view kDataPagesAllocated = "data_pages_allocated";
// Row sizes of the freed-page tables: a u16 count, then up to 400 (data) or 200 (system)
// packed page numbers.
inline constexpr size_t kDataPageListRow = 3202;
inline constexpr size_t kSystemPageListRow = 1602;

// The shared state of one write transaction; tables opened through it keep it alive.
class WriteTransactionState final : public WriteTransactionServices,
                                    public std::enable_shared_from_this<WriteTransactionState> {
 public:
  // A transaction over the latest commit's roots, with its guard and page handle. Cannot fail.
  WriteTransactionState(std::shared_ptr<WriteGuard> guard,
                        std::shared_ptr<TransactionTracker> tracker,
                        std::shared_ptr<DatabaseState> db, AllocationPreference preference);
  ~WriteTransactionState() override;

  // ---- WriteTransactionServices.
  void poison() override { poisoned_.store(true); }
  bool is_poisoned() const override { return poisoned_.load(); }
  void close_table_name(std::string_view name) override;
  void stage_table_root(std::string_view name, std::optional<TreeHeader> root,
                        uint64_t length) override;
  FreedPages& freed_pages() override { return *freed_pages_; }
  PageTracker& page_tracker() override { return tables_->allocated_pages(); }
  PageStore& pages() override { return *pages_; }

  uint64_t id() const { return id_; }
  const std::shared_ptr<UncommittedPages>& page_handle() const { return pages_; }
  const std::shared_ptr<WriteGuard>& guard() const { return guard_; }
  const std::shared_ptr<DatabaseState>& database() const { return db_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

  // Opening a table for writing: refused while it is open; created when absent.
  TableResult<TableDefinition> open_table(std::string_view name, const TypeDeclaration& key,
                                          const TypeDeclaration& value,
                                          const std::source_location& where);

  // The commit and rollback of the handle (see WriteTransaction).
  std::expected<void, CommitFailure> commit();
  StoreResult<> rollback();
  // Rolls back a transaction released unfinished.
  void drop_abort();
  // Loads the stored savepoints into the tracker.
  StoreResult<> load_savepoint_state();

  bool completed() const { return completed_; }
  // The database's own empty commits set these before committing.
  void set_store_allocator_state(bool on) { store_allocator_state_ = on; }
  void set_skip_reclamation_commit(bool on) { skip_reclamation_commit_ = on; }
  void set_shrink_policy(ShrinkPolicy policy) { shrink_ = policy; }

 private:
  // The tests store rows in system tables that no operation here writes (savepoints).
  friend struct WriteTransactionTestAccess;

  // A system table opened for writing inside the commit.
  template <StoredType K, StoredType V>
  struct SystemTable {
    std::string name;
    MutableTree<typename K::Tree, typename V::Tree> tree;
  };
  using PageListTable = SystemTable<TransactionIdWithPaginationType, PageListType>;

  StoreResult<> commit_write_transaction();
  StoreResult<> post_commit_reclaim();
  // The first transaction id whose freed pages a reader or savepoint may still reach.
  uint64_t reclamation_bound() const;
  // Returns pages that transaction `freed_by` freed, and no reader needs, to the allocator.
  void release_pages(uint64_t freed_by, const std::vector<PageNumber>& pages);
  void set_needs_repair(bool on);

  // Needs `system_mutex_`.
  template <StoredType K, StoredType V>
  MutableTree<typename K::Tree, typename V::Tree> system_tree(std::optional<TreeHeader> root);
  template <StoredType K, StoredType V>
  StoreResult<std::optional<SystemTable<K, V>>> open_system_table(std::string_view name,
                                                                  bool create);
  template <StoredType K, StoredType V>
  void close_system_table(const SystemTable<K, V>& table);
  StoreResult<> store_page_list_rows(PageListTable& table, uint64_t transaction_id,
                                     std::vector<PageNumber> pages, size_t row_size);
  StoreResult<> store_freed_page_list(uint64_t transaction_id, std::vector<PageNumber> pages);
  StoreResult<bool> store_system_freed_pages(uint64_t transaction_id);
  StoreResult<std::vector<uint64_t>> release_freed_rows(std::string_view table, uint64_t bound);
  StoreResult<> write_savepoint_allocations(const PageSet& allocated);
  StoreResult<> store_allocator_state_table();

  std::shared_ptr<WriteGuard> guard_;
  std::shared_ptr<TransactionTracker> tracker_;
  std::shared_ptr<DatabaseState> db_;
  std::shared_ptr<UncommittedPages> pages_;
  // The layout when the transaction began, restored by a rollback.
  FileLayout layout_snapshot_;
  const uint64_t id_;

  // Guards the user table tree, the open-table set (`freed_pages_` is locked inside it).
  std::mutex tables_mutex_;
  std::unique_ptr<TableTree> tables_;
  // Open table name -> where it was opened.
  std::map<std::string, std::string, std::less<>> open_tables_;
  std::shared_ptr<FreedPages> freed_pages_;
  // Guards the system table tree (`system_freed_pages_` is locked inside it); taken after
  // `tables_mutex_` when both are held.
  std::mutex system_mutex_;
  std::unique_ptr<TableTree> system_tables_;
  std::shared_ptr<FreedPages> system_freed_pages_;

  // The data root of the durable commit, kept by the reclamation commit.
  std::optional<TreeHeader> committed_data_root_;
  bool completed_ = false;
  bool two_phase_commit_ = false;
  bool store_allocator_state_;
  std::atomic<bool> poisoned_{false};
  bool skip_reclamation_commit_ = false;
  ShrinkPolicy shrink_ = ShrinkPolicy::Normal;
};

template <StoredType K, StoredType V>
class Table;

// The handle of a write transaction. Released unfinished, it rolls the transaction back.
class WriteTransaction {
 public:
  explicit WriteTransaction(std::shared_ptr<WriteTransactionState> state)
      : state_(std::move(state)) {}
  WriteTransaction(WriteTransaction&&) noexcept = default;
  WriteTransaction& operator=(WriteTransaction&&) noexcept = default;
  ~WriteTransaction();

  // The table `name` for writing, created when absent; TableAlreadyOpen while another handle
  // of it lives; the type errors of a stored definition that does not match.
  template <StoredType K, StoredType V>
  TableResult<Table<K, V>> open_table(std::string_view name,
                                      std::source_location where = std::source_location::current());

  // Makes every change durable, or answers TransactionPoisoned (rolled back) after a failed
  // operation or with a table still open. A storage failure invalidates the allocator state:
  // later write transactions are refused until the database is reopened. An error does not
  // always mean that nothing was committed: it can also come after the changes became durable,
  // from the reclamation commit that follows one that freed many pages, and the changes then
  // survive a reopen.
  std::expected<void, CommitFailure> commit();
  // Undoes every change, the file's length included.
  StoreResult<> rollback();

  uint64_t id() const { return state_->id(); }
  void poison() { state_->poison(); }
  bool is_poisoned() const { return state_->is_poisoned(); }
  const std::shared_ptr<WriteTransactionState>& state() const { return state_; }

 private:
  std::shared_ptr<WriteTransactionState> state_;
};

// A table opened for writing. Keys and values are their stored bytes; guards handed out hold the
// pages they view and must be released before the next change of the table (while the guard of a
// value removed in place is held, the table refuses every use). Releasing the handle stages the
// table's new root for the commit, or, after a failed change or with such a guard still held,
// poisons the transaction and stages nothing.
template <StoredType K, StoredType V>
class Table {
 public:
  using Range = TreeRangeCursor<typename K::Tree, typename V::Tree>;

  Table(std::shared_ptr<WriteTransactionState> txn, std::string name,
        std::optional<TreeHeader> root)
      : table_(txn, txn->guard(), std::move(name), root) {}

  const std::string& name() const { return table_.name(); }
  // Entries in the table.
  uint64_t len() const { return table_.tree().len(); }
  const std::optional<TreeHeader>& root() const { return table_.tree().root(); }

  StoreResult<std::optional<ValueGuard>> get(Bytes key) const {
    return table_.tree().snapshot_get(key);
  }

  // Inserts or replaces; answers the replaced value. A value or key of more than 0xC0000000
  // bytes, or both of more than 0xF0000000, is refused with ValueTooLarge and nothing changes.
  StoreResult<std::optional<ValueGuard>> insert(Bytes key, Bytes value) {
    return table_.tree().insert_checked(key, value);
  }

  // Removes `key`; answers its value.
  StoreResult<std::optional<ValueGuard>> remove(Bytes key) { return table_.tree().remove(key); }

  // The entries between the bounds, from either end.
  StoreResult<Range> range(KeyBound start, KeyBound end) const {
    return table_.tree().range(std::move(start), std::move(end));
  }

 private:
  WriteTable<typename K::Tree, typename V::Tree> table_;
};

template <StoredType K, StoredType V>
TableResult<Table<K, V>> WriteTransaction::open_table(std::string_view name,
                                                      std::source_location where) {
  auto definition = state_->open_table(name, declaration_of<K>(), declaration_of<V>(), where);
  if (!definition) {
    return std::unexpected(definition.error());
  }
  return Table<K, V>(state_, std::string(name), definition->root);
}

}  // namespace kelm
