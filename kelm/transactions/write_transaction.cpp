// Building, committing and rolling back write transactions, with the freed-page tables, the
// savepoint records and the system-table rewrites that the commit runs.
#include "kelm/transactions/write_transaction.hpp"

#include <fmt/format.h>

#include <exception>

#include "kelm/tree_store/page_store/key_orders.hpp"
#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/savepoint_record.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"

namespace kelm {

namespace {

constexpr const char* kSystemTableCorrupted = "Internal error. System table is corrupted";

// The number of pages a durable commit must free for a reclamation commit to follow it.
constexpr size_t kReclaimAtOnceFrom = 64;

using PageListKey = TransactionIdWithPaginationType::Tree;
using PageListValue = PageListType::Tree;
using PageListTree = MutableTree<PageListKey, PageListValue>;
using AllocatorStateTree = MutableTree<AllocatorStateKeyType::Tree, BytesType::Tree>;

StoreError system_table_error(const TableError& error) {
  return storage_error_with_context(error, kSystemTableCorrupted);
}

TableDefinition system_definition(const TypeDeclaration& key, const TypeDeclaration& value) {
  TableDefinition d;
  d.table_type = TableType::Normal;
  d.fixed_key_size = key.width;
  d.fixed_value_size = value.width;
  d.key_type = key.name;
  d.value_type = value.name;
  return d;
}

TableDefinition page_list_definition() {
  return system_definition(declaration_of<TransactionIdWithPaginationType>(),
                           declaration_of<PageListType>());
}

// Writes `take` page numbers into a zeroed page-list row.
void fill_page_list(std::span<uint8_t> row, std::span<const PageNumber> pages) {
  // The count takes two bytes and each page number eight, so page i begins at byte 2 + 8 * i: page
  // 3 is at byte 26. The caller keeps the span within the row's capacity.
  const auto count = static_cast<uint16_t>(pages.size());
  le::store(row.data(), count);
  for (size_t i = 0; i < pages.size(); ++i) {
    le::store(row.data() + 2 + 8 * i, pages[i].to_u64());
  }
}

// The page numbers of a stored page-list row.
StoreResult<std::vector<PageNumber>> parse_page_list(Bytes value) {
  if (value.size() < 2) {
    return corrupted("Truncated free page list");
  }
  const size_t count = le::u16(value, 0);
  // A row may be longer than its list, because rows are inserted at a fixed size and the last one
  // can be part filled. A count of 3 needs at least 26 bytes, and whatever follows is ignored.
  if (value.size() < 2 + 8 * count) {
    return corrupted("Truncated free page list");
  }
  std::vector<PageNumber> pages;
  pages.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    pages.push_back(page_number_from_u64(le::u64(value, 2 + 8 * i)));
  }
  return pages;
}

// Pagination 0 comes before the other rows of a transaction, so a key (id, 0) also serves as the
// exclusive end of a range over the transactions before id.
std::array<uint8_t, 16> page_list_key(uint64_t transaction_id, uint64_t pagination) {
  return TransactionIdWithPagination{transaction_id, pagination}.to_bytes();
}

// Calls `row(key, value)` for each row of a freed-page table from the first up to `end`, in key
// order; its failure ends the walk. A key that is not 16 bytes is Corrupted.
template <class F>
StoreResult<> for_each_page_list_row(const PageListTree& tree, KeyBound end, F&& row) {
  auto range = tree.range(KeyBound::unbounded(), std::move(end));
  if (!range) {
    return std::unexpected(range.error());
  }
  return walk_entries(std::move(*range), [&](const CursorEntry& entry) -> StoreResult<> {
    if (entry.key().size() != 16) {
      return corrupted("A freed-page key is not 16 bytes");
    }
    // The key is copied out so that callers can keep it after the walk and remove the row then.
    std::array<uint8_t, 16> key;
    std::copy_n(entry.key().begin(), 16, key.begin());
    return row(key, entry.value());
  });
}

// Writes the definition of a system table rewritten during the commit, with the tree's final root
// and length, along the path its placeholder definition was written on.
template <class K, class V>
StoreResult<> store_rewritten_definition(TableTree& system_tables, std::string_view name,
                                         TableDefinition definition, MutableTree<K, V>& tree) {
  // Checksums come first, because the definition stores the root header and the header must carry
  // the final one. An empty tree is recorded with no root and length 0.
  auto root = tree_finalize_checksums(tree);
  if (!root) {
    return std::unexpected(root.error());
  }
  definition.root = *root;
  definition.table_length = *root ? (*root)->length : 0;
  return system_tables.insert_definition_freeing_nothing(name, definition);
}

}  // namespace

// Takes the roots and the layout as they stand before the transaction allocates anything; rollback
// shrinks the file back to that layout. The user table tree is told whether a savepoint exists at
// this point. Pages freed by the two table trees go to separate lists, since commit stores and
// releases them by different rules.
WriteTransactionState::WriteTransactionState(std::shared_ptr<WriteGuard> guard,
                                             std::shared_ptr<TransactionTracker> tracker,
                                             std::shared_ptr<DatabaseState> db,
                                             AllocationPreference preference)
    : guard_(std::move(guard)),
      tracker_(std::move(tracker)),
      db_(std::move(db)),
      id_(guard_->id()),
      freed_pages_(std::make_shared<FreedPages>()),
      system_freed_pages_(std::make_shared<FreedPages>()),
      store_allocator_state_(db_->shared_mode == 2) {
  PageManager& pm = *db_->pages;
  const auto data_root = pm.data_root();
  const auto system_root = pm.system_root();
  layout_snapshot_ = pm.layout();
  pages_ = std::make_shared<UncommittedPages>(db_->pages, preference);
  pm.set_active_transaction(pages_.get());
  tables_ = std::make_unique<TableTree>(data_root, pages_, guard_, freed_pages_,
                                        tracker_->any_savepoint_exists());
  system_tables_ =
      std::make_unique<TableTree>(system_root, pages_, guard_, system_freed_pages_, false);
}

WriteTransactionState::~WriteTransactionState() = default;

void WriteTransactionState::set_needs_repair(bool on) {
  db_->needs_repair.store(on);
  db_->pages->set_unclean(on);
}

// The caller gives back a changed root through stage_table_root or ends its use with
// close_table_name. The name stays in open_tables_ until then, and a table still open at commit
// turns the commit into a rollback.
TableResult<TableDefinition> WriteTransactionState::open_table(std::string_view name,
                                                               const TypeDeclaration& key,
                                                               const TypeDeclaration& value,
                                                               const std::source_location& where) {
  std::lock_guard lock(tables_mutex_);
  if (auto open = open_tables_.find(name); open != open_tables_.end()) {
    return std::unexpected(TableError::table_already_open(std::string(name), open->second));
  }
  auto definition = tables_->get_or_create(name, TableType::Normal, key, value);
  if (!definition) {
    return definition;
  }
  // An earlier close in this transaction may have staged a root. The caller now works on from that
  // root and the next close stages the result, so the old entry must not be flushed.
  tables_->discard_pending_table_update(name);
  open_tables_.emplace(std::string(name), location_text(where));
  if (!tracker_->any_savepoint_exists()) {
    tables_->allocated_pages().reset();
  }
  return definition;
}

void WriteTransactionState::close_table_name(std::string_view name) {
  std::lock_guard lock(tables_mutex_);
  auto open = open_tables_.find(name);
  if (open == open_tables_.end()) {
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  }
  open_tables_.erase(open);
}

// The name is removed and the root staged under one lock, so no other thread can open the table
// between the two and start from the old root. A name that is not open is fatal.
void WriteTransactionState::stage_table_root(std::string_view name, std::optional<TreeHeader> root,
                                             uint64_t length) {
  std::lock_guard lock(tables_mutex_);
  auto open = open_tables_.find(name);
  if (open == open_tables_.end()) {
    ombrik::fatal("called `Option::unwrap()` on a `None` value");
  }
  open_tables_.erase(open);
  tables_->stage_table_root(name, root, length);
}

// ---- Rollback.

StoreResult<> WriteTransactionState::rollback() {
  // Set before anything can fail, so that the destructor does not attempt a second rollback.
  completed_ = true;
  PageManager& pm = *db_->pages;
  // The database counts as needing repair while the rollback runs, and an early return below
  // leaves it so. The mark is lifted at the end only if it was absent before, so an older need for
  // repair survives.
  const bool before = db_->needs_repair.exchange(true);
  pm.set_unclean(true);
  {
    std::lock_guard lock(tables_mutex_);
    tables_->clear_pending_table_updates();
  }
  if (auto usable = pm.cached_file().check_io(); !usable) {
    return usable;
  }
  pages_->rollback();
  if (auto restored = pm.shrink_to_layout(layout_snapshot_); !restored) {
    return restored;
  }
  if (!before) {
    set_needs_repair(false);
  }
  return {};
}

// Rolls back only on a plain drop with working storage. With failed storage just the staged roots
// are cleared; during exception unwinding nothing is undone and the database is marked for repair
// instead.
void WriteTransactionState::drop_abort() {
  PageManager& pm = *db_->pages;
  const bool storage_ok = pm.cached_file().check_io().has_value();
  if (std::uncaught_exceptions() == 0 && storage_ok) {
    (void)rollback();
  } else if (!storage_ok) {
    std::lock_guard lock(tables_mutex_);
    tables_->clear_pending_table_updates();
  } else {
    set_needs_repair(true);
  }
}

// ---- System tables.

template <StoredType K, StoredType V>
MutableTree<typename K::Tree, typename V::Tree> WriteTransactionState::system_tree(
    std::optional<TreeHeader> root) {
  return MutableTree<typename K::Tree, typename V::Tree>(root, pages_, ReadHint::MayBeDirty, guard_,
                                                         system_freed_pages_,
                                                         system_tables_->allocated_pages_handle());
}

// Without create, an absent table gives nullopt. Changes made through the returned tree alter only
// its own root, so close_system_table has to be called before pending updates are flushed, or they
// never reach the table's definition.
template <StoredType K, StoredType V>
StoreResult<std::optional<WriteTransactionState::SystemTable<K, V>>>
WriteTransactionState::open_system_table(std::string_view name, bool create) {
  const TypeDeclaration key = declaration_of<K>();
  const TypeDeclaration value = declaration_of<V>();
  std::optional<TableDefinition> definition;
  if (create) {
    auto made = system_tables_->get_or_create(name, TableType::Normal, key, value);
    if (!made) {
      return std::unexpected(system_table_error(made.error()));
    }
    definition = std::move(*made);
  } else {
    auto found = system_tables_->get_current(name, TableType::Normal, std::pair{key, value});
    if (!found) {
      return std::unexpected(system_table_error(found.error()));
    }
    if (!*found) {
      return std::nullopt;
    }
    definition = std::move(**found);
  }
  system_tables_->discard_pending_table_update(name);
  return SystemTable<K, V>{std::string(name), system_tree<K, V>(definition->root)};
}

template <StoredType K, StoredType V>
void WriteTransactionState::close_system_table(const SystemTable<K, V>& table) {
  system_tables_->stage_table_root(table.name, table.tree.root(), table.tree.len());
}

// Splits the list over rows numbered from 0, taking pages from the end so the remainder shrinks
// without moving elements. With rows of 26 bytes per_row is 3, and 7 pages fill rows 0 and 1 with
// three each and row 2 with one. An empty list writes nothing.
StoreResult<> WriteTransactionState::store_page_list_rows(PageListTable& table,
                                                          uint64_t transaction_id,
                                                          std::vector<PageNumber> pages,
                                                          size_t row_size) {
  const size_t per_row = (row_size - 2) / 8;
  for (uint64_t pagination = 0; !pages.empty(); ++pagination) {
    const auto key = page_list_key(transaction_id, pagination);
    auto row = table.tree.insert_empty_page_list(key, row_size);
    if (!row) {
      return std::unexpected(row.error());
    }
    const size_t take = std::min(per_row, pages.size());
    fill_page_list(row->bytes_mut(), std::span(pages).subspan(pages.size() - take));
    pages.resize(pages.size() - take);
  }
  return {};
}

StoreResult<> WriteTransactionState::store_freed_page_list(uint64_t transaction_id,
                                                           std::vector<PageNumber> pages) {
  if (pages.empty()) {
    return {};
  }
  auto table =
      open_system_table<TransactionIdWithPaginationType, PageListType>(kDataPagesUnreachable, true);
  if (!table) {
    return std::unexpected(table.error());
  }
  auto stored = store_page_list_rows(**table, transaction_id, std::move(pages), kDataPageListRow);
  // Closed before the result is looked at, so the root is staged whether or not storing succeeded.
  close_system_table(**table);
  return stored;
}

namespace {

// The pagination index after the last row of `transaction_id`, or 0.
StoreResult<uint64_t> next_pagination_index(const PageListTree& tree, uint64_t transaction_id) {
  // The last row in the range decides: if rows (7, 0) and (7, 1) exist, the range from (7, 0) to
  // (8, 0) ends at (7, 1) and the result is 2. The largest id has no successor, so its range is
  // left open.
  const auto start = page_list_key(transaction_id, 0);
  KeyBound end = KeyBound::unbounded();
  if (transaction_id != UINT64_MAX) {
    end = KeyBound::excluded(page_list_key(transaction_id + 1, 0));
  }
  auto range = tree.range(KeyBound::included(start), std::move(end));
  if (!range) {
    return std::unexpected(range.error());
  }
  auto last = range->next(RangeSide::Back);
  if (!last) {
    return std::unexpected(last.error());
  }
  if (!*last) {
    return 0;
  }
  const Bytes key = (*last)->key();
  if (key.size() != 16) {
    return corrupted("A freed-page key is not 16 bytes");
  }
  return le::u64(key, 8) + 1;
}

}  // namespace

// Writes the pages freed by the system tables as rows of this transaction and returns whether it
// wrote any. Writing a row changes the tree, which can free more system pages into the same list,
// so the loop runs until the list is empty. New rows are numbered after the existing ones, which
// lets store_allocator_state_table call it repeatedly with one id. Pending updates must have been
// flushed before.
StoreResult<bool> WriteTransactionState::store_system_freed_pages(uint64_t transaction_id) {
  {
    std::lock_guard lock(system_freed_pages_->mutex);
    if (system_freed_pages_->pages.empty()) {
      return false;
    }
  }
  if (system_tables_->has_pending_updates()) {
    ombrik::fatal("assertion failed: self.pending_table_updates.is_empty()");
  }
  const TableDefinition placeholder = page_list_definition();
  // The placeholder goes in first and the earlier definition comes back from the call. That way
  // the path to the definition is changed, and its old pages freed, before the list is drained;
  // the final definition is then stored without freeing any.
  auto replaced = system_tables_->insert_definition(kSystemPagesUnreachable, placeholder);
  if (!replaced) {
    return std::unexpected(replaced.error());
  }
  TableDefinition kept = placeholder;
  if (*replaced) {
    auto decoded = decode_table_definition(**replaced);
    if (!decoded) {
      return std::unexpected(decoded.error());
    }
    if (decoded->table_type != TableType::Normal) {
      return corrupted(fmt::format("{}: {} is a multimap table", kSystemTableCorrupted,
                                   kSystemPagesUnreachable));
    }
    kept = std::move(*decoded);
  }
  PageListTree tree = system_tree<TransactionIdWithPaginationType, PageListType>(kept.root);
  auto pagination = next_pagination_index(tree, transaction_id);
  if (!pagination) {
    return std::unexpected(pagination.error());
  }
  const size_t per_row = (kSystemPageListRow - 2) / 8;
  bool written = false;
  while (true) {
    {
      // The lock covers only the test, since the insert below works on a tree that shares this
      // list.
      std::lock_guard lock(system_freed_pages_->mutex);
      if (system_freed_pages_->pages.empty()) {
        break;
      }
    }
    const auto key = page_list_key(transaction_id, (*pagination)++);
    auto row = tree.insert_empty_page_list(key, kSystemPageListRow);
    if (!row) {
      return std::unexpected(row.error());
    }
    // The list is read again after the insert, so pages the insert itself freed can go into this
    // row.
    std::lock_guard lock(system_freed_pages_->mutex);
    auto& source = system_freed_pages_->pages;
    const size_t take = std::min(per_row, source.size());
    fill_page_list(row->bytes_mut(), std::span(source).subspan(source.size() - take));
    source.resize(source.size() - take);
    written = written || take > 0;
  }
  if (auto put =
          store_rewritten_definition(*system_tables_, kSystemPagesUnreachable, placeholder, tree);
      !put) {
    return std::unexpected(put.error());
  }
  return written;
}

// Frees the pages of the rows whose transaction id is below bound and removes the rows, returning
// the ids in ascending order without repeats. With bound 6, row (5, 3) goes and (6, 0) stays. A
// missing or empty table, or bound 0, gives an empty result.
StoreResult<std::vector<uint64_t>> WriteTransactionState::release_freed_rows(std::string_view name,
                                                                             uint64_t bound) {
  auto table = open_system_table<TransactionIdWithPaginationType, PageListType>(name, false);
  if (!table) {
    return std::unexpected(table.error());
  }
  if (!*table || !(*table)->tree.root() || bound == 0) {
    return std::vector<uint64_t>{};
  }
  PageListTable& t = **table;
  struct Row {
    std::array<uint8_t, 16> key;
    std::vector<PageNumber> pages;
  };
  // Rows are copied before the first is removed, since removal changes the tree that the walk
  // reads.
  std::vector<Row> rows;
  if (auto read = for_each_page_list_row(
          t.tree, KeyBound::excluded(page_list_key(bound, 0)),
          [&](const std::array<uint8_t, 16>& key, Bytes value) -> StoreResult<> {
            auto pages = parse_page_list(value);
            if (!pages) {
              return std::unexpected(pages.error());
            }
            rows.push_back(Row{key, std::move(*pages)});
            return {};
          });
      !read) {
    return std::unexpected(read.error());
  }
  std::vector<uint64_t> ids;
  PageManager& pm = *db_->pages;
  for (const Row& row : rows) {
    if (auto removed = t.tree.remove(row.key); !removed) {
      return std::unexpected(removed.error());
    }
    const uint64_t id = le::u64(row.key, 0);
    // Rows arrive in key order, so rows of one transaction are adjacent and comparing with the
    // last id is enough.
    if (ids.empty() || ids.back() != id) {
      ids.push_back(id);
    }
    for (PageNumber page : row.pages) {
      // The page leaves the uncommitted set before it is freed. A failed free is logged and the
      // loop goes on, so one bad entry does not stop the commit.
      pages_->remove(page);
      if (auto freed = pm.free_now(page, nullptr); !freed) {
        ombrik::log::logger("kelm::transactions")
            ->warn("freed-page row of transaction {} lists {}: {}", id, page, freed.error());
      }
    }
  }
  close_system_table(t);
  return ids;
}

// Writes rows for the sets the page manager held per transaction, then for this transaction's
// allocations, and finally trims the table. With no savepoint left the trim range is unbounded, so
// even the rows just written are removed.
StoreResult<> WriteTransactionState::write_savepoint_allocations(const PageSet& allocated) {
  PageManager& pm = *db_->pages;
  auto pending = pm.nondurable_frees_by_txn_take();
  const bool writes = !allocated.empty() || !pending.empty();
  auto existing = system_tables_->get_current(
      kDataPagesAllocated, TableType::Normal,
      std::pair{declaration_of<TransactionIdWithPaginationType>(), declaration_of<PageListType>()});
  if (!existing) {
    return std::unexpected(system_table_error(existing.error()));
  }
  // Opening with create would make the table, so the function leaves early when there is nothing
  // to write and nothing to trim.
  if (!writes && (!*existing || !(*existing)->root)) {
    return {};
  }
  auto table =
      open_system_table<TransactionIdWithPaginationType, PageListType>(kDataPagesAllocated, true);
  if (!table) {
    return std::unexpected(table.error());
  }
  PageListTable& t = **table;
  for (auto& [id, set] : pending) {
    if (auto stored = store_page_list_rows(t, id, {set.begin(), set.end()}, kDataPageListRow);
        !stored) {
      return stored;
    }
  }
  if (auto stored =
          store_page_list_rows(t, id_, {allocated.begin(), allocated.end()}, kDataPageListRow);
      !stored) {
    return stored;
  }
  // Rows that no live savepoint needs go.
  const auto oldest = tracker_->oldest_savepoint_except({});
  // With the oldest savepoint at transaction 12, rows of 11 and below go and those of 12 stay.
  KeyBound end = KeyBound::unbounded();
  if (oldest) {
    end = KeyBound::excluded(page_list_key(oldest->second, 0));
  }
  std::vector<std::array<uint8_t, 16>> doomed;
  if (auto read =
          for_each_page_list_row(t.tree, std::move(end),
                                 [&](const std::array<uint8_t, 16>& key, Bytes) -> StoreResult<> {
                                   doomed.push_back(key);
                                   return {};
                                 });
      !read) {
    return read;
  }
  for (const auto& key : doomed) {
    if (auto removed = t.tree.remove(key); !removed) {
      return std::unexpected(removed.error());
    }
  }
  close_system_table(t);
  return {};
}

namespace {

// The "allocator_state" table being written, as the page manager's save uses it.
class AllocatorStateWriter : public AllocatorStateTable {
 public:
  explicit AllocatorStateWriter(AllocatorStateTree& tree) : tree_(tree) {}

  StoreResult<> insert(std::span<const uint8_t> key, std::span<const uint8_t> value) override {
    if (auto inserted = tree_.insert(key, value); !inserted) {
      return std::unexpected(inserted.error());
    }
    return {};
  }
  // Replaces a value in place. A missing key or a stored value that is too short gives false and
  // leaves the tree alone: 40 stored bytes can take a value of 32 but not one of 48.
  StoreResult<bool> overwrite(std::span<const uint8_t> key,
                              std::span<const uint8_t> value) override {
    size_t stored = 0;
    {
      auto got = tree_.snapshot_get(key);
      if (!got) {
        return std::unexpected(got.error());
      }
      if (!*got) {
        return false;
      }
      stored = (*got)->length();
    }
    if (stored < value.size()) {
      return false;
    }
    if (auto replaced = tree_.insert_inplace(key, value); !replaced) {
      return std::unexpected(replaced.error());
    }
    return true;
  }

 private:
  AllocatorStateTree& tree_;
};

}  // namespace

// Saving the allocator state is circular, because the rows that hold it are themselves stored in
// allocated pages. Each round inserts the rows, then records the system pages freed by that, and
// then overwrites the rows in place with the resulting state. It ends when the overwrite succeeds.
// Pending updates must have been flushed, and the old table deleted, before the call.
StoreResult<> WriteTransactionState::store_allocator_state_table() {
  if (system_tables_->has_pending_updates()) {
    ombrik::fatal("assertion failed: self.pending_table_updates.is_empty()");
  }
  const TableDefinition placeholder =
      system_definition(declaration_of<AllocatorStateKeyType>(), declaration_of<BytesType>());
  auto replaced = system_tables_->insert_definition(kAllocatorStateTable, placeholder);
  if (!replaced) {
    return std::unexpected(replaced.error());
  }
  if (*replaced) {
    ombrik::fatal("assertion failed: the allocator state table was deleted before it is written");
  }
  AllocatorStateTree tree = system_tree<AllocatorStateKeyType, BytesType>(std::nullopt);
  AllocatorStateWriter writer(tree);
  PageManager& pm = *db_->pages;
  while (true) {
    auto regions = pm.save_allocator_state(writer, id_);
    if (!regions) {
      return std::unexpected(regions.error());
    }
    if (auto stored = store_system_freed_pages(id_); !stored) {
      return std::unexpected(stored.error());
    }
    auto saved = pm.try_save_allocator_state_in_place(writer, *regions);
    if (!saved) {
      return std::unexpected(saved.error());
    }
    if (*saved) {
      break;
    }
    // The state changed while it was written: start again from an empty table.
    while (tree.root()) {
      std::vector<uint8_t> first;
      {
        // A fresh range is opened for each removal and closed before it, because removing a row
        // changes the tree under a cursor.
        auto range = tree.range(KeyBound::unbounded(), KeyBound::unbounded());
        if (!range) {
          return std::unexpected(range.error());
        }
        auto entry = range->next(RangeSide::Front);
        if (!entry) {
          return std::unexpected(entry.error());
        }
        if (!*entry) {
          break;
        }
        first.assign((*entry)->key().begin(), (*entry)->key().end());
      }
      if (auto removed = tree.remove(first); !removed) {
        return std::unexpected(removed.error());
      }
    }
  }
  // Freeing a page here would put the allocator state just saved out of date, hence the insert
  // that frees nothing.
  return store_rewritten_definition(*system_tables_, kAllocatorStateTable, placeholder, tree);
}

StoreResult<> WriteTransactionState::load_savepoint_state() {
  // Brings the tracker up to date with the file: first the next savepoint id, then the persistent
  // savepoints. A table that is absent or has no root contributes nothing, and the tracker then
  // still receives an empty map, not its former contents.
  std::lock_guard lock(system_mutex_);
  auto next = system_tables_->get_current(
      kNextSavepointIdTable, TableType::Normal,
      std::pair{declaration_of<UnitType>(), declaration_of<SavepointIdType>()});
  if (!next) {
    return std::unexpected(system_table_error(next.error()));
  }
  if (*next && (*next)->root) {
    auto tree = ReadOnlyTree::open((*next)->root, ReadHint::MayBeDirty, guard_, pages_);
    if (!tree) {
      return std::unexpected(tree.error());
    }
    auto got = btree_get<UnitType::Tree, SavepointIdType::Tree>(*tree, {});
    if (!got) {
      return std::unexpected(got.error());
    }
    if (*got) {
      if ((*got)->length() != 8) {
        return corrupted("A stored savepoint id is not 8 bytes");
      }
      tracker_->raise_next_savepoint_id(le::u64((*got)->bytes(), 0));
    }
  }
  std::map<SavepointIdValue, uint64_t> stored;
  auto saved = system_tables_->get_current(
      kPersistentSavepointsTable, TableType::Normal,
      std::pair{declaration_of<SavepointIdType>(), declaration_of<SerializedSavepointType>()});
  if (!saved) {
    return std::unexpected(system_table_error(saved.error()));
  }
  if (*saved && (*saved)->root) {
    auto tree = ReadOnlyTree::open((*saved)->root, ReadHint::MayBeDirty, guard_, pages_);
    if (!tree) {
      return std::unexpected(tree.error());
    }
    auto walked = walk_entries<SavepointIdType::Tree, SerializedSavepointType::Tree>(
        *tree, [&](const CursorEntry& entry) -> StoreResult<> {
          auto record = savepoint_record_decode(entry.value());
          if (!record) {
            return std::unexpected(record.error());
          }
          const Bytes data(record->data);
          stored[le::u64(data, 0)] = le::u64(data, 8);
          return {};
        });
    if (!walked) {
      return walked;
    }
  }
  tracker_->sync_persistent_savepoints(stored);
  return {};
}

// ---- Commit.

std::expected<void, CommitFailure> WriteTransactionState::commit() {
  completed_ = true;
  bool leaked;
  {
    std::lock_guard lock(tables_mutex_);
    leaked = !open_tables_.empty();
  }
  // Tables still open may hold roots that were never staged, so such a commit is refused: the work
  // is rolled back and the caller gets the poisoned failure, or the rollback's own error.
  if (is_poisoned() || leaked) {
    if (auto rolled = rollback(); !rolled) {
      return std::unexpected(CommitFailure(rolled.error()));
    }
    return std::unexpected(CommitFailure::transaction_poisoned());
  }
  const std::shared_ptr<PageManager> guard = db_->pages;
  if (auto committed = commit_write_transaction(); !committed) {
    // A commit that failed part way may have left the in-memory allocator out of step with the
    // file, so its state is invalidated rather than rolled back.
    guard->invalidate_allocator_state();
    return std::unexpected(CommitFailure(committed.error()));
  }
  return {};
}

// Runs in a fixed order: finish the user tables, turn freed pages into rows or release them,
// finalise the system tables, commit the new roots, and only then free what the old roots still
// reached. A page freed too early could be reused while the last committed state still refers to
// it.
StoreResult<> WriteTransactionState::commit_write_transaction() {
  PageManager& pm = *db_->pages;
  if (store_allocator_state_ || db_->shared_mode != 0) {
    two_phase_commit_ = true;
  }
  FinishedTableTree user;
  {
    std::lock_guard lock(tables_mutex_);
    auto finished = tables_->finish();
    if (!finished) {
      return std::unexpected(finished.error());
    }
    user = std::move(*finished);
  }
  pm.adopt_unpersisted_pages(pm.unpersisted_pages(), *pages_);
  uint64_t free_until;
  {
    // With the oldest reader on snapshot 9 the bound is 10, so pages freed by transaction 9 can
    // go: that snapshot no longer contains them. Without readers the bound is this transaction's
    // own id, which leaves out its own freed pages, as the last commit still reaches them.
    auto header = pm.header_lock();
    const auto oldest = pm.oldest_reader_across_processes(tracker_->oldest_live_read());
    free_until = oldest ? *oldest + 1 : id_;
  }
  // A plain commit keeps its own freed pages in the page manager rather than in a row of
  // "data_pages_unreachable": once it is durable they are released at once when no reader needs
  // them, else by the next commit, which writes them as a row only if a reader still does. A
  // commit that saves the allocator state, and the internal ones, write their row now; so does
  // every commit while a persistent savepoint lives, since the savepoint outlives a crash and
  // the rebuild at the next open keeps the pages it reaches only through those rows.
  const bool hold_own_freed = !store_allocator_state_ && db_->shared_mode == 0 &&
                              !skip_reclamation_commit_ && !tracker_->any_savepoint_exists();
  size_t freed_into_rows = 0;
  {
    std::lock_guard lock(system_mutex_);
    // Lists held back by earlier commits are looked at again here: those below free_until are
    // freed directly and the others become rows.
    for (auto& [id, pages] : pm.held_free_lists_take()) {
      if (id < free_until) {
        release_pages(id, pages);
        continue;
      }
      freed_into_rows += pages.size();
      if (auto stored = store_freed_page_list(id, std::move(pages)); !stored) {
        return stored;
      }
    }
    if (!hold_own_freed) {
      freed_into_rows += user.freed.size();
      // The exchange leaves user.freed empty, which makes the release after the commit skip it.
      if (auto stored = store_freed_page_list(id_, std::exchange(user.freed, {})); !stored) {
        return stored;
      }
    }
    for (auto& [id, pages] : pm.nondurable_free_lists_take()) {
      freed_into_rows += pages.size();
      if (auto stored = store_freed_page_list(id, std::move(pages)); !stored) {
        return stored;
      }
    }
  }
  std::optional<TreeHeader> system_root;
  {
    std::lock_guard lock(system_mutex_);
    for (std::string_view table : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
      if (auto released = release_freed_rows(table, free_until); !released) {
        return std::unexpected(released.error());
      }
    }
    if (auto recorded = write_savepoint_allocations(user.allocated); !recorded) {
      return recorded;
    }
    // Writing the allocator state requires an empty set of pending updates, so the roots staged by
    // the steps above are flushed first.
    if (auto flushed = system_tables_->flush_pending_table_updates(); !flushed) {
      return flushed;
    }
    // The old table is deleted in each commit, so one that does not save a new table leaves none
    // behind that describes an earlier state.
    auto deleted = system_tables_->delete_table(kAllocatorStateTable, TableType::Normal);
    if (!deleted) {
      return std::unexpected(to_store_error(deleted.error()));
    }
    if (store_allocator_state_ && !db_->needs_repair.load()) {
      if (auto saved = store_allocator_state_table(); !saved) {
        return saved;
      }
    }
    // The root is taken last, since it must already include the definitions written above.
    auto root = system_tables_->finalize_root();
    if (!root) {
      return std::unexpected(root.error());
    }
    system_root = *root;
  }
  if (auto committed = pm.commit(user.root, system_root, id_, two_phase_commit_, shrink_);
      !committed) {
    return committed;
  }
  pages_->take_all();
  tracker_->clear_non_durable_commits(*db_);
  {
    std::lock_guard lock(system_mutex_);
    std::vector<PageNumber> freed;
    {
      // System pages not stored as rows are freed only now, after the new system root is
      // committed. The list is moved out first, so its lock is not held while the pages are freed.
      std::lock_guard list(system_freed_pages_->mutex);
      freed = std::exchange(system_freed_pages_->pages, {});
    }
    for (PageNumber page : freed) {
      pages_->free_page(page, system_tables_->allocated_pages());
    }
  }
  committed_data_root_ = user.root;
  // The pages this commit freed, now that it is durable: free at once when no reader or
  // savepoint is on an older snapshot, else held for the next commit.
  if (!user.freed.empty()) {
    // With id 10 and no reader or savepoint the bound is 11 and the pages go; a reader on 9 makes
    // it 10 and they are held.
    if (id_ < reclamation_bound()) {
      release_pages(id_, user.freed);
    } else {
      pm.held_free_lists_add(id_, std::move(user.freed));
    }
  }
  // Freed-page rows become free at the next commit, which releases every row that no reader
  // needs before it writes. A commit that wrote many runs a reclamation commit of their own at
  // once, so that the next transaction can use them instead of growing the file; for a few
  // pages that second commit would cost more than it gives back.
  if (!skip_reclamation_commit_ && db_->shared_mode == 0 && freed_into_rows >= kReclaimAtOnceFrom) {
    if (auto reclaimed = post_commit_reclaim(); !reclaimed) {
      return reclaimed;
    }
  }
  {
    // By now each freed page must have been released, held or written to a row. A leftover would
    // be lost for reuse, so it is fatal.
    std::lock_guard lock(system_freed_pages_->mutex);
    if (!system_freed_pages_->pages.empty()) {
      ombrik::fatal("assertion failed: self.system_freed_pages.lock().unwrap().is_empty()");
    }
  }
  std::lock_guard lock(freed_pages_->mutex);
  if (!freed_pages_->pages.empty()) {
    ombrik::fatal("assertion failed: self.freed_pages.lock().unwrap().is_empty()");
  }
  return {};
}

// Gives the exclusive upper bound on the transactions whose freed pages can be reused. Without
// readers it takes in this transaction too, unlike free_until in the commit, because the new roots
// are in place by now. An oldest reader on 9 and an oldest savepoint on 7 give the smaller value,
// 8.
uint64_t WriteTransactionState::reclamation_bound() const {
  const auto oldest = tracker_->oldest_live_read();
  uint64_t bound = oldest ? *oldest + 1 : id_ + 1;
  if (const auto savepoint = tracker_->oldest_savepoint_except({})) {
    bound = std::min(bound, savepoint->second + 1);
  }
  return bound;
}

void WriteTransactionState::release_pages(uint64_t freed_by, const std::vector<PageNumber>& pages) {
  PageManager& pm = *db_->pages;
  for (PageNumber page : pages) {
    pages_->remove(page);
    if (auto freed = pm.free_now(page, nullptr); !freed) {
      ombrik::log::logger("kelm::transactions")
          ->warn("pages freed by transaction {} list {}: {}", freed_by, page, freed.error());
    }
  }
}

// Commits once more, non-durably, under id_ + 1, with the data root just committed and a new
// system root that lacks the released rows. System pages freed on the way are recorded under id_ +
// 1 as well, since the durable commit still reaches them. If no row could be released, there is
// nothing to commit.
StoreResult<> WriteTransactionState::post_commit_reclaim() {
  PageManager& pm = *db_->pages;
  const uint64_t bound = reclamation_bound();
  std::optional<TreeHeader> system_root;
  {
    std::lock_guard lock(system_mutex_);
    auto released = release_freed_rows(kDataPagesUnreachable, bound);
    if (!released) {
      return std::unexpected(released.error());
    }
    if (released->empty()) {
      return {};
    }
    if (auto flushed = system_tables_->flush_pending_table_updates(); !flushed) {
      return flushed;
    }
    if (auto stored = store_system_freed_pages(id_ + 1); !stored) {
      return std::unexpected(stored.error());
    }
    auto root = system_tables_->finalize_root();
    if (!root) {
      return std::unexpected(root.error());
    }
    system_root = *root;
  }
  PageSet pages = pages_->take_all();
  pm.unpersisted_add(pages);
  if (auto committed =
          pm.non_durable_commit(committed_data_root_, system_root, id_ + 1, std::move(pages));
      !committed) {
    return committed;
  }
  // The id after this transaction's own is used up, so the tracker has to move past it before
  // another write transaction takes an id.
  tracker_->advance_write_id(id_ + 1, id_);
  return tracker_->register_non_durable_commit(*db_, id_ + 1, id_);
}

WriteTransaction::~WriteTransaction() {
  // Dropping a transaction that was neither committed nor rolled back aborts it; a failed commit
  // also counts as completed.
  if (state_ && !state_->completed()) {
    state_->drop_abort();
  }
}

std::expected<void, CommitFailure> WriteTransaction::commit() {
  return state_->commit();
}

StoreResult<> WriteTransaction::rollback() {
  return state_->rollback();
}

}  // namespace kelm
