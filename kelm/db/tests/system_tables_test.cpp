// Rows of the system tables as a damaged or an older file may hold them. Persistent savepoints:
// loaded into the tracker at open, they hold their snapshot (its pages stay allocated and
// readable while later commits run and through a power cut, and the pages each commit allocates
// are recorded); a damaged savepoint record refuses the open. A freed-page row shorter than its
// count fails the commit that releases it, and the database goes on from the commit before.
#include <gtest/gtest.h>

#include "kelm/db/tests/db_test_support.hpp"
#include "kelm/tree_store/page_store/le.hpp"

namespace kelm {

// Rows written straight into the system tables of a write transaction.
struct WriteTransactionTestAccess {
  template <StoredType K, StoredType V>
  static StoreResult<> put(WriteTransaction& txn, std::string_view table, Bytes key, Bytes value) {
    WriteTransactionState& s = *txn.state();
    std::lock_guard lock(s.system_mutex_);
    auto definition = s.system_tables_->get_or_create(table, TableType::Normal, declaration_of<K>(),
                                                      declaration_of<V>());
    if (!definition) {
      return std::unexpected(StoreError::corrupted(definition.error().text()));
    }
    s.system_tables_->discard_pending_table_update(table);
    MutableTree<typename K::Tree, typename V::Tree> tree(
        definition->root, s.pages_, ReadHint::MayBeDirty, s.guard_, s.system_freed_pages_,
        s.system_tables_->allocated_pages_handle());
    auto inserted = tree.insert(key, value);
    s.system_tables_->stage_table_root(table, tree.root(), tree.len());
    if (!inserted) {
      return std::unexpected(inserted.error());
    }
    return {};
  }
};

namespace {

using namespace kelm::testing;

std::vector<uint8_t> savepoint_record(uint64_t savepoint, uint64_t snapshot,
                                      std::optional<TreeHeader> root) {
  std::vector<uint8_t> out{3};
  le::append_u64(out, savepoint);
  le::append_u64(out, snapshot);
  out.push_back(root ? 1 : 0);
  std::array<uint8_t, TreeHeader::kSerializedSize> header{};
  if (root) {
    header = root->to_bytes();
  }
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

// Stores savepoint 7 (next id 8) with `record` as its row.
void store_savepoint(Database& db, const std::vector<uint8_t>& record) {
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  std::vector<uint8_t> id;
  le::append_u64(id, 7);
  std::vector<uint8_t> next;
  le::append_u64(next, 8);
  ASSERT_TRUE((WriteTransactionTestAccess::put<SavepointIdType, SerializedSavepointType>(
      *txn, kPersistentSavepointsTable, id, record)));
  ASSERT_TRUE((WriteTransactionTestAccess::put<UnitType, SavepointIdType>(
      *txn, kNextSavepointIdTable, {}, next)));
  ASSERT_TRUE(txn->commit());
}

// Rows of a system table in the latest commit.
size_t system_rows(PageManager& pm, std::string_view name) {
  auto system =
      ReadOnlyTree::open(pm.system_root(), ReadHint::Clean, nullptr, pm.shared_from_this());
  EXPECT_TRUE(system);
  auto definition = table_tree_get_definition(*system, name, TableType::Normal);
  EXPECT_TRUE(definition);
  return definition && *definition ? (*definition)->table_length : 0;
}

// Every page of the table tree at `root` and of its table kTable.
std::vector<PageNumber> savepoint_pages(PageManager& pm, std::optional<TreeHeader> root) {
  std::vector<PageNumber> pages;
  const PageVisitor collect = collect_visitor(pages);
  EXPECT_TRUE(visit_tree_pages(
      MaintenanceContext{.root = root, .layout = kTableTreeLayout, .pages = pm}, collect));
  auto view = ReadOnlyTree::open(root, ReadHint::Clean, nullptr, pm.shared_from_this());
  EXPECT_TRUE(view);
  auto definition = table_tree_get_definition(*view, kTable, TableType::Normal);
  EXPECT_TRUE(definition && *definition);
  if (definition && *definition) {
    EXPECT_TRUE(visit_tree_pages(table_maintenance_context(**definition, pm), collect));
  }
  return pages;
}

void expect_allocated(PageManager& pm, const std::vector<PageNumber>& pages) {
  pm.with_allocator_state([&](const RegionAllocators& state) {
    for (PageNumber p : pages) {
      EXPECT_FALSE(state.region_allocators.at(p.region).is_free(p.index, p.order))
          << fmt::format("{}", p);
    }
  });
}

TEST(SavepointTest, StoredSavepointHoldsItsSnapshotAcrossCommits) {
  auto disk = std::make_shared<CrashDisk>();
  const Model original = entries(0, 200, 50, 'o');
  uint64_t snapshot = 0;
  std::optional<TreeHeader> root;
  {
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    ASSERT_TRUE(commit_changes(*db, original));
    snapshot = db->state()->pages->durable_transaction_id().value();
    root = db->state()->pages->data_root();
    store_savepoint(*db, savepoint_record(7, snapshot, root));
    ASSERT_TRUE(db->close());
  }
  auto db = open_disk(disk);
  ASSERT_TRUE(db) << db.error().text();
  const auto& tracker = db->tracker();
  EXPECT_TRUE(tracker->any_savepoint_exists());
  EXPECT_EQ(tracker->next_savepoint_id(), 8u);
  EXPECT_EQ(tracker->oldest_live_read(), snapshot);
  PageManager& pm = *db->state()->pages;
  const std::vector<PageNumber> held = savepoint_pages(pm, root);

  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(commit_changes(*db, {{fmt::format("k{}", i * 2), std::string(60, 'a' + i % 26)}}));
  }
  expect_allocated(pm, held);
  // While a savepoint lives, what each commit allocates is recorded, and the savepoint's tree
  // still checks out.
  EXPECT_GT(system_rows(pm, kDataPagesAllocated), 0u);
  EXPECT_TRUE(verify_committed_trees(pm).value());
  ASSERT_TRUE(db->close());

  // A rebuild keeps the savepoint's pages: they wait in the freed-page rows.
  DatabaseSettings repair;
  repair.force_repair = true;
  auto again = open_disk(std::make_shared<CrashDisk>(disk->image(CrashMode::DropAll)), repair);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(verify_committed_trees(*again->state()->pages).value());
  EXPECT_EQ(again->tracker()->oldest_live_read(), snapshot);
}

// A power cut right after a commit that rewrote every page the savepoint reaches: the savepoint
// survives it, so the rebuild at the next open must keep those pages out of the free space, and
// the commits after it must leave the savepoint's tree readable.
TEST(SavepointTest, PowerCutAfterACommitKeepsThePagesTheSavepointReaches) {
  auto disk = std::make_shared<CrashDisk>();
  std::optional<TreeHeader> root;
  {
    auto db = open_disk(disk);
    ASSERT_TRUE(db);
    ASSERT_TRUE(commit_changes(*db, entries(0, 200, 50, 'o')));
    root = db->state()->pages->data_root();
    store_savepoint(
        *db, savepoint_record(7, db->state()->pages->durable_transaction_id().value(), root));
    ASSERT_TRUE(db->close());
  }
  std::vector<PageNumber> held;
  std::shared_ptr<CrashDisk> cut;
  {
    auto db = open_disk(disk);
    ASSERT_TRUE(db) << db.error().text();
    held = savepoint_pages(*db->state()->pages, root);
    ASSERT_TRUE(commit_changes(*db, entries(0, 200, 50, 'n')));
    // The power goes here, the commit acknowledged and synced.
    cut = std::make_shared<CrashDisk>(disk->image(CrashMode::DropAll));
  }
  RepairLog log;
  auto db = open_disk(cut, log.settings());
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_FALSE(log.progress.empty()) << "a power cut opened without a rebuild";
  EXPECT_TRUE(db->tracker()->any_savepoint_exists());
  PageManager& pm = *db->state()->pages;
  expect_allocated(pm, held);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(commit_changes(*db, entries(i * 10, 10, 50, 'a' + i)));
  }
  EXPECT_TRUE(verify_committed_trees(pm).value());
}

TEST(SavepointTest, DamagedSavepointRecordRefusesTheOpen) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"49 bytes", [](auto& r) { r.pop_back(); }, "DB corrupted: Corrupted savepoint record"},
      {"51 bytes", [](auto& r) { r.push_back(0); }, "DB corrupted: Corrupted savepoint record"},
      {"root flag 2", [](auto& r) { r[17] = 2; }, "DB corrupted: Corrupted savepoint record"},
      {"version 2", [](auto& r) { r[0] = 2; }, "DB corrupted: Unsupported savepoint version: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto disk = std::make_shared<CrashDisk>();
    {
      auto db = open_disk(disk);
      ASSERT_TRUE(db);
      ASSERT_TRUE(commit_changes(*db, entries(0, 10, 10, 'a')));
      std::vector<uint8_t> record = savepoint_record(
          7, db->state()->pages->durable_transaction_id().value(), db->state()->pages->data_root());
      c.damage(record);
      store_savepoint(*db, record);
      ASSERT_TRUE(db->close());
    }
    auto db = open_disk(disk);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), OpenError::Kind::Storage);
    EXPECT_EQ(db.error().text(), c.text);
  }
}

TEST(FreedPageRowsTest, TruncatedRowFailsTheCommitThatReleasesIt) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  ASSERT_TRUE(db);
  const Model before = entries(0, 20, 20, 'a');
  ASSERT_TRUE(commit_changes(*db, before));
  {
    auto txn = db->begin_write();
    ASSERT_TRUE(txn);
    std::vector<uint8_t> key;
    le::append_u64(key, 1);
    le::append_u64(key, 0);
    // A count of 5 with room for one page only.
    std::vector<uint8_t> row{5, 0};
    le::append_u64(row, 0);
    ASSERT_TRUE((WriteTransactionTestAccess::put<TransactionIdWithPaginationType, PageListType>(
        *txn, kDataPagesUnreachable, key, row)));
    {
      auto table = txn->open_table<Key, Value>(kTable);
      ASSERT_TRUE(table);
      ASSERT_TRUE(table->insert(bytes_of("lost"), bytes_of("x")));
    }
    auto committed = txn->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text(), "DB corrupted: Truncated free page list");
  }
  auto refused = db->begin_write();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "DB corrupted: Allocator state was discarded by a failed integrity check or commit; "
            "reopen the database to repair it");
  EXPECT_EQ(read_all(*db).value(), before);
  db = std::unexpected(OpenError::repair_aborted());
  auto reopened = open_disk(std::make_shared<CrashDisk>(disk->image(CrashMode::DropAll)));
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(read_all(*reopened).value(), before);
  EXPECT_TRUE(commit_changes(*reopened, {{"again", "1"}}));
}

}  // namespace
}  // namespace kelm
