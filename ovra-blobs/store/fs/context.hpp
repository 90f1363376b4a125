// What every task and worker of the file store shares: the StoreContext (the options, the
// metadata actor's channel, the store actor's internal channel and the delete set's protect
// side), the messages of the internal channel, and the store's three requests to the metadata
// actor.
#pragma once

#include <memory>
#include <optional>
#include <variant>

#include "ovra-blobs/api/proto.hpp"
#include "ovra-blobs/store/fs/meta/actor.hpp"
#include "ovra-blobs/store/fs/meta/import_entry.hpp"
#include "ovra-blobs/store/fs/options.hpp"
#include "platform/async/channel.hpp"
#include "platform/base/log.hpp"

namespace ovra_blobs {

inline constexpr std::size_t kInternalChannelCapacity = 100;

// The messages that the store's own tasks send to the store actor.
struct StoreInternalCommand {
  // Asks the metadata actor for its dump.
  struct Dump {
    api::proto::Reply<IoResult<void>> tx;
    Span span;
  };
  // Ends a temp-tag scope.
  struct ClearScope {
    Scope scope = 0;
  };
  // A finished import, for the worker of its hash to put in place.
  struct Import {
    ImportEntry entry;
    api::proto::ItemSender<ImportItem> tx;
    Span span;
  };
  std::variant<Dump, ClearScope, Import> value;

  std::string debug() const;
};

// The store actor's bell: rung after a message was queued for the actor anywhere but on its
// command channel (a worker's notice, an internal command, a finished task), so that its loop
// waits on two things only, the command channel and the bell. One token is enough: the actor
// looks at every source after each ring.
using Bell = ombrik::async::Sender<std::monostate>;
inline void ring(Bell& bell) {
  (void)bell.try_send(std::monostate{});
}

// The sender of the store actor's internal channel, which rings the bell after each message.
class InternalSender {
 public:
  InternalSender(ombrik::async::Sender<StoreInternalCommand> tx, Bell bell)
      : tx_(std::move(tx)), bell_(std::move(bell)) {}
  // Queues `command`, waiting for room; false once the actor is gone (the command is dropped).
  ombrik::async::Task<bool> send(StoreInternalCommand command) const;

 private:
  mutable ombrik::async::Sender<StoreInternalCommand> tx_;
  mutable Bell bell_;
};

struct StoreContextData {
  StoreOptions options;
  // The metadata actor's command channel.
  mutable ombrik::async::Sender<MetaCommand> db;
  // The store actor's internal channel, open for as long as the actor lives.
  InternalSender internal;
  DeleteProtect protect;
};

// Created once by load_store and shared by the actor, its tasks and every worker.
using StoreContext = std::shared_ptr<const StoreContextData>;

// The loggers of the store's targets.
spdlog::logger& store_log();   // ovra_blobs::store::fs
spdlog::logger& import_log();  // ovra_blobs::store::fs::import
spdlog::logger& entity_log();  // ovra_blobs::store::fs::util::entity_manager::main_actor

// log_event with `span` entered for the call: how coroutines, which move between threads at
// every wait, log inside their span.
template <class... Args>
void log_in(const Span& span, spdlog::logger& logger, spdlog::level::level_enum level,
            fmt::format_string<Args...> format, Args&&... args) {
  if (!logger.should_log(level))
    return;
  const auto entered = span.enter();
  log_event(logger, level, format, std::forward<Args>(args)...);
}

// ---- Requests to the metadata actor. Each command carries `span`, the caller's.

// The stored state of `hash`, none without an entry. kOther "send get" when the actor has ended,
// "receive get" when it dropped the reply, or carrying the actor's answer when that is an error.
ombrik::async::Task<IoResult<std::optional<EntryState>>> meta_get(const StoreContextData& ctx,
                                                                  const Hash& hash,
                                                                  Span span = Span::current());
// Merges `state` into the stored entry and waits for the commit that holds it; kOther "send
// update", "receive update", or carrying the actor's error. `hold`, the caller's hold of the
// hash, lasts until the update has been served.
ombrik::async::Task<IoResult<void>> meta_update(const StoreContextData& ctx, const Hash& hash,
                                                EntryState state, Span span = Span::current(),
                                                std::shared_ptr<const DeleteHold> hold = nullptr);
// The same merge without an answer: success once the command is queued; kOther "send update"
// when the actor has ended.
ombrik::async::Task<IoResult<void>> meta_update_no_reply(
    const StoreContextData& ctx, const Hash& hash, EntryState state, Span span = Span::current(),
    std::shared_ptr<const DeleteHold> hold = nullptr);

}  // namespace ovra_blobs
