/*
 * Accepts a connection's streams and carries each one from the first read to its finish or reset.
 * The accept loop takes a place from StreamSlots before it waits for a stream, then hands that
 * place to a spawned task, which gives it back when it ends. Within a task the order is fixed:
 * read the request, charge its range values to the connection's shared count, announce it to the
 * host, serve it, then end the stream and report the tally. Errors travel back as StreamError,
 * from which the stream's reset code and the log text are derived.
 */
#include "ovra-blobs/provider/provider.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "ovra-blobs/provider/log.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/watch.hpp"

namespace ovra_blobs::provider {

namespace {

using events::RequestKind;
using events::RequestReporter;

// The streams of one connection being served; accepting waits while all places are taken.
class StreamSlots {
 public:
  // A maximum of 0 is raised to 1, since with no places acquire would never return.
  explicit StreamSlots(std::size_t max) : max_(std::max<std::size_t>(1, max)) {}

  Task<> acquire() {
    for (;;) {
      // Read before the count is looked at, so that a release landing in between is not missed. If
      // the version is 7 here, the look alone makes it 8; a release in between makes it 9, and the
      // wait for a change after 8 ends at once.
      const std::uint64_t seen = active_.version();
      bool taken = false;
      active_.modify([&](std::size_t& n) {
        if (n < max_) {
          ++n;
          taken = true;
        }
      });
      if (taken)
        co_return;
      // The look above moved the version past `seen`: wait for a change after it.
      (void)co_await active_.changed(seen + 1);
    }
  }
  // Must be called once per successful acquire. The count is unsigned, so a release too many at
  // zero would wrap to a huge number and acquire would find no place again.
  void release() {
    active_.modify([](std::size_t& n) { --n; });
  }

 private:
  const std::size_t max_;
  ombrik::async::Watch<std::size_t> active_{0};
};

// Gives its place back when the stream's task ends, however it ends.
class SlotGuard {
 public:
  explicit SlotGuard(std::shared_ptr<StreamSlots> slots) : slots_(std::move(slots)) {}
  // Moving leaves the source's pointer null, so its destructor releases nothing and the place is
  // given back once, by the last holder. Declaring the move also rules out copies, which would
  // release twice.
  SlotGuard(SlotGuard&& other) noexcept = default;
  ~SlotGuard() {
    if (slots_)
      slots_->release();
  }

 private:
  std::shared_ptr<StreamSlots> slots_;
};

RequestKind kind_of(RequestType type) {
  switch (type) {
    case RequestType::Get:
      return RequestKind::Get;
    case RequestType::GetMany:
      return RequestKind::GetMany;
    case RequestType::Push:
      return RequestKind::Push;
    case RequestType::Observe:
      break;
  }
  // Also the result for a type without a case above. A new request type needs its own case, or
  // provider_handle_stream would take it for an observe request and its std::get would throw.
  return RequestKind::Observe;
}

bool export_error_should_log(const ExportVerifiedError& error) {
  switch (error.kind()) {
    case ExportVerifiedError::Kind::ClientError:
      // A Limit or Permission is the host's own decision and stays out of the warnings; only
      // Internal, such as a dropped answer, is worth one.
      return error.client()->kind() == ProgressError::Kind::Internal;
    case ExportVerifiedError::Kind::ExportVerifiedIo:
      return false;
    case ExportVerifiedError::Kind::ExportVerifiedInner: {
      // An encode error without an I/O cause gives a null pointer here and is not logged. With
      // one, everything but a missing or truncated blob is.
      const IoError* io = error.encode_error()->io_error();
      return io != nullptr && io->kind() != IoErrorKind::kNotFound &&
             io->kind() != IoErrorKind::kUnexpectedEof;
    }
    case ExportVerifiedError::Kind::Send:
    case ExportVerifiedError::Kind::OneshotRecv:
      break;
  }
  return true;
}

// A null `error` stands for a failure with no export behind it and gives Internal. Only a
// ClientError carries the host's own code through to the getter.
ErrorCode export_error_code(const ExportVerifiedError* error) {
  if (error != nullptr && error->kind() == ExportVerifiedError::Kind::ClientError)
    return events::progress_error_code(*error->client());
  return ErrorCode::Internal;
}

// Resets the sending side and stops the receiving side with the refusal's code.
void refuse_stream(RequestStream& stream, const ProgressError& error) {
  const auto code = static_cast<std::uint64_t>(events::progress_error_code(error));
  stream.send->reset(code);
  stream.recv->stop(code);
}

// The range values a request holds in its connection's count while it is served; a charge of
// none (a request that was not read) holds nothing.
struct RangeCharge {
  std::shared_ptr<std::atomic<std::uint64_t>> in_use;
  std::uint64_t values = 0;
  bool charged() const { return in_use != nullptr && values != 0; }
  // Runs when the coroutine's frame goes, so every early return gives the values back. A copy of a
  // charge would subtract them a second time, so it must stay a single local.
  ~RangeCharge() {
    if (charged())
      in_use->fetch_sub(values);
  }
};

// `slot` is not read: it is a parameter so that it lives in the coroutine's frame and frees the
// place when the frame is destroyed. The span is copied first because `stream` is moved away
// before the error is logged.
Task<void> stream_task(Store store, RequestStream stream, [[maybe_unused]] SlotGuard slot) {
  const Span span = stream.span;
  auto handled = co_await provider_handle_stream(std::move(stream), std::move(store));
  if (!handled)
    log_in(span, spdlog::level::debug, "stream failed: {}", stream_error_text(handled.error()));
}

// Ends a served get or get-many: the warning, the reset, the report, then the finish.
template <class Error>
Task<std::expected<void, StreamError>> end_get(RequestStream& stream, RequestReporter& reporter,
                                               std::expected<void, Error> served,
                                               std::string_view what) {
  if (!served) {
    const Error& error = served.error();
    if (provider_error_should_log(error))
      log_in(stream.span, spdlog::level::warn, "{} request failed: {}", what, error.text());
    // The reset goes out before the report, because report_aborted may wait for room in the update
    // channel and the getter should not wait on a slow host. `error` refers into `served`, so the
    // move comes last.
    stream.send->reset(static_cast<std::uint64_t>(stream_error_code(StreamError(error))));
    co_await reporter.report_aborted(stream.tally());
    co_return std::unexpected(StreamError(std::move(served.error())));
  }
  co_await reporter.report_completed(stream.tally());
  (void)co_await stream.send->finish();
  co_return std::expected<void, StreamError>{};
}

}  // namespace

events::TransferTally RequestStream::tally() const {
  return {payload_sent, overhead_sent, request_read,
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                               start)};
}

// Every alternative of StreamError must offer text(), or this visitor does not compile.
std::string stream_error_text(const StreamError& error) {
  return std::visit([](const auto& e) { return e.text(); }, error);
}

ErrorCode stream_error_code(const StreamError& error) {
  if (const auto* progress = std::get_if<ProgressError>(&error))
    return events::progress_error_code(*progress);
  if (const auto* get = std::get_if<HandleGetError>(&error))
    return export_error_code(get->source());
  if (const auto* many = std::get_if<HandleGetManyError>(&error))
    return export_error_code(&many->source());
  if (const auto* push = std::get_if<HandlePushError>(&error))
    return export_error_code(push->export_error());
  return ErrorCode::Internal;
}

bool provider_error_should_log(const HandleGetError& error) {
  // Also guards the dereference below: source() is only followed for an export failure.
  if (error.kind() != HandleGetError::Kind::ExportVerified)
    return false;
  return export_error_should_log(*error.source());
}

bool provider_error_should_log(const HandleGetManyError& error) {
  return export_error_should_log(error.source());
}

Task<void> BlobsProtocol::accept(ombrik::p2p::ConnectionPtr connection) const {
  co_await provider_handle_connection(std::move(connection), inner_->store, inner_->events,
                                      inner_->options);
}

std::string BlobsProtocol::debug() const {
  // The store appears as the fixed word "Store" and the options are left out; only the mask is
  // live data. Doubled braces are fmt's escape for a single one.
  return fmt::format(
      "BlobsProtocol {{ inner: BlobsInner {{ store: Store, events: EventSender {{ "
      "mask: {} }} }} }}",
      inner_->events.mask.debug());
}

BlobsProtocol blobs_protocol_new(Store store, events::EventSender events, ProviderOptions options) {
  return BlobsProtocol(
      std::make_shared<const BlobsInner>(BlobsInner{std::move(store), std::move(events), options}));
}

Task<void> provider_handle_connection(ombrik::p2p::ConnectionPtr connection, Store store,
                                      events::EventSender events, ProviderOptions options) {
  const std::uint64_t id = connection->id();
  const Span span(Span(), "connection", fmt::format("connection_id={}", id));
  // No stream is accepted until the host has answered. A refused connection returns before the
  // loop, so it gets no disconnection event either.
  auto admitted = co_await events::announce_connection(events, id, connection->remote_node_id());
  if (!admitted) {
    const ErrorCode code = events::progress_error_code(admitted.error());
    connection->close(static_cast<std::uint64_t>(code), error_code_reason(code));
    log_in(span, spdlog::level::debug, "closing connection: {}", admitted.error().text());
    co_return;
  }

  auto executor = co_await boost::asio::this_coro::executor;
  auto slots = std::make_shared<StreamSlots>(options.max_streams);
  auto ranges_in_use = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (;;) {
    // The place is taken before accept_bi, so surplus streams stay unaccepted instead of piling up
    // as tasks. The guard is made at once, so the place also comes back when accepting fails and
    // the loop breaks.
    co_await slots->acquire();
    SlotGuard slot(slots);
    auto accepted = co_await connection->accept_bi();
    if (!accepted)
      break;
    // Integer division drops the low two bits of the id: stream id 12 becomes request 3.
    const std::uint64_t request_id = accepted->send->id() / 4;
    RequestStream stream{
        .recv = std::move(accepted->recv),
        .send = std::move(accepted->send),
        .start = std::chrono::steady_clock::now(),
        .connection_id = id,
        .request_id = request_id,
        .events = events,
        .span = Span(span, "stream", fmt::format("stream_id={}", request_id)),
        .ranges_in_use = ranges_in_use,
    };
    // The task owns copies of the store and the sender and shares the range count, so it can
    // outlive this loop and this coroutine.
    ombrik::async::spawn(executor, stream_task(store, std::move(stream), std::move(slot)));
  }
  // Sent when accepting ends, without waiting for the spawned stream tasks, so the host may still
  // receive updates and throttle queries of this connection afterwards.
  co_await events::announce_disconnection(events, id);
}

Task<std::expected<void, StreamError>> provider_handle_stream(RequestStream stream, Store store) {
  using Out = std::expected<void, StreamError>;
  // A request may hold what the connection's other requests leave of its range values.
  std::uint64_t max_values = kMaxRangeValues;
  if (stream.ranges_in_use) {
    // The inner min keeps the subtraction from wrapping: the count can pass the limit for a
    // moment, while a request that went over still holds its charge.
    const std::uint64_t in_use = stream.ranges_in_use->load();
    max_values = std::min(max_values,
                          kMaxConnectionRangeValues - std::min(in_use, kMaxConnectionRangeValues));
  }
  auto read = co_await read_transfer_request(*stream.recv, max_values);
  RangeCharge charge{stream.ranges_in_use, read ? read->range_values : 0};
  // The count is checked again because other streams may have charged theirs during the read. If
  // both limits were 100 with 60 in use, two streams would each be allowed 40: the first brings
  // the sum to 100 and passes, the second to 140 and is refused. The amount added is what `charge`
  // subtracts later, also after a refusal.
  const bool over =
      read && stream.ranges_in_use &&
      stream.ranges_in_use->fetch_add(charge.values) + charge.values > kMaxConnectionRangeValues;
  if (!read || over) {
    IoError error = read ? IoError(IoErrorKind::kInvalidData, std::string(kTooManyRanges))
                         : std::move(read.error());
    // Matched by message, so an error from the reader with this text is answered like the one
    // built above. Other read errors return without a code being set here.
    if (error.message() == kTooManyRanges) {
      // Refused before anything is served: the getter learns it asked for too much.
      const auto code = static_cast<std::uint64_t>(ErrorCode::Limit);
      stream.send->reset(code);
      stream.recv->stop(code);
    }
    co_return Out(std::unexpect, std::move(error));
  }
  stream.request_read = read->request_read;
  // Refers into `read`, which must stay in place until serving ends; the copy lambda below borrows
  // it as well.
  const TransferRequest& request = read->request;
  const RequestKind kind = kind_of(request_type(request));

  auto copy = [&request] { return request; };
  auto reporter = co_await events::announce_request(stream.events, kind, copy, stream.connection_id,
                                                    stream.request_id);
  if (!reporter) {
    refuse_stream(stream, reporter.error());
    co_return Out(std::unexpect, std::move(reporter.error()));
  }

  // Handled before the receiving half is dropped, since the pushed blobs follow the request on
  // that same half. This is also why a failure stops that half as well as resetting the sending
  // one.
  if (kind == RequestKind::Push) {
    auto pushed = co_await serve_push(store, std::get<PushRequest>(request), *stream.recv);
    if (!pushed) {
      const auto code = static_cast<std::uint64_t>(stream_error_code(StreamError(pushed.error())));
      stream.send->reset(code);
      stream.recv->stop(code);
      co_await reporter->report_aborted(stream.tally());
      co_return Out(std::unexpect, std::move(pushed.error()));
    }
    (void)co_await stream.send->finish();
    // Unlike in end_get, the finish comes first, so the pusher does not wait for the host to make
    // room for the final update.
    co_await reporter->report_completed(stream.tally());
    co_return Out{};
  }

  // The request's end has been read with its body.
  stream.recv.reset();
  switch (kind) {
    case RequestKind::Get: {
      log_in(stream.span, spdlog::level::debug, "get received request hash={}",
             std::get<GetRequest>(request).hash.to_hex());
      auto served = co_await serve_get(store, std::get<GetRequest>(request), stream, *reporter);
      co_return co_await end_get(stream, *reporter, std::move(served), "get");
    }
    case RequestKind::GetMany: {
      log_in(stream.span, spdlog::level::debug, "get_many received request");
      auto served =
          co_await serve_get_many(store, std::get<GetManyRequest>(request), stream, *reporter);
      co_return co_await end_get(stream, *reporter, std::move(served), "get_many");
    }
    default:
      break;
  }
  // Only an observe request gets this far: a push has returned above, and both get cases return
  // from the switch.
  auto observed = co_await serve_observe(store, std::get<TransferObserveRequest>(request), stream);
  if (!observed) {
    // Only this kind earns a warning; the others still reach stream_task's debug line through the
    // returned error.
    if (observed.error().kind() == HandleObserveError::Kind::ObserveStreamClosed) {
      log_in(stream.span, spdlog::level::warn, "observe request failed: {}",
             observed.error().text());
    }
    stream.send->reset(static_cast<std::uint64_t>(ErrorCode::Internal));
    co_await reporter->report_aborted(stream.tally());
    co_return Out(std::unexpect, std::move(observed.error()));
  }
  co_await reporter->report_completed(stream.tally());
  (void)co_await stream.send->finish();
  co_return Out{};
}

}  // namespace ovra_blobs::provider
