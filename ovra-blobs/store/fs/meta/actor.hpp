// The metadata actor: the one task that owns "blobs.db" while the store is open. Every other
// part of the store sends it commands (commands.hpp) over one bounded channel of 100; it serves
// a run of read-only commands in one read transaction, a run of read-write commands (with the
// read-only ones among them) in one write transaction that commits once, deletes the files that
// a committed batch made useless, and serves sync, shutdown and snapshot requests between
// batches. The database calls block, so the actor makes them on the runtime's blocking pool,
// one hand-over at a time (commands already queued share one), never on a worker thread.
//
//   auto [tx, rx] = ombrik::async::channel<MetaCommand>(kMetaChannelCapacity);
//   auto [protect, deletes] = delete_set_new(StorePaths::under(root));
//   auto work = [&] { return run_meta_database(root / "blobs.db", std::move(rx), deletes, {}); };
//   auto actor = co_await ombrik::async::spawn_blocking(std::move(work));   // blocks: pool
//   ombrik::async::spawn(executor, meta_actor_task(std::move(**actor)));
//   co_await meta_send_command(tx, std::move(command));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "kelm/db/database.hpp"
#include "ovra-blobs/store/fs/meta/commands.hpp"
#include "ovra-blobs/store/fs/meta/delete_set.hpp"
#include "ovra-blobs/store/fs/meta/errors.hpp"
#include "ovra-blobs/store/fs/meta/run_record.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/stream.hpp"

namespace ovra_blobs {

inline constexpr std::size_t kMetaChannelCapacity = 100;

// When a batch stops taking commands. The counts are tested after each command served, so a
// batch holds at most that many and always its first; the times run from the moment the batch's
// transaction and tables are open and are looked at only while waiting for the next command.
struct BatchLimits {
  std::uint64_t read_commands = 10000;
  std::chrono::steady_clock::duration read_time = std::chrono::seconds(1);
  std::uint64_t write_commands = 1000;
  std::chrono::steady_clock::duration write_time = std::chrono::milliseconds(500);
};

struct MetaOptions {
  BatchLimits limits;
  // The store's sync option (sync_files): the file store syncs the per-hash files it writes.
  // The run record says whether a run did; with it on, the data folder is also synced after a
  // batch's deletions.
  bool sync_files = false;
};

// Points at which tests look in; each runs on the blocking pool, within the actor.
struct MetaHooks {
  // A write batch served its last command; its tables are still open, nothing is committed.
  std::function<void()> before_batch_commit;
  // A write batch committed, with this many commands; its queued files are not deleted yet.
  std::function<void(std::size_t commands)> after_batch_commit;
  // The start-up wrote its run record and ran the recovery pass, if any; nothing is committed.
  std::function<void()> before_startup_commit;
};

// The actor's owning handle of the open database: open, then closed exactly once (by close()
// or by its release), which emits the debug events "closing database" and "database closed".
class MetaDb {
 public:
  explicit MetaDb(kelm::Database db);
  MetaDb(MetaDb&& other) noexcept;
  MetaDb& operator=(MetaDb&&) = delete;
  ~MetaDb() { close(); }

  bool is_open() const { return db_.has_value(); }
  // The open database; a closed one stops the process with "database not open".
  kelm::Database& get();
  // Closes the file; nothing when already closed.
  void close();

 private:
  std::optional<kelm::Database> db_;
};

namespace detail {
struct ActorState;
}

// The actor, ready but not running: what the start-up hands to meta_actor_task.
class MetaActor {
 public:
  MetaActor(MetaActor&&) noexcept = default;
  MetaActor& operator=(MetaActor&&) noexcept = default;
  ~MetaActor();

 private:
  friend ActorResult<MetaActor> start_meta_database(kelm::Database,
                                                    ombrik::async::Receiver<MetaCommand>,
                                                    DeleteSide, MetaOptions, const BootIdReader&,
                                                    MetaHooks);
  friend ombrik::async::Task<ActorResult<void>> run_meta_actor(MetaActor actor);
  explicit MetaActor(std::shared_ptr<detail::ActorState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ActorState> state_;
};

// The start-up of the metadata store; blocks (call it on the blocking pool). Opens or creates
// the database at `path`, then as start_meta_database. Errors: Database for a file that cannot
// be opened or does not hold a database (a damaged file included), Other "migration from kelm
// v{} no longer supported; upgrade with an older kelm version first" for an older format.
ActorResult<MetaActor> run_meta_database(const std::filesystem::path& path,
                                         ombrik::async::Receiver<MetaCommand> commands,
                                         DeleteSide deletes, MetaOptions options,
                                         const BootIdReader& boot_id = read_boot_id,
                                         MetaHooks hooks = {});

// The same over an open database: in one write transaction opens the five tables (creating
// them), classifies the previous run by its record, writes this run's record, runs the recovery
// pass when needed, and commits; no file is deleted. In the same boot after a run that did not
// sync, the new record says unsynced too. On any failure the transaction is rolled back (the
// old record stays) and the database closed.
ActorResult<MetaActor> start_meta_database(kelm::Database db,
                                           ombrik::async::Receiver<MetaCommand> commands,
                                           DeleteSide deletes, MetaOptions options,
                                           const BootIdReader& boot_id, MetaHooks hooks);

// The actor's loop, until every sender is gone (success; the run record stays), Shutdown
// (success) or an error, which ends it for good: the command being served gets no reply,
// commands still queued are dropped, and later sends fail. The database is closed on every
// ending, and when the task is cancelled (its transaction then rolls back and no file of its
// batch is deleted).
ombrik::async::Task<ActorResult<void>> run_meta_actor(MetaActor actor);

// run_meta_actor, logging an error end at level error as "metadata db actor stopped: " and the
// error's report.
ombrik::async::Task<> meta_actor_task(MetaActor actor);

// Removes the run record in a transaction of its own: the clean-shutdown mark. Blocks.
ActorResult<void> remove_run_record(kelm::Database& db);

// Queues `command`, waiting for room; kOther "actor down" when the actor has stopped (the
// command is dropped, its reply channel closes).
ombrik::async::Task<IoResult<void>> meta_send_command(ombrik::async::Sender<MetaCommand>& sender,
                                                      MetaCommand command);

// The four tables of a fresh read transaction, readable for as long as they are kept; kOther
// "send snapshot" when the actor has stopped, "receive snapshot" when it stopped before
// answering.
ombrik::async::Task<IoResult<ReadBlobTables>> meta_snapshot(
    ombrik::async::Sender<MetaCommand>& sender);

}  // namespace ovra_blobs
