// The relay server: endpoints connect over TCP (TLS when a certificate is given), prove their
// node key, then exchange QUIC packets addressed by node id.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/base/error.hpp"
#include "platform/p2p/link.hpp"

namespace ombrik::relay {

struct RelayServerOptions {
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::address_v4::loopback(), 0};
  // PEM files; with both the server speaks TLS, else plain TCP.
  std::string certificate_file;
  std::string key_file;
  // Clients served at once, authenticated or not. A connection past it takes the place of the
  // oldest client still unauthenticated, or is closed at once when every client is
  // authenticated.
  std::size_t max_clients = 1024;
  // Clients not yet authenticated; past it the oldest of them is closed. 0 stands for a quarter
  // of max_clients (at least 1), so that half-open connections never fill the client cap.
  std::size_t max_unauthenticated = 0;
  // Time from accept to a proven node key, the TLS handshake included; then the client is
  // closed whatever it is doing.
  std::chrono::milliseconds auth_timeout{10'000};
  // Packets waiting for one slow client; more are dropped.
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  // TCP keep-alive on every accepted connection: a client whose path went silent without a FIN
  // (a computer put to sleep, a NAT that forgot the mapping) is closed once it has not answered
  // for `timeout`, and gives up its place, instead of holding it until it comes back.
  p2p::LinkLiveness client_liveness{std::chrono::seconds(30), std::chrono::seconds(90)};
};

class RelayServer {
 public:
  virtual ~RelayServer() = default;
  // Binds and starts serving on a strand of `executor`.
  static Result<std::shared_ptr<RelayServer>> start(boost::asio::any_io_executor executor,
                                                    RelayServerOptions options);

  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  // The URL endpoints use: "http://host:port/" or "https://host:port/".
  virtual std::string url() const = 0;
  // Closes the listener and every client link.
  virtual void stop() = 0;
};

}  // namespace ombrik::relay
