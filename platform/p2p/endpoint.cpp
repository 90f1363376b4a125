// The public handles of the QUIC endpoint: each call goes to the core's strand
// (detail/endpoint_core.hpp) and wraps what the core gives back.
#include "platform/p2p/endpoint.hpp"

#include <boost/asio/post.hpp>

#include "platform/p2p/detail/endpoint_core.hpp"
#include "platform/p2p/detail/endpoint_stats.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using boost::asio::ip::udp;
using detail::Conn;
using detail::EndpointCore;
using detail::Stream;

// Sending half of a stream. It shares its Stream with the QuicRecvStream that make_bi() creates
// beside it, so each half ends its own direction. Dropping the handle before finish() has
// succeeded or reset() was called resets the stream with code 0, so the peer does not take cut-off
// data for a complete stream.
class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<EndpointCore> core, std::shared_ptr<Conn> conn,
                 std::shared_ptr<Stream> stream)
      : core_(std::move(core)), conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~QuicSendStream() override {
    // The posted reset holds its own references to the core, the connection and the stream, so it
    // can run after this object is gone.
    if (!done_)
      reset(0);
  }

  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_->id); }

  // The bytes are passed on as a span and not copied here, so the caller keeps them in place until
  // the task ends.
  Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    co_return co_await detail::on_strand(core_->strand(),
                                         core_->stream_write(conn_, stream_, data));
  }

  // One trip to the strand for all the parts.
  Task<Result<>> write_all_gathered(std::span<const std::span<const std::uint8_t>> parts) override {
    co_return co_await detail::on_strand(core_->strand(), write_parts(parts));
  }

  Task<Result<>> finish() override {
    auto result = co_await detail::on_strand(core_->strand(), core_->stream_finish(conn_, stream_));
    // A failed finish() leaves done_ false, so the destructor still resets the stream. done_ is
    // touched on the caller's side and not on the strand, so calls on one handle must not overlap.
    if (result)
      done_ = true;
    co_return result;
  }

  void reset(std::uint64_t code) override {
    // Set before the post, so that the destructor does not follow with a second reset of code 0.
    // The caller does not wait for the reset and learns nothing of its outcome.
    done_ = true;
    asio::post(core_->strand(), [core = core_, conn = conn_, stream = stream_, code] {
      core->stream_reset(conn, stream, code);
    });
  }

  Task<Result<std::optional<std::uint64_t>>> stopped() override {
    co_return co_await detail::on_strand(core_->strand(), core_->stream_stopped(conn_, stream_));
  }

 private:
  // Runs wholly on the strand, so it awaits the core directly. The first failure ends it: with
  // three parts and an error in the second, the first has been handed over and the third is not
  // tried. No parts at all is a success.
  Task<Result<>> write_parts(std::span<const std::span<const std::uint8_t>> parts) {
    for (const auto part : parts) {
      if (auto written = co_await core_->stream_write(conn_, stream_, part); !written)
        co_return written;
    }
    co_return Result<>{};
  }

  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;
  // Finished or reset: nothing to do on destruction.
  bool done_ = false;
};

// Receiving half of a stream. Dropping it before the end was read, a read failed or stop() was
// called asks the core to stop the stream with code 0.
class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<EndpointCore> core, std::shared_ptr<Conn> conn,
                 std::shared_ptr<Stream> stream)
      : core_(std::move(core)), conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~QuicRecvStream() override {
    if (!ended_)
      stop(0);
  }

  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_->id); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto result =
        co_await detail::on_strand(core_->strand(), core_->stream_read(conn_, stream_, buffer));
    // A count of 0 is taken for the end of the stream, and an error is final too; after either one
    // the destructor has nothing left to stop.
    if (!result || *result == 0) {
      ended_ = true;
      // A reset is recognised by the start of the error's text, so the core's wording and this one
      // must change together; otherwise reset_code() stays empty. The code itself is fetched by a
      // second trip, since the strand owns the Stream's state.
      if (!result && result.error().message().starts_with("stream reset by peer")) {
        auto code = co_await detail::on_strand(core_->strand(), reset_code_of());
        reset_code_ = code;
      }
    }
    co_return result;
  }

  void stop(std::uint64_t code) override {
    ended_ = true;
    asio::post(core_->strand(), [core = core_, conn = conn_, stream = stream_, code] {
      core->stream_stop(conn, stream, code);
    });
  }

  std::optional<std::uint64_t> reset_code() const override { return reset_code_; }

 private:
  // A coroutine just so that the field is read on the strand.
  Task<std::optional<std::uint64_t>> reset_code_of() { co_return stream_->reset_code; }

  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;
  // The end was read, a read failed or the stream was stopped: nothing to do on destruction.
  bool ended_ = false;
  // A copy kept in the handle, so that reset_code() answers without a trip to the strand. Empty
  // until a read_some() has failed with the peer's reset.
  std::optional<std::uint64_t> reset_code_;
};

// Both halves get the same Stream. An error passes through before any handle exists, so no
// destructor resets or stops anything.
Result<BiStream> make_bi(const std::shared_ptr<EndpointCore>& core, const std::shared_ptr<Conn>& c,
                         Result<std::shared_ptr<Stream>> s) {
  if (!s)
    return std::unexpected(s.error());
  return BiStream{std::make_unique<QuicSendStream>(core, c, *s),
                  std::make_unique<QuicRecvStream>(core, c, *s)};
}

// Handle of one connection. Most calls go to the strand, but the close reason lives under
// conn_->public_mutex so that any thread can read it at once. Dropping the handle closes the
// connection with code 0.
class QuicConnection final : public Connection {
 public:
  QuicConnection(std::shared_ptr<EndpointCore> core, std::shared_ptr<Conn> conn)
      : core_(std::move(core)), conn_(std::move(conn)), remote_(*conn_->peer) {}
  ~QuicConnection() override { close(0, ""); }

  const NodeId& remote_node_id() const override { return remote_; }
  std::uint64_t id() const override { return conn_->id; }
  const std::string& alpn() const override { return conn_->alpn; }

  Task<Result<BiStream>> open_bi() override {
    co_return make_bi(core_, conn_,
                      co_await detail::on_strand(core_->strand(), core_->open_bi(conn_)));
  }
  Task<Result<BiStream>> accept_bi() override {
    co_return make_bi(core_, conn_,
                      co_await detail::on_strand(core_->strand(), core_->accept_bi(conn_)));
  }

  void close(std::uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lock(conn_->public_mutex);
      // The first reason stands. After close(5, "bye") the destructor's close(0, "") finds one
      // recorded and returns, so the peer's view stays with code 5.
      if (conn_->public_reason)
        return;
      // Recorded before the post, so that close_reason() already tells of it when close() returns.
      conn_->public_reason = CloseReason{CloseReason::Kind::kLocal, code, std::string(reason)};
    }
    // The text is copied because the caller's view may be gone by the time the strand runs this.
    asio::post(core_->strand(), [core = core_, conn = conn_, code, text = std::string(reason)] {
      core->app_close(conn, code, text);
    });
  }

  std::optional<CloseReason> close_reason() const override {
    std::lock_guard lock(conn_->public_mutex);
    return conn_->public_reason;
  }

  Task<std::optional<CloseReason>> closed() override {
    co_return co_await detail::on_strand(core_->strand(), core_->wait_closed(conn_));
  }

 private:
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<Conn> conn_;
  NodeId remote_;
};

Result<ConnectionPtr> make_connection(const std::shared_ptr<EndpointCore>& core,
                                      Result<std::shared_ptr<Conn>> c) {
  if (!c)
    return std::unexpected(c.error());
  return std::make_shared<QuicConnection>(core, *c);
}

// A dialler that accept() handed out and that has not become a connection yet. Dropped without a
// call to handshake(), it is closed with code 0.
class QuicIncoming final : public Incoming {
 public:
  QuicIncoming(std::shared_ptr<EndpointCore> core, std::shared_ptr<Conn> conn)
      : core_(std::move(core)), conn_(std::move(conn)) {}
  ~QuicIncoming() override {
    if (!taken_)
      asio::post(core_->strand(), [core = core_, conn = conn_] { core->app_close(conn, 0, ""); });
  }
  const std::string& alpn() const override { return conn_->alpn; }
  Task<Result<ConnectionPtr>> handshake() override {
    // Set before the wait: once the handshake has been asked for, this handle no longer closes the
    // connection, even if the handshake fails.
    taken_ = true;
    co_return make_connection(core_,
                              co_await detail::on_strand(core_->strand(), core_->handshake(conn_)));
  }

 private:
  std::shared_ptr<EndpointCore> core_;
  std::shared_ptr<Conn> conn_;
  bool taken_ = false;
};

// Handle of the endpoint. The coroutines go through the strand; the plain calls, such as addr(),
// set_alpns() and close(), enter the core directly on the caller's thread.
class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  ~QuicEndpoint() override { close(); }

  const NodeId& node_id() const override { return core_->node_id(); }
  NodeAddr addr() const override { return core_->addr(); }
  std::vector<Candidate> candidates() const override { return core_->candidates(); }
  boost::asio::any_io_executor executor() const override { return core_->strand(); }
  void set_alpns(std::vector<std::string> alpns) override { core_->set_alpns(std::move(alpns)); }

  // addr is held by reference, so the caller keeps it alive until the task ends; alpn is copied
  // into a string for the core.
  Task<Result<ConnectionPtr>> connect(const NodeAddr& addr, std::string_view alpn) override {
    co_return make_connection(core_, co_await detail::on_strand(
                                         core_->strand(), core_->connect(addr, std::string(alpn))));
  }

  Task<Result<std::unique_ptr<Incoming>>> accept() override {
    auto c = co_await detail::on_strand(core_->strand(), core_->accept());
    if (!c)
      co_return std::unexpected(c.error());
    // No handshake is awaited here: the caller can look at alpn() first, then call handshake() or
    // drop the handle.
    co_return std::make_unique<QuicIncoming>(core_, *c);
  }

  Task<Result<>> online() override {
    co_return co_await detail::on_strand(core_->strand(), core_->online());
  }

  void close() override { core_->close(); }
  bool is_closed() const override { return core_->is_closed(); }
  Task<void> closed() override { co_await detail::on_strand(core_->strand(), core_->closed()); }

  const std::shared_ptr<EndpointCore>& core() const { return core_; }

 private:
  std::shared_ptr<EndpointCore> core_;
};

// Takes the core by value, so that the coroutine's frame keeps it alive while it waits for the
// strand.
Task<detail::EndpointStats> stats_of(std::shared_ptr<EndpointCore> core) {
  co_return core->stats();
}

Task<void> candidates_to(std::shared_ptr<EndpointCore> core, std::vector<udp::endpoint> list) {
  core->send_candidates(list);
  co_return;
}

}  // namespace

Task<detail::EndpointStats> detail::endpoint_stats(EndpointPtr endpoint) {
  // A null pointer or another kind of Endpoint gives null here, and the answer is then a default
  // EndpointStats. The endpoint parameter, held by value, keeps quic valid across the await.
  auto* quic = dynamic_cast<QuicEndpoint*>(endpoint.get());
  if (!quic)
    co_return EndpointStats{};
  co_return co_await on_strand(quic->core()->strand(), stats_of(quic->core()));
}

Task<void> detail::send_candidates(EndpointPtr endpoint, std::vector<udp::endpoint> list) {
  // For an endpoint that is not a QuicEndpoint the list is dropped without an error.
  auto* quic = dynamic_cast<QuicEndpoint*>(endpoint.get());
  if (!quic)
    co_return;
  co_await on_strand(quic->core()->strand(), candidates_to(quic->core(), std::move(list)));
}

Result<EndpointPtr> bind_endpoint(boost::asio::any_io_executor executor, const SecretKey& key,
                                  EndpointOptions options) {
  auto core = std::make_shared<EndpointCore>(std::move(executor), key, std::move(options));
  // Binding happens before the return, so that the caller gets a failure such as a port in use as
  // this function's result.
  auto bound = core->bind();
  if (!bound)
    return std::unexpected(bound.error());
  // start() runs on the strand like the core's other work, and the lambda's reference keeps the
  // core alive until then.
  asio::post(core->strand(), [core] { core->start(); });
  return std::make_shared<QuicEndpoint>(core);
}

}  // namespace ombrik::p2p
