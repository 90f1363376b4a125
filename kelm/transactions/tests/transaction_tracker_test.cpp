// The transaction tracker: the write slot and its waiters, ids, held snapshots, savepoints,
// non-durable commits and the deferred close.
#include "kelm/transactions/transaction_tracker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelm/tree_store/page_store/memory_backend.hpp"

namespace kelm {
namespace {

using namespace std::chrono_literals;

// Gives each test a fresh in-memory database, needed by the tracker calls that take a snapshot or
// lock and unlock a reader.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest()
      : db_(*PageManager::open(std::make_unique<MemoryBackend>(), true, 4096, {},
                               kDefaultCacheBytes)) {}
  DatabaseState db_;
};

// The first id is max(41, 100) + 1 = 101. The advance then raises the highest id to 102, so the
// next writer gets max(102, 100) + 1 = 103 although the file still reports 100.
TEST_F(TrackerTest, WriteIdsFollowTheFileAndThisProcess) {
  TransactionTracker tracker(41);
  tracker.acquire_write_slot();
  // Another process committed 100 while this one last handed out 41.
  EXPECT_EQ(tracker.assign_write_id(100), 101u);
  // Accepted only because 102 directly follows the highest id and 101 is the live writer.
  tracker.advance_write_id(102, 101);
  tracker.finalize_write_slot();
  tracker.release_write_slot();
  tracker.acquire_write_slot();
  EXPECT_EQ(tracker.assign_write_id(100), 103u);
}

TEST_F(TrackerTest, EachReleaseWakesOneWaitingWriter) {
  TransactionTracker tracker(1);
  tracker.acquire_write_slot();
  std::atomic<int> entered{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([&] {
      tracker.acquire_write_slot();
      ++entered;
    });
  }
  // Gives both threads time to reach the wait; a slow start cannot fail the check, since nobody
  // can enter while the slot is taken.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entered.load(), 0);
  tracker.release_write_slot();  // from Initializing: a begin that failed
  while (entered.load() < 1) {
    std::this_thread::yield();
  }
  // Time for a second writer to get in, should one release have let both through.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entered.load(), 1);
  // The slot belongs to no particular thread, so this thread can release what the first writer
  // took, letting the other in; only then can both joins return.
  tracker.release_write_slot();
  writers[0].join();
  writers[1].join();
  EXPECT_EQ(entered.load(), 2);
  tracker.release_write_slot();
}

TEST_F(TrackerTest, CloseHandedToTheWriterRunsAfterItsSlotIsFreed) {
  TransactionTracker tracker(1);
  // With the slot free there is no writer to hand the close to.
  EXPECT_FALSE(tracker.defer_close([] {}));
  tracker.acquire_write_slot();
  tracker.assign_write_id(0);
  bool closed = false;
  EXPECT_TRUE(tracker.defer_close([&] { closed = true; }));
  tracker.finalize_write_slot();
  auto close = tracker.release_write_slot();
  // Releasing only returns the close; running it is left to the caller.
  EXPECT_FALSE(closed);
  ASSERT_TRUE(close);
  close();
  EXPECT_TRUE(closed);
}

TEST_F(TrackerTest, SnapshotsHeldByReadersSavepointsAndNonDurableCommits) {
  TransactionTracker tracker(1);
  EXPECT_FALSE(tracker.oldest_live_read());
  auto a = tracker.register_read_transaction(db_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->transaction_id, 0u);
  EXPECT_EQ(tracker.oldest_live_read(), 0u);

  // Both commits rest on snapshot 7, so it is counted twice, and clearing must drop both
  // references before its entry disappears.
  ASSERT_TRUE(tracker.register_non_durable_commit(db_, 8, 7));
  ASSERT_TRUE(tracker.register_non_durable_commit(db_, 9, 7));
  EXPECT_EQ(tracker.live_reads().at(7), 2u);
  tracker.clear_non_durable_commits(db_);
  EXPECT_FALSE(tracker.live_reads().contains(7));

  tracker.sync_persistent_savepoints({{1, 5}, {2, 6}});
  EXPECT_TRUE(tracker.any_savepoint_exists());
  const auto reads = tracker.live_reads();
  // A repeated sync with the same savepoints must not count their snapshots again.
  tracker.sync_persistent_savepoints({{1, 5}, {2, 6}});
  EXPECT_EQ(tracker.live_reads(), reads);
  tracker.sync_persistent_savepoints({{2, 6}});
  EXPECT_FALSE(tracker.live_reads().contains(5));
  EXPECT_EQ(tracker.oldest_savepoint_except({}), (std::pair<uint64_t, uint64_t>{2, 6}));
  EXPECT_FALSE(tracker.oldest_savepoint_except({2}));

  // With reader 0 gone, the snapshot 6 of savepoint 2 is the oldest one left.
  tracker.deregister_read_transaction(db_, 0);
  EXPECT_EQ(tracker.oldest_live_read(), 6u);
  tracker.forget_persistent_savepoint(2, 6);
  EXPECT_FALSE(tracker.oldest_live_read());
  EXPECT_FALSE(tracker.any_savepoint_exists());

  // The next id only rises: max(4, 2) stays 4.
  tracker.raise_next_savepoint_id(4);
  tracker.raise_next_savepoint_id(2);
  EXPECT_EQ(tracker.next_savepoint_id(), 4u);
}

// Each faulty call runs in a child process, so the tracker here keeps its free slot and empty
// counts from one check to the next.
TEST_F(TrackerTest, BrokenSlotTransitionsEndTheProcess) {
  TransactionTracker tracker(1);
  EXPECT_DEATH(tracker.finalize_write_slot(), "write slot");
  EXPECT_DEATH(tracker.release_write_slot(), "write slot");
  EXPECT_DEATH(tracker.deregister_read_transaction(db_, 3), "None");
}

}  // namespace
}  // namespace kelm
