/*
 * Opens a store and runs the actor behind it. load_store builds a runtime, has build_actor prepare
 * folders, database and actor on it, then starts the command pump and the actor's loop. The loop
 * takes one event at a time and mostly passes the work on: metadata commands to the metadata
 * actor, commands on one hash to that hash's worker, longer jobs to StoreTasks. Whoever queues
 * something for the loop rings one shared bell afterwards, and the loop sleeps on that bell alone.
 * It ends once the clients' command channel has closed, and the runtime is released last.
 */
#include "ovra-blobs/store/fs/store.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "ovra-blobs/store/fs/context.hpp"
#include "ovra-blobs/store/fs/entity_manager.hpp"
#include "ovra-blobs/store/fs/gc.hpp"
#include "ovra-blobs/store/fs/hash_commands.hpp"
#include "ovra-blobs/store/fs/import.hpp"
#include "ovra-blobs/store/fs/per_hash_files.hpp"
#include "ovra-blobs/store/fs/tasks.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/random.hpp"

namespace ovra_blobs {

namespace proto = api::proto;
using ombrik::async::Receiver;
using ombrik::async::Runtime;
using ombrik::async::Sender;
using ombrik::async::Task;

// io() is asked first; when it gives null, the error is expected to hold the metadata actor's.
std::string StoreOpenError::text() const {
  if (const IoError* e = io())
    return e->text();
  return actor()->chain_text();
}

// Deletes the regular files directly inside the folder and leaves subfolders alone. A failure is
// logged and the rest goes on, so leftovers cannot stop a store from opening.
void clean_temp_dir(const std::filesystem::path& temp_dir) {
  DIR* dir = ::opendir(temp_dir.c_str());
  if (dir == nullptr) {
    log_event(store_log(), spdlog::level::warn, "failed to read directory {}: {}",
              temp_dir.string(), IoError::from_errno(errno).text());
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    const std::filesystem::path path = temp_dir / name;
    struct stat st;
    // lstat does not follow links, so a symbolic link is skipped whatever it points to.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    if (::unlink(path.c_str()) != 0) {
      log_event(store_log(), spdlog::level::warn, "failed to remove file {}: {}", path.string(),
                IoError::from_errno(errno).text());
    }
  }
  ::closedir(dir);
}

namespace {

// Numbers the store runtimes' worker threads across the process.
std::atomic<std::uint64_t> g_worker_number{0};

// The store's runtime, released last: it is shut down in the background, on a thread of its
// own, since the actor that releases it runs on it; then the store counts as closed.
class RuntimeHolder {
 public:
  RuntimeHolder() = default;
  RuntimeHolder(std::unique_ptr<Runtime> runtime, std::shared_ptr<ClosedSignal> closed)
      : runtime_(std::move(runtime)), closed_(std::move(closed)) {}
  RuntimeHolder(RuntimeHolder&&) noexcept = default;
  // Assign only to a holder without a runtime: the default assignment destroys one that is already
  // held on the calling thread, without going through release().
  RuntimeHolder& operator=(RuntimeHolder&&) noexcept = default;
  ~RuntimeHolder() { release(); }

  // Does nothing when the runtime was moved away or already released, so the explicit call at the
  // end of run_store_actor and the destructor can both run.
  void release() {
    if (!runtime_)
      return;
    log_event(store_log(), spdlog::level::trace, "shutting down the store's runtime");
    // The signal is set after the reset, so whoever waits for it continues only when the runtime
    // is gone. The thread is detached because the caller may be running on that very runtime and
    // could not wait for it.
    std::thread([runtime = std::move(runtime_), closed = std::move(closed_)]() mutable {
      runtime.reset();
      if (closed)
        closed->set();
    }).detach();
  }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<ClosedSignal> closed_;
};

// What the store's clients keep beside the command channel: the way to the metadata dump.
class FsStoreSide final : public StoreSide {
 public:
  explicit FsStoreSide(InternalSender internal) : internal_(std::move(internal)) {}

  // Sends the request through the actor's internal channel and waits for the reply. "actor down"
  // means that the channel took no more commands; "receive dump" means that the command was
  // accepted but its reply end was dropped, as refuse_at_shutdown does.
  Task<IoResult<void>> dump() override {
    auto [tx, rx] = ombrik::async::oneshot<IoResult<void>>();
    StoreInternalCommand command{StoreInternalCommand::Dump{std::move(tx), Span::current()}};
    if (auto ok = co_await internal_.send(std::move(command)); !ok)
      co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "actor down"));
    auto answer = co_await rx.recv();
    if (!answer)
      co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "receive dump"));
    co_return std::move(*answer);
  }

 private:
  InternalSender internal_;
};

// The tasks the actor started, and what they gave when they ended. A task rings the bell once
// it has ended, its outcome queued here, so that the actor collects it in its next turn.
class StoreTasks {
 public:
  using Outcome = ombrik::async::JoinResult<void>;

  StoreTasks(ombrik::async::Executor executor, Bell bell)
      : executor_(std::move(executor)), bell_(std::move(bell)) {}

  // Starts `task` in parallel with the actor.
  void spawn(Task<> task) {
    {
      // Counted before the task starts: otherwise a quick task could lower the count before it was
      // raised, or empty() could report true with a task on its way.
      std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    ombrik::async::spawn(executor_, wrap(std::move(task), state_, bell_));
  }
  // Gives the outcomes in the order in which the tasks ended, and nullopt when none waits.
  std::optional<Outcome> try_join_next() {
    std::lock_guard lock(state_->mutex);
    if (state_->finished.empty())
      return std::nullopt;
    Outcome out = std::move(state_->finished.front());
    state_->finished.pop_front();
    return out;
  }
  Bell bell() const { return bell_; }
  // No task running and no outcome waiting.
  bool empty() const {
    // Both values are read under the lock that Finish holds while it changes them, so a task that
    // is just ending is seen either as running or as finished, never as neither.
    std::lock_guard lock(state_->mutex);
    return state_->running == 0 && state_->finished.empty();
  }

 private:
  // Shared by the StoreTasks and each running wrapper, so a task that ends after the StoreTasks is
  // gone still has somewhere to record it.
  struct State {
    std::mutex mutex;
    std::deque<Outcome> finished;
    std::size_t running = 0;
  };

  // Records the outcome when the task's frame goes, however it ends.
  struct Finish {
    std::shared_ptr<State> state;
    Bell bell;
    // Stands as the outcome when the frame is destroyed before the body has returned or thrown.
    Outcome outcome = std::unexpected(ombrik::async::JoinError{});
    ~Finish() {
      {
        // The lock is left before the bell rings, and the outcome is queued by then, so an actor
        // woken by the ring finds it.
        std::lock_guard lock(state->mutex);
        state->finished.push_back(std::move(outcome));
        --state->running;
      }
      ring(bell);
    }
  };

  static Task<> wrap(Task<> body, std::shared_ptr<State> state, Bell bell) {
    // Declared outside the try block, so that its destructor runs after either branch has set the
    // outcome.
    Finish finish{std::move(state), std::move(bell)};
    try {
      co_await std::move(body);
      finish.outcome = Outcome();
    } catch (...) {
      finish.outcome = std::unexpected(ombrik::async::detail::join_error(std::current_exception()));
    }
  }

  ombrik::async::Executor executor_;
  Bell bell_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The loop's whole state. Once the loop runs, only its own steps touch these members, one after
// the other, which is why the temp tags and the waiters need no lock; spawned tasks get copies or
// moved values instead of a reference to the actor.
struct StoreActor {
  // Declared first, so released last.
  RuntimeHolder runtime;
  StoreContext context;
  // Fed by pump_commands one command at a time; the clients' own channel ends in the pump.
  Receiver<Command> commands;
  Receiver<StoreInternalCommand> internal;
  Receiver<std::monostate> bell;
  std::unique_ptr<StoreTasks> tasks;
  std::unique_ptr<EntityManager> entities;
  TempTagScopes temp_tags;
  // The replies of WaitIdle commands, held until idle_check finds nothing left to do or the loop
  // ends and drops them.
  std::vector<proto::Reply<std::monostate>> idle_waiters;
};

void log_task_failure(const StoreTasks::Outcome& outcome) {
  if (!outcome)
    log_event(store_log(), spdlog::level::err, "task failed: {}", outcome.error().text());
}

// Forwards a metadata command; a metadata actor that has ended drops it, so the requester sees
// its reply channel close.
Task<> forward(StoreActor& actor, MetaCommand command) {
  (void)co_await meta_send_command(actor.context->db, std::move(command));
}

// Routes a per-hash command to the worker of `hash`; a worker task handed back joins the tasks.
template <class F>
Task<> route(StoreActor& actor, const Hash& hash, F command) {
  EntityCommandFn fn(std::move(command));
  auto task = co_await actor.entities->send_to_entity(hash, std::move(fn));
  if (task)
    actor.tasks->spawn(std::move(*task));
}

// Dispatches on the position of the command in the Command variant, so the case numbers must
// follow the order of its alternatives; std::get would throw on a mismatch. The loop stands still
// while this coroutine is suspended. For that reason it awaits only the hand-over of a command or
// a snapshot, and leaves reading, importing and listing to tasks and workers.
Task<> handle_store_command(StoreActor& actor, Command command) {
  const Span& span = proto::command_span(command);
  // Worked out before the message is moved from. Exports of the empty blob are left out of the
  // trace log and, in their case below, need no worker.
  const bool empty_export = std::holds_alternative<proto::ExportPathMsg>(command) &&
                            std::get<proto::ExportPathMsg>(command).request.hash == Hash::empty();
  if (!empty_export)
    log_in(span, store_log(), spdlog::level::trace, "{}", proto::command_debug(command));
  const StoreContext& ctx = actor.context;
  switch (command.index()) {
    case 0: {  // ListRequest
      auto& m = std::get<proto::ListMsg>(command);
      // The snapshot is fetched here and the list is produced from it in a task, so a slow reader
      // of the list does not hold up the loop. When there is no snapshot, a task reports the error
      // on the same channel.
      auto snapshot = co_await meta_snapshot(ctx->db);
      if (snapshot)
        actor.tasks->spawn(list_blobs(std::move(*snapshot), std::move(m.tx)));
      else
        actor.tasks->spawn(report_blob_list_failure(std::move(snapshot.error()), std::move(m.tx)));
      co_return;
    }
    case 1: {  // BatchRequest
      auto& m = std::get<proto::BatchMsg>(command);
      // The id marks the temp tags made within this batch. handle_internal_command drops them when
      // a ClearScope command with a scope arrives.
      auto [id, scope] = actor.temp_tags.new_scope();
      actor.tasks->spawn(
          run_batch(std::move(m.tx), std::move(m.rx), id, std::move(scope), ctx, m.span));
      co_return;
    }
    case 2: {  // BlobDeleteRequest
      auto& m = std::get<proto::BlobDeleteMsg>(command);
      // The command is forwarded even when this leaves no hashes, since the reply channel travels
      // with it and the requester still waits for an answer.
      if (!m.request.force) {
        // What a live temporary tag protects is not deleted.
        std::erase_if(m.request.hashes, [&](const Hash& h) { return actor.temp_tags.holds(h); });
      }
      MetaCommand forwarded = DeleteCommand{std::move(m.request), std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
    case 3: {  // ImportVerifiedRequest
      auto& m = std::get<proto::ImportVerifiedMsg>(command);
      // Copied out first, because the message is moved into the closure before route() needs the
      // hash. The other commands on one hash do the same.
      const Hash hash = m.request.hash;
      auto fn = [msg = std::move(m)](EntityAccess access) mutable {
        return import_verified_command(std::move(msg), std::move(access));
      };
      co_await route(actor, hash, std::move(fn));
      co_return;
    }
    case 4: {  // ExportVerifiedRequest
      auto& m = std::get<proto::ExportVerifiedMsg>(command);
      const Hash hash = m.request.hash;
      auto fn = [msg = std::move(m)](EntityAccess access) mutable {
        return export_verified_command(std::move(msg), std::move(access));
      };
      co_await route(actor, hash, std::move(fn));
      co_return;
    }
    case 5: {  // ExportRangesRequest
      auto& m = std::get<proto::ExportRangesMsg>(command);
      const Hash hash = m.request.hash;
      auto fn = [msg = std::move(m)](EntityAccess access) mutable {
        return export_ranges_command(std::move(msg), std::move(access));
      };
      co_await route(actor, hash, std::move(fn));
      co_return;
    }
    case 6: {  // ObserveRequest
      auto& m = std::get<proto::ObserveMsg>(command);
      const Hash hash = m.request.hash;
      auto fn = [msg = std::move(m)](EntityAccess access) mutable {
        return observe_command(std::move(msg), std::move(access));
      };
      co_await route(actor, hash, std::move(fn));
      co_return;
    }
    case 7: {  // BlobStatusRequest
      auto& m = std::get<proto::BlobStatusMsg>(command);
      MetaCommand forwarded = BlobStatusCommand{std::move(m.request), std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
    case 8:  // ImportBytes
      actor.tasks->spawn(import_bytes(std::move(std::get<proto::ImportBytesMsg>(command)), ctx));
      co_return;
    case 9:  // ImportByteStreamRequest
      actor.tasks->spawn(
          import_byte_stream(std::move(std::get<proto::ImportByteStreamMsg>(command)), ctx));
      co_return;
    case 10:  // ImportPathRequest
      actor.tasks->spawn(import_path(std::move(std::get<proto::ImportPathMsg>(command)), ctx));
      co_return;
    case 11: {  // ExportPathRequest
      auto& m = std::get<proto::ExportPathMsg>(command);
      if (empty_export) {
        actor.tasks->spawn(export_empty_blob(std::move(m), ctx->options.clone_files));
        co_return;
      }
      const Hash hash = m.request.hash;
      auto fn = [msg = std::move(m)](EntityAccess access) mutable {
        return export_path_command(std::move(msg), std::move(access));
      };
      co_await route(actor, hash, std::move(fn));
      co_return;
    }
    case 12: {  // ListTagsRequest
      auto& m = std::get<proto::ListTagsMsg>(command);
      auto snapshot = co_await meta_snapshot(ctx->db);
      if (snapshot)
        actor.tasks->spawn(list_tags(std::move(*snapshot), std::move(m.request), std::move(m.tx)));
      else
        actor.tasks->spawn(report_tag_list_failure(std::move(snapshot.error()), std::move(m.tx)));
      co_return;
    }
    case 13: {  // SetTagRequest
      auto& m = std::get<proto::SetTagMsg>(command);
      MetaCommand forwarded = SetTagCommand{std::move(m.request), std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
    case 14: {  // DeleteTagsRequest
      auto& m = std::get<proto::DeleteTagsMsg>(command);
      MetaCommand forwarded = DeleteTagsCommand{std::move(m.request), std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
    case 15: {  // RenameTagRequest
      auto& m = std::get<proto::RenameTagMsg>(command);
      MetaCommand forwarded = RenameTagCommand{std::move(m.request), std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
    case 16: {  // CreateTagRequest
      auto& m = std::get<proto::CreateTagMsg>(command);
      MetaCommand forwarded = CreateTagCommand{std::move(m.request), std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
    case 17: {  // ListTempTagsRequest
      auto& m = std::get<proto::ListTempTagsMsg>(command);
      // The list is taken here, in the loop that owns the tags; the task only sends it.
      actor.tasks->spawn(list_temp_tags(actor.temp_tags.list(), std::move(m.tx)));
      co_return;
    }
    case 18: {  // CreateTempTagRequest
      auto& m = std::get<proto::CreateTempTagMsg>(command);
      TempTag tag = actor.temp_tags.create(m.request.scope, m.request.value);
      // A requester that went away gets nothing: the tag comes back and is dropped, which
      // undoes its count.
      (void)m.tx.send(std::move(tag));
      co_return;
    }
    case 19: {  // SyncDbRequest
      auto& m = std::get<proto::SyncDbMsg>(command);
      MetaCommand forwarded = SyncDbCommand{m.request, std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
    case 20:  // WaitIdleRequest
      // Only queued: idle_check runs at the end of this same turn and answers at once if nothing
      // is going on.
      actor.idle_waiters.push_back(std::move(std::get<proto::WaitIdleMsg>(command).tx));
      co_return;
    case 21: {  // ShutdownRequest
      auto& m = std::get<proto::ShutdownMsg>(command);
      // Only the metadata actor is told. This loop goes on until the clients' channel closes.
      MetaCommand forwarded = ShutdownCommand{m.request, std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
    case 22: {  // ClearProtectedRequest
      auto& m = std::get<proto::ClearProtectedMsg>(command);
      MetaCommand forwarded = ClearProtectedCommand{m.request, std::move(m.tx), m.span};
      co_await forward(actor, std::move(forwarded));
      co_return;
    }
  }
  // Reached when the variant gains an alternative that has no case above.
  ombrik::fatal("handle_store_command: a command case without a handler");
}

Task<> handle_internal_command(StoreActor& actor, StoreInternalCommand command) {
  if (auto* dump = std::get_if<StoreInternalCommand::Dump>(&command.value)) {
    log_in(dump->span, store_log(), spdlog::level::trace, "{}", command.debug());
    MetaCommand forwarded = DumpCommand{std::move(dump->tx), dump->span};
    co_await forward(actor, std::move(forwarded));
    co_return;
  }
  if (auto* clear = std::get_if<StoreInternalCommand::ClearScope>(&command.value)) {
    log_event(store_log(), spdlog::level::trace, "{}", command.debug());
    // Removes the scope's temp tags, so they no longer hold back an unforced delete.
    actor.temp_tags.remove_scope(clear->scope);
    co_return;
  }
  auto& import = std::get<StoreInternalCommand::Import>(command.value);
  log_in(import.span, store_log(), spdlog::level::trace, "{}", command.debug());
  // Copied before the import is moved into the closure below.
  const HashAndFormat content{import.entry.hash, import.entry.format};
  if (content.hash == Hash::empty()) {
    // The empty blob needs nothing stored: a tag of no scope, and no worker.
    ImportItem done{ImportItem::Done{TempTag(content)}};
    (void)co_await import.tx.send(std::move(done));
    co_return;
  }
  // Made before the import goes to its worker. An unforced delete handled in a later turn then
  // already sees the hash as held, even if the worker has not finished.
  TempTag tag = actor.temp_tags.create(import.entry.scope, content);
  auto fn = [cmd = std::move(import), tag = std::move(tag)](EntityAccess access) mutable {
    return finish_import_command(std::move(cmd), std::move(tag), std::move(access));
  };
  co_await route(actor, content.hash, std::move(fn));
}

// An internal command that came too late, once the store is shutting down: an import is told
// so (unless its progress channel is full) and its temp files go with it; a dump's requester
// sees its reply dropped; a scope still ends.
void refuse_at_shutdown(StoreActor& actor, StoreInternalCommand command) {
  if (auto* clear = std::get_if<StoreInternalCommand::ClearScope>(&command.value)) {
    actor.temp_tags.remove_scope(clear->scope);
    return;
  }
  // try_send does not wait, so a requester that has stopped reading its progress cannot block the
  // shutdown.
  if (auto* import = std::get_if<StoreInternalCommand::Import>(&command.value)) {
    ImportItem failed{
        ImportItem::Error{IoError(IoErrorKind::kOther, "the store is shutting down")}};
    (void)import->tx.try_send(std::move(failed));
  }
}

// Answers the waiting WaitIdleRequests once no task runs and nothing is queued inside.
void idle_check(StoreActor& actor) {
  // Running tasks alone do not tell: work handed to the internal channel, or a notice from a
  // worker, can outlast the task that sent it. Outcomes not yet collected count as work too, so
  // failures are logged before the waiters hear back. Commands still queued by clients are not
  // looked at.
  if (actor.idle_waiters.empty() || !actor.tasks->empty() || actor.internal.size() != 0 ||
      actor.entities->notices().size() != 0)
    return;
  auto waiters = std::move(actor.idle_waiters);
  actor.idle_waiters.clear();
  for (auto& waiter : waiters)
    (void)waiter.send(std::monostate{});
}

// One event of the loop's sources.
struct Events {
  std::optional<EntityNotice> notice;
  std::optional<StoreInternalCommand> internal;
  std::optional<Command> command;
  bool commands_closed = false;
  std::optional<StoreTasks::Outcome> finished;

  bool any() const { return notice || internal || command || commands_closed || finished; }
};

// Takes what one source has ready without waiting.
void try_source(StoreActor& actor, int source, Events& out) {
  switch (source) {
    case 0:
      if (auto n = actor.entities->notices().try_recv())
        out.notice.emplace(std::move(*n));
      return;
    case 1:
      if (auto i = actor.internal.try_recv())
        out.internal.emplace(std::move(*i));
      return;
    case 2:
      // An empty channel leaves the event unset, while a closed one must count as an event, or the
      // loop would go to sleep with nobody left to wake it.
      if (auto c = actor.commands.try_recv())
        out.command.emplace(std::move(*c));
      else if (c.error() == ombrik::async::TryRecvError::kClosed)
        out.commands_closed = true;
      return;
    default:
      if (auto t = actor.tasks->try_join_next())
        out.finished.emplace(std::move(*t));
      return;
  }
}

// Hands the clients' commands to the actor one at a time and rings its bell after each: the
// actor waits on its bell alone. When every client is gone the actor's end of the hand-over
// closes.
Task<> pump_commands(Receiver<Command> from_clients, Sender<Command> to_actor, Bell bell) {
  // The hand-over channel has one slot, so the pump waits while the actor is busy and further
  // commands stay in the clients' channel, whose capacity then holds the clients back.
  while (auto command = co_await from_clients.recv()) {
    auto sent = co_await to_actor.send(std::move(*command));
    if (!sent)
      co_return;
    ring(bell);
  }
  { auto closed = std::move(to_actor); }
  // The sender is destroyed before this ring. In the other order the actor could wake, find the
  // channel still open, and sleep again with no further ring to come.
  ring(bell);
}

// run_store_actor: each turn takes one event from the notices, the internal channel, the
// command channel or the finished tasks, trying them in rotation from a random start; with
// nothing ready it waits for the bell.
Task<> run_store_actor(std::unique_ptr<StoreActor> actor) {
  for (;;) {
    Events events;
    // The random start keeps a busy source from starving the others: with start 2 the order is
    // commands, finished tasks, notices, internal.
    const int start = static_cast<int>(ombrik::random_below(4));
    for (int k = 0; k < 4 && !events.any(); ++k)
      try_source(*actor, (start + k) % 4, events);
    // Senders queue first and ring afterwards, so a ring that falls between this poll and the wait
    // stays in the bell's one-slot channel. A ring may also find its event already handled; the
    // loop then just polls again.
    if (!events.any()) {
      // Nothing ready: wait for the bell, which every source rings.
      (void)co_await actor->bell.recv();
      continue;
    }
    if (events.notice) {
      auto task = co_await actor->entities->apply_notice(std::move(*events.notice));
      if (task)
        actor->tasks->spawn(std::move(*task));
    }
    if (events.internal)
      co_await handle_internal_command(*actor, std::move(*events.internal));
    if (events.command)
      co_await handle_store_command(*actor, std::move(*events.command));
    if (events.finished)
      log_task_failure(*events.finished);
    if (events.commands_closed)
      break;
    // Run after each event, since any of them may have been the last thing that the waiters were
    // waiting for.
    idle_check(*actor);
  }
  // Every client is gone: the workers finish their commands and persist, the tasks run to their
  // end (they are not cancelled), then the state goes and, last, the runtime. The internal
  // channel is read no more, so it closes first: an import still to hand off finds it closed and
  // ends, and one queued there is answered now.
  actor->internal.close();
  // Emptied before the workers stop, so that queued imports get their answer without a worker
  // being started for them.
  while (auto queued = actor->internal.try_recv())
    refuse_at_shutdown(*actor, std::move(*queued));
  // The workers run among the same tasks, so they have to be told to stop before the loop below
  // waits for the tasks to run out.
  co_await actor->entities->stop_all();
  // Outcomes are collected first and the bell is awaited only when none is ready. Each ending task
  // queues its outcome before it rings, so the wait is always ended while tasks remain.
  while (!actor->tasks->empty()) {
    if (auto outcome = actor->tasks->try_join_next()) {
      log_task_failure(*outcome);
      continue;
    }
    (void)co_await actor->bell.recv();
  }
  actor->entities.reset();
  actor->tasks.reset();
  // Dropping the replies lets a requester still waiting for idle see its channel close.
  actor->idle_waiters.clear();
  actor->context.reset();
  // Taken out before the actor is destroyed, so that the shutdown begins only when the rest of the
  // actor's state is gone.
  RuntimeHolder runtime = std::move(actor->runtime);
  actor.reset();
  runtime.release();
}

// The construction of the actor on the store's runtime: folders, the database, the temp folder,
// the metadata actor.
struct Built {
  std::unique_ptr<StoreActor> actor;
};

// A folder that already exists is a success, and missing parents are created as well.
IoResult<void> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    return std::unexpected(IoError::from_errno(error.value()));
  return {};
}

// The actor's channels: the commands of its clients, its internal channel and its bell.
struct ActorChannels {
  Receiver<Command> commands;
  Receiver<StoreInternalCommand> internal_rx;
  InternalSender internal;
  Receiver<std::monostate> bell_rx;
  Bell bell;
};

// Each step needs the one before it: the folders, then the database inside one of them, then the
// metadata actor that answers for it, then the sweep of stray files that asks it for a snapshot.
// File work goes through spawn_blocking to keep the runtime's worker threads free. An error in the
// folder or database step ends the start-up with nothing of the actor built.
Task<std::expected<Built, StoreOpenError>> build_actor(std::filesystem::path db_path,
                                                       StoreOptions options,
                                                       ActorChannels channels) {
  using Out = std::expected<Built, StoreOpenError>;
  // A bare file name such as "blobs.db" has no parent path and stops the process here;
  // "./blobs.db" passes.
  if (!db_path.has_parent_path())
    ombrik::fatal("the store's database path has no parent folder");
  auto folders = [options, db_path]() -> IoResult<void> {
    log_event(store_log(), spdlog::level::trace, "creating data directory: {}",
              options.data_dir.string());
    if (auto made = create_folder(options.data_dir); !made)
      return made;
    log_event(store_log(), spdlog::level::trace, "creating temp directory: {}",
              options.temp_dir.string());
    if (auto made = create_folder(options.temp_dir); !made)
      return made;
    log_event(store_log(), spdlog::level::trace, "creating parent directory for db file{}",
              db_path.parent_path().string());
    return create_folder(db_path.parent_path());
  };
  auto made = co_await ombrik::async::spawn_blocking(std::move(folders));
  // Two results are nested: the outer one fails when the blocking call itself did not complete,
  // the inner one when a folder could not be created. The database step below is checked in the
  // same way.
  if (!made)
    co_return Out(std::unexpect, StoreOpenError(IoError(IoErrorKind::kOther, made.error().text())));
  if (!*made)
    co_return Out(std::unexpect, StoreOpenError(std::move(made->error())));

  auto [db_tx, db_rx] = ombrik::async::channel<MetaCommand>(kMetaChannelCapacity);
  // One half goes into the context, where the file procedures protect their files from deletion;
  // the other goes to the metadata actor.
  auto [protect, deletes] = delete_set_new(options.paths());
  auto open = [db_path, db_rx = std::move(db_rx), deletes = std::move(deletes),
               meta_options = options.meta_options(),
               temp_dir = options.temp_dir]() mutable -> ActorResult<MetaActor> {
    auto actor = run_meta_database(db_path, std::move(db_rx), std::move(deletes), meta_options);
    // Cleaned only after the database has opened, so a start that fails there leaves the temp
    // folder as it was.
    if (actor)
      clean_temp_dir(temp_dir);
    return actor;
  };
  auto meta = co_await ombrik::async::spawn_blocking(std::move(open));
  if (!meta) {
    co_return Out(std::unexpect, StoreOpenError(IoError(IoErrorKind::kOther, meta.error().text())));
  }
  if (!*meta)
    co_return Out(std::unexpect, StoreOpenError(std::move(meta->error())));

  // The internal sender is copied, so the context keeps that channel open for as long as it lives.
  // This is why run_store_actor closes the channel itself instead of waiting for its senders to
  // go.
  auto context = std::make_shared<const StoreContextData>(
      StoreContextData{options, std::move(db_tx), channels.internal, std::move(protect)});
  auto ex = co_await boost::asio::this_coro::executor;
  // Has to be running before the snapshot below is requested, since it serves the channel that the
  // request goes through.
  ombrik::async::spawn(ex, meta_actor_task(std::move(**meta)));
  // Files of an earlier run that no entry uses go before anything else runs.
  if (auto snapshot = co_await meta_snapshot(context->db); snapshot) {
    // Awaited before the StoreActor exists, so no command can put new files in place while the
    // sweep compares the folder with its snapshot. Without a snapshot the sweep is skipped and the
    // start goes on.
    auto sweep = [snapshot = std::make_shared<ReadBlobTables>(std::move(*snapshot)),
                  paths = options.paths()] { remove_stray_files(*snapshot, paths); };
    (void)co_await ombrik::async::spawn_blocking(std::move(sweep));
  }
  auto runtime_ex = ombrik::async::detail::independent_executor(ex);
  // The runtime holder stays empty here because load_store still owns the runtime; it fills the
  // holder before it starts the loop.
  auto actor = std::make_unique<StoreActor>(StoreActor{
      RuntimeHolder(),
      context,
      std::move(channels.commands),
      std::move(channels.internal_rx),
      std::move(channels.bell_rx),
      std::make_unique<StoreTasks>(runtime_ex, channels.bell),
      std::make_unique<EntityManager>(context, runtime_ex, channels.bell, EntityManagerLimits{}),
      TempTagScopes(),
      {}});
  co_return Built{std::move(actor)};
}

}  // namespace

// Runs on the caller's executor and only waits there: the construction runs on the new runtime and
// reports back through a oneshot channel. The returned store holds the sender that keeps the actor
// alive.
Task<std::expected<Store, StoreOpenError>> load_store(std::filesystem::path db_path,
                                                      StoreOptions options) {
  using Out = std::expected<Store, StoreOpenError>;
  std::unique_ptr<Runtime> runtime;
  try {
    ombrik::async::RuntimeOptions rt;
    rt.worker_name = [](std::size_t) {
      const std::string name = fmt::format("ovra-blob-store-{}", g_worker_number.fetch_add(1));
      log_event(store_log(), spdlog::level::debug, "starting worker thread {}", name);
      return name;
    };
    rt.blocking_name = [](std::size_t i) { return fmt::format("ovra-blob-io-{}", i); };
    rt.worker_threads = options.worker_threads;
    rt.blocking_threads = options.blocking_threads;
    // Building the runtime can throw, for instance when a thread cannot be started; the handler
    // turns that into an ordinary open error.
    runtime = std::make_unique<Runtime>(std::move(rt));
  } catch (const std::exception& e) {
    co_return Out(std::unexpect, StoreOpenError(IoError(
                                     IoErrorKind::kOther,
                                     fmt::format("building the store's runtime: {}", e.what()))));
  }
  // Commands pass through two channels: the clients send into the first, and pump_commands moves
  // them into the second, which has one slot, so that each arrival also rings the bell.
  auto [commands_tx, clients_rx] = ombrik::async::channel<Command>(proto::kCommandChannelCapacity);
  auto [handover_tx, commands_rx] = ombrik::async::channel<Command>(1);
  auto [internal_tx, internal_rx] =
      ombrik::async::channel<StoreInternalCommand>(kInternalChannelCapacity);
  // One slot is enough, because a ring says only that something is ready and the loop then asks
  // every source.
  auto [bell_tx, bell_rx] = ombrik::async::channel<std::monostate>(1);
  // Gets its own copy of the bell, so that internal commands wake the loop as well.
  InternalSender internal(std::move(internal_tx), bell_tx);
  auto side = std::make_shared<FsStoreSide>(internal);
  ActorChannels channels{std::move(commands_rx), std::move(internal_rx), std::move(internal),
                         std::move(bell_rx), std::move(bell_tx)};

  auto [built_tx, built_rx] = ombrik::async::oneshot<std::expected<Built, StoreOpenError>>();
  // The lambda captures nothing and takes everything by value: parameters live in the coroutine's
  // frame, whereas captures would be lost with the closure.
  auto construct = [](std::filesystem::path path, StoreOptions opts, ActorChannels channels,
                      proto::Reply<std::expected<Built, StoreOpenError>> reply) -> Task<> {
    auto built = co_await build_actor(std::move(path), std::move(opts), std::move(channels));
    (void)reply.send(std::move(built));
  };
  // Copied out because the options are moved into the construction on the next line.
  const std::optional<CollectorOptions> collector = options.collector;
  runtime->spawn(
      construct(std::move(db_path), std::move(options), std::move(channels), std::move(built_tx)));
  auto built = co_await built_rx.recv();
  // No value at all means that the construction ended without a reply. In both cases no
  // RuntimeHolder has the runtime yet, so it is shut down here, in the background.
  if (!built || !*built) {
    log_event(store_log(), spdlog::level::trace, "shutting down the store's runtime");
    Runtime::shutdown_background(std::move(runtime));
    if (!built) {
      co_return Out(std::unexpect,
                    StoreOpenError(IoError(IoErrorKind::kOther, "the store's start-up ended")));
    }
    co_return Out(std::unexpect, std::move(built->error()));
  }
  Store store(std::move(commands_tx), side);
  // Refers to the runtime itself, which stays where it is when its owning pointer moves into the
  // actor two lines below.
  Runtime& rt = *runtime;
  std::unique_ptr<StoreActor> actor = std::move((*built)->actor);
  // From here the actor owns the runtime it is about to run on, and run_store_actor lets go of it
  // at its end.
  actor->runtime = RuntimeHolder(std::move(runtime), side->closed());
  // Started before the actor is moved into its loop, since the bell is read from the actor's
  // tasks.
  rt.spawn(pump_commands(std::move(clients_rx), std::move(handover_tx), actor->tasks->bell()));
  rt.spawn(run_store_actor(std::move(actor)));
  // `store` is still alive here, so the clients' channel is open, the loop cannot have ended, and
  // `rt` is still valid. The collector gets a downgraded handle; a full one would keep that
  // channel open and the actor would never see its clients gone.
  if (collector)
    rt.spawn(run_gc(store.downgrade(), *collector));
  co_return store;
}

}  // namespace ovra_blobs
