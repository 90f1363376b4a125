// The provider's window to its host: an in-process channel of events about connections,
// requests and transfer progress, through which the host admits or refuses a connection, a
// request or a further run of data. What the provider sends, and whether it waits for an answer,
// is chosen per kind by the EventMask of the EventSender.
//
// There is no sender without a host: a provider is always built with the sender of a channel
// that its host reads (provider_events_channel), and a kind the host does not decide on is
// refused unless its mode says it needs no decision.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ovra-blobs/api/errors.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/api/protocol.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/p2p/key.hpp"

namespace ovra_blobs::provider::events {

using ombrik::async::Task;

enum class ConnectEventMode : std::uint8_t {
  None = 0,       // connections are served without a word
  Notify = 1,     // the host hears of each connection
  Intercept = 2,  // the host admits each connection before it is served
};
enum class RequestEventMode : std::uint8_t {
  None = 0,
  Notify = 1,
  Intercept = 2,
  NotifyLog = 3,     // Notify, and the host receives the transfer's updates
  InterceptLog = 4,  // Intercept, and the host receives the transfer's updates
  Disabled = 5,      // refused with permission, without a word to the host
};
enum class ObserveEventMode : std::uint8_t {
  None = 0,
  Notify = 1,
  Intercept = 2,
  Disabled = 3,
};
enum class ThrottleEventMode : std::uint8_t {
  None = 0,
  Intercept = 1,  // the host admits each run of data written
};

// One mode per kind. The default admits nothing without the host: connections and gets are
// intercepted, get-many, push and observe disabled.
struct EventMask {
  ConnectEventMode connected = ConnectEventMode::Intercept;
  RequestEventMode get = RequestEventMode::Intercept;
  RequestEventMode get_many = RequestEventMode::Disabled;
  RequestEventMode push = RequestEventMode::Disabled;
  ObserveEventMode observe = ObserveEventMode::Disabled;
  ThrottleEventMode throttle = ThrottleEventMode::None;

  // The six mode bytes in field order.
  std::array<std::uint8_t, 6> to_bytes() const;
  // "EventMask { connected: Intercept, get: InterceptLog, ... }".
  std::string debug() const;
  friend bool operator==(const EventMask&, const EventMask&) = default;
};

// The host's negative answer.
enum class EventRefusal : std::uint8_t {
  Limit = 0,
  Permission = 1,
};
// The host's answer to a query: allowed, or a refusal.
using EventAnswer = std::expected<void, EventRefusal>;
using AnswerSender = ombrik::async::OneshotSender<EventAnswer>;

struct ConnectionInfo {
  std::uint64_t connection_id = 0;
  std::optional<ombrik::p2p::NodeId> node_id;
};

// A copy of the decoded request, with the connection and the stream (its id / 4) it came on.
struct RequestInfo {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  TransferRequest request;
};

struct ThrottleInfo {
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;
  std::uint64_t size = 0;  // payload bytes just written
};

// What a transfer wrote and read, and for how long.
struct TransferTally {
  std::uint64_t payload_sent = 0;   // chunk data
  std::uint64_t overhead_sent = 0;  // size headers, parent pairs, observe messages
  std::uint64_t request_read = 0;
  std::chrono::nanoseconds elapsed{0};  // since the stream was accepted
};

// The updates of one request, in order: for each blob Started then Progress items, then one
// Completed or Aborted.
struct TransferUpdate {
  struct Started {
    std::uint64_t index = 0;  // the blob's position in the request
    Hash hash;
    std::uint64_t size = 0;
  };
  struct Progress {
    std::uint64_t end_offset = 0;  // just after the last payload bytes written
  };
  struct Completed {
    TransferTally tally;
  };
  struct Aborted {
    TransferTally tally;
  };
  std::variant<Started, Progress, Completed, Aborted> value;
};

// The update channel of one request holds this many updates.
inline constexpr std::size_t kUpdateCapacity = 32;
using UpdateSender = ombrik::async::Sender<TransferUpdate>;
using UpdateReceiver = ombrik::async::Receiver<TransferUpdate>;

enum class RequestKind : std::uint8_t { Get, GetMany, Push, Observe };
// "get", "get_many", "push", "observe".
std::string_view request_kind_name(RequestKind kind);

struct ConnectedQuery {
  ConnectionInfo info;
  AnswerSender answer;
};
struct ConnectedNotice {
  ConnectionInfo info;
};
struct DisconnectedNotice {
  std::uint64_t connection_id = 0;
};
// A request the host must answer before it is served; its updates follow on `updates`.
template <RequestKind K>
struct RequestQuery {
  RequestInfo info;
  UpdateReceiver updates;
  AnswerSender answer;
};
// A request the host only hears of.
template <RequestKind K>
struct RequestNotice {
  RequestInfo info;
  UpdateReceiver updates;
};
struct ThrottleQuery {
  ThrottleInfo info;
  AnswerSender answer;
};

using GetQuery = RequestQuery<RequestKind::Get>;
using GetNotice = RequestNotice<RequestKind::Get>;
using GetManyQuery = RequestQuery<RequestKind::GetMany>;
using GetManyNotice = RequestNotice<RequestKind::GetMany>;
using PushQuery = RequestQuery<RequestKind::Push>;
using PushNotice = RequestNotice<RequestKind::Push>;
using ObserveQuery = RequestQuery<RequestKind::Observe>;
using ObserveNotice = RequestNotice<RequestKind::Observe>;

using ProviderMessage = std::variant<ConnectedQuery, ConnectedNotice, DisconnectedNotice, GetQuery,
                                     GetNotice, GetManyQuery, GetManyNotice, PushQuery, PushNotice,
                                     ObserveQuery, ObserveNotice, ThrottleQuery>;

// The provider's end of the event channel and the modes it sends under. Clones share the
// channel.
struct EventSender {
  ombrik::async::Sender<ProviderMessage> inner;
  EventMask mask;
};

// A channel of `capacity` messages (at least 1; 0 stops the process with "mpsc bounded channel
// requires buffer > 0"): the sender for the provider and the receiving end for the host, which
// must answer every query it takes and keep reading until the channel closes.
std::pair<EventSender, ombrik::async::Receiver<ProviderMessage>> provider_events_channel(
    std::size_t capacity, EventMask mask);

// The connection event under `connected`: None sends nothing; Notify sends ConnectedNotice
// (a failed send is ignored); Intercept sends ConnectedQuery and waits: a refusal gives Limit
// or Permission, a failed send or a dropped answer Internal.
Task<std::expected<void, ProgressError>> announce_connection(
    const EventSender& events, std::uint64_t connection_id,
    std::optional<ombrik::p2p::NodeId> node_id);
// DisconnectedNotice, unless `connected` is None; a failed send is ignored.
Task<void> announce_disconnection(const EventSender& events, std::uint64_t connection_id);

// What announce_request leaves for the rest of one request: where its updates go and whether
// each payload run is to be admitted. Dropping it closes the update channel.
class RequestReporter {
 public:
  enum class Updates : std::uint8_t {
    None,    // no channel
    Silent,  // a channel held open, nothing sent on it
    Active,  // updates are sent
  };

  RequestReporter() = default;
  RequestReporter(Updates updates, std::optional<UpdateSender> tx,
                  std::optional<ombrik::async::Sender<ProviderMessage>> throttle,
                  std::uint64_t connection_id, std::uint64_t request_id)
      : updates_(updates),
        tx_(std::move(tx)),
        throttle_(std::move(throttle)),
        connection_id_(connection_id),
        request_id_(request_id) {}

  Updates updates() const { return updates_; }
  bool throttled() const { return throttle_.has_value(); }

  // Started, waiting for room, when updates are active; Internal when the host dropped its end.
  Task<std::expected<void, ProgressError>> report_started(std::uint64_t index, const Hash& hash,
                                                          std::uint64_t size);
  // Offers Progress {offset + length} without waiting (dropped when the channel is full or
  // closed), then, when throttled, asks ThrottleQuery {length}: a refusal gives Limit or
  // Permission, a failed send or answer Internal.
  Task<std::expected<void, ProgressError>> report_payload(std::uint64_t index, std::uint64_t offset,
                                                          std::uint64_t length);
  // Completed or Aborted with `tally`, waiting for room, when updates are active; a failure is
  // ignored.
  Task<void> report_completed(TransferTally tally);
  Task<void> report_aborted(TransferTally tally);

 private:
  Task<void> send_final(TransferUpdate update);

  Updates updates_ = Updates::None;
  std::optional<UpdateSender> tx_;
  std::optional<ombrik::async::Sender<ProviderMessage>> throttle_;
  std::uint64_t connection_id_ = 0;
  std::uint64_t request_id_ = 0;
};

// The request event of `kind` under its mode: Disabled fails with Permission and sends nothing;
// None gives no updates (for a push, which then has nobody to decide on it, Permission);
// Notify and NotifyLog send the notice with a fresh update channel (a failed send leaves no
// updates); Intercept and InterceptLog send the query and wait for the answer (a refusal gives
// Limit or Permission, a failed send or a dropped answer Internal). The copy of the request is
// made only when a message is sent. A throttle mode of Intercept keeps the event channel for
// report_payload.
Task<std::expected<RequestReporter, ProgressError>> announce_request(
    const EventSender& events, RequestKind kind, std::function<TransferRequest()> copy_request,
    std::uint64_t connection_id, std::uint64_t request_id);

// The stream code of a refusal or failure of the host's: Limit 2, Permission 1, Internal 3.
ErrorCode progress_error_code(const ProgressError& error);

}  // namespace ovra_blobs::provider::events
