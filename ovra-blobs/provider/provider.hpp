// The provider: the serving side of "/ovra-bytes/4". One task per accepted connection announces
// it to the host (events.hpp) and accepts the getter's bidirectional streams; one task per
// stream reads the stream's one request, announces it, serves it out of the local store and ends
// the stream: finished after a success, reset (and for a push also stopped) with the ErrorCode of
// a failure. A request that cannot be read gets no response byte and no event.
//
// Log events: target ovra_blobs::provider, in the spans "connection{connection_id=..}" and
// "stream{stream_id=..}".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ovra-blobs/api/errors.hpp"
#include "ovra-blobs/api/protocol.hpp"
#include "ovra-blobs/api/span.hpp"
#include "ovra-blobs/api/store.hpp"
#include "ovra-blobs/provider/events.hpp"
#include "platform/p2p/connection.hpp"

namespace ovra_blobs::provider {

struct ProviderOptions {
  // Streams of one connection served at once; the next waits in accept_bi until one ends.
  std::size_t max_streams = 16;
};

// One request stream as the serving code sees it: both halves, when it was accepted, the ids the
// events carry, the event sender and what was read and written.
struct RequestStream {
  std::unique_ptr<ombrik::p2p::RecvStream> recv;
  std::unique_ptr<ombrik::p2p::SendStream> send;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::uint64_t connection_id = 0;
  std::uint64_t request_id = 0;  // the stream's id / 4
  events::EventSender events;
  std::uint64_t request_read = 0;
  std::uint64_t payload_sent = 0;
  std::uint64_t overhead_sent = 0;
  Span span;  // "stream{stream_id=..}" inside the connection's span
  // The range values that the connection's requests hold while they are served, shared by its
  // streams: at most kMaxConnectionRangeValues. None: only the per-request bound holds.
  std::shared_ptr<std::atomic<std::uint64_t>> ranges_in_use = nullptr;

  // The counters and the time since `start`.
  events::TransferTally tally() const;
};

// What ended a stream's handling.
using StreamError = std::variant<IoError, ProgressError, HandleGetError, HandleGetManyError,
                                 HandlePushError, HandleObserveError>;
// The error's text and its causes, each after ": ".
std::string stream_error_text(const StreamError& error);
// The code the stream is reset with: Limit 2 and Permission 1 for a refusal of the host's, on its
// own or inside an export failure; 3 for everything else.
ErrorCode stream_error_code(const StreamError& error);

// Whether a failed get or get-many says something about this provider and is logged as a
// warning: not for a refusal of the host's (limit, permission), a failed write to the getter,
// an encoding that found the stored data wrong, a missing or cut stored blob, and for a get an
// invalid hash sequence or offset.
bool provider_error_should_log(const HandleGetError& error);
bool provider_error_should_log(const HandleGetManyError& error);

// The provider's shared state, fixed at creation.
struct BlobsInner {
  Store store;
  events::EventSender events;
  ProviderOptions options;
};

// What the host registers for kBlobsAlpn. Copies share one BlobsInner.
class BlobsProtocol {
 public:
  explicit BlobsProtocol(std::shared_ptr<const BlobsInner> inner) : inner_(std::move(inner)) {}

  // provider_handle_connection with clones of the store and the sender; returns when the
  // connection's accept loop ends (its streams may still be served).
  Task<void> accept(ombrik::p2p::ConnectionPtr connection) const;
  const BlobsInner& inner() const { return *inner_; }
  // "BlobsProtocol { inner: BlobsInner { store: Store, events: EventSender { mask: ... } } }".
  std::string debug() const;

 private:
  std::shared_ptr<const BlobsInner> inner_;
};

// The provider over `store`, answering to the host behind `events`.
BlobsProtocol blobs_protocol_new(Store store, events::EventSender events,
                                 ProviderOptions options = {});

// Serves one connection: the connection event (a refusal closes it with the refusal's code and
// reason text, logged at debug level "closing connection: {}"), then one stream task per
// accepted stream, at most options.max_streams at once, until accepting fails; then the
// disconnection event.
Task<void> provider_handle_connection(ombrik::p2p::ConnectionPtr connection, Store store,
                                      events::EventSender events, ProviderOptions options = {});

// Reads, announces, serves and ends the one request of `stream` (see the file comment).
Task<std::expected<void, StreamError>> provider_handle_stream(RequestStream stream, Store store);

// ---- Serving (serve.cpp). Each writes to, or for a push reads from, the request's stream.

// One blob's response: its size header, then the parents and leaves of `ranges` of the store's
// verified export, each checked by ExportVerifiedRules; reports Started before the header and
// each leaf's payload after it is written.
Task<std::expected<void, ExportVerifiedError>> send_blob(const Store& store, std::uint64_t index,
                                                         const Hash& hash,
                                                         const ChunkRanges& ranges,
                                                         RequestStream& stream,
                                                         events::RequestReporter& reporter);
// The root's ranges, then each child's (k - 1 of the stored sequence for index k) until the
// request's last non-empty index or the end of the sequence. "Invalid hash sequence" for a root
// that is not whole hashes.
Task<std::expected<void, HandleGetError>> serve_get(const Store& store, const GetRequest& request,
                                                    RequestStream& stream,
                                                    events::RequestReporter& reporter);
// Each hash of the list whose ranges are not empty, in list order.
Task<std::expected<void, HandleGetManyError>> serve_get_many(const Store& store,
                                                             const GetManyRequest& request,
                                                             RequestStream& stream,
                                                             events::RequestReporter& reporter);
// Verifies the pushed blobs read from `recv` and imports them: the root (when its ranges are not
// empty), then the requested children named by the stored sequence. Nothing is written back.
Task<std::expected<void, HandlePushError>> serve_push(const Store& store,
                                                      const PushRequest& request,
                                                      ombrik::p2p::RecvStream& recv);
// The blob's bitfield now, then each change, until the getter stops reading.
Task<std::expected<void, HandleObserveError>> serve_observe(const Store& store,
                                                            const TransferObserveRequest& request,
                                                            RequestStream& stream);

}  // namespace ovra_blobs::provider
