#include "ovra-blobs/store/fs/meta/actor.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "ovra-blobs/store/fs/meta/file_io.hpp"
#include "ovra-blobs/store/fs/meta/recovery.hpp"
#include "ovra-blobs/store/fs/meta/serve.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/base/random.hpp"

namespace ovra_blobs {

using detail::meta_log;
using ombrik::async::Task;

// ---- MetaDb.

MetaDb::MetaDb(kelm::Database db) {
  db_.emplace(std::move(db));
}

MetaDb::MetaDb(MetaDb&& other) noexcept {
  if (other.db_) {
    db_.emplace(std::move(*other.db_));
    other.db_.reset();  // the moved-from database closes nothing
  }
}

kelm::Database& MetaDb::get() {
  if (!db_)
    ombrik::fatal("database not open");
  return *db_;
}

void MetaDb::close() {
  if (!db_)
    return;
  log_event(meta_log(), spdlog::level::debug, "closing database");
  if (auto closed = db_->close(); !closed)
    log_event(meta_log(), spdlog::level::warn, "closing the database failed: {}", closed.error());
  db_.reset();
  log_event(meta_log(), spdlog::level::debug, "database closed");
}

// ---- The actor's state.

namespace detail {

struct ActorState {
  ActorState(kelm::Database database, ombrik::async::Receiver<MetaCommand> commands,
             DeleteSide delete_side, MetaOptions meta_options, MetaHooks meta_hooks)
      : db(std::move(database)),
        inbox(std::move(commands)),
        deletes(std::move(delete_side)),
        options(meta_options),
        hooks(std::move(meta_hooks)) {}

  // Declared first: closed last, after a batch still open has been rolled back.
  MetaDb db;
  ombrik::async::Receiver<MetaCommand> inbox;
  // The command a batch put back (the one that opened it, or one that does not belong to it);
  // the next wait returns it before reading the channel. Always empty when a command is put.
  std::optional<MetaCommand> pending;
  DeleteSide deletes;
  MetaOptions options;
  MetaHooks hooks;
  // Set or updated since the last ClearProtected; Delete without force skips them.
  std::unordered_set<Hash> protected_hashes;
  // The cycle number, from 1.
  std::uint64_t op_number = 0;

  // A running write batch, released in reverse order: tables, transaction, then the delete
  // batch (emptied, no file touched) unless the commit consumed it.
  std::optional<DeleteBatch> delete_batch;
  std::optional<kelm::WriteTransaction> write_txn;
  std::optional<BlobTables> write_tables;
  // A running read batch.
  std::optional<ReadBlobTables> read_tables;
  ReplyQueue replies;
  // Commands served in the running batch.
  std::size_t batch_commands = 0;
};

}  // namespace detail

MetaActor::~MetaActor() = default;

namespace {

using State = detail::ActorState;
using StatePtr = std::shared_ptr<State>;

std::unexpected<ActorError> fail(ActorError error) {
  return std::unexpected(std::move(error));
}

// Runs `work` (returning ActorResult) on the blocking pool and waits for it.
template <class F>
Task<std::invoke_result_t<F&>> blocking(F work) {
  auto done = co_await ombrik::async::spawn_blocking(std::move(work));
  if (!done) {
    co_return fail(ActorError::other(
        ombrik::Error("blocking work of the metadata actor ended: " + done.error().text())));
  }
  co_return std::move(*done);
}

const char* run_state_message(RunState state) {
  switch (state) {
    case RunState::SameBoot:
      return "the blob store was not shut down cleanly, but the machine kept running, so nothing "
             "that was written got lost";
    case RunState::PreviousRunSynced:
      return "the blob store was not shut down cleanly, but its last run synced its files, so an "
             "OS crash cannot have damaged entries";
    case RunState::CheckEntries:
      return "the blob store was not shut down cleanly, and the machine may have gone down too, "
             "so entries are checked again in case an OS crash lost data";
    case RunState::Clean:
      break;
  }
  return "";
}

// ---- Write batches (all on the blocking pool).

ActorResult<void> begin_write_batch(State& s) {
  s.delete_batch.emplace(s.deletes.begin_batch());
  auto txn = s.db.get().begin_write();
  if (!txn) {
    s.delete_batch.reset();
    return fail(ActorError::transaction(std::move(txn.error())));
  }
  s.write_txn.emplace(std::move(*txn));
  auto tables = open_meta_tables(*s.write_txn, *s.delete_batch);
  if (!tables) {
    s.write_txn.reset();
    s.delete_batch.reset();
    return fail(ActorError::table(std::move(tables.error())));
  }
  s.write_tables.emplace(std::move(*tables));
  s.replies.hold(true);
  s.batch_commands = 0;
  return {};
}

// Releases a batch that does not commit: nothing of it stays, no file is deleted, no reply goes.
void abandon_write_batch(State& s) {
  s.write_tables.reset();
  s.write_txn.reset();
  s.delete_batch.reset();
  s.replies.drop();
  s.replies.hold(false);
}

ActorResult<void> commit_write_batch(State& s) {
  if (s.hooks.before_batch_commit)
    s.hooks.before_batch_commit();
  s.write_tables.reset();
  auto committed = s.write_txn->commit();
  s.write_txn.reset();
  if (!committed) {
    abandon_write_batch(s);
    return fail(ActorError::commit(std::move(committed.error())));
  }
  if (s.hooks.after_batch_commit)
    s.hooks.after_batch_commit(s.batch_commands);
  auto batch = std::move(*s.delete_batch);
  s.delete_batch.reset();
  std::move(batch).delete_queued_files(s.options.sync_files);
  s.replies.flush();
  s.replies.hold(false);
  return {};
}

// ---- Read batches.

ActorResult<void> begin_read_batch(State& s) {
  auto txn = s.db.get().begin_read();
  if (!txn)
    return fail(ActorError::transaction(std::move(txn.error())));
  auto tables = open_read_tables(*txn);
  if (!tables)
    return fail(ActorError::table(std::move(tables.error())));
  s.read_tables.emplace(std::move(*tables));
  s.batch_commands = 0;
  return {};
}

// ---- The inbox.

bool coin() {
  return (ombrik::random_u64() & 1) != 0;
}

// The slot is empty whenever a command is put back (a batch puts back its
// first command, or one that ends it, only after the slot was emptied in the same cycle).
void put_back(State& s, MetaCommand command) {
  if (s.pending)
    ombrik::fatal("metadata actor: the put-back slot is occupied");
  s.pending.emplace(std::move(command));
}

Task<std::optional<MetaCommand>> inbox_next(State& s) {
  if (s.pending) {
    std::optional<MetaCommand> out = std::move(s.pending);
    s.pending.reset();
    co_return out;
  }
  co_return co_await s.inbox.recv();
}

// The next command of a batch, or none when the batch is over: its time is up, the channel is
// closed, or the command does not belong to it (which is put back). When a command and the
// timer are ready at once, which one is taken is chosen at random.
Task<std::optional<MetaCommand>> inbox_next_in_batch(State& s, ombrik::async::Deadline deadline,
                                                     bool write) {
  std::optional<MetaCommand> command;
  const bool time_up = ombrik::async::Clock::now() >= deadline;
  if (s.pending) {
    if (time_up && coin())
      co_return std::nullopt;
    command = std::move(s.pending);
    s.pending.reset();
  } else if (auto ready = s.inbox.try_recv()) {
    command.emplace(std::move(*ready));
    if (time_up && coin()) {
      put_back(s, std::move(*command));
      co_return std::nullopt;
    }
  } else if (ready.error() == ombrik::async::TryRecvError::kClosed || time_up) {
    co_return std::nullopt;
  } else {
    auto raced = co_await ombrik::async::race(s.inbox.recv(), ombrik::async::sleep_until(deadline));
    if (!raced.first || !*raced.first)
      co_return std::nullopt;  // the timer, or the channel closed
    command = std::move(*raced.first);
    if (raced.winner == 1) {
      put_back(s, std::move(*command));
      co_return std::nullopt;
    }
  }
  const CommandClass cls = meta_command_class(*command);
  const bool belongs = cls == CommandClass::ReadOnly || (write && cls == CommandClass::ReadWrite);
  if (!belongs) {
    put_back(s, std::move(*command));
    co_return std::nullopt;
  }
  co_return command;
}

// Whether a command of class `cls` is served in a write batch (`write`) or a read batch.
bool belongs_to_batch(const MetaCommand& command, bool write) {
  const CommandClass cls = meta_command_class(command);
  return cls == CommandClass::ReadOnly || (write && cls == CommandClass::ReadWrite);
}

// What a batch's run of served commands ended on.
enum class RunEnd : std::uint8_t {
  kWait,  // no command is queued: wait for the next one
  kOver,  // the batch is over (its count, its time, or a command that does not belong)
};

struct ServedRun {
  std::size_t served = 0;
  RunEnd end = RunEnd::kWait;
};

// On the blocking pool: serves `first`, then the commands already queued behind it, as long as
// they belong to the batch and its count allows; no wait, so a run of queued commands costs one
// hand-over to the pool instead of one each. The time limit is looked at as for a wait: when
// it has passed and a command is ready, which wins is chosen at random.
ActorResult<ServedRun> serve_run(State& s, MetaCommand first, bool write,
                                 ombrik::async::Deadline deadline, std::size_t count,
                                 std::uint64_t limit, const std::string& op) {
  ServedRun run;
  std::optional<MetaCommand> command(std::move(first));
  detail::ServeContext ctx{s.protected_hashes, s.replies, op};
  for (;;) {
    ActorResult<void> served;
    if (write && meta_command_class(*command) == CommandClass::ReadWrite)
      served = detail::handle_write_command(*command, *s.write_tables, ctx);
    else if (write)
      served = detail::serve_read_only(*command, *s.write_tables, ctx);
    else
      served = detail::serve_read_only(*command, *s.read_tables, ctx);
    command.reset();
    if (!served)
      return fail(std::move(served.error()));
    ++run.served;
    ++s.batch_commands;
    if (count + run.served >= limit) {
      run.end = RunEnd::kOver;
      return run;
    }
    auto ready = s.inbox.try_recv();
    if (!ready) {
      // An empty channel: the coroutine waits. A closed one: the wait ends the batch.
      return run;
    }
    if (!belongs_to_batch(*ready, write) || (ombrik::async::Clock::now() >= deadline && coin())) {
      put_back(s, std::move(*ready));
      run.end = RunEnd::kOver;
      return run;
    }
    command.emplace(std::move(*ready));
  }
}

// The commands of one batch, until it is over; an error ends the actor.
Task<ActorResult<void>> serve_batch(StatePtr s, bool write) {
  const auto& limits = s->options.limits;
  const auto deadline =
      ombrik::async::Clock::now() + (write ? limits.write_time : limits.read_time);
  const std::uint64_t limit = write ? limits.write_commands : limits.read_commands;
  const std::string op = fmt::format("{}{}", write ? 'w' : 'r', s->op_number);
  std::size_t count = 0;
  for (;;) {
    auto command = co_await inbox_next_in_batch(*s, deadline, write);
    if (!command)
      co_return ActorResult<void>();
    auto serve = [s, write, deadline, count, limit, op, c = std::move(*command)]() mutable {
      return serve_run(*s, std::move(c), write, deadline, count, limit, op);
    };
    auto run = co_await blocking(std::move(serve));
    if (!run)
      co_return fail(std::move(run.error()));
    count += run->served;
    if (run->end == RunEnd::kOver)
      co_return ActorResult<void>();
  }
}

Task<ActorResult<void>> run_write_batch(StatePtr s, MetaCommand first) {
  put_back(*s, std::move(first));
  auto begin = [s] { return begin_write_batch(*s); };
  if (auto begun = co_await blocking(std::move(begin)); !begun)
    co_return fail(std::move(begun.error()));
  if (auto served = co_await serve_batch(s, true); !served) {
    auto abandon = [s] {
      abandon_write_batch(*s);
      return ActorResult<void>();
    };
    (void)co_await blocking(std::move(abandon));
    co_return served;
  }
  auto commit = [s] { return commit_write_batch(*s); };
  co_return co_await blocking(std::move(commit));
}

Task<ActorResult<void>> run_read_batch(StatePtr s, MetaCommand first) {
  put_back(*s, std::move(first));
  auto begin = [s] { return begin_read_batch(*s); };
  if (auto begun = co_await blocking(std::move(begin)); !begun)
    co_return fail(std::move(begun.error()));
  auto served = co_await serve_batch(s, false);
  auto end = [s] {
    s->read_tables.reset();
    return ActorResult<void>();
  };
  (void)co_await blocking(std::move(end));
  co_return served;
}

// Serves a top-level command; true when it ended the actor (Shutdown).
Task<ActorResult<bool>> serve_top_level(StatePtr s, MetaCommand command) {
  const Span tx(std::visit([](const auto& c) -> const Span& { return c.span; }, command), "tx",
                fmt::format("op=t{}", s->op_number));
  {
    const auto entered = tx.enter();
    log_event(meta_log(), spdlog::level::trace, "{}", meta_command_debug(command));
  }
  if (auto* sync = std::get_if<SyncDbCommand>(&command)) {
    // Every read-write command taken before this one belongs to a batch that committed.
    (void)sync->tx.send(IoResult<void>());
    co_return false;
  }
  if (auto* snapshot = std::get_if<SnapshotCommand>(&command)) {
    auto open = [s, tx]() -> ActorResult<ReadBlobTables> {
      const auto entered = tx.enter();
      auto txn = s->db.get().begin_read();
      if (!txn)
        return fail(ActorError::transaction(std::move(txn.error())));
      auto tables = open_read_tables(*txn);
      if (!tables)
        return fail(ActorError::table(std::move(tables.error())));
      return std::move(*tables);
    };
    auto tables = co_await blocking(std::move(open));
    if (!tables)
      co_return fail(std::move(tables.error()));
    // A requester that went away gets the tables back, and they are released here.
    auto unsent = snapshot->tx.send(std::move(*tables));
    if (!unsent) {
      auto release = [t = std::make_shared<ReadBlobTables>(std::move(unsent.error()))]() mutable {
        t.reset();
        return ActorResult<void>();
      };
      (void)co_await blocking(std::move(release));
    }
    co_return false;
  }
  auto& shutdown = std::get<ShutdownCommand>(command);
  auto close = [s, tx]() -> ActorResult<void> {
    const auto entered = tx.enter();
    // This run's per-hash files become durable before the record says it ended cleanly.
    if (auto synced = sync_file_system(s->deletes.paths().data_dir); !synced)
      return fail(ActorError::other(io_context("syncing the data folder", synced.error())));
    if (auto removed = remove_run_record(s->db.get()); !removed)
      return removed;
    s->db.close();
    return {};
  };
  if (auto closed = co_await blocking(std::move(close)); !closed)
    co_return fail(std::move(closed.error()));
  (void)shutdown.tx.send(std::monostate{});
  co_return true;
}

// Releases a batch still open (without commit), closes the database and drops what waits in
// the inbox.
Task<> end_actor(StatePtr s) {
  auto close = [s] {
    if (s->write_txn || s->delete_batch)
      abandon_write_batch(*s);
    s->read_tables.reset();
    s->db.close();
    return ActorResult<void>();
  };
  (void)co_await blocking(std::move(close));
  s->pending.reset();
  s->inbox.close();
}

}  // namespace

// ---- Start-up.

ActorResult<MetaActor> start_meta_database(kelm::Database db,
                                           ombrik::async::Receiver<MetaCommand> commands,
                                           DeleteSide deletes, MetaOptions options,
                                           const BootIdReader& boot_id, MetaHooks hooks) {
  {
    // On every failure the tables close, the transaction rolls back (the old record stays) and
    // the delete batch is emptied; the database closes with `db`.
    auto txn = db.begin_write();
    if (!txn)
      return fail(ActorError::transaction(std::move(txn.error())));
    DeleteBatch batch = deletes.begin_batch();
    std::optional<BlobTables> tables;
    if (auto opened = open_meta_tables(*txn, batch); opened)
      tables.emplace(std::move(*opened));
    else
      return fail(ActorError::table(std::move(opened.error())));
    std::optional<MetaTable> meta;
    if (auto opened = open_meta_table(*txn); opened)
      meta.emplace(std::move(*opened));
    else
      return fail(ActorError::table(std::move(opened.error())));

    const std::optional<std::string> current = boot_id ? boot_id() : std::nullopt;
    std::optional<std::vector<std::uint8_t>> stored;
    {
      auto row = meta->get(kelm::as_bytes(kRunRecordKey));
      if (!row)
        return fail(ActorError::storage(std::move(row.error())));
      if (*row) {
        const auto bytes = (*row)->bytes();
        stored.emplace(bytes.begin(), bytes.end());
      }
    }
    const RunState state = classify_run(stored, current);
    // In the same boot after a run that did not sync, that run's files may still lie only in
    // the page cache: until a new boot the record keeps saying so, or a machine crash after
    // this run would hide them.
    bool synced = options.sync_files;
    if (state == RunState::SameBoot && !decode_run_record(*stored)->synced)
      synced = false;
    const auto record = encode_run_record({current, synced});
    if (auto written = meta->insert(kelm::as_bytes(kRunRecordKey), record); !written)
      return fail(ActorError::storage(std::move(written.error())));

    if (state != RunState::Clean) {
      log_event(meta_log(),
                state == RunState::CheckEntries ? spdlog::level::warn : spdlog::level::info, "{}",
                run_state_message(state));
    }
    if (state == RunState::CheckEntries) {
      auto counts = recover_entries(*tables, deletes.paths());
      if (!counts)
        return fail(std::move(counts.error()));
      log_recovery_counts(*counts);
    }
    if (hooks.before_startup_commit)
      hooks.before_startup_commit();
    meta.reset();
    tables.reset();
    if (auto committed = txn->commit(); !committed)
      return fail(ActorError::commit(std::move(committed.error())));
    // `batch` is released now: no file is deleted at start-up.
  }
  return MetaActor(std::make_shared<detail::ActorState>(
      std::move(db), std::move(commands), std::move(deletes), options, std::move(hooks)));
}

ActorResult<MetaActor> run_meta_database(const std::filesystem::path& path,
                                         ombrik::async::Receiver<MetaCommand> commands,
                                         DeleteSide deletes, MetaOptions options,
                                         const BootIdReader& boot_id, MetaHooks hooks) {
  log_event(meta_log(), spdlog::level::debug, "creating or opening meta database at {}",
            path.string());
  auto db = open_blobs_db(path);
  if (!db) {
    if (db.error().kind() == kelm::OpenError::Kind::UpgradeRequired) {
      return fail(ActorError::other(ombrik::Error(fmt::format(
          "migration from kelm v{} no longer supported; upgrade with an older kelm version first",
          db.error().version()))));
    }
    return fail(ActorError::database(std::move(db.error())));
  }
  return start_meta_database(std::move(*db), std::move(commands), std::move(deletes), options,
                             boot_id, std::move(hooks));
}

ActorResult<void> remove_run_record(kelm::Database& db) {
  auto txn = db.begin_write();
  if (!txn)
    return fail(ActorError::transaction(std::move(txn.error())));
  {
    auto meta = open_meta_table(*txn);
    if (!meta)
      return fail(ActorError::table(std::move(meta.error())));
    if (auto removed = meta->remove(kelm::as_bytes(kRunRecordKey)); !removed)
      return fail(ActorError::storage(std::move(removed.error())));
  }
  if (auto committed = txn->commit(); !committed)
    return fail(ActorError::commit(std::move(committed.error())));
  return {};
}

// ---- The loop.

Task<ActorResult<void>> run_meta_actor(MetaActor actor) {
  StatePtr s = std::move(actor.state_);
  for (;;) {
    ++s->op_number;
    auto command = co_await inbox_next(*s);
    if (!command) {
      co_await end_actor(s);
      co_return ActorResult<void>();
    }
    ActorResult<void> served;
    switch (meta_command_class(*command)) {
      case CommandClass::ReadOnly:
        served = co_await run_read_batch(s, std::move(*command));
        break;
      case CommandClass::ReadWrite:
        served = co_await run_write_batch(s, std::move(*command));
        break;
      case CommandClass::TopLevel: {
        auto top = co_await serve_top_level(s, std::move(*command));
        if (top && *top) {
          co_await end_actor(s);
          co_return ActorResult<void>();
        }
        if (!top)
          served = fail(std::move(top.error()));
        break;
      }
    }
    if (!served) {
      co_await end_actor(s);
      co_return served;
    }
  }
}

Task<> meta_actor_task(MetaActor actor) {
  auto ended = co_await run_meta_actor(std::move(actor));
  if (!ended) {
    log_event(meta_log(), spdlog::level::err, "metadata db actor stopped: {}",
              ended.error().report());
  }
}

Task<IoResult<void>> meta_send_command(ombrik::async::Sender<MetaCommand>& sender,
                                       MetaCommand command) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent)
    co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "actor down"));
  co_return IoResult<void>();
}

Task<IoResult<ReadBlobTables>> meta_snapshot(ombrik::async::Sender<MetaCommand>& sender) {
  auto [tx, rx] = ombrik::async::oneshot<ReadBlobTables>();
  MetaCommand command = SnapshotCommand{std::move(tx)};
  auto sent = co_await sender.send(std::move(command));
  if (!sent)
    co_return IoResult<ReadBlobTables>(std::unexpect,
                                       IoError(IoErrorKind::kOther, "send snapshot"));
  auto tables = co_await rx.recv();
  if (!tables) {
    co_return IoResult<ReadBlobTables>(std::unexpect,
                                       IoError(IoErrorKind::kOther, "receive snapshot"));
  }
  co_return std::move(*tables);
}

}  // namespace ovra_blobs
