// The entity manager: one worker (an entity actor, one task) for every hash in use. The store
// actor routes each per-hash command (observe, the exports, the import of verified data, the
// end of an import) to the worker of its hash; the worker runs the commands of its hash side by
// side on one strand, sharing the hash's VerifiedFileHandle. A worker with nothing left to do
// hands its inbox to the manager, persists the hash's state and goes into a pool of idle
// workers, reused last in, first out; commands that arrive meanwhile wait in that inbox and
// start it again.
//
// The manager has no task of its own: its state belongs to the store actor, which calls every
// operation here from its one task and starts the worker tasks they hand back. Log events:
// target ovra_blobs::store::fs::util::entity_manager::main_actor.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ovra-blobs/store/fs/verified_file.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"

namespace ovra_blobs {

// How a per-hash command reaches its handler: inside its worker (Active, with the hash's
// context), or not delivered because the worker's inbox was full (Busy) or closed (Dead).
struct EntityAccess {
  enum class Kind : std::uint8_t { Active, Busy, Dead };
  Kind kind = Kind::Active;
  std::optional<EntityContext> context;  // for Active
};

// A per-hash command: called exactly once, with Active inside the worker, or with Busy or Dead
// inside send_to_entity, which then awaits the task to its end. The task must own everything
// it uses.
using EntityCommandFn = std::move_only_function<ombrik::async::Task<>(EntityAccess)>;

struct EntityCommand {
  struct Run {
    EntityCommandFn fn;
  };
  // Finish the running commands, persist, end.
  struct Stop {};
  std::variant<Run, Stop> value;
};

// A worker's inbox: its commands and its bell, rung after every command sent to it and every
// command of its that ended, so that the worker waits on the bell alone.
struct EntityInbox {
  ombrik::async::Receiver<EntityCommand> commands;
  ombrik::async::Receiver<std::monostate> bell;
};

// The sending side of an inbox.
struct EntityInboxSender {
  ombrik::async::Sender<EntityCommand> commands;
  ombrik::async::Sender<std::monostate> bell;
};

// A worker's messages to the manager.
struct EntityNotice {
  // The worker begins its idle stop and hands over its inbox.
  struct StopNotice {
    Hash hash;
    EntityInbox inbox;
  };
  // The worker has persisted; its parts come back for reuse: the context, the (empty) set of
  // running commands and the sender its commands ring its bell with.
  struct StopReport {
    EntityContext context;
    std::unique_ptr<ombrik::async::TaskSet<>> tasks;
    ombrik::async::Sender<std::monostate> bell;
  };
  std::variant<StopNotice, StopReport> value;
};

struct EntityManagerLimits {
  std::size_t pool_limit = 1024;
  std::size_t inbox_capacity = 32;
  std::size_t notice_capacity = 32;
  std::size_t initial_task_capacity = 2;
};

// One worker: its inbox, a sender of the manager's notices, the context of its hash and the set
// of its running commands.
struct EntityActor;

class EntityManager {
 public:
  // `executor` is the store runtime's, on which workers' strands are made.
  // Workers ring `bell` after each notice they send.
  EntityManager(StoreContext store, ombrik::async::Executor executor, Bell bell,
                EntityManagerLimits limits = {});
  ~EntityManager();
  EntityManager(const EntityManager&) = delete;
  EntityManager& operator=(const EntityManager&) = delete;

  // Delivers `command` to the worker of `hash`, making one (or taking one from the pool) when the
  // hash has none; hands back the worker task that the caller must start. Never waits for room:
  // a full inbox answers the command Busy (warning "Entity actor inbox is full, cannot send
  // command to entity actor {}."). A worker that ended abnormally leaves the table and a fresh
  // one takes the command; only when that fails too is it answered Dead (error "Entity actor
  // inbox is closed, cannot send command to entity actor {}.").
  ombrik::async::Task<std::optional<ombrik::async::Task<>>> send_to_entity(const Hash& hash,
                                                                           EntityCommandFn command);

  // handle_entity_notice: waits for the next notice and applies it; a worker task to start when
  // commands came while a worker was stopping.
  ombrik::async::Task<std::optional<ombrik::async::Task<>>> handle_entity_notice();
  // Applies a notice already received.
  ombrik::async::Task<std::optional<ombrik::async::Task<>>> apply_notice(EntityNotice notice);
  ombrik::async::Receiver<EntityNotice>& notices() { return *notice_rx_; }

  // Drops the notices not yet applied (and the inboxes they hand over), sends Stop to every
  // running worker (waiting for room, which a worker that reads its inbox makes), then releases
  // the pool and the table. Workers in their idle stop then simply end; commands waiting in
  // their inboxes never run.
  ombrik::async::Task<> stop_all();

  // Hashes with a running or stopping worker; idle workers in the pool.
  std::size_t live_count() const { return live_.size(); }
  std::size_t pool_size() const { return pool_.size(); }

 private:
  struct Entry {
    EntityInboxSender tx;
    // Held while the worker is in its idle stop (Stopping); empty while it runs (Running).
    std::optional<EntityInbox> held;
  };

  struct Found {
    EntityInboxSender tx;
    std::optional<ombrik::async::Task<>> task;
  };
  ombrik::async::Task<Found> entity_for_hash(const Hash& hash);
  ombrik::async::Task<> return_to_pool(EntityInboxSender tx, std::unique_ptr<EntityActor> actor);

  StoreContext store_;
  ombrik::async::Executor executor_;
  Bell bell_;
  EntityManagerLimits limits_;
  std::unordered_map<Hash, Entry> live_;
  std::vector<std::pair<EntityInboxSender, std::unique_ptr<EntityActor>>> pool_;
  // The manager keeps a sender itself, so that the channel never closes while it exists.
  std::optional<ombrik::async::Sender<EntityNotice>> notice_tx_;
  std::optional<ombrik::async::Receiver<EntityNotice>> notice_rx_;
};

}  // namespace ovra_blobs
