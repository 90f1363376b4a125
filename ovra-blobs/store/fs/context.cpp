#include "ovra-blobs/store/fs/context.hpp"

#include <fmt/format.h>

namespace ovra_blobs {

using ombrik::async::Task;

spdlog::logger& store_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::store::fs");
  return *logger;
}

spdlog::logger& import_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::store::fs::import");
  return *logger;
}

spdlog::logger& entity_log() {
  static const auto logger =
      ombrik::log::logger("ovra_blobs::store::fs::util::entity_manager::main_actor");
  return *logger;
}

std::string StoreInternalCommand::debug() const {
  if (std::holds_alternative<Dump>(value))
    return "Dump";
  if (const auto* clear = std::get_if<ClearScope>(&value))
    return fmt::format("ClearScope {{ scope: {} }}", scope_debug(clear->scope));
  return fmt::format("ImportEntry {{ entry: {} }}", std::get<Import>(value).entry.debug());
}

Task<bool> InternalSender::send(StoreInternalCommand command) const {
  if (auto ok = co_await tx_.send(std::move(command)); !ok)
    co_return false;
  ring(bell_);
  co_return true;
}

Task<IoResult<std::optional<EntryState>>> meta_get(const StoreContextData& ctx, const Hash& hash,
                                                   Span span) {
  using Out = IoResult<std::optional<EntryState>>;
  auto [tx, rx] = ombrik::async::oneshot<Out>();
  MetaCommand command = GetCommand{hash, std::move(tx), std::move(span)};
  auto sent = co_await ctx.db.send(std::move(command));
  if (!sent)
    co_return Out(std::unexpect, IoError(IoErrorKind::kOther, "send get"));
  auto answer = co_await rx.recv();
  if (!answer)
    co_return Out(std::unexpect, IoError(IoErrorKind::kOther, "receive get"));
  if (!*answer)
    co_return Out(std::unexpect, IoError(IoErrorKind::kOther, answer->error().text()));
  co_return std::move(*answer);
}

Task<IoResult<void>> meta_update(const StoreContextData& ctx, const Hash& hash, EntryState state,
                                 Span span, std::shared_ptr<const DeleteHold> hold) {
  auto [tx, rx] = ombrik::async::oneshot<IoResult<void>>();
  MetaCommand end_batch = SyncDbCommand{{}, ombrik::async::oneshot<IoResult<void>>().first, span};
  MetaCommand command = UpdateCommand{hash, std::move(state), std::optional(std::move(tx)),
                                      std::move(span), std::move(hold)};
  auto sent = co_await ctx.db.send(std::move(command));
  if (!sent)
    co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "send update"));
  // The answer comes with the commit of the write batch that serves the update. A sync queued
  // behind it ends that batch as soon as the commands before it are served, rather than when
  // the batch's time runs out: nobody waits up to write_batch_time for what no other command
  // joins. The sync's own answer is not needed (the update's follows the same commit), nor its
  // sending: an actor that ended meanwhile drops the update's reply, and that is the answer.
  (void)co_await ctx.db.send(std::move(end_batch));
  auto answer = co_await rx.recv();
  if (!answer)
    co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "receive update"));
  if (!*answer)
    co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, answer->error().text()));
  co_return IoResult<void>();
}

Task<IoResult<void>> meta_update_no_reply(const StoreContextData& ctx, const Hash& hash,
                                          EntryState state, Span span,
                                          std::shared_ptr<const DeleteHold> hold) {
  MetaCommand command =
      UpdateCommand{hash, std::move(state), std::nullopt, std::move(span), std::move(hold)};
  auto sent = co_await ctx.db.send(std::move(command));
  if (!sent)
    co_return IoResult<void>(std::unexpect, IoError(IoErrorKind::kOther, "send update"));
  co_return IoResult<void>();
}

}  // namespace ovra_blobs
