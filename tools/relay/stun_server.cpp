/*
 * Runs one coroutine on a strand that receives a datagram, parses it, checks the sender's rate and
 * sends the answer back from the same socket. Binding finishes before the coroutine starts, so a
 * bad address is reported to the caller. Closing the socket is what ends the loop.
 */
#include "tools/relay/stun_server.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/p2p/source_limiter.hpp"
#include "platform/p2p/stun.hpp"

namespace ombrik::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

class StunServerImpl final : public StunServer,
                             public std::enable_shared_from_this<StunServerImpl> {
 public:
  explicit StunServerImpl(asio::any_io_executor executor)
      : strand_(asio::make_strand(executor)), socket_(strand_) {}

  Result<> bind(const udp::endpoint& listen) {
    boost::system::error_code ec;
    socket_.open(listen.protocol(), ec);
    if (!ec)
      socket_.bind(listen, ec);
    if (ec)
      return fail(fmt::format("cannot bind {}:{}", listen.address().to_string(), listen.port()),
                  Error(ec.message()));
    // An answer the kernel has no room for is dropped: the client asks again.
    socket_.non_blocking(true, ec);
    local_ = socket_.local_endpoint(ec);
    return {};
  }

  void run() { asio::co_spawn(strand_, serve(shared_from_this()), asio::detached); }

  // Needs no strand: `local_` is written in bind(), before the coroutine starts, and only read
  // afterwards.
  udp::endpoint local_endpoint() const override { return local_; }

  // Returns before the socket is closed; the close runs on the strand, so it never overlaps the
  // loop's use of the socket.
  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
  }

 private:
  // The unnamed argument keeps the server alive while the coroutine is suspended, even if the
  // caller drops its pointer.
  asio::awaitable<void> serve(std::shared_ptr<StunServerImpl> /*self*/) {
    // The spare byte lets an oversized datagram show as n = kMaxMessage + 1 instead of being cut
    // to a permitted length.
    std::array<std::uint8_t, p2p::stun::kMaxMessage + 1> buffer;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from,
                                                         asio::as_tuple(asio::use_awaitable));
      // is_open() catches a close that ran after a receive had completed but before the coroutine
      // resumed.
      if (ec == asio::error::operation_aborted || !socket_.is_open())
        co_return;
      if (ec)
        continue;
      auto message = p2p::stun::parse(std::span(buffer.data(), n));
      if (!message || message->type != p2p::stun::Type::kBindingRequest)
        continue;
      // Checked after parsing, so malformed datagrams use up none of the address's allowance.
      if (!limiter_.allow(from.address()))
        continue;
      auto answer = p2p::stun::binding_success(message->transaction, from);
      boost::system::error_code send_ec;
      socket_.send_to(asio::buffer(answer), from, 0, send_ec);
    }
  }

  // Declared before `socket_`, which is constructed from it.
  asio::strand<asio::any_io_executor> strand_;
  udp::socket socket_;
  udp::endpoint local_;
  // An endpoint asks once per discovery round (three tries at most); many behind one address
  // share its bucket.
  p2p::SourceLimiter limiter_{{.burst = 20, .per_second = 10, .max_sources = 4096}};
};

}  // namespace

Result<std::shared_ptr<StunServer>> StunServer::start(asio::any_io_executor executor,
                                                      udp::endpoint listen) {
  auto server = std::make_shared<StunServerImpl>(executor);
  if (auto bound = server->bind(listen); !bound)
    return std::unexpected(bound.error());
  server->run();
  return server;
}

}  // namespace ombrik::relay
