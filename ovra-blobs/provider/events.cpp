/*
 * Turns a provider's connections, requests and transfers into messages on one channel to the host,
 * and the host's answers into leave to go on or an error. The event mask decides for each kind
 * whether nothing is sent, the host is told, or the host is asked and waited for. announce_request
 * settles a request's mode once and stores it in a RequestReporter, whose later reports travel on
 * a separate update channel belonging to that request. Throttling is chosen apart from the request
 * mode and asks the host again for each payload report.
 */
#include "ovra-blobs/provider/events.hpp"

#include <fmt/format.h>

namespace ovra_blobs::provider::events {

namespace {

// The last enumerator leaves the switch and shares the final return, so every path returns a
// string without a default label. A value outside the enumeration would therefore print as
// Intercept here, and as Disabled in the two functions below.
std::string_view connect_name(ConnectEventMode mode) {
  switch (mode) {
    case ConnectEventMode::None:
      return "None";
    case ConnectEventMode::Notify:
      return "Notify";
    case ConnectEventMode::Intercept:
      break;
  }
  return "Intercept";
}

std::string_view request_name(RequestEventMode mode) {
  switch (mode) {
    case RequestEventMode::None:
      return "None";
    case RequestEventMode::Notify:
      return "Notify";
    case RequestEventMode::Intercept:
      return "Intercept";
    case RequestEventMode::NotifyLog:
      return "NotifyLog";
    case RequestEventMode::InterceptLog:
      return "InterceptLog";
    case RequestEventMode::Disabled:
      break;
  }
  return "Disabled";
}

std::string_view observe_name(ObserveEventMode mode) {
  switch (mode) {
    case ObserveEventMode::None:
      return "None";
    case ObserveEventMode::Notify:
      return "Notify";
    case ObserveEventMode::Intercept:
      return "Intercept";
    case ObserveEventMode::Disabled:
      break;
  }
  return "Disabled";
}

// The request mode of `kind`; observe modes map onto the request modes without their Log
// values.
RequestEventMode mode_of(const EventMask& mask, RequestKind kind) {
  // Get, GetMany and Push have a field each of the same type; Observe leaves the first switch to
  // be translated by the second. Values that match nothing end as Disabled, which announce_request
  // refuses.
  switch (kind) {
    case RequestKind::Get:
      return mask.get;
    case RequestKind::GetMany:
      return mask.get_many;
    case RequestKind::Push:
      return mask.push;
    case RequestKind::Observe:
      break;
  }
  switch (mask.observe) {
    case ObserveEventMode::None:
      return RequestEventMode::None;
    case ObserveEventMode::Notify:
      return RequestEventMode::Notify;
    case ObserveEventMode::Intercept:
      return RequestEventMode::Intercept;
    case ObserveEventMode::Disabled:
      break;
  }
  return RequestEventMode::Disabled;
}

// The receiving end of the update channel moves into the message, so the host becomes its owner.
// With no answer sender in a notice, the host has no way to refuse.
ProviderMessage notice_of(RequestKind kind, RequestInfo info, UpdateReceiver updates) {
  switch (kind) {
    case RequestKind::Get:
      return GetNotice{std::move(info), std::move(updates)};
    case RequestKind::GetMany:
      return GetManyNotice{std::move(info), std::move(updates)};
    case RequestKind::Push:
      return PushNotice{std::move(info), std::move(updates)};
    case RequestKind::Observe:
      break;
  }
  return ObserveNotice{std::move(info), std::move(updates)};
}

// As notice_of, but with the sender on which ask waits for the host's decision.
ProviderMessage query_of(RequestKind kind, RequestInfo info, UpdateReceiver updates,
                         AnswerSender answer) {
  switch (kind) {
    case RequestKind::Get:
      return GetQuery{std::move(info), std::move(updates), std::move(answer)};
    case RequestKind::GetMany:
      return GetManyQuery{std::move(info), std::move(updates), std::move(answer)};
    case RequestKind::Push:
      return PushQuery{std::move(info), std::move(updates), std::move(answer)};
    case RequestKind::Observe:
      break;
  }
  return ObserveQuery{std::move(info), std::move(updates), std::move(answer)};
}

// Always an error: Limit keeps its own kind, and any other refusal becomes a permission error.
std::expected<void, ProgressError> refusal(EventRefusal refusal) {
  if (refusal == EventRefusal::Limit)
    return std::unexpected(ProgressError::limit());
  return std::unexpected(ProgressError::permission());
}

// Sends `message`, whose answer comes on `answer`, and waits for the answer.
Task<std::expected<void, ProgressError>> ask(ombrik::async::Sender<ProviderMessage> events,
                                             ProviderMessage message,
                                             ombrik::async::OneshotReceiver<EventAnswer> answer) {
  // The sender is a parameter by value, so the coroutine owns it for as long as it is suspended. A
  // failed send means that the host no longer receives, and without an answer the result is an
  // internal error, not consent.
  auto sent = co_await events.send(std::move(message));
  if (!sent)
    co_return std::unexpected(ProgressError::internal(RpcError::send()));
  // Two layers: the outer one fails if the host dropped the question unanswered, which is an
  // internal error; the inner one is the host's decision, where a refusal keeps its reason.
  auto got = co_await answer.recv();
  if (!got)
    co_return std::unexpected(ProgressError::internal(RpcError::oneshot_recv()));
  if (!*got)
    co_return refusal(got->error());
  co_return std::expected<void, ProgressError>{};
}

}  // namespace

// The order of the fields is fixed, one byte each, and each byte is the enumerator's numeric
// value. Reordering the fields or renumbering an enumerator changes the bytes for the same mask.
std::array<std::uint8_t, 6> EventMask::to_bytes() const {
  return {static_cast<std::uint8_t>(connected), static_cast<std::uint8_t>(get),
          static_cast<std::uint8_t>(get_many),  static_cast<std::uint8_t>(push),
          static_cast<std::uint8_t>(observe),   static_cast<std::uint8_t>(throttle)};
}

// Doubled braces are fmt's escape for a single literal one. Any throttle value other than None
// prints as Intercept.
std::string EventMask::debug() const {
  return fmt::format(
      "EventMask {{ connected: {}, get: {}, get_many: {}, push: {}, observe: {}, throttle: {} }}",
      connect_name(connected), request_name(get), request_name(get_many), request_name(push),
      observe_name(observe), throttle == ThrottleEventMode::None ? "None" : "Intercept");
}

std::string_view request_kind_name(RequestKind kind) {
  switch (kind) {
    case RequestKind::Get:
      return "get";
    case RequestKind::GetMany:
      return "get_many";
    case RequestKind::Push:
      return "push";
    case RequestKind::Observe:
      break;
  }
  return "observe";
}

// The mask is copied into the sender and holds for every event announced through it; the receiver
// is for the host. Capacity bounds the messages waiting to be read, so a host that reads slowly
// holds up the announcements.
std::pair<EventSender, ombrik::async::Receiver<ProviderMessage>> provider_events_channel(
    std::size_t capacity, EventMask mask) {
  auto [tx, rx] = ombrik::async::channel<ProviderMessage>(capacity);
  return {EventSender{std::move(tx), mask}, std::move(rx)};
}

// The task keeps a reference to events across its suspensions, so the caller must keep the sender
// alive until the task has finished. The same holds for the two announcements that follow.
Task<std::expected<void, ProgressError>> announce_connection(
    const EventSender& events, std::uint64_t connection_id,
    std::optional<ombrik::p2p::NodeId> node_id) {
  ConnectionInfo info{connection_id, node_id};
  switch (events.mask.connected) {
    case ConnectEventMode::None:
      co_return std::expected<void, ProgressError>{};
    case ConnectEventMode::Notify: {
      // The result of the send is dropped on purpose: a notice gives the host no say, so a
      // connection goes on even if nobody receives it.
      ProviderMessage notice = ConnectedNotice{info};
      auto sender = events.inner;
      (void)co_await sender.send(std::move(notice));
      co_return std::expected<void, ProgressError>{};
    }
    case ConnectEventMode::Intercept:
      break;
  }
  // Here the host's answer is the result, and a host that is gone or drops the question makes the
  // announcement fail.
  auto [answer, answered] = ombrik::async::oneshot<EventAnswer>();
  ProviderMessage query = ConnectedQuery{info, std::move(answer)};
  co_return co_await ask(events.inner, std::move(query), std::move(answered));
}

Task<void> announce_disconnection(const EventSender& events, std::uint64_t connection_id) {
  // Only None silences this. Under Intercept it is still a plain notice, since a connection that
  // has ended leaves nothing to decide.
  if (events.mask.connected == ConnectEventMode::None)
    co_return;
  ProviderMessage notice = DisconnectedNotice{connection_id};
  auto sender = events.inner;
  (void)co_await sender.send(std::move(notice));
}

// Yields the reporter for an accepted request, or the error for a refused one. copy_request is
// called only in the modes that send a message, so a request that is refused or let through
// unannounced is never copied.
Task<std::expected<RequestReporter, ProgressError>> announce_request(
    const EventSender& events, RequestKind kind, std::function<TransferRequest()> copy_request,
    std::uint64_t connection_id, std::uint64_t request_id) {
  using Updates = RequestReporter::Updates;
  const RequestEventMode mode = mode_of(events.mask, kind);
  Updates updates = Updates::None;
  std::optional<UpdateSender> tx;
  switch (mode) {
    // Refused on the spot, without a message to the host.
    case RequestEventMode::Disabled:
      co_return std::unexpected(ProgressError::permission());
    case RequestEventMode::None:
      // A push writes into this computer's store: without a host decision it is refused.
      if (kind == RequestKind::Push)
        co_return std::unexpected(ProgressError::permission());
      break;
    case RequestEventMode::Notify:
    case RequestEventMode::NotifyLog: {
      auto [utx, urx] = ombrik::async::channel<TransferUpdate>(kUpdateCapacity);
      ProviderMessage notice =
          notice_of(kind, RequestInfo{connection_id, request_id, copy_request()}, std::move(urx));
      auto sender = events.inner;
      // The reporter gets the update sender only if the host took the notice. Otherwise updates
      // stays None and the request runs unreported.
      if (co_await sender.send(std::move(notice))) {
        // Silent and Active both keep the sender, but the report methods send only when Active.
        // Holding it in the Silent case keeps the host's receiver from closing while the request
        // is running.
        updates = mode == RequestEventMode::Notify ? Updates::Silent : Updates::Active;
        tx.emplace(std::move(utx));
      }
      break;
    }
    case RequestEventMode::Intercept:
    case RequestEventMode::InterceptLog: {
      auto [utx, urx] = ombrik::async::channel<TransferUpdate>(kUpdateCapacity);
      auto [answer, answered] = ombrik::async::oneshot<EventAnswer>();
      ProviderMessage query = query_of(kind, RequestInfo{connection_id, request_id, copy_request()},
                                       std::move(urx), std::move(answer));
      // Unlike a notice, a question that cannot be delivered or answered stops the request: every
      // error from ask is passed on, and no reporter is made.
      auto allowed = co_await ask(events.inner, std::move(query), std::move(answered));
      if (!allowed)
        co_return std::unexpected(std::move(allowed.error()));
      updates = mode == RequestEventMode::Intercept ? Updates::Silent : Updates::Active;
      tx.emplace(std::move(utx));
      break;
    }
  }
  // Independent of the request mode, so even a request in mode None has its payload throttled when
  // the mask says so.
  std::optional<ombrik::async::Sender<ProviderMessage>> throttle;
  if (events.mask.throttle == ThrottleEventMode::Intercept)
    throttle.emplace(events.inner);
  co_return RequestReporter(updates, std::move(tx), std::move(throttle), connection_id, request_id);
}

Task<std::expected<void, ProgressError>> RequestReporter::report_started(std::uint64_t index,
                                                                         const Hash& hash,
                                                                         std::uint64_t size) {
  // Active is set only together with an update sender, which is why tx_ is dereferenced below
  // without a check of its own.
  if (updates_ != Updates::Active)
    co_return std::expected<void, ProgressError>{};
  TransferUpdate update{TransferUpdate::Started{index, hash, size}};
  // Waits for room, so the start of a blob is not lost to a full channel. If the host has dropped
  // its receiver, the caller gets an internal error.
  if (!co_await tx_->send(std::move(update)))
    co_return std::unexpected(ProgressError::internal(RpcError::send()));
  co_return std::expected<void, ProgressError>{};
}

Task<std::expected<void, ProgressError>> RequestReporter::report_payload(std::uint64_t,
                                                                         std::uint64_t offset,
                                                                         std::uint64_t length) {
  // try_send does not wait, so a full channel costs a progress item instead of delaying the
  // transfer. The loss is bearable because each item carries the end position: offset 32,768 and
  // length 16,384 report 49,152, and a later item supersedes it.
  if (updates_ == Updates::Active)
    (void)tx_->try_send(TransferUpdate{TransferUpdate::Progress{offset + length}});
  if (!throttle_)
    co_return std::expected<void, ProgressError>{};
  auto [answer, answered] = ombrik::async::oneshot<EventAnswer>();
  // The host sees the length of this piece alone, not its position. Waiting for the answer is what
  // slows the transfer, and a refusal comes back to the caller as an error.
  ProviderMessage query =
      ThrottleQuery{ThrottleInfo{connection_id_, request_id_, length}, std::move(answer)};
  co_return co_await ask(*throttle_, std::move(query), std::move(answered));
}

// Waits for room, where Progress would be dropped, so that the end of a transfer gets through a
// full channel. A failed send is ignored: the transfer is over and nothing is left to stop.
Task<void> RequestReporter::send_final(TransferUpdate update) {
  if (updates_ != Updates::Active)
    co_return;
  (void)co_await tx_->send(std::move(update));
}

// Hands back the task of send_final without being a coroutine itself; the tally travels by value
// inside the update, so the task refers to nothing of the caller's but the reporter.
Task<void> RequestReporter::report_completed(TransferTally tally) {
  return send_final(TransferUpdate{TransferUpdate::Completed{tally}});
}

Task<void> RequestReporter::report_aborted(TransferTally tally) {
  return send_final(TransferUpdate{TransferUpdate::Aborted{tally}});
}

// A refusal by the host keeps its meaning as Limit or Permission, while a host that vanished or
// left a question unanswered comes out as Internal.
ErrorCode progress_error_code(const ProgressError& error) {
  switch (error.kind()) {
    case ProgressError::Kind::Limit:
      return ErrorCode::Limit;
    case ProgressError::Kind::Permission:
      return ErrorCode::Permission;
    case ProgressError::Kind::Internal:
      break;
  }
  return ErrorCode::Internal;
}

}  // namespace ovra_blobs::provider::events
