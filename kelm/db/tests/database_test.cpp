// The database as its users see it: tables in write and read transactions, commit, rollback and
// release, poisoning and leaked tables, the value-size guard, type checks, reopening cleanly and
// after a dropped process, repair and its abort, a reader's snapshot across many commits and on
// other threads, the pages a reader held after a rollback or a power cut, a failed commit, and a
// second open of one file.
#include "kelm/db/database.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "kelm/db/tests/db_test_support.hpp"
#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/memory_backend.hpp"
#include "kelm/tree_store/page_store/tests/test_util.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;

// The rows of a freed-page table in the latest commit: (transaction id, pages listed).
std::vector<std::pair<uint64_t, size_t>> freed_rows(PageManager& pm, std::string_view name) {
  std::vector<std::pair<uint64_t, size_t>> rows;
  auto system =
      ReadOnlyTree::open(pm.system_root(), ReadHint::Clean, nullptr, pm.shared_from_this());
  EXPECT_TRUE(system);
  auto definition = table_tree_get_definition(*system, name, TableType::Normal);
  EXPECT_TRUE(definition);
  // A commit whose system tree holds no such table gives an empty list, so a caller sees a table
  // that is absent and one without rows in the same way.
  if (!*definition) {
    return rows;
  }
  auto table =
      ReadOnlyTree::open((*definition)->root, ReadHint::Clean, nullptr, pm.shared_from_this());
  auto range = TreeRangeCursor<TransactionIdWithPaginationType::Tree, PageListType::Tree>::create(
      *table, KeyBound::unbounded(), KeyBound::unbounded());
  // Two tests per step: the loop condition asks whether the read succeeded, the check inside
  // whether it produced an entry, which is how the end of the range shows.
  while (auto entry = range.next(RangeSide::Front)) {
    if (!*entry) {
      break;
    }
    const Bytes key = (*entry)->key();
    const Bytes value = (*entry)->value();
    // The key starts with the transaction id as eight little-endian bytes, the value with the
    // number of pages as two. One transaction can have several rows, so an id may come up more
    // than once; row_ids folds the repeats.
    rows.emplace_back(le::u64(key, 0), le::u16(value, 0));
  }
  return rows;
}

// The tests share one pattern: every database of a test sits on disk_, so opening again after the
// first handle has gone is a reopen of the same file. A handle that goes out of scope closes its
// database cleanly, so a test that wants an unclean file must take a copy through dropped() while
// the handle is still alive.
class DatabaseTest : public ::testing::Test {
 protected:
  // For opens that must succeed. A test that expects a refusal calls open_disk itself and looks at
  // the error.
  Database open(DatabaseSettings settings = {}) {
    auto db = open_disk(disk_, std::move(settings));
    EXPECT_TRUE(db) << db.error().text();
    return std::move(*db);
  }
  // The file as it stands, as a new disk (a process that stopped without closing).
  std::shared_ptr<CrashDisk> dropped() {
    // The copy leaves out what was never synced, and is a separate disk: whatever the running
    // database writes afterwards, its clean close included, goes to the old one and not into the
    // copy.
    return std::make_shared<CrashDisk>(disk_->image(CrashMode::DropAll));
  }

  std::shared_ptr<CrashDisk> disk_ = std::make_shared<CrashDisk>();
};

TEST_F(DatabaseTest, CommittedTablesAreReadBackAfterAReopen) {
  Model model = entries(0, 300, 40, 'a');
  {
    // Creating the file repairs nothing.
    RepairLog created;
    Database db = open(created.settings());
    EXPECT_TRUE(created.progress.empty());
    ASSERT_TRUE(commit_changes(db, model));
    // The key "missing" was never stored: removing an absent key must not fail the commit. It is
    // therefore left out of the model's removals below, which ends with 300 - 2 = 298 entries,
    // since k100 to k149 are only overwritten.
    ASSERT_TRUE(commit_changes(db, entries(100, 50, 10, 'b'), {"k0", "k299", "missing"}));
    apply_to(model, entries(100, 50, 10, 'b'), {"k0", "k299"});
    EXPECT_EQ(read_all(db).value(), model);
    ASSERT_TRUE(db.close());
  }
  RepairLog log;
  Database db = open(log.settings());
  EXPECT_TRUE(log.progress.empty());
  EXPECT_EQ(read_all(db).value(), model);
  EXPECT_TRUE(verify_committed_trees(*db.state()->pages).value());
}

TEST_F(DatabaseTest, EmptyCommitSwitchesTheSlotWithOneSync) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, entries(0, 10, 10, 'a')));
  const uint64_t before = db.state()->pages->durable_transaction_id().value();
  // The counter runs over the life of the disk and already holds the syncs of creation and of the
  // first commit, so only the difference is compared.
  const uint64_t syncs = disk_->syncs();
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  const uint64_t id = txn->id();
  ASSERT_TRUE(txn->commit());
  EXPECT_EQ(disk_->syncs() - syncs, 1u);
  EXPECT_GT(id, before);
  EXPECT_EQ(db.state()->pages->durable_transaction_id().value(), id);
}

TEST_F(DatabaseTest, FirstWriterAfterOpenIsThreeAboveTheLatestCommit) {
  uint64_t latest = 0;
  {
    Database db = open();
    ASSERT_TRUE(commit_changes(db, entries(0, 3, 1, 'a')));
    ASSERT_TRUE(db.close());
  }
  Database db = open();
  // Read after the reopen and before the writer begins, so whatever the close committed is already
  // in it. If the latest commit is 5, the first writer must get 8.
  latest = db.state()->pages->last_transaction_id().value();
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  EXPECT_EQ(txn->id(), latest + 3);
}

TEST_F(DatabaseTest, TableOpenTwiceLeakedAndPoisoned) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, entries(0, 5, 5, 'a')));
  const Model before = read_all(db).value();
  {
    // The block makes sure this writer is gone before the next begin_write on the same thread: a
    // second writer waits for the first, so a writer still alive here would block the test for
    // good.
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    // Held in an optional so that the table stays open across the commit and can then be released
    // by hand, still before its transaction ends.
    std::optional<Table<Key, Value>> first;
    {
      auto opened = txn->open_table<Key, Value>(kTable);
      ASSERT_TRUE(opened);
      first.emplace(std::move(*opened));
    }
    auto second = txn->open_table<Key, Value>(kTable);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), TableError::Kind::TableAlreadyOpen);
    // The rest of the text is the place where the table was first opened, which moves with every
    // edit of this test, so only the start is compared.
    EXPECT_TRUE(second.error().text().starts_with("Table 't' already opened at: "));
    ASSERT_TRUE(first->insert(bytes_of("new"), bytes_of("x")));
    // Committing with the table still open: rolled back, poisoned.
    auto committed = txn->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().kind(), CommitFailure::Kind::TransactionPoisoned);
    first.reset();
  }
  EXPECT_EQ(read_all(db).value(), before);
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table<Key, Value>(kTable);
      ASSERT_TRUE(table);
      ASSERT_TRUE(table->insert(bytes_of("k1"), bytes_of("changed")));
    }
    // The table has been released by now, so the explicit poisoning is the only thing left that
    // can make the commit fail. Without it the new value of k1 would be committed.
    txn->poison();
    auto committed = txn->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().text(),
              "Transaction was poisoned by a panic, a failed operation, or a leaked table");
  }
  EXPECT_EQ(read_all(db).value(), before);
  // After release the table opens again.
  ASSERT_TRUE(commit_changes(db, {{"k1", "later"}}));
}

TEST_F(DatabaseTest, TableReopenedInOneTransactionSeesItsEarlierChanges) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, entries(0, 100, 30, 'a')));
  {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    for (int round = 0; round < 3; ++round) {
      auto table = txn->open_table<Key, Value>(kTable);
      ASSERT_TRUE(table);
      // Each earlier round added one new key and left the count alone otherwise, since it removed
      // k0, k1 or k2 and put it back: the rounds see 100, 101 and 102 entries. This shows that a
      // reopened table starts from the staged root and not from the committed one.
      EXPECT_EQ(table->len(), 100u + round);
      for (int earlier = 0; earlier < round; ++earlier) {
        auto got = table->get(bytes_of(fmt::format("new{}", earlier)));
        ASSERT_TRUE(got && *got) << earlier;
      }
      ASSERT_TRUE(table->insert(bytes_of(fmt::format("new{}", round)), bytes_of("x")));
      ASSERT_TRUE(table->remove(bytes_of(fmt::format("k{}", round))));
      ASSERT_TRUE(table->insert(bytes_of(fmt::format("k{}", round)), bytes_of("back")));
      // A second table beside it.
      auto other = txn->open_table<BytesType, BytesType>("other");
      ASSERT_TRUE(other);
      // Both tables are released at the end of each round. That is needed twice over: the next
      // round could not open them again while they are open, and a table still open at the commit
      // would poison the transaction.
      ASSERT_TRUE(other->insert(bytes_of(fmt::format("o{}", round)), bytes_of("y")));
    }
    // Opened and left unchanged: the staged root is the one stored.
    { ASSERT_TRUE((txn->open_table<Key, Value>(kTable))); }
    ASSERT_TRUE(txn->commit());
  }
  Model expected = entries(0, 100, 30, 'a');
  apply_to(
      expected,
      {{"new0", "x"}, {"new1", "x"}, {"new2", "x"}, {"k0", "back"}, {"k1", "back"}, {"k2", "back"}},
      {});
  EXPECT_EQ(read_all(db).value(), expected);
  auto read = db.begin_read();
  ASSERT_TRUE(read);
  auto other = read->open_table<BytesType, BytesType>("other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->len(), 3u);
  EXPECT_EQ(read->list_tables().value(), (std::vector<std::string>{"other", "t"}));
  EXPECT_TRUE(verify_committed_trees(*db.state()->pages).value());
}

TEST_F(DatabaseTest, AValueReadInAWriteTransactionKeepsItsBytesWhileItsLeafChanges) {
  // The leaf of the value read is changed in place (a new key, its own key's new value) or split
  // by many new keys, in a leaf the transaction wrote or one it found committed.
  struct Case {
    // The case name goes into the trace. The other fields choose whether the leaf is committed
    // before the transaction finds it, how many keys are put beside the value being held, and
    // whether that value itself is overwritten.
    const char* name;
    bool committed_before;
    int new_keys;
    bool replace_it;
  };
  const Case cases[] = {{"in place", false, 1, false},
                        {"own value replaced", false, 0, true},
                        {"split", false, 60, false},
                        {"committed leaf, split", true, 60, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new disk for each case, so that no case finds the table of the one before it.
    disk_ = std::make_shared<CrashDisk>();
    Database db = open();
    Model expected = entries(0, 10, 100, 'a');
    if (c.committed_before) {
      ASSERT_TRUE(commit_changes(db, expected));
    }
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table<Key, Value>(kTable);
      ASSERT_TRUE(table);
      if (!c.committed_before) {
        for (const auto& [k, v] : expected) {
          ASSERT_TRUE(table->insert(bytes_of(k), bytes_of(v)));
        }
      }
      const std::string key = expected.begin()->first;
      // A copy, because the entry in the model may be overwritten below while the guard must go on
      // showing the old bytes.
      const std::string old_value = expected.begin()->second;
      auto held = table->get(bytes_of(key));
      ASSERT_TRUE(held && *held);
      for (int i = 0; i < c.new_keys; ++i) {
        // The new keys sort directly behind the held one and before the next: "k0" < "k0+00" <
        // "k0+59" < "k1". They therefore crowd into the same leaf, and sixty of them add 6000
        // bytes of values to it.
        const std::string k = fmt::format("{}+{:02}", key, i);
        ASSERT_TRUE(table->insert(bytes_of(k), bytes_of(std::string(100, 'n'))));
        expected[k] = std::string(100, 'n');
      }
      if (c.replace_it) {
        ASSERT_TRUE(table->insert(bytes_of(key), bytes_of("replaced")));
        expected[key] = "replaced";
      }
      // The central check: the guard taken before the changes still gives the old bytes, while a
      // fresh get on the same key gives what the transaction has written since.
      EXPECT_EQ(text_of((*held)->bytes()), old_value);
      auto now = table->get(bytes_of(key));
      ASSERT_TRUE(now && *now);
      EXPECT_EQ(text_of((*now)->bytes()), expected[key]);
    }
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(read_all(db).value(), expected);
  }
}

TEST_F(DatabaseTest, ValueSizeGuard) {
  Database db = open();
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  auto table = txn->open_table<Key, Value>(kTable);
  ASSERT_TRUE(table);
  // Never read: the guard looks at the length first.
  const Bytes huge(reinterpret_cast<const uint8_t*>(1), 3221225473u);
  // The length is one byte above the limit: 3 * 1073741824 = 3221225472. The pointer does not lead
  // to readable memory, so a guard that touched or copied the value before checking its length
  // would crash here instead of giving the error.
  auto put = table->insert(bytes_of("k"), huge);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text(),
            "The value (length=3221225473) being inserted exceeds the maximum of 3GiB");
  EXPECT_EQ(table->len(), 0u);
}

// While the guard of a value removed in place is held, the table refuses every use; a table
// released in that state poisons its transaction, so its root is never committed.
TEST_F(DatabaseTest, TableReleasedWhileARemovedValueIsHeldPoisonsTheTransaction) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, entries(0, 30, 60, 'a')));  // one leaf, full enough
  const Model before = read_all(db).value();
  auto txn = db.begin_write();
  ASSERT_TRUE(txn);
  {
    std::optional<ValueGuard> removed;
    {
      auto table = txn->open_table<Key, Value>(kTable);
      ASSERT_TRUE(table);
      // Gives the transaction a change of its own: if the root of the poisoned table were
      // committed after all, "new" would turn up in the last comparison with the earlier content.
      ASSERT_TRUE(table->insert(bytes_of("new"), bytes_of("x")));
      auto got = table->remove(bytes_of("k1"));
      ASSERT_TRUE(got && *got);
      // A precondition of what follows: the removal must still be pending in the leaf. It depends
      // on how full the leaf is, so a change to the number or size of the entries above can make
      // it fail.
      ASSERT_TRUE((*got)->has_pending_removal());
      // The guard moves to the outer scope so that it outlives the table. The table is then
      // released while the removal is pending, which is the case that must poison the transaction.
      removed = std::move(*got);
      auto refused = table->get(bytes_of("k2"));
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(),
                "I/O error: The guard of a removed value is still held: release it before the "
                "table is used again");
    }
    EXPECT_TRUE(txn->is_poisoned());
  }
  auto committed = txn->commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), CommitFailure::Kind::TransactionPoisoned);
  EXPECT_EQ(read_all(db).value(), before);
}

TEST_F(DatabaseTest, TypeChecksOfStoredTables) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, entries(0, 2, 2, 'a')));
  auto read = db.begin_read();
  ASSERT_TRUE(read);
  auto missing = read->open_table<Key, Value>("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Table 'nope' does not exist");
  auto wrong = read->open_table<BytesType, Value>(kTable);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "t has key type &str and value type &[u8]");
  // Carries the type name of plain bytes but a fixed width of 8. The comparison of names therefore
  // passes, and the refusal has to come from the stored width, which is None for values of
  // variable length.
  struct Fixed8 : FixedBytesType<8> {
    static TypeName type_name() { return type_name_bytes(); }
  };
  auto width = read->open_table<Key, Fixed8>(kTable);
  ASSERT_FALSE(width);
  EXPECT_EQ(width.error().text(),
            "Current definition of &[u8] does not match stored definition (width=None, "
            "alignment=1)");
  auto write = db.begin_write();
  ASSERT_TRUE(write);
  auto refused = write->open_table<BytesType, Value>(kTable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TableError::Kind::TableTypeMismatch);
}

TEST_F(DatabaseTest, RollbackAndReleaseLeaveTheFileAsItWas) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, entries(0, 10, 10, 'a')));
  const Model before = read_all(db).value();
  // Unsynced writes are kept in this image, so growth that reached the disk but was never synced
  // would count as well.
  const uint64_t length = disk_->image(CrashMode::KeepAllTear).size();
  // The second pass never calls rollback: the transaction just goes out of scope, and that must
  // undo as much as the explicit call. Each pass writes 2000 values of 200 bytes, 400000 bytes in
  // all, which the file must have given back afterwards.
  for (bool explicit_rollback : {true, false}) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    {
      auto table = txn->open_table<Key, Value>(kTable);
      ASSERT_TRUE(table);
      // Enough to grow the file.
      for (const auto& [k, v] : entries(100, 2000, 200, 'z')) {
        ASSERT_TRUE(table->insert(bytes_of(k), bytes_of(v)));
      }
    }
    if (explicit_rollback) {
      ASSERT_TRUE(txn->rollback());
    }
  }
  EXPECT_EQ(read_all(db).value(), before);
  EXPECT_EQ(disk_->image(CrashMode::KeepAllTear).size(), length);
  ASSERT_TRUE(commit_changes(db, {{"after", "rollback"}}));
}

TEST_F(DatabaseTest, SecondWriterWaitsForTheFirst) {
  Database db = open();
  std::optional<WriteTransaction> first;
  {
    auto began = db.begin_write();
    ASSERT_TRUE(began);
    first.emplace(std::move(*began));
  }
  std::atomic<bool> began{false};
  // This thread blocks inside begin_write until the first writer is gone, so the flag is set only
  // after that.
  std::thread second([&] {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    began = true;
  });
  // The pause can only make the check weaker, never make it fail wrongly: if the second thread is
  // slow to start, the flag is still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(began.load());
  ASSERT_TRUE(first->commit());
  first.reset();
  second.join();
  EXPECT_TRUE(began.load());
}

TEST_F(DatabaseTest, ReleasedHandleClosesWhenTheWriterEnds) {
  // Declared outside the block of the database so that the writer outlives the handle. The
  // handle's end must then put off the close until the writer has gone too.
  std::optional<WriteTransaction> txn;
  {
    Database db = open();
    auto began = db.begin_write();
    ASSERT_TRUE(began);
    txn.emplace(std::move(*began));
  }
  // Not closed yet: the writer still commits.
  {
    auto table = txn->open_table<Key, Value>(kTable);
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->insert(bytes_of("a"), bytes_of("b")));
  }
  ASSERT_TRUE(txn->commit());
  txn.reset();  // the close runs here
  RepairLog log;
  Database db = open(log.settings());
  // No progress means that no repair ran, which proves that the delayed close did take place and
  // was clean.
  EXPECT_TRUE(log.progress.empty());
  EXPECT_EQ(read_all(db).value(), (Model{{"a", "b"}}));
}

TEST_F(DatabaseTest, DroppedWithoutCloseRepairsAndKeepsTheLastDurableCommit) {
  Model model = entries(0, 200, 30, 'a');
  std::shared_ptr<CrashDisk> image;
  {
    Database db = open();
    ASSERT_TRUE(commit_changes(db, model));
    ASSERT_TRUE(commit_changes(db, entries(50, 20, 5, 'b'), {"k1"}));
    apply_to(model, entries(50, 20, 5, 'b'), {"k1"});
    // Taken inside the block: at its end the handle closes the database, and a later copy would
    // open without a repair.
    image = dropped();
  }
  RepairLog log;
  auto db = open_disk(image, log.settings());
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(log.progress, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(read_all(*db).value(), model);
  ASSERT_TRUE(commit_changes(*db, {{"k1", "again"}}));
  ASSERT_TRUE(db->close());
  // The rebuilt allocator handed out no page twice: a full check finds no overlap.
  DatabaseSettings check = log.settings();
  check.force_repair = true;
  auto again = open_disk(image, check);
  ASSERT_TRUE(again) << again.error().text();
  // The model is brought up to date only now, for the last comparison; the first one above was
  // made before this commit.
  model["k1"] = "again";
  EXPECT_EQ(read_all(*again).value(), model);
}

TEST_F(DatabaseTest, RepairAbortedAtEachStepChangesNothing) {
  {
    Database db = open();
    ASSERT_TRUE(commit_changes(db, entries(0, 50, 20, 'a')));
    // The open database keeps its own reference to the old disk, so its close at the end of the
    // block writes there. The fixture is left with the unclean copy.
    disk_ = dropped();
  }
  // These are the three points at which a repair of a file with an intact latest commit reports
  // its progress. The callback asks for the abort at each of them in turn.
  for (double at : {0.0, 0.6, 0.9}) {
    const auto file = disk_->image(CrashMode::DropAll);
    RepairLog log;
    log.abort_at = at;
    auto attempt = std::make_shared<CrashDisk>(file);
    auto db = open_disk(attempt, log.settings());
    ASSERT_FALSE(db);
    // Unsynced writes count in this image, so even a single changed byte that was not yet synced
    // would fail the test. An aborted repair must not have touched the file at all.
    EXPECT_EQ(attempt->image(CrashMode::KeepAllTear), file);
    EXPECT_EQ(db.error().kind(), OpenError::Kind::RepairAborted);
    EXPECT_EQ(db.error().text(), "Database repair aborted.");
    EXPECT_EQ(log.progress.back(), at);
  }
  // The file was left as it was: it still opens with a repair.
  RepairLog log;
  auto db = open_disk(disk_, log.settings());
  ASSERT_TRUE(db);
  EXPECT_EQ(log.progress, (std::vector<double>{0.0, 0.6, 0.9}));
}

TEST_F(DatabaseTest, LatestSlotWithADamagedTreeFallsBackToTheOlderCommit) {
  Model older = entries(0, 50, 20, 'a');
  PageNumber damaged;
  {
    Database db = open();
    ASSERT_TRUE(commit_changes(db, older));
    ASSERT_TRUE(commit_changes(db, {{"k0", std::string(3000, 'n')}}));
    // Page numbers are read while the database is open: this is the root of the tree that the
    // second commit wrote, which the damage below has to hit for the repair to fall back.
    damaged = db.state()->pages->data_root()->root;
    disk_ = dropped();
  }
  // Damage the latest user table tree's root page.
  auto file = disk_->image(CrashMode::DropAll);
  // A page manager on an in-memory copy is opened only to read the region layout from the header.
  // Whatever it may write goes to that copy, and the bytes to be damaged stay as the dropped
  // process left them.
  const FileHeader h = [&] {
    auto pm = PageManager::open(std::make_unique<MemoryBackend>(file), false, 4096, {},
                                kDefaultCacheBytes);
    return (*pm)->header();
  }();
  // A region is its header pages followed by its data pages. With 1 header page, 100 data pages
  // and pages of 4096 bytes it would span 101 * 4096 = 413696 bytes. The casts make the sums 64
  // bits wide before they are multiplied.
  const uint64_t region_bytes =
      (uint64_t{h.region_header_pages} + h.region_max_data_pages) * h.page_size;
  // Turns the page number into a byte offset in the file and flips the byte 40 into that page. The
  // exclusive or with 0xFF changes the byte whatever it was, and at() throws if the offset is
  // outside the file.
  file.at(page_byte_offset(damaged, h.page_size, region_bytes,
                           uint64_t{h.region_header_pages} * h.page_size) +
          40) ^= 0xFF;
  {
    // The value 0.3 is reported only on the way back to the older commit; a repair that keeps the
    // latest one goes from 0.0 straight to 0.6. Aborting there must also leave the file unchanged.
    RepairLog aborting;
    aborting.abort_at = 0.3;
    auto attempt = std::make_shared<CrashDisk>(file);
    auto refused = open_disk(attempt, aborting.settings());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), OpenError::Kind::RepairAborted);
    EXPECT_EQ(attempt->image(CrashMode::KeepAllTear), file);
  }
  RepairLog log;
  auto db = open_disk(std::make_shared<CrashDisk>(file), log.settings());
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(log.progress, (std::vector<double>{0.0, 0.3, 0.6, 0.9}));
  EXPECT_EQ(read_all(*db).value(), older);
}

TEST_F(DatabaseTest, ForcedRepairOfIntactTreesCommitsTheRebuiltState) {
  {
    Database db = open();
    ASSERT_TRUE(commit_changes(db, entries(0, 30, 30, 'a')));
    ASSERT_TRUE(db.close());
  }
  uint64_t before = 0;
  {
    // A clean close commits once more; the forced repair then commits exactly once.
    Database db = open();
    ASSERT_TRUE(db.close());
    // Read after the close, because the close's own commit has to be counted: if it ended at 9,
    // the forced repair must end at exactly 10. The state stays readable through the closed
    // handle.
    before = db.state()->pages->durable_transaction_id().value();
  }
  RepairLog log;
  DatabaseSettings settings = log.settings();
  settings.force_repair = true;
  Database db = open(settings);
  EXPECT_EQ(log.progress, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(db.state()->pages->durable_transaction_id().value(), before + 1);
  EXPECT_EQ(read_all(db).value(), entries(0, 30, 30, 'a'));
}

TEST_F(DatabaseTest, ReadSnapshotLastsUntilItsLastTableIsReleased) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, {{"a", "1"}}));
  std::optional<ReadTransaction> txn;
  txn.emplace(*db.begin_read());
  const uint64_t id = txn->id();
  auto table = txn->open_table<Key, Value>(kTable);
  ASSERT_TRUE(table);
  txn.reset();
  // The table opened from the transaction keeps the snapshot registered although the transaction
  // itself is gone. Were it dropped here, the next commit could free the pages the table still
  // reads.
  EXPECT_TRUE(db.tracker()->live_reads().contains(id));
  ASSERT_TRUE(commit_changes(db, {{"a", "2"}}));
  EXPECT_EQ(text_of((*table->get(bytes_of("a")))->bytes()), "1");
  // Assigning an error destroys the table held in the result, which is the release being tested.
  // Which error it is does not matter.
  table = std::unexpected(TableError::table_does_not_exist("released"));
  EXPECT_FALSE(db.tracker()->live_reads().contains(id));
}

// The transaction ids of a freed-page table's rows, each once.
std::set<uint64_t> row_ids(const std::vector<std::pair<uint64_t, size_t>>& rows) {
  std::set<uint64_t> ids;
  for (const auto& row : rows) {
    ids.insert(row.first);
  }
  return ids;
}

TEST_F(DatabaseTest, FreedPagesWaitInRowsWhileAReaderMayNeedThem) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, entries(0, 2000, 1000, 'a')));
  PageManager& pm = *db.state()->pages;
  // No reader: the pages a commit frees are free once it is durable, with no row written, and
  // the next commits use them instead of growing the file.
  ASSERT_TRUE(commit_changes(db, {{"k1", "x"}}));
  EXPECT_TRUE(freed_rows(pm, kDataPagesUnreachable).empty());
  // Measured after one rewriting commit, whose freed pages are then available. The fifty commits
  // that follow must manage with such pages, for otherwise the file would be longer at the end.
  const uint64_t length = disk_->image(CrashMode::KeepAllTear).size();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(commit_changes(db, {{fmt::format("k{}", i), "y"}}));
  }
  EXPECT_TRUE(freed_rows(pm, kDataPagesUnreachable).empty());
  EXPECT_EQ(disk_->image(CrashMode::KeepAllTear).size(), length);
  // A reader holds the pages; removing everything keeps them allocated, and the next commit
  // while the reader lives lists them in rows of at most 400 pages.
  std::optional<ReadTransaction> reader;
  reader.emplace(*db.begin_read());
  const auto all = keys_of(entries(0, 2000, 1000, 'a'));
  ASSERT_TRUE(commit_changes(db, {}, all));
  // The id of the commit that freed the pages. The rows are written by the commit after it, yet
  // they must carry this id, since it decides which readers may still need the pages.
  const uint64_t removal = pm.durable_transaction_id().value();
  ASSERT_TRUE(commit_changes(db, {{"while", "read"}}));
  const auto rows = freed_rows(pm, kDataPagesUnreachable);
  size_t pages = 0;
  for (const auto& [id, count] : rows) {
    EXPECT_LE(count, 400u);
    pages += count;
  }
  EXPECT_EQ(row_ids(rows), std::set<uint64_t>{removal});
  // The removed values are 2000 * 1000 bytes, at least 489 pages of 4096 bytes. That is more than
  // the 400 one row may list, so at least two rows are needed for the same transaction.
  EXPECT_GE(rows.size(), 2u);
  EXPECT_GT(pages, 400u);
  ASSERT_TRUE(commit_changes(db, {{"while", "still"}}));
  // Two commits have run since the removal, and the reader must still find all 2000 entries
  // through pages that no later commit may have reused.
  EXPECT_EQ(read_all(*reader).value().size(), 2000u);
  reader.reset();
  // The reader gone, the next commit releases them and writes no row of its own.
  ASSERT_TRUE(commit_changes(db, {{"again", "1"}}));
  EXPECT_TRUE(freed_rows(pm, kDataPagesUnreachable).empty());
  EXPECT_EQ(read_all(db).value(), (Model{{"again", "1"}, {"while", "still"}}));
}

TEST(ReaderAtCloseTest, PagesAReaderHeldAreFreeInTheStateSavedAtClose) {
  // The same removal with and without a reader holding the removed pages: the close releases
  // the held ones before it saves the allocator state, so both files close to the same length
  // and the reopened one fills the same way.
  std::vector<uint64_t> closed_lengths;
  for (bool with_reader : {false, true}) {
    SCOPED_TRACE(with_reader ? "reader" : "no reader");
    auto disk = std::make_shared<CrashDisk>();
    {
      auto db = open_disk(disk);
      ASSERT_TRUE(db);
      ASSERT_TRUE(commit_changes(*db, entries(0, 2000, 1000, 'a')));
      std::optional<ReadTransaction> reader;
      if (with_reader) {
        reader.emplace(*db->begin_read());
      }
      const auto all = keys_of(entries(0, 2000, 1000, 'a'));
      ASSERT_TRUE(commit_changes(*db, {}, all));
      if (reader) {
        EXPECT_EQ(read_all(*reader).value().size(), 2000u);
      }
      // The reader ends with no commit between it and the close, so the close is the only step
      // left that can release the held pages.
      reader.reset();
      ASSERT_TRUE(db->close());
    }
    closed_lengths.push_back(disk->image(CrashMode::KeepAllTear).size());
    RepairLog log;
    auto db = open_disk(disk, log.settings());
    ASSERT_TRUE(db);
    EXPECT_TRUE(log.progress.empty());
    // A refill with as many values of the same size. Were held pages wrongly recorded as free or
    // in use, the check of the trees below would have a database to show it in that has allocated
    // from the saved state.
    ASSERT_TRUE(commit_changes(*db, entries(0, 2000, 1000, 'b')));
    EXPECT_EQ(read_all(*db).value(), entries(0, 2000, 1000, 'b'));
    EXPECT_TRUE(verify_committed_trees(*db->state()->pages).value());
  }
  EXPECT_EQ(closed_lengths[0], closed_lengths[1]);
}

// Pages a commit freed while a reader held them are lost neither to a rolled-back transaction,
// nor to a power cut, nor to a clean close while the reader still lives: once the reader is gone
// a commit releases them (after a rollback or a power cut, a refill of the table then leaves
// the file as long as the same run without a reader does; a close shrinks the two files apart).
TEST(HeldPagesTest, PagesHeldForAReaderAreReusedAfterARollbackAPowerCutOrAClose) {
  enum class Then { Rollback, PowerCut, Close };
  // What each run must hold at the end: the refilled entries and the key of the one small commit
  // made before the refill.
  const Model refill = [] {
    Model m = entries(0, 2000, 1000, 'b');
    m["released"] = "1";
    return m;
  }();
  // Returns the file's length at the end.
  const auto run = [&](Then then, bool with_reader) -> uint64_t {
    auto disk = std::make_shared<CrashDisk>();
    auto db = open_disk(disk);
    // The lambda returns a length, and the ASSERT macros return without a value, so the checks in
    // it have to be EXPECT ones.
    EXPECT_TRUE(db);
    EXPECT_TRUE(commit_changes(*db, entries(0, 2000, 1000, 'a')));
    std::optional<ReadTransaction> reader;
    if (with_reader) {
      reader.emplace(*db->begin_read());
    }
    const auto all = keys_of(entries(0, 2000, 1000, 'a'));
    EXPECT_TRUE(commit_changes(*db, {}, all));
    if (then != Then::Rollback) {
      if (then == Then::PowerCut) {
        // From here on the variable names the copied disk, so the length returned at the end is
        // that of the file that was reopened. The old database, and the reader on it, go on living
        // on the old disk.
        disk = std::make_shared<CrashDisk>(disk->image(CrashMode::DropAll));
      } else {
        EXPECT_TRUE(db->close());
      }
      RepairLog log;
      auto reopened = open_disk(disk, log.settings());
      EXPECT_TRUE(reopened) << reopened.error().text();
      // A clean close must open without a repair, and a power cut must not.
      EXPECT_EQ(log.progress.empty(), then == Then::Close);
      // The reader belongs to the old database, which the next line replaces, so it is released
      // first.
      reader.reset();
      db.emplace(std::move(*reopened));
    } else {
      auto txn = db->begin_write();
      EXPECT_TRUE(txn);
      {
        auto table = txn->open_table<Key, Value>(kTable);
        // An uncommitted change to the table while pages are being held. The rollback has to undo
        // what this insert allocated without losing track of the pages freed by the commit before
        // it.
        EXPECT_TRUE(table && table->insert(bytes_of("k0"), bytes_of(std::string(1000, 'r'))));
      }
      EXPECT_TRUE(txn->rollback());
      if (reader) {
        EXPECT_EQ(read_all(*reader).value(), entries(0, 2000, 1000, 'a'));
      }
      reader.reset();
    }
    // With the reader gone, this small commit is the one that must release the held pages. The
    // refill after it can then use them, and the check between the two makes sure that no row is
    // left.
    EXPECT_TRUE(commit_changes(*db, {{"released", "1"}}));
    EXPECT_TRUE(freed_rows(*db->state()->pages, kDataPagesUnreachable).empty());
    EXPECT_TRUE(commit_changes(*db, entries(0, 2000, 1000, 'b')));
    EXPECT_EQ(read_all(*db).value(), refill);
    return disk->image(CrashMode::KeepAllTear).size();
  };
  for (Then then : {Then::Rollback, Then::PowerCut, Then::Close}) {
    SCOPED_TRACE(static_cast<int>(then));
    const uint64_t without_reader = run(then, false);
    const uint64_t with_reader = run(then, true);
    if (then != Then::Close) {
      EXPECT_EQ(with_reader, without_reader);
    }
  }
}

TEST_F(DatabaseTest, ACommitThatFreesManyPagesReleasesThemAtOnceWithoutAReader) {
  Database db = open();
  ASSERT_TRUE(commit_changes(db, entries(0, 2000, 1000, 'a')));
  PageManager& pm = *db.state()->pages;
  const auto all = keys_of(entries(0, 2000, 1000, 'a'));
  ASSERT_TRUE(commit_changes(db, {}, all));
  EXPECT_TRUE(freed_rows(pm, kDataPagesUnreachable).empty());
  // The released pages serve the next commit: the file does not grow for it.
  const uint64_t length = disk_->image(CrashMode::KeepAllTear).size();
  ASSERT_TRUE(commit_changes(db, entries(0, 1000, 1000, 'b')));
  EXPECT_EQ(disk_->image(CrashMode::KeepAllTear).size(), length);
  EXPECT_EQ(read_all(db).value(), entries(0, 1000, 1000, 'b'));
}

TEST_F(DatabaseTest, ReaderKeepsItsSnapshotAcrossAThousandCommits) {
  Database db = open();
  const Model original = entries(0, 200, 50, 'o');
  ASSERT_TRUE(commit_changes(db, original));
  std::optional<ReadTransaction> reader;
  reader.emplace(*db.begin_read());
  // The pages the reader can reach.
  PageManager& pm = *db.state()->pages;
  std::vector<PageNumber> seen;
  const PageVisitor collect = collect_visitor(seen);
  // No commit lies between the start of the reader and this line, so this root belongs to the
  // reader's snapshot. The variable keeps it while later commits move the current root on.
  const auto data_root = pm.data_root();
  ASSERT_TRUE(visit_tree_pages(
      MaintenanceContext{.root = data_root, .layout = kTableTreeLayout, .pages = pm}, collect));
  {
    auto table_root = reader->open_table<Key, Value>(kTable);
    ASSERT_TRUE(table_root);
  }
  auto view = ReadOnlyTree::open(data_root, ReadHint::Clean, nullptr, db.state()->pages);
  ASSERT_TRUE(view);
  auto definition = table_tree_get_definition(*view, kTable, TableType::Normal);
  ASSERT_TRUE(definition && *definition);
  // The first visit covers the tree that lists the tables, this one the pages of the table itself.
  // Both add to the same list, so it holds the whole path a read of the snapshot takes.
  ASSERT_TRUE(visit_tree_pages(table_maintenance_context(**definition, pm), collect));
  ASSERT_GT(seen.size(), 2u);
  // Looks each collected page up in the allocator of its region. A page reported free could be
  // handed to the next commit and be overwritten under the reader. An ASSERT that fails here
  // leaves only the inner lambda, but the test is still marked as failed.
  const auto still_allocated = [&] {
    pm.with_allocator_state([&](const RegionAllocators& state) {
      for (PageNumber p : seen) {
        ASSERT_FALSE(state.region_allocators.at(p.region).is_free(p.index, p.order))
            << fmt::format("{}", p);
      }
    });
  };
  for (int i = 0; i < 1000; ++i) {
    // The keys wrap around after 200, so each is rewritten five times in the thousand commits and
    // every leaf the reader holds is replaced again and again.
    ASSERT_TRUE(
        commit_changes(db, {{"k" + std::to_string(i % 200), std::string(50, 'a' + i % 26)}}));
    if (i % 100 == 0) {
      still_allocated();
    }
  }
  still_allocated();
  EXPECT_EQ(read_all(*reader).value(), original);
  reader.reset();
  // With the reader gone, freed pages are reused: the file stops growing.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(commit_changes(db, {{"k" + std::to_string(i), "settle"}}));
  }
  // The twenty commits before this give the pages held for the reader time to be released. The
  // next 500 write values of the same 50 bytes, so any growth from here on would mean that freed
  // pages are not reused.
  const uint64_t length = pm.cached_file().len().value();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(
        commit_changes(db, {{"k" + std::to_string(i % 200), std::string(50, 'b' + i % 20)}}));
  }
  EXPECT_EQ(pm.cached_file().len().value(), length);
}

// Point reads share the branch pages of their snapshot: readers of one commit, and readers kept
// across later commits that free and reuse pages, each see exactly their own commit.
TEST_F(DatabaseTest, PointReadsOfEverySnapshotSeeTheirOwnCommit) {
  Database db = open();
  Model model = entries(0, 3000, 40, 'a');
  ASSERT_TRUE(commit_changes(db, model));
  const auto check = [](const ReadTransaction& txn, const Model& expected) {
    auto table = txn.open_table<Key, Value>(kTable);
    ASSERT_TRUE(table);
    for (const auto& [k, v] : expected) {
      auto got = table->get(bytes_of(k));
      ASSERT_TRUE(got && *got) << k;
      ASSERT_EQ(text_of((*got)->bytes()), v) << k;
    }
  };
  std::vector<std::pair<ReadTransaction, Model>> kept;
  for (int round = 0; round < 30; ++round) {
    Model changes;
    for (int i = 0; i < 300; ++i) {
      // Spreads the 300 changes of a round over the whole table: round 0 takes k0, k2729, k2458
      // and so on. As 104729 and 3000 share no factor, the 300 keys of a round are all different.
      const int k = (round * 7919 + i * 104729) % 3000;
      changes[fmt::format("k{}", k)] = fmt::format("{}{}", std::string(40 + round % 3, 'b'), round);
    }
    ASSERT_TRUE(commit_changes(db, changes));
    apply_to(model, changes, {});
    auto first = db.begin_read();
    auto second = db.begin_read();
    ASSERT_TRUE(first && second);
    check(*first, model);
    check(*second, model);
    // A reader kept at round 0 is dropped at round 9, the next lives from 10 to 19, the last from
    // 20 to 29. Each is stored with a copy of the model of its round and compared again after
    // every commit made while it lives.
    if (round % 10 == 0) {
      kept.emplace_back(std::move(*first), model);
    }
    for (const auto& [txn, expected] : kept) {
      check(txn, expected);
    }
    if (round % 10 == 9) {
      kept.erase(kept.begin());
    }
  }
}

// Readers on other threads begin and end while every commit rewrites all values and frees their
// pages: each reader sees one commit whole, and the same one on a second pass.
TEST_F(DatabaseTest, ReadersOnOtherThreadsKeepTheirSnapshotWhileCommitsFreeItsPages) {
  Database db = open();
  // Each value starts with its round in five digits, such as 00012, followed by 200 letters that
  // depend on the key. One value is thus enough to tell which commit a reader sees, and all the
  // others can be checked against it.
  const auto round_values = [](int round) {
    Model m;
    for (int i = 0; i < 300; ++i) {
      m[fmt::format("k{}", i)] = fmt::format("{:05}{}", round, std::string(200, 'a' + i % 26));
    }
    return m;
  };
  ASSERT_TRUE(commit_changes(db, round_values(0)));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::mutex errors_mutex;
  std::vector<std::string> errors;
  // Called from the readers and from the writing thread, hence the lock. The list is read without
  // it only once all readers have been joined.
  const auto fail = [&](std::string what) {
    std::lock_guard lock(errors_mutex);
    errors.push_back(std::move(what));
  };
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto txn = db.begin_read();
        if (!txn) {
          fail(txn.error().text());
          return;
        }
        auto first = read_all(*txn);
        if (!first || first->size() != 300) {
          fail(first ? "a snapshot lost entries" : first.error());
          return;
        }
        // The size has been checked first, so there is an entry to take the round from. The whole
        // model of that round is then built anew, and a single value from another commit makes the
        // comparison fail.
        const std::string round = first->begin()->second.substr(0, 5);
        if (*first != round_values(std::stoi(round))) {
          fail("a snapshot mixes commits");
          return;
        }
        std::this_thread::yield();
        auto second = read_all(*txn);
        if (!second || *second != *first) {
          fail(second ? "a snapshot changed while read" : second.error());
          return;
        }
        ++reads;
      }
    });
  }
  // Runs for at least 300 commits and until the readers have finished 20 double passes between
  // them. The limit below ends the loop if they never do, for instance because all of them stopped
  // with an error.
  for (int round = 1; round <= 300 || reads.load() < 20; ++round) {
    if (auto committed = commit_changes(db, round_values(round)); !committed) {
      fail(committed.error());
      break;
    }
    if (round > 100000) {
      fail("the readers made no progress");
      break;
    }
  }
  // Set on every way out of the loop, also after a failed commit; otherwise the readers would run
  // on and the joins would never return.
  done = true;
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_TRUE(verify_committed_trees(*db.state()->pages).value());
}

// A backend whose writes start failing on demand.
class FailingBackend : public CrashBackend {
 public:
  using CrashBackend::CrashBackend;
  // Only writes fail; reads and syncs go through as before.
  IoResult<> write(uint64_t offset, std::span<const uint8_t> bytes) override {
    if (fail_) {
      return std::unexpected(IoError::from_errno(EIO));
    }
    return CrashBackend::write(offset, bytes);
  }
  // Static because the database takes ownership of the backend and the test keeps no pointer to
  // it. The flag is shared by all instances, so a test has to set it to false before it opens one.
  static inline bool fail_ = false;
};

TEST_F(DatabaseTest, FailedCommitDiscardsTheAllocatorStateUntilReopened) {
  FailingBackend::fail_ = false;
  auto opened =
      Database::open_or_create(std::make_unique<FailingBackend>(disk_), true, DatabaseSettings{});
  ASSERT_TRUE(opened);
  Database db = std::move(*opened);
  ASSERT_TRUE(commit_changes(db, entries(0, 20, 10, 'a')));
  FailingBackend::fail_ = true;
  auto failed = commit_changes(db, entries(100, 20, 10, 'b'));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("I/O error: "));
  // Writes work again before the next writer is tried, so the refusal can only come from the error
  // the database remembers, not from a new one.
  FailingBackend::fail_ = false;
  auto begin = db.begin_write();
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().text(),
            "Previous I/O error occurred. Please close and re-open the database.");
  // Readers still see the last commit.
  EXPECT_EQ(read_all(db).value(), entries(0, 20, 10, 'a'));
  auto closed = db.close();
  // The close has to fail as well, so that the caller learns the file was not left in a clean
  // state. The reopen below therefore goes through a repair and finds the first commit.
  EXPECT_FALSE(closed);
  RepairLog log;
  auto reopened =
      open_disk(std::make_shared<CrashDisk>(disk_->image(CrashMode::DropAll)), log.settings());
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_FALSE(log.progress.empty());
  EXPECT_EQ(read_all(*reopened).value(), entries(0, 20, 10, 'a'));
}

TEST_F(DatabaseTest, InvalidatedAllocatorStateRefusesWriters) {
  Database db = open();
  db.state()->pages->invalidate_allocator_state();
  auto begin = db.begin_write();
  ASSERT_FALSE(begin);
  EXPECT_EQ(begin.error().text(),
            "DB corrupted: Allocator state was discarded by a failed integrity check or commit; "
            "reopen the database to repair it");
  // Readers do not allocate pages, so they may still begin while writers are refused.
  EXPECT_TRUE(db.begin_read());
}

TEST(DatabaseFileTest, SecondOpenIsRefusedInThisAndAnotherProcess) {
  testing::TempDir dir;
  const auto path = dir.path() / "blobs.db";
  auto first = Database::open_file(path);
  ASSERT_TRUE(first) << first.error().text();
  // Tried in this process and in a child, because the two can differ: POSIX record locks, for one,
  // do not conflict within a single process.
  auto second = Database::open_file(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), OpenError::Kind::DatabaseAlreadyOpen);
  EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
  const pid_t child = fork();
  if (child == 0) {
    auto other = Database::open_file(path);
    // The child reports through its exit code, 0 only for the expected refusal. It leaves with
    // _exit so that no destructor runs on the objects it inherited from the parent.
    _exit(!other && other.error().kind() == OpenError::Kind::DatabaseAlreadyOpen ? 0 : 1);
  }
  int status = 0;
  // The parent waits before it closes its own handle, so the lock is still held while the child
  // tries to open the file.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(first->close());
}

TEST(DatabaseFileTest, ProcessThatEndsWithoutClosingIsRepairedAtTheNextOpen) {
  testing::TempDir dir;
  const auto path = dir.path() / "blobs.db";
  const pid_t child = fork();
  if (child == 0) {
    // The child must leave through _exit: returning from the block would destroy the handle, which
    // closes the database cleanly and leaves nothing to repair.
    auto db = Database::open_file(path);
    bool ok = db && commit_changes(*db, {{"a", "1"}}) && commit_changes(*db, {{"b", "2"}});
    _exit(ok ? 0 : 1);  // no close
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RepairLog log;
  auto db = Database::open_file(path, log.settings());
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(log.progress, (std::vector<double>{0.0, 0.6, 0.9}));
  EXPECT_EQ(read_all(*db).value(), (Model{{"a", "1"}, {"b", "2"}}));
  ASSERT_TRUE(db->close());
  // The same log serves both opens, so it is emptied here; otherwise the steps of the first repair
  // would be taken for a second one.
  log.progress.clear();
  auto clean = Database::open_file(path, log.settings());
  ASSERT_TRUE(clean);
  EXPECT_TRUE(log.progress.empty());
}

}  // namespace
}  // namespace kelm
