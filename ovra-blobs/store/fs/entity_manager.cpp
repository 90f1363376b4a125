#include "ovra-blobs/store/fs/entity_manager.hpp"

#include <atomic>
#include <boost/asio/strand.hpp>

namespace ovra_blobs {

using ombrik::async::Receiver;
using ombrik::async::Sender;
using ombrik::async::Task;
using ombrik::async::TaskSet;

struct EntityActor {
  EntityInbox inbox;
  Sender<EntityNotice> notices;
  Bell store_bell;
  EntityContext context;
  std::unique_ptr<TaskSet<>> tasks;
  // Rung by each command when it ends; the inbox's bell.
  Sender<std::monostate> bell;
  // Commands that ended (counted before they leave the task set) and those collected since.
  std::shared_ptr<std::atomic<std::uint64_t>> ended =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t collected = 0;
};

namespace {

void log_command_failure(const TaskSet<>::Outcome& outcome) {
  if (!outcome)
    log_event(store_log(), spdlog::level::err, "task failed: {}", outcome.error().text());
}

// A command of the worker: counts itself ended and rings the worker's bell when its frame goes,
// however it ends.
Task<> command_task(Task<> body, Sender<std::monostate> bell,
                    std::shared_ptr<std::atomic<std::uint64_t>> ended) {
  struct Rang {
    Sender<std::monostate> bell;
    std::shared_ptr<std::atomic<std::uint64_t>> ended;
    ~Rang() {
      ended->fetch_add(1, std::memory_order_release);
      (void)bell.try_send(std::monostate{});
    }
  } rang{std::move(bell), std::move(ended)};
  co_await std::move(body);
}

// Collects the outcomes of the commands that said they ended.
Task<> collect_ended(EntityActor& actor) {
  while (actor.collected < actor.ended->load(std::memory_order_acquire)) {
    // The command has ended; its outcome reaches the set at once.
    auto outcome = co_await actor.tasks->join_next();
    ++actor.collected;
    if (outcome)
      log_command_failure(*outcome);
  }
}

// The worker's idle stop: hands the inbox to the manager, persists, hands back its parts.
Task<> idle_stop(std::unique_ptr<EntityActor> actor) {
  if (!actor->tasks->empty())
    ombrik::fatal("Tasks must be empty before recycling");
  EntityNotice notice{EntityNotice::StopNotice{actor->context.hash, std::move(actor->inbox)}};
  if (auto sent = co_await actor->notices.send(std::move(notice)); sent)
    ring(actor->store_bell);
  co_await actor->context.handle->persist(actor->context, StopCause::Idle);
  actor->context.hold.reset();
  EntityNotice report{
      EntityNotice::StopReport{actor->context, std::move(actor->tasks), std::move(actor->bell)}};
  if (auto sent = co_await actor->notices.send(std::move(report)); sent)
    ring(actor->store_bell);
}

// run_entity_actor: takes commands from the inbox and runs them side by side until it finds
// itself idle, is told to stop, or its inbox closes. Between events it waits for its bell.
Task<> run_entity_actor(std::unique_ptr<EntityActor> actor) {
  for (;;) {
    co_await collect_ended(*actor);
    auto received = actor->inbox.commands.try_recv();
    if (!received && received.error() == ombrik::async::TryRecvError::kClosed) {
      // Every sender is gone: persist now; the running commands are dropped unfinished.
      co_await actor->context.handle->persist(actor->context, StopCause::Drop);
      actor->tasks.reset();
      co_return;
    }
    if (!received) {
      if (actor->tasks->empty()) {
        co_await idle_stop(std::move(actor));
        co_return;
      }
      (void)co_await actor->inbox.bell.recv();
      continue;
    }
    if (std::holds_alternative<EntityCommand::Stop>(received->value)) {
      // What waits behind Stop in the inbox never runs.
      auto outcomes = co_await actor->tasks->join_all();
      for (auto& outcome : outcomes)
        log_command_failure(outcome);
      co_await actor->context.handle->persist(actor->context, StopCause::Soft);
      co_return;
    }
    auto& run = std::get<EntityCommand::Run>(received->value);
    EntityAccess access{EntityAccess::Kind::Active, actor->context};
    actor->tasks->spawn(command_task(run.fn(std::move(access)), actor->bell, actor->ended));
  }
}

}  // namespace

EntityManager::EntityManager(StoreContext store, ombrik::async::Executor executor, Bell bell,
                             EntityManagerLimits limits)
    : store_(std::move(store)),
      executor_(std::move(executor)),
      bell_(std::move(bell)),
      limits_(limits) {
  auto [tx, rx] = ombrik::async::channel<EntityNotice>(limits_.notice_capacity);
  notice_tx_ = std::move(tx);
  notice_rx_.emplace(std::move(rx));
  pool_.reserve(limits_.pool_limit);
}

EntityManager::~EntityManager() = default;

Task<EntityManager::Found> EntityManager::entity_for_hash(const Hash& hash) {
  if (auto it = live_.find(hash); it != live_.end())
    co_return Found{it->second.tx, std::nullopt};
  std::unique_ptr<EntityActor> actor;
  std::optional<EntityInboxSender> tx;
  if (!pool_.empty()) {
    tx.emplace(std::move(pool_.back().first));
    actor = std::move(pool_.back().second);
    pool_.pop_back();
    actor->context.hash = hash;
    actor->context.store = store_;
    (void)co_await actor->context.handle->set_storage(VerifiedFileStorage{});
  } else {
    auto [commands_tx, commands_rx] = ombrik::async::channel<EntityCommand>(limits_.inbox_capacity);
    auto [bell_tx, bell_rx] = ombrik::async::channel<std::monostate>(1);
    tx.emplace(EntityInboxSender{std::move(commands_tx), bell_tx});
    actor = std::make_unique<EntityActor>(EntityActor{
        EntityInbox{std::move(commands_rx), std::move(bell_rx)}, *notice_tx_, bell_,
        EntityContext{hash, store_, std::make_shared<VerifiedFileHandle>()},
        std::make_unique<TaskSet<>>(boost::asio::make_strand(executor_)), std::move(bell_tx)});
  }
  // Held from here, before the command that starts it is queued: a deletion that the store
  // actor forwards from now on finds the hash in use.
  actor->context.hold = store_->protect.hold(hash);
  live_.insert_or_assign(hash, Entry{*tx, std::nullopt});
  co_return Found{std::move(*tx), run_entity_actor(std::move(actor))};
}

Task<std::optional<Task<>>> EntityManager::send_to_entity(const Hash& hash,
                                                          EntityCommandFn command) {
  for (int attempt = 0;; ++attempt) {
    Found found = co_await entity_for_hash(hash);
    EntityCommand item{EntityCommand::Run{std::move(command)}};
    auto sent = found.tx.commands.try_send(std::move(item));
    if (sent) {
      (void)found.tx.bell.try_send(std::monostate{});
      co_return std::move(found.task);
    }
    command = std::move(std::get<EntityCommand::Run>(sent.error().value.value).fn);
    if (sent.error().reason == ombrik::async::SendFailure::kFull) {
      log_event(entity_log(), spdlog::level::warn,
                "Entity actor inbox is full, cannot send command to entity actor {}.",
                hash.debug());
      EntityAccess busy{EntityAccess::Kind::Busy, std::nullopt};
      co_await command(std::move(busy));
      co_return std::move(found.task);
    }
    if (attempt == 0 && !found.task) {
      // The worker of the hash ended without a notice, which only an abnormal end does: it
      // leaves the table, and a fresh worker takes the command.
      log_event(entity_log(), spdlog::level::warn,
                "Entity actor of {} has ended; starting a new one.", hash.debug());
      live_.erase(hash);
      continue;
    }
    log_event(entity_log(), spdlog::level::err,
              "Entity actor inbox is closed, cannot send command to entity actor {}.",
              hash.debug());
    EntityAccess dead{EntityAccess::Kind::Dead, std::nullopt};
    co_await command(std::move(dead));
    co_return std::move(found.task);
  }
}

Task<std::optional<Task<>>> EntityManager::handle_entity_notice() {
  auto notice = co_await notice_rx_->recv();
  if (!notice)
    co_return std::nullopt;
  co_return co_await apply_notice(std::move(*notice));
}

Task<std::optional<Task<>>> EntityManager::apply_notice(EntityNotice notice) {
  if (auto* stop = std::get_if<EntityNotice::StopNotice>(&notice.value)) {
    auto it = live_.find(stop->hash);
    if (it == live_.end()) {
      log_event(entity_log(), spdlog::level::err,
                "Received shutdown command for unknown entity actor {}", stop->hash.debug());
      co_return std::nullopt;
    }
    if (it->second.held) {
      log_event(entity_log(), spdlog::level::err,
                "Received shutdown command for entity actor {} that is already shutting down",
                stop->hash.debug());
      live_.erase(it);
      co_return std::nullopt;
    }
    it->second.held.emplace(std::move(stop->inbox));
    co_return std::nullopt;
  }
  auto& report = std::get<EntityNotice::StopReport>(notice.value);
  const Hash hash = report.context.hash;
  auto it = live_.find(hash);
  if (it == live_.end()) {
    log_event(entity_log(), spdlog::level::err,
              "Received shutdown complete command for unknown entity actor {}", hash.debug());
    co_return std::nullopt;
  }
  if (!it->second.held) {
    log_event(entity_log(), spdlog::level::err,
              "Received shutdown complete command for entity actor {} that is not shutting down",
              hash.debug());
    live_.erase(it);
    co_return std::nullopt;
  }
  Entry entry = std::move(it->second);
  live_.erase(it);
  auto actor = std::make_unique<EntityActor>(
      EntityActor{std::move(*entry.held), *notice_tx_, bell_, std::move(report.context),
                  std::move(report.tasks), std::move(report.bell)});
  if (actor->inbox.commands.size() == 0) {
    co_await return_to_pool(std::move(entry.tx), std::move(actor));
    co_return std::nullopt;
  }
  // Commands came while the worker was stopping: it runs again, with its handle reset.
  (void)co_await actor->context.handle->set_storage(VerifiedFileStorage{});
  actor->context.hold = store_->protect.hold(hash);
  live_.insert_or_assign(hash, Entry{entry.tx, std::nullopt});
  co_return run_entity_actor(std::move(actor));
}

Task<> EntityManager::return_to_pool(EntityInboxSender tx, std::unique_ptr<EntityActor> actor) {
  if (actor->inbox.commands.size() != 0)
    ombrik::fatal("Cannot recycle actor with pending messages");
  if (!actor->tasks->empty())
    ombrik::fatal("Tasks must be empty before recycling");
  (void)co_await actor->context.handle->set_storage(VerifiedFileStorage{});
  if (pool_.size() < limits_.pool_limit)
    pool_.emplace_back(std::move(tx), std::move(actor));
}

Task<> EntityManager::stop_all() {
  // Notices go first, unread, and with them the inbox that a worker in its idle stop handed
  // over: that inbox is read no more, so a Stop must not wait for room in it; it finds it
  // closed instead. Such a worker simply ends.
  notice_rx_.reset();
  for (auto& [hash, entry] : live_) {
    // A stopping worker reads no inbox; it ends by itself once the manager is gone.
    if (entry.held)
      continue;
    EntityCommand stop{EntityCommand::Stop{}};
    if (auto sent = co_await entry.tx.commands.send(std::move(stop)); sent)
      (void)entry.tx.bell.try_send(std::monostate{});
  }
  pool_.clear();
  live_.clear();
  notice_tx_.reset();
}

}  // namespace ovra_blobs
