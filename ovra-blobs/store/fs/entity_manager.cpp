#include "ovra-blobs/store/fs/entity_manager.hpp"

#include <boost/asio/strand.hpp>

#include "platform/async/race.hpp"

namespace ovra_blobs {

using ombrik::async::Receiver;
using ombrik::async::Sender;
using ombrik::async::Task;
using ombrik::async::TaskSet;

struct EntityActor {
  Receiver<EntityCommand> inbox;
  Sender<EntityNotice> notices;
  Bell bell;
  EntityContext context;
  std::unique_ptr<TaskSet<>> tasks;
};

namespace {

void log_command_failure(const TaskSet<>::Outcome& outcome) {
  if (!outcome)
    log_event(store_log(), spdlog::level::err, "task failed: {}", outcome.error().text());
}

// The worker's idle stop: hands the inbox to the manager, persists, hands back its parts.
Task<> idle_stop(std::unique_ptr<EntityActor> actor) {
  if (!actor->tasks->empty())
    ombrik::fatal("Tasks must be empty before recycling");
  EntityNotice notice{EntityNotice::StopNotice{actor->context.hash, std::move(actor->inbox)}};
  if (auto ok = co_await actor->notices.send(std::move(notice)); ok)
    ring(actor->bell);
  co_await actor->context.handle->persist(actor->context, StopCause::Idle);
  EntityNotice report{EntityNotice::StopReport{actor->context, std::move(actor->tasks)}};
  if (auto ok = co_await actor->notices.send(std::move(report)); ok)
    ring(actor->bell);
}

// run_entity_actor: takes commands from the inbox and runs them side by side until it finds
// itself idle, is told to stop, or its inbox closes.
Task<> run_entity_actor(std::unique_ptr<EntityActor> actor) {
  for (;;) {
    if (actor->tasks->empty() && actor->inbox.size() == 0) {
      co_await idle_stop(std::move(actor));
      co_return;
    }
    std::optional<std::optional<EntityCommand>> received;
    std::optional<std::optional<TaskSet<>::Outcome>> finished;
    if (actor->tasks->empty()) {
      received.emplace(co_await actor->inbox.recv());
    } else {
      auto raced = co_await ombrik::async::race(actor->inbox.recv(), actor->tasks->join_next());
      if (raced.first)
        received.emplace(std::move(*raced.first));
      if (raced.second)
        finished.emplace(std::move(*raced.second));
    }
    if (finished && *finished)
      log_command_failure(**finished);
    if (!received)
      continue;
    if (!*received) {
      // Every sender is gone: persist now; the running commands are dropped unfinished.
      co_await actor->context.handle->persist(actor->context, StopCause::Drop);
      actor->tasks.reset();
      co_return;
    }
    EntityCommand& command = **received;
    if (std::holds_alternative<EntityCommand::Stop>(command.value)) {
      // What waits behind Stop in the inbox never runs.
      auto outcomes = co_await actor->tasks->join_all();
      for (auto& outcome : outcomes)
        log_command_failure(outcome);
      co_await actor->context.handle->persist(actor->context, StopCause::Soft);
      co_return;
    }
    auto& run = std::get<EntityCommand::Run>(command.value);
    EntityAccess access{EntityAccess::Kind::Active, actor->context};
    actor->tasks->spawn(run.fn(std::move(access)));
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
  std::optional<Sender<EntityCommand>> tx;
  if (!pool_.empty()) {
    tx.emplace(std::move(pool_.back().first));
    actor = std::move(pool_.back().second);
    pool_.pop_back();
    actor->context.hash = hash;
    actor->context.store = store_;
    (void)co_await actor->context.handle->set_storage(VerifiedFileStorage{});
  } else {
    auto [inbox_tx, inbox_rx] = ombrik::async::channel<EntityCommand>(limits_.inbox_capacity);
    tx.emplace(std::move(inbox_tx));
    actor = std::make_unique<EntityActor>(
        EntityActor{std::move(inbox_rx), *notice_tx_, bell_,
                    EntityContext{hash, store_, std::make_shared<VerifiedFileHandle>()},
                    std::make_unique<TaskSet<>>(boost::asio::make_strand(executor_))});
  }
  live_.insert_or_assign(hash, Entry{*tx, std::nullopt});
  co_return Found{std::move(*tx), run_entity_actor(std::move(actor))};
}

Task<std::optional<Task<>>> EntityManager::send_to_entity(const Hash& hash,
                                                          EntityCommandFn command) {
  for (int attempt = 0;; ++attempt) {
    Found found = co_await entity_for_hash(hash);
    EntityCommand item{EntityCommand::Run{std::move(command)}};
    auto sent = found.tx.try_send(std::move(item));
    if (sent)
      co_return std::move(found.task);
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
  auto actor = std::make_unique<EntityActor>(EntityActor{std::move(*entry.held), *notice_tx_, bell_,
                                                         std::move(report.context),
                                                         std::move(report.tasks)});
  if (actor->inbox.size() == 0) {
    co_await return_to_pool(std::move(entry.tx), std::move(actor));
    co_return std::nullopt;
  }
  // Commands came while the worker was stopping: it runs again, with its handle reset.
  (void)co_await actor->context.handle->set_storage(VerifiedFileStorage{});
  live_.insert_or_assign(hash, Entry{entry.tx, std::nullopt});
  co_return run_entity_actor(std::move(actor));
}

Task<> EntityManager::return_to_pool(Sender<EntityCommand> tx, std::unique_ptr<EntityActor> actor) {
  if (actor->inbox.size() != 0)
    ombrik::fatal("Cannot recycle actor with pending messages");
  if (!actor->tasks->empty())
    ombrik::fatal("Tasks must be empty before recycling");
  (void)co_await actor->context.handle->set_storage(VerifiedFileStorage{});
  if (pool_.size() < limits_.pool_limit)
    pool_.emplace_back(std::move(tx), std::move(actor));
}

Task<> EntityManager::stop_all() {
  for (auto& [hash, entry] : live_) {
    // A stopping worker reads no inbox; it ends by itself once the manager is gone.
    if (entry.held)
      continue;
    EntityCommand stop{EntityCommand::Stop{}};
    (void)co_await entry.tx.send(std::move(stop));
  }
  pool_.clear();
  live_.clear();
  notice_rx_.reset();
  notice_tx_.reset();
}

}  // namespace ovra_blobs
