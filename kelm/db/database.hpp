// The top of the embedded database: one file of named tables, opened or created through a
// storage backend, changed in write transactions (one at a time) that are durable when their
// commit returns success, and read in any number of concurrent read transactions that each see the
// latest commit as of their beginning. A file that was not closed cleanly is checked and its
// allocator state rebuilt at open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kelm/transactions/errors.hpp"
#include "kelm/transactions/guards.hpp"
#include "kelm/transactions/table_tree.hpp"
#include "kelm/transactions/table_types.hpp"
#include "kelm/transactions/transaction_tracker.hpp"
#include "kelm/transactions/write_transaction.hpp"
#include "kelm/tree_store/btree.hpp"
#include "kelm/tree_store/btree_cursor_range.hpp"

namespace kelm {

// What a repair reports: how far it got (0.0, 0.3, 0.6 and 0.9), and whether the callback
// wants it to stop.
struct RepairProgress {
  double progress = 0.0;
  bool abort_requested = false;
};

struct DatabaseSettings {
  // Of a newly created file: a power of two of at least 320 bytes.
  uint32_t page_size = 4096;
  // Of a newly created file: a power of two; chosen by the page store when none.
  std::optional<uint64_t> region_size;
  // The byte budget of the read cache and the write buffer.
  uint64_t cache_size = 0x40000000;
  // Told the progress of a repair; may ask to abort it.
  std::function<void(RepairProgress&)> repair_callback;
  // Ignore a saved allocator state: always check and rebuild at open.
  bool force_repair = false;
  // 0: this process alone uses the file, the one mode this database opens.
  uint8_t shared_mode = 0;
};

// A table opened by a read transaction; it keeps the transaction's snapshot alive.
template <StoredType K, StoredType V>
class ReadTable {
 public:
  using Range = TreeRangeCursor<typename K::Tree, typename V::Tree>;

  explicit ReadTable(ReadOnlyTree tree, uint64_t length)
      : tree_(std::move(tree)), length_(length) {}

  uint64_t len() const { return length_; }
  StoreResult<std::optional<ValueGuard>> get(Bytes key) const {
    return btree_get<typename K::Tree, typename V::Tree>(tree_, key);
  }
  Range range(KeyBound start, KeyBound end) const {
    return Range::create(tree_, std::move(start), std::move(end));
  }

 private:
  ReadOnlyTree tree_;
  uint64_t length_;
};

// An unchanging view of the latest commit as of its beginning. It and its tables may be
// released in any order; the snapshot is held until the last of them goes.
class ReadTransaction {
 public:
  ReadTransaction(std::shared_ptr<ReadGuard> guard, ReadOnlyTree tables)
      : guard_(std::move(guard)), tables_(std::move(tables)) {}

  uint64_t id() const { return guard_->id(); }

  // TableDoesNotExist for a name no commit created; the type errors of a stored definition
  // that does not match.
  template <StoredType K, StoredType V>
  TableResult<ReadTable<K, V>> open_table(std::string_view name) const {
    auto definition = table_tree_get_typed(tables_, name, TableType::Normal, declaration_of<K>(),
                                           declaration_of<V>());
    if (!definition) {
      return std::unexpected(definition.error());
    }
    if (!*definition) {
      return std::unexpected(TableError::table_does_not_exist(std::string(name)));
    }
    auto tree = ReadOnlyTree::open((*definition)->root, ReadHint::Clean, guard_, tables_.pages(),
                                   tables_.snapshot_pages());
    if (!tree) {
      return std::unexpected(TableError(tree.error()));
    }
    return ReadTable<K, V>(std::move(*tree), (*definition)->table_length);
  }
  // The names of the user's tables.
  StoreResult<std::vector<std::string>> list_tables() const {
    return list_table_names(tables_, TableType::Normal);
  }

 private:
  std::shared_ptr<ReadGuard> guard_;
  ReadOnlyTree tables_;
};

class Database {
 public:
  // Opens or creates the database in `backend`; with `create_allowed`, also a file whose
  // creation was cut off before it finished (it holds no commit), which is created afresh.
  // DatabaseAlreadyOpen when another open holds the file, UpgradeRequired for an older format,
  // RepairAborted when the repair callback asks to stop, Storage for damage and I/O errors. A
  // shared_mode other than 0 is Unsupported.
  static std::expected<Database, OpenError> open_or_create(std::unique_ptr<StorageBackend> backend,
                                                           bool create_allowed,
                                                           DatabaseSettings settings = {});
  // The same over the file at `path`, created when missing.
  static std::expected<Database, OpenError> open_file(const std::filesystem::path& path,
                                                      DatabaseSettings settings = {});

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = delete;
  // Closes now, or when the running write transaction ends; errors dropped.
  ~Database();

  // Waits while another write transaction of this process is alive.
  std::expected<WriteTransaction, BeginError> begin_write();
  // Never waits for the writer.
  std::expected<ReadTransaction, BeginError> begin_read();
  // Closes now and answers the close's error; with a write transaction alive the close is
  // handed to it and this answers success.
  StoreResult<> close();

  const std::shared_ptr<DatabaseState>& state() const { return state_; }
  const std::shared_ptr<TransactionTracker>& tracker() const { return tracker_; }

 private:
  Database(std::shared_ptr<DatabaseState> state, std::shared_ptr<TransactionTracker> tracker)
      : state_(std::move(state)), tracker_(std::move(tracker)) {}

  std::shared_ptr<DatabaseState> state_;
  std::shared_ptr<TransactionTracker> tracker_;
  bool closed_ = false;
};

// The database's own operations, exposed for the tests and the repair.

// Begins a write transaction with `writer_lock` (the standing one when none) and the page
// placement of `preference`.
std::expected<WriteTransaction, BeginError> begin_write_with_writer_lock(
    const std::shared_ptr<DatabaseState>& state, const std::shared_ptr<TransactionTracker>& tracker,
    std::shared_ptr<WriterLock> writer_lock, AllocationPreference preference);
// The close of a database: one more durable commit saving the allocator state when it can,
// then the page store's close.
StoreResult<> database_close(const std::shared_ptr<DatabaseState>& state,
                             const std::shared_ptr<TransactionTracker>& tracker);
// Whether every page reachable from the latest commit (and from the stored savepoints) matches
// its recorded checksum.
StoreResult<bool> verify_committed_trees(PageManager& pages);
// The page store's allocator rebuilt from every page the latest commit reaches; `report`
// answers true to abort (RepairAborted).
std::expected<void, OpenError> repair_allocator_state(PageManager& pages,
                                                      const std::function<bool(double)>& report);

}  // namespace kelm
