// Opening and closing the database, beginning transactions, and the check and rebuild of the
// allocator state after an unclean shutdown.
#include "kelm/db/database.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>

#include "kelm/tree_store/page_store/allocator_state.hpp"
#include "kelm/tree_store/page_store/file_backend.hpp"
#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/savepoint_record.hpp"
#include "platform/base/error.hpp"

namespace kelm {

namespace {

// begin_write_with_writer_lock answers with this text as a Corrupted failure when the page store's
// allocator state has been invalidated, so no new write transaction starts on top of it.
constexpr const char* kAllocatorDiscarded =
    "Allocator state was discarded by a failed integrity check or commit; reopen the database to "
    "repair it";

std::unexpected<OpenError> open_failure(StoreError error) {
  return std::unexpected(OpenError(std::move(error)));
}

// Passes no read guard, unlike begin_read, so nothing registers these views as a snapshot.
// shared_from_this needs `pages` to be owned by a shared_ptr already, as it is from the start of
// open_or_create.
StoreResult<ReadOnlyTree> open_view(PageManager& pages, std::optional<TreeHeader> root) {
  return ReadOnlyTree::open(root, ReadHint::Clean, nullptr, pages.shared_from_this());
}

// The saved allocator state of the latest commit, when the last durable commit was two-phase
// and the state belongs to it.
StoreResult<std::optional<SavedAllocatorState>> load_saved_allocator_state(PageManager& pages) {
  // An empty answer, here and below, is not a failure: it sends open_or_create on to a fresh
  // allocator state or a full repair. Only a returned error makes the open fail.
  if (!pages.two_phase_commit_flag()) {
    return std::nullopt;
  }
  const auto system_root = pages.system_root();
  if (!system_root) {
    return std::nullopt;
  }
  auto view = open_view(pages, system_root);
  if (!view) {
    return std::unexpected(view.error());
  }
  auto definition =
      table_tree_get_typed(*view, kAllocatorStateTable, TableType::Normal,
                           declaration_of<AllocatorStateKeyType>(), declaration_of<BytesType>());
  if (!definition) {
    return std::unexpected(to_store_error(definition.error()));
  }
  if (!*definition || !(*definition)->root) {
    return std::nullopt;
  }
  auto table = open_view(pages, (*definition)->root);
  if (!table) {
    return std::unexpected(table.error());
  }
  using Key = AllocatorStateKeyType::Tree;
  using Value = BytesType::Tree;
  {
    auto id = btree_get<Key, Value>(*table, AllocatorStateKey::transaction_id().to_bytes());
    if (!id) {
      return std::unexpected(id.error());
    }
    // A missing transaction id row is passed on as an empty optional, so is_valid_allocator_state
    // decides about absence as well as about a stale value.
    std::optional<std::span<const uint8_t>> value;
    if (*id) {
      value = (*id)->bytes();
    }
    auto valid = pages.is_valid_allocator_state(value);
    if (!valid) {
      return std::unexpected(valid.error());
    }
    if (!*valid) {
      return std::nullopt;
    }
  }
  SavedAllocatorState saved;
  // The walk covers the region keys from 0 to 0xFFFFFFFF, so a key inside it that does not decode,
  // or decodes to another kind, is reported as corruption.
  const auto [start, end] = allocator_state_key_range(
      AllocatorStateKey::for_region(0), AllocatorStateKey::for_region(0xFFFFFFFF), true);
  auto walked =
      walk_entries<Key, Value>(*table, start, end, [&](const CursorEntry& entry) -> StoreResult<> {
        auto key = AllocatorStateKey::from_bytes(entry.key());
        if (!key || key->kind != AllocatorStateKey::Kind::Region) {
          return corrupted("Malformed allocator state");
        }
        // The bytes are copied into a vector of their own, so the saved state does not depend on
        // the entry or the table view after the walk.
        const Bytes value = entry.value();
        saved.regions.emplace_back(key->region, std::vector<uint8_t>(value.begin(), value.end()));
        return {};
      });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  auto tracker = btree_get<Key, Value>(*table, AllocatorStateKey::tracker().to_bytes());
  if (!tracker) {
    return std::unexpected(tracker.error());
  }
  // A missing tracker row is no error here; saved.tracker just keeps its initial value.
  if (*tracker) {
    const Bytes value = (*tracker)->bytes();
    saved.tracker = std::vector<uint8_t>(value.begin(), value.end());
  }
  return saved;
}

// Verifies the table tree at `root` and every table it lists.
StoreResult<bool> verify_all_table_checksums(PageManager& pages, std::optional<TreeHeader> root) {
  // The table tree is checked before list_tables reads definitions out of it, so no table root is
  // followed from a page that failed its checksum. Without a root there are no tables to list and
  // the tree's own result is the answer.
  auto tree_ok = verify_checksums(
      MaintenanceContext{.root = root, .layout = kTableTreeLayout, .pages = pages});
  if (!tree_ok || !*tree_ok || !root) {
    return tree_ok;
  }
  auto view = open_view(pages, root);
  if (!view) {
    return std::unexpected(view.error());
  }
  auto tables = list_tables(*view);
  if (!tables) {
    return std::unexpected(tables.error());
  }
  for (const auto& [name, definition] : *tables) {
    auto ok = verify_table_checksums(pages, definition);
    if (!ok || !*ok) {
      return ok;
    }
  }
  return true;
}

// A Corrupted failure is "not valid"; other failures are errors.
StoreResult<bool> not_valid_when_corrupted(StoreResult<bool> result) {
  // Lets callers tell damage from trouble: a Corrupted failure becomes false, which
  // repair_database can answer by trying the other commit slot, while an I/O failure, for one,
  // stays an error and ends the repair.
  if (!result && result.error().kind() == StoreError::Kind::Corrupted) {
    return false;
  }
  return result;
}

// Checks the data tree, then the system tree, then the data tree of each stored savepoint. The
// savepoint roots are read out of a table in the system tree, so that tree has to pass first. The
// first false or error ends the check.
StoreResult<bool> verify_trees(PageManager& pages, std::optional<TreeHeader> data_root,
                               std::optional<TreeHeader> system_root) {
  for (const auto& root : {data_root, system_root}) {
    auto ok = not_valid_when_corrupted(verify_all_table_checksums(pages, root));
    if (!ok || !*ok) {
      return ok;
    }
  }
  // The data tree of every persistent savepoint.
  if (!system_root) {
    return true;
  }
  auto view = open_view(pages, system_root);
  if (!view) {
    return not_valid_when_corrupted(std::unexpected(view.error()));
  }
  auto definition = table_tree_get_definition(*view, kPersistentSavepointsTable, TableType::Normal);
  if (!definition) {
    // A storage error inside the table error goes through the same Corrupted filter; any other
    // kind, such as a definition of the wrong type, means the trees are not valid.
    if (const StoreError* inner = definition.error().storage_error()) {
      return not_valid_when_corrupted(std::unexpected(*inner));
    }
    return false;
  }
  if (!*definition || !(*definition)->root) {
    return true;
  }
  auto table = open_view(pages, (*definition)->root);
  if (!table) {
    return not_valid_when_corrupted(std::unexpected(table.error()));
  }
  // Carries the verdict out of the walk, whose own result is looked at only for errors. A record
  // that does not decode sets it to false, and a record without a root leaves it as it was.
  bool valid = true;
  auto walked = walk_entries<SavepointIdType::Tree, SerializedSavepointType::Tree>(
      *table, [&](const CursorEntry& entry) -> StoreResult<bool> {
        auto record = savepoint_record_decode(entry.value());
        if (!record) {
          valid = false;
          return false;
        }
        if (record->root) {
          auto ok = not_valid_when_corrupted(verify_all_table_checksums(pages, record->root));
          if (!ok) {
            return ok;
          }
          valid = *ok;
        }
        return valid;
      });
  if (!walked) {
    return not_valid_when_corrupted(std::unexpected(walked.error()));
  }
  return valid;
}

// Visits the pages of the table tree at `root` and of every table it lists.
StoreResult<> visit_all_table_pages(PageManager& pages, std::optional<TreeHeader> root,
                                    const PageVisitor& visitor) {
  // Visits the pages of the table tree itself first, then those of each listed table, normal and
  // multimap alike. A page left out here would stay unmarked when repair_allocator_state rebuilds
  // the allocator.
  if (auto walked = visit_tree_pages(
          MaintenanceContext{.root = root, .layout = kTableTreeLayout, .pages = pages}, visitor);
      !walked) {
    return walked;
  }
  if (!root) {
    return {};
  }
  auto view = open_view(pages, root);
  if (!view) {
    return std::unexpected(view.error());
  }
  for (TableType kind : {TableType::Normal, TableType::Multimap}) {
    auto names = list_table_names(*view, kind);
    if (!names) {
      return std::unexpected(names.error());
    }
    for (const std::string& name : *names) {
      auto definition = table_tree_get_definition(*view, name, kind);
      if (!definition) {
        return std::unexpected(
            storage_error_with_context(definition.error(), "Internal corruption"));
      }
      // The name was listed from this same view a moment ago, so a missing definition can only
      // mean damage, not a table that was dropped meanwhile.
      if (!*definition) {
        return corrupted(fmt::format("Internal corruption: table '{}' vanished", name));
      }
      if (auto walked = visit_tree_pages(table_maintenance_context(**definition, pages), visitor);
          !walked) {
        return walked;
      }
    }
  }
  return {};
}

// Marks every page listed in the freed-page table `name` allocated.
StoreResult<> mark_freed_rows_allocated(PageManager& pages, std::optional<TreeHeader> system_root,
                                        std::string_view name) {
  if (!system_root) {
    return {};
  }
  auto view = open_view(pages, system_root);
  if (!view) {
    return std::unexpected(view.error());
  }
  auto definition = table_tree_get_definition(*view, name, TableType::Normal);
  if (!definition) {
    if (const StoreError* inner = definition.error().storage_error()) {
      return std::unexpected(*inner);
    }
    return corrupted(fmt::format("Unable to open {}", name));
  }
  if (!*definition || !(*definition)->root) {
    return {};
  }
  auto table = open_view(pages, (*definition)->root);
  if (!table) {
    return std::unexpected(table.error());
  }
  return walk_entries<TransactionIdWithPaginationType::Tree, PageListType::Tree>(
      *table, [&](const CursorEntry& entry) -> StoreResult<> {
        const Bytes value = entry.value();
        // A row is a 16-bit count followed by that many 8-byte page numbers, so a count of 3 needs
        // 2 + 8 * 3 = 26 bytes. The size is tested against 2 first because reading the count needs
        // those two bytes. Bytes past the list are ignored.
        if (value.size() < 2 || value.size() < 2 + 8 * size_t{le::u16(value, 0)}) {
          return corrupted("Truncated free page list");
        }
        const size_t count = le::u16(value, 0);
        for (size_t i = 0; i < count; ++i) {
          if (auto marked =
                  pages.mark_page_allocated(page_number_from_u64(le::u64(value, 2 + 8 * i)));
              !marked) {
            return marked;
          }
        }
        return {};
      });
}

// The roots that passed verification, from whichever slot was chosen; open_or_create commits them
// again under a new transaction id.
struct RepairedRoots {
  std::optional<TreeHeader> data_root;
  std::optional<TreeHeader> system_root;
};

// Picks a commit whose trees verify, rebuilds the allocator state from it and only then clears the
// recovery flag. Progress 0.3 is reported only when the first slot failed, so a repair may go
// straight from 0.0 to 0.6.
std::expected<RepairedRoots, OpenError> repair_database(PageManager& pages,
                                                        const std::function<bool(double)>& report) {
  auto valid = verify_committed_trees(pages);
  if (!valid) {
    return open_failure(valid.error());
  }
  if (!*valid) {
    // After a two-phase commit a damaged primary is not answered by going back to the secondary
    // slot; the open fails instead.
    if (pages.two_phase_commit_flag()) {
      return open_failure(StoreError::corrupted("Primary is corrupted despite 2-phase commit"));
    }
    if (report(0.3)) {
      return std::unexpected(OpenError::repair_aborted());
    }
    // The result is kept in a variable so that the read cache is emptied whether or not the switch
    // worked. The second verification then does not rest on pages cached while checking the first
    // slot.
    const bool switched = pages.use_secondary_slot();
    pages.cached_file().clear_read_cache();
    if (!switched) {
      return open_failure(
          StoreError::corrupted("Failed to repair database. All roots are corrupted"));
    }
    valid = verify_committed_trees(pages);
    if (!valid) {
      return open_failure(valid.error());
    }
    if (!*valid) {
      return open_failure(
          StoreError::corrupted("Failed to repair database. All roots are corrupted"));
    }
  }
  if (report(0.6)) {
    return std::unexpected(OpenError::repair_aborted());
  }
  if (auto rebuilt = repair_allocator_state(pages, report); !rebuilt) {
    return std::unexpected(rebuilt.error());
  }
  // Comes after the rebuild on purpose: an abort or failure in any earlier step returns with the
  // flag untouched.
  if (auto cleared = pages.clear_recovery_required(); !cleared) {
    return open_failure(cleared.error());
  }
  pages.cached_file().clear_read_cache();
  return RepairedRoots{pages.data_root(), pages.system_root()};
}

// Commits a transaction that changes no tables, for the close. With `store_state` the commit also
// records the allocator state, which load_saved_allocator_state looks for at the next open.
StoreResult<> commit_empty_write(const std::shared_ptr<DatabaseState>& state,
                                 const std::shared_ptr<TransactionTracker>& tracker,
                                 std::shared_ptr<WriterLock> writer_lock, bool store_state) {
  auto txn = begin_write_with_writer_lock(state, tracker, std::move(writer_lock),
                                          AllocationPreference::Lowest);
  if (!txn) {
    return std::unexpected(to_store_error(txn.error()));
  }
  if (store_state) {
    // Recording a state known to need repair would let the next open load it and skip the rebuild,
    // so this ends the process instead of returning an error.
    if (state->needs_repair.load()) {
      ombrik::fatal("recording an allocator state that needs repair");
    }
    txn->state()->set_store_allocator_state(true);
  }
  txn->state()->set_skip_reclamation_commit(true);
  txn->state()->set_shrink_policy(ShrinkPolicy::Maximal);
  auto committed = txn->commit();
  if (!committed) {
    return std::unexpected(to_store_error(committed.error()));
  }
  return {};
}

}  // namespace

// Reads both roots from the page store at the time of the call, so repair_database can call it
// again after switching slots and have the other commit checked.
StoreResult<bool> verify_committed_trees(PageManager& pages) {
  return verify_trees(pages, pages.data_root(), pages.system_root());
}

// Starts from a reset allocator and marks pages as allocated in turn: the data tree, the system
// tree, the freed-page tables and the non-durable free lists. A failure or abort midway leaves the
// marking incomplete, so the caller must not go on to use the state.
std::expected<void, OpenError> repair_allocator_state(PageManager& pages,
                                                      const std::function<bool(double)>& report) {
  pages.reset_allocator_state();
  const auto data_root = pages.data_root();
  const auto system_root = pages.system_root();
  const PageVisitor mark = mark_allocated_visitor(pages);
  if (auto walked = visit_all_table_pages(pages, data_root, mark); !walked) {
    return open_failure(walked.error());
  }
  if (report(0.9)) {
    return std::unexpected(OpenError::repair_aborted());
  }
  if (auto walked = visit_all_table_pages(pages, system_root, mark); !walked) {
    return open_failure(walked.error());
  }
  // Pages listed in these two tables are marked allocated although they wait to be freed;
  // otherwise they could be handed out again while the rows still name them.
  for (std::string_view table : {kDataPagesUnreachable, kSystemPagesUnreachable}) {
    if (auto marked = mark_freed_rows_allocated(pages, system_root, table); !marked) {
      return open_failure(marked.error());
    }
  }
  for (PageNumber page : pages.nondurable_free_lists_pages()) {
    if (auto marked = pages.mark_page_allocated(page); !marked) {
      return open_failure(marked.error());
    }
  }
  return {};
}

// Takes the write slot first, then the writer lock, then the transaction id. Failures after the
// slot is taken must leave through give_up, or later writers would wait for a slot that nobody
// releases.
std::expected<WriteTransaction, BeginError> begin_write_with_writer_lock(
    const std::shared_ptr<DatabaseState>& state, const std::shared_ptr<TransactionTracker>& tracker,
    std::shared_ptr<WriterLock> writer_lock, AllocationPreference preference) {
  PageManager& pages = *state->pages;
  if (auto usable = pages.cached_file().check_io(); !usable) {
    return std::unexpected(BeginError(usable.error()));
  }
  tracker->acquire_write_slot();
  // Drops the lock before the slot. Releasing the slot may return a close that was deferred to
  // this writer, and that close has to be run here, since no transaction will exist to run it.
  const auto give_up = [&](StoreError error) {
    writer_lock.reset();
    if (auto close = tracker->release_write_slot()) {
      close();
    }
    return std::unexpected(BeginError(std::move(error)));
  };
  if (!writer_lock) {
    writer_lock = pages.writer_lock();
  }
  // Checked a second time because acquiring the slot may have waited for another writer, and the
  // file may have failed in the meantime.
  if (auto usable = pages.cached_file().check_io(); !usable) {
    return give_up(usable.error());
  }
  if (pages.allocator_state_invalidated()) {
    return give_up(StoreError::corrupted(kAllocatorDiscarded));
  }
  auto latest = pages.last_transaction_id();
  if (!latest) {
    return give_up(latest.error());
  }
  const uint64_t id = tracker->assign_write_id(*latest);
  // From here the guard owns the lock and holds the tracker, so give_up must not be used below
  // this line.
  auto guard = std::make_shared<WriteGuard>(id, std::move(writer_lock), tracker);
  return WriteTransaction(
      std::make_shared<WriteTransactionState>(std::move(guard), tracker, state, preference));
}

// Runs the page store's close on every path, even when the commit was skipped or failed, and
// answers the first error met.
StoreResult<> database_close(const std::shared_ptr<DatabaseState>& state,
                             const std::shared_ptr<TransactionTracker>& tracker) {
  PageManager& pages = *state->pages;
  StoreResult<> result;
  std::shared_ptr<WriterLock> writer_lock;
  if (auto usable = pages.cached_file().check_io(); !usable) {
    // While an exception is unwinding the stack, the final commit is skipped and only the page
    // store is closed.
    result = usable;
  } else if (std::uncaught_exceptions() == 0) {
    const bool needs_repair = state->needs_repair.load();
    // A sound state is always committed and recorded. A state that needs repair is committed only
    // to make non-durable commits durable, without recording the allocator state; with none of
    // those there is nothing to commit.
    if (!needs_repair || pages.has_non_durable_commit()) {
      // The local copy keeps the lock held between the end of the commit and pages.close, which
      // receives the same lock. Without a commit, close is given a null one.
      writer_lock = pages.writer_lock();
      result = commit_empty_write(state, tracker, writer_lock, !needs_repair);
    }
  }
  auto closed = pages.close(writer_lock);
  if (result && !closed) {
    result = closed;
  }
  return result;
}

// Loads the saved allocator state if it can; otherwise initialises a fresh file or repairs an
// existing one. After that it sets the recovery flag, builds the tracker and loads the savepoints
// before handing out the Database.
std::expected<Database, OpenError> Database::open_or_create(std::unique_ptr<StorageBackend> backend,
                                                            bool create_allowed,
                                                            DatabaseSettings settings) {
  if (settings.shared_mode != 0) {
    return open_failure(StoreError::unsupported());
  }
  auto opened = PageManager::open(std::move(backend), create_allowed, settings.page_size,
                                  settings.region_size, settings.cache_size);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  std::shared_ptr<PageManager> pages = std::move(*opened);
  auto state = std::make_shared<DatabaseState>(pages, settings.shared_mode);
  // Answers true when the callback asked to stop. Without a callback it answers false, so the
  // repair runs to its end.
  const auto report = [&](double progress) {
    RepairProgress p{progress, false};
    if (settings.repair_callback) {
      settings.repair_callback(p);
    }
    return p.abort_requested;
  };

  bool loaded = false;
  if (!settings.force_repair) {
    auto saved = load_saved_allocator_state(*pages);
    if (!saved) {
      return open_failure(saved.error());
    }
    if (*saved) {
      if (auto loaded_state = pages->load_allocator_state(**saved); !loaded_state) {
        return open_failure(loaded_state.error());
      }
      loaded = true;
    }
  }
  if (!loaded) {
    if (pages->is_fresh()) {
      pages->init_fresh_allocator_state();
    } else {
      if (report(0.0)) {
        return std::unexpected(OpenError::repair_aborted());
      }
      auto roots = repair_database(*pages, report);
      if (!roots) {
        return std::unexpected(roots.error());
      }
      auto last = pages->last_transaction_id();
      if (!last) {
        return open_failure(last.error());
      }
      // Makes the repaired roots a new commit: if the last id was 41, this one is 42.
      if (auto committed = pages->commit(roots->data_root, roots->system_root, *last + 1, true,
                                         ShrinkPolicy::None);
          !committed) {
        return open_failure(committed.error());
      }
    }
  }
  // Must follow the repair, which clears this flag; set any earlier, the mark would be lost before
  // the database is in use.
  if (auto marked = pages->persist_recovery_required(); !marked) {
    return open_failure(marked.error());
  }
  // Read again because the repair above may have added a commit. If the answer is 42, the tracker
  // starts at 43.
  auto last = pages->last_transaction_id();
  if (!last) {
    return open_failure(last.error());
  }
  auto tracker = std::make_shared<TransactionTracker>(*last + 1);
  {
    // A short write transaction that only loads the savepoint state. It is rolled back before
    // either result is checked, so it ends on the failure path too, and the block makes sure it is
    // gone before the caller can begin a write.
    auto txn =
        begin_write_with_writer_lock(state, tracker, nullptr, AllocationPreference::FirstFit);
    if (!txn) {
      return open_failure(to_store_error(txn.error()));
    }
    auto loaded_savepoints = txn->state()->load_savepoint_state();
    auto rolled = txn->rollback();
    if (!loaded_savepoints) {
      return open_failure(loaded_savepoints.error());
    }
    if (!rolled) {
      return open_failure(rolled.error());
    }
  }
  return Database(std::move(state), std::move(tracker));
}

std::expected<Database, OpenError> Database::open_file(const std::filesystem::path& path,
                                                       DatabaseSettings settings) {
  auto backend = FileBackend::open(path);
  if (!backend) {
    return open_failure(StoreError::io(backend.error()));
  }
  return open_or_create(std::move(*backend), true, std::move(settings));
}

Database::~Database() {
  // A moved-from Database has a null state_ and must not close what its new owner still uses.
  if (!state_ || closed_) {
    return;
  }
  closed_ = true;
  auto state = state_;
  auto tracker = tracker_;
  // The deferred close captures its own shared pointers, so it can run after this object is gone.
  // When defer_close answers false, no writer took it over and the close runs here.
  if (!tracker_->defer_close([state, tracker] { (void)database_close(state, tracker); })) {
    (void)database_close(state_, tracker_);
  }
}

StoreResult<> Database::close() {
  if (closed_) {
    return {};
  }
  // Set before the attempt, so a failed close is not tried again: a second call answers success
  // and the destructor does nothing.
  closed_ = true;
  auto state = state_;
  auto tracker = tracker_;
  if (tracker_->defer_close([state, tracker] { (void)database_close(state, tracker); })) {
    return {};
  }
  return database_close(state_, tracker_);
}

std::expected<WriteTransaction, BeginError> Database::begin_write() {
  return begin_write_with_writer_lock(state_, tracker_, nullptr, AllocationPreference::FirstFit);
}

std::expected<ReadTransaction, BeginError> Database::begin_read() {
  auto snapshot = tracker_->register_read_transaction(*state_);
  if (!snapshot) {
    return std::unexpected(BeginError(snapshot.error()));
  }
  // One guard is shared by the transaction, its table tree and the tables opened from it later,
  // which is what lets them be released in any order.
  auto guard = std::make_shared<ReadGuard>(snapshot->transaction_id, state_, tracker_);
  auto tables =
      ReadOnlyTree::open(snapshot->data_root, ReadHint::Clean, guard, state_->pages,
                         state_->snapshot_pages(snapshot->transaction_id, snapshot->data_root));
  if (!tables) {
    return std::unexpected(BeginError(tables.error()));
  }
  return ReadTransaction(std::move(guard), std::move(*tables));
}

}  // namespace kelm
