// Byte links over TCP, plain or TLS, for the relay protocol (and the TLS baseline benchmark).
// A link's reads and writes may run in two coroutines at once when both run on one strand.
#pragma once

#include <gnutls/gnutls.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/key.hpp"
#include "platform/p2p/relay_url.hpp"

namespace ombrik::p2p {

class Link : public async::ByteReader, public async::ByteWriter {
 public:
  // Closes the socket at once; pending operations fail.
  virtual void close() = 0;
  // Writes what the socket takes at once of the start of `data`, without waiting, and gives the
  // count: a relay forwards a frame from where it was read when the link is idle, instead of
  // copying it into a queue first. 0 while a write_all() is under way (whose bytes come first),
  // on a link that must encode what it writes (TLS), and on an error, which the next write_all()
  // then reports.
  virtual std::size_t try_write(std::span<const std::uint8_t> /*data*/) { return 0; }
};

// Wraps a connected socket without encryption.
std::unique_ptr<Link> plain_link(boost::asio::ip::tcp::socket socket);

// The TLS server side over an accepted socket, with the server's certificate in `credentials`
// (kept alive by the caller while the link lives).
async::Task<Result<std::unique_ptr<Link>>> tls_accept_link(
    boost::asio::ip::tcp::socket socket, gnutls_certificate_credentials_t credentials,
    const char* priorities);

// The TLS client side. With `pinned`, the server must prove that node key; otherwise its
// certificate must chain to a trust anchor of `credentials` and name `host`.
async::Task<Result<std::unique_ptr<Link>>> tls_connect_link(
    boost::asio::ip::tcp::socket socket, gnutls_certificate_credentials_t credentials,
    const std::string& host, std::optional<NodeId> pinned, const char* priorities);

// How a relay link keeps its path open and finds out that the path is gone, by TCP keep-alive
// on its socket (the relay protocol has no frame for it that an older relay would take).
struct LinkLiveness {
  // Silence in both directions after which the link sends a keep-alive probe, and the pause
  // between probes (whole seconds, at least 1): it refreshes the mapping of every NAT on the way.
  std::chrono::milliseconds keepalive{15'000};
  // A link that hears nothing back this long, while probes or its own bytes wait for an answer,
  // is dead: its reads and writes fail ("Connection timed out"). Bounds a connect too.
  std::chrono::milliseconds timeout{30'000};
};

// Sets `liveness` on a TCP socket, open or connected.
void set_liveness(boost::asio::ip::tcp::socket& socket, const LinkLiveness& liveness);

// Connects to a relay URL: TCP to its host and port, then TLS for https URLs, verified against
// the system's trust anchors and the PEM file `extra_trust_file` when not empty. The socket keeps
// `liveness` from the connect on.
async::Task<Result<std::unique_ptr<Link>>> connect_relay_link(boost::asio::any_io_executor executor,
                                                              const RelayUrl& url,
                                                              const std::string& extra_trust_file,
                                                              LinkLiveness liveness = {});

}  // namespace ombrik::p2p
