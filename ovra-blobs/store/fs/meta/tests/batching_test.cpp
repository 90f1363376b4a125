// How the actor groups commands into transactions, and what a batch that cannot commit leaves.
#include <gtest/gtest.h>

#include "kelm/tree_store/page_store/tests/crash_backend.hpp"
#include "ovra-blobs/store/fs/meta/tests/meta_fixture.hpp"

namespace ovra_blobs {
namespace {

using namespace ovra_blobs::testing;
using ombrik::async::OneshotReceiver;

// Long enough that only the count and the commands end a batch, however loaded the machine.
MetaOptions long_batches() {
  MetaOptions options;
  options.limits.write_time = std::chrono::seconds(60);
  options.limits.read_time = std::chrono::seconds(60);
  return options;
}

Hash nth(int i) {
  return Hash::of(fmt::format("blob {}", i));
}

TEST(Batching, AWriteBatchEndsAfterItsThousandthCommand) {
  TempDir dir;
  MetaStore store(dir.path());
  HookSlots slots;
  // The hooks record the size of each commit, which is what the test reads back below.
  ASSERT_FALSE(store.start(long_batches(), slots.hooks()));

  std::vector<OneshotReceiver<IoResult<void>>> answers;
  auto send_all = [&]() -> Task<> {
    for (int i = 0; i < 1001; ++i) {
      auto [reply, answer] = ombrik::async::oneshot<IoResult<void>>();
      // Each command gets its own hash and a size equal to its index, so the entry of size 1000 is
      // the 1001st command and falls in the second batch.
      MetaCommand set = SetCommand{nth(i), EntryState::partial(i), std::move(reply)};
      EXPECT_TRUE(co_await meta_send_command(store.sender(), std::move(set)));
      // The receivers are only collected here. Replies are held until the batch commits, so
      // waiting for one inside the loop would stall the very commands that are to fill the batch.
      answers.push_back(std::move(answer));
    }
  };
  run(send_all());
  // Ends the second batch, which holds one command and would otherwise stay open for its sixty
  // seconds. The sync itself does not appear in the counts.
  ASSERT_TRUE(store.sync());
  for (auto& answer : answers) {
    auto reply = MetaStore::wait(answer);
    ASSERT_TRUE(reply && *reply);
  }
  EXPECT_EQ(slots.commit_counts(), (std::vector<std::size_t>{1000, 1}));
  // Both commits are durable: a new read sees every entry.
  EXPECT_EQ(store.get(nth(1000))->value(), EntryState::partial(1000));
}

TEST(Batching, ReadOnlyCommandsInAWriteBatchSeeItsChanges) {
  TempDir dir;
  MetaStore store(dir.path());
  HookSlots slots;
  ASSERT_FALSE(store.start(long_batches(), slots.hooks()));
  const Hash a = nth(1);
  std::optional<std::size_t> queued_at_get;
  auto set = store.post<IoResult<void>>([&](auto r) {
    return SetCommand{a, EntryState::partial(5), std::move(r)};
  });
  // Posted without waiting for the set's answer, which comes only with the commit; waiting would
  // leave nothing to read inside the open batch.
  auto get = store.post<IoResult<std::optional<EntryState>>>([&](auto r) {
    return GetCommand{a, std::move(r)};
  });
  auto status = store.post<IoResult<BlobStatus>>([&](auto r) {
    return BlobStatusCommand{{a}, std::move(r)};
  });
  ASSERT_TRUE(store.sync());
  // One commit, of all three: the Get and the status were served before it, on its tables.
  EXPECT_EQ(slots.commit_counts(), (std::vector<std::size_t>{3}));
  EXPECT_TRUE(MetaStore::wait(set)->has_value());
  // The size 5 can come only from the set posted just before, as the store started empty.
  EXPECT_EQ(MetaStore::wait(get)->value(), EntryState::partial(5));
  EXPECT_EQ(MetaStore::wait(status)->value(), (BlobStatus{BlobStatus::Partial{5}}));
}

TEST(Batching, EveryCommandAloneWithALimitOfOne) {
  TempDir dir;
  MetaStore store(dir.path());
  HookSlots slots;
  MetaOptions options = long_batches();
  options.limits.write_commands = 1;
  ASSERT_FALSE(store.start(options, slots.hooks()));
  // The receivers are dropped at once: a reply to a requester that went away is ignored, and only
  // the commits matter here.
  for (int i = 0; i < 3; ++i)
    (void)store.post<IoResult<void>>([&](auto r) {
      return SetCommand{nth(i), EntryState::partial(1), std::move(r)};
    });
  ASSERT_TRUE(store.sync());
  // With the same sixty-second limits as the other tests, only the command limit can have split
  // these three.
  EXPECT_EQ(slots.commit_counts(), (std::vector<std::size_t>{1, 1, 1}));
}

TEST(Batching, AFailedCommitAnswersNothingAndDeletesNothing) {
  TempDir dir;
  MetaStore store(dir.path());
  // The test keeps a share of the disk so that it can set off the crash after the database has
  // moved into the actor.
  auto disk = std::make_shared<kelm::testing::CrashDisk>();
  auto db =
      kelm::Database::open_or_create(std::make_unique<kelm::testing::CrashBackend>(disk), true);
  ASSERT_TRUE(db) << db.error().text();
  auto [tx, rx] = ombrik::async::channel<MetaCommand>(kMetaChannelCapacity);
  auto [protect, deletes] = delete_set_new(store.paths());
  // Started by hand rather than through store.start, so that the actor runs on the crashing
  // backend. The delete set still uses the store's paths, where the files below are written.
  auto actor = start_meta_database(std::move(*db), std::move(rx), deletes, long_batches(),
                                   [] { return std::string("b"); }, {});
  ASSERT_TRUE(actor) << actor.error().report();
  store.launch(std::move(*actor), std::move(tx), std::move(protect), std::move(deletes));

  const Hash h = nth(7);
  ASSERT_TRUE(store.set(h, EntryState::partial(100)));
  // Commits the entry before the crash is armed, so the delete finds a stored entry and the
  // set-up's own writes are done.
  ASSERT_TRUE(store.sync());
  // Written by hand, one file for each part, so that a deletion of any of them would show.
  for (FilePart part : {FilePart::Data, FilePart::Outboard, FilePart::Sizes, FilePart::Bitfield})
    write_file(part_file_path(store.paths(), h, part), "x");

  // Arms the failure at the very next write: with 12 writes so far it would be the 13th. The next
  // command to change the database is the delete.
  disk->crash_at_write(disk->writes() + 1);
  auto deleted = store.post<IoResult<void>>([&](auto r) {
    return DeleteCommand{{{h}, true}, std::move(r)};
  });
  auto synced = store.post<IoResult<void>>([](auto r) { return SyncDbCommand{{}, std::move(r)}; });
  EXPECT_FALSE(MetaStore::wait(deleted).has_value());  // the channel closed, no reply
  EXPECT_FALSE(MetaStore::wait(synced).has_value());
  auto ended = store.wait_end();
  ASSERT_FALSE(ended);
  // The kind shows that the delete itself was served and that the batch failed at its commit.
  EXPECT_EQ(ended.error().kind(), ActorError::Kind::Commit) << ended.error().report();
  for (FilePart part : {FilePart::Data, FilePart::Outboard, FilePart::Sizes, FilePart::Bitfield})
    EXPECT_TRUE(fs::exists(part_file_path(store.paths(), h, part))) << file_part_name(part);
  // Deletions queued by a batch are meant for after its commit, so none may be left waiting here.
  EXPECT_TRUE(store.deletes().queued().empty());

  // The receiver is discarded at once; only the result of sending to the ended actor is tested.
  MetaCommand late = SyncDbCommand{{}, ombrik::async::oneshot<IoResult<void>>().first};
  auto work = [&]() -> Task<IoResult<void>> {
    co_return co_await meta_send_command(store.sender(), std::move(late));
  };
  auto sent = run(work());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "actor down");
  EXPECT_EQ(store.snapshot().error().text(), "send snapshot");
}

TEST(Batching, AFailingCommandAbandonsItsBatch) {
  TempDir dir;
  MetaStore store(dir.path());
  ASSERT_FALSE(store.start(long_batches()));
  // `kept` gets a valid set, `sized` a valid delete, and `conflicting` the update that fails; the
  // first two show what happens to good commands that share a batch with a bad one.
  const Hash kept = nth(1), sized = nth(2), conflicting = nth(3);
  // These two are set and answered first, so they are already committed when the failing batch
  // begins.
  ASSERT_TRUE(store.set(sized, EntryState::partial(200)));
  ASSERT_TRUE(store.set(conflicting, EntryState::partial(200)));
  for (FilePart part : {FilePart::Data, FilePart::Sizes})
    write_file(part_file_path(store.paths(), sized, part), "x");

  auto set = store.post<IoResult<void>>([&](auto r) {
    return SetCommand{kept, EntryState::partial(1), std::move(r)};
  });
  auto deleted = store.post<IoResult<void>>([&](auto r) {
    return DeleteCommand{{{sized}, true}, std::move(r)};
  });
  // 100 where 200 is validated: the actor stops with an inconsistency.
  auto update = store.post<IoResult<void>>([&](auto r) {
    return UpdateCommand{conflicting, EntryState::partial(100), std::optional(std::move(r))};
  });
  auto later = store.post<IoResult<void>>([](auto r) { return SyncDbCommand{{}, std::move(r)}; });
  EXPECT_FALSE(MetaStore::wait(set).has_value());  // acknowledged nothing that was lost
  EXPECT_FALSE(MetaStore::wait(deleted).has_value());
  EXPECT_FALSE(MetaStore::wait(update).has_value());
  EXPECT_FALSE(MetaStore::wait(later).has_value());
  auto ended = store.wait_end();
  ASSERT_FALSE(ended);
  // The stored size comes first and the one in the update second.
  EXPECT_EQ(ended.error().text(), "inconsistent database state: validated size mismatch 200 100");
  EXPECT_TRUE(fs::exists(data_file_path(store.paths(), sized)));
  EXPECT_TRUE(fs::exists(sizes_file_path(store.paths(), sized)));

  // Nothing of the batch was committed.
  MetaStore again(dir.path());
  // Opened only after the first actor has ended, and on the same folder, so it sees just what
  // reached the database.
  ASSERT_FALSE(again.start());
  EXPECT_EQ(again.get(kept)->value(), std::nullopt);
  // The delete was served before the failing update, yet the entry is back with its size of 200.
  EXPECT_EQ(again.get(sized)->value(), EntryState::partial(200));
}

TEST(Batching, ShutdownAndTheEndOfEverySender) {
  TempDir dir;
  {
    MetaStore store(dir.path());
    ASSERT_FALSE(store.start(long_batches()));
    ASSERT_TRUE(store.set(nth(1), EntryState::partial(1)));
    // Queued behind the shutdown: never served.
    auto [reply, answer] = ombrik::async::oneshot<std::monostate>();
    MetaCommand shutdown = ShutdownCommand{{}, std::move(reply)};
    auto behind = ombrik::async::oneshot<IoResult<void>>();
    MetaCommand set = SetCommand{nth(2), EntryState::partial(2), std::move(behind.first)};
    auto work = [&]() -> Task<> {
      EXPECT_TRUE(co_await meta_send_command(store.sender(), std::move(shutdown)));
      // A successful send says only that the channel took the command; the closed reply channel
      // below shows that it was never served.
      EXPECT_TRUE(co_await meta_send_command(store.sender(), std::move(set)));
    };
    run(work());
    EXPECT_TRUE(MetaStore::wait(answer).has_value());
    EXPECT_FALSE(MetaStore::wait(behind.second).has_value());
    EXPECT_TRUE(store.wait_end());
  }
  // A clean shutdown removed the record; the end of every sender leaves it.
  LogCapture log("ovra_blobs::store::fs::meta", "info");
  {
    MetaStore store(dir.path());
    // A boot identity unlike the first run's: had the shutdown left its record, this start would
    // find another boot and warn.
    ASSERT_FALSE(store.start(long_batches(), {}, [] { return std::string("other boot"); }));
    EXPECT_EQ(store.get(nth(2))->value(), std::nullopt);
    // Ends the actor without a shutdown command, so the record with "other boot" stays for the
    // next start.
    store.stop();
  }
  EXPECT_TRUE(log.matching("not shut down cleanly").empty());
  MetaStore store(dir.path());
  ASSERT_FALSE(store.start(long_batches(), {}, [] { return std::string("other boot"); }));
  // The same identity as in the run before gives SameBoot, which is logged once.
  EXPECT_EQ(log.matching("but the machine kept running").size(), 1u);
}

TEST(Batching, SnapshotsSeeTheCommitBeforeThemOnly) {
  TempDir dir;
  MetaStore store(dir.path());
  ASSERT_FALSE(store.start(long_batches()));
  ASSERT_TRUE(store.set(nth(1), EntryState::partial(1)));
  // Taken between the two sets and kept across the second, to show that a later commit does not
  // change it.
  auto before = store.snapshot();
  ASSERT_TRUE(before);
  ASSERT_TRUE(store.set(nth(2), EntryState::partial(2)));
  // The arrow passes the lookup's result, so has_value tells whether the row exists and not
  // whether the lookup succeeded.
  EXPECT_TRUE(entry_state_get(before->blobs, nth(1))->has_value());
  EXPECT_FALSE(entry_state_get(before->blobs, nth(2))->has_value());
  auto after = store.snapshot();
  EXPECT_TRUE(entry_state_get(after->blobs, nth(2))->has_value());
}

// A runtime shut down in the middle of a write batch cancels the actor: its transaction rolls
// back, no file of the batch is deleted, and the database is closed for the next open.
TEST(Batching, ACancelledActorCommitsNothing) {
  TempDir dir;
  const StorePaths paths = StorePaths::under(dir.path());
  fs::create_directories(paths.data_dir);
  const Hash h = nth(1);
  {
    MetaStore store(dir.path());
    ASSERT_FALSE(store.start());
    ASSERT_TRUE(store.set(h, EntryState::partial(10)));
  }
  // Written after the first store is gone and before the delete is sent, so the file is there for
  // the batch to queue.
  write_file(data_file_path(paths, h), "d");
  {
    // A runtime of the test's own, so that it can be shut down under the actor. `tx` stays alive
    // meanwhile, so it is not the end of every sender that stops the actor.
    auto rt = std::make_unique<ombrik::async::Runtime>(
        ombrik::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto [tx, rx] = ombrik::async::channel<MetaCommand>(kMetaChannelCapacity);
    auto [protect, deletes] = delete_set_new(paths);
    auto actor = run_meta_database(dir.path() / "blobs.db", std::move(rx), deletes, long_batches(),
                                   [] { return std::string("boot-test"); });
    ASSERT_TRUE(actor);
    rt->spawn(meta_actor_task(std::move(*actor)));
    auto [reply, answer] = ombrik::async::oneshot<IoResult<void>>();
    BlobDeleteRequest request;
    request.hashes.push_back(h);
    request.force = true;
    MetaCommand del = DeleteCommand{std::move(request), std::move(reply)};
    auto work = [&]() -> Task<IoResult<void>> {
      co_return co_await meta_send_command(tx, std::move(del));
    };
    // Returns once the command is queued. The answer is not awaited here, since it would come only
    // after the commit.
    ASSERT_TRUE(rt->block_on(work()));
    // The batch now waits for more commands for a minute; the runtime goes first.
    rt->shutdown();
    // Run outside `rt`, which has been shut down. An empty result means that the channel closed
    // without a reply.
    auto none = [&]() -> Task<std::optional<IoResult<void>>> { co_return co_await answer.recv(); };
    EXPECT_FALSE(run(none()).has_value());
  }
  EXPECT_TRUE(fs::exists(data_file_path(paths, h)));
  MetaStore store(dir.path());
  ASSERT_FALSE(store.start());
  // The entry is still there beside its data file, so neither half of the delete took effect.
  EXPECT_EQ(store.get(h)->value(), EntryState::partial(10));
}

}  // namespace
}  // namespace ovra_blobs
