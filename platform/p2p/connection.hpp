// The transport-neutral face of peer-to-peer connections: endpoints addressed by node id,
// connections authenticated by both node keys, bidirectional streams with flow control.
// The QUIC endpoint (endpoint.hpp) and the in-memory double (memory.hpp) implement it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/key.hpp"
#include "platform/p2p/node_addr.hpp"

namespace ombrik::p2p {

using async::Task;

// Why a connection ended.
struct CloseReason {
  enum class Kind {
    kApplication,     // closed by the peer's application with `code` and `reason`
    kLocal,           // closed by this side's application with `code` and `reason`
    kTransport,       // a protocol error, reported by the peer or found here
    kTimedOut,        // nothing heard from the peer within the idle timeout
    kReset,           // the peer lost the connection's state (its process started again)
    kEndpointClosed,  // this endpoint was closed
  };
  Kind kind = Kind::kLocal;
  std::uint64_t code = 0;
  std::string reason;

  // The reason as one English sentence, such as "closed by peer: invitation revoked (code 403)".
  std::string text() const;
  bool operator==(const CloseReason&) const = default;
};

// The sending half of a stream. Not safe for concurrent calls on the same object.
// Destroying it before finish() or reset() resets the stream with code 0.
class SendStream : public async::ByteWriter {
 public:
  // The stream's identifier, the same on both sides (a multiple of 4 plus the opener's role).
  virtual std::uint64_t id() const = 0;
  // Abandons the stream: unsent data is dropped and the peer's reads fail with `code`.
  virtual void reset(std::uint64_t code) = 0;
  // Waits until the peer has stopped the stream (its code), or until every byte after finish()
  // has been acknowledged or the stream was reset here (nothing); fails when the connection ends.
  virtual Task<Result<std::optional<std::uint64_t>>> stopped() = 0;
  // Writes the parts one after another, as write_all of them joined would, without joining
  // them first: a sender of many small pieces hands them over in one call.
  virtual Task<Result<>> write_all_gathered(std::span<const std::span<const std::uint8_t>> parts) {
    for (const auto part : parts) {
      if (auto written = co_await write_all(part); !written)
        co_return written;
    }
    co_return Result<>{};
  }
};

// The receiving half of a stream. Destroying it before the end stops the stream with code 0.
class RecvStream : public async::ByteReader {
 public:
  virtual std::uint64_t id() const = 0;
  // Tells the peer to stop sending, with `code`; later reads fail.
  virtual void stop(std::uint64_t code) = 0;
  // The code of the peer's reset, once a read has failed because of it.
  virtual std::optional<std::uint64_t> reset_code() const = 0;

  // Fills `buffer`, or fails with "unexpected end of file" when the stream ends first.
  Task<Result<>> read_exact(std::span<std::uint8_t> buffer) {
    return async::read_exact(*this, buffer);
  }
  // Reads to the end; fails with "stream too long" past `limit` bytes.
  Task<Result<std::vector<std::uint8_t>>> read_to_end(std::size_t limit) {
    return async::read_to_end(*this, limit);
  }
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

// One authenticated connection. Shared by handle; releasing the last handle closes it with
// code 0. Every call is safe from any thread.
class Connection {
 public:
  virtual ~Connection() = default;

  // The peer's node id, proved by the handshake.
  virtual const NodeId& remote_node_id() const = 0;
  // A number that names this connection for its whole life and differs between live ones.
  virtual std::uint64_t id() const = 0;
  virtual const std::string& alpn() const = 0;

  // Opens a stream; waits while the peer allows no more open streams. The peer learns of the
  // stream when the first bytes (or the finish) arrive.
  virtual Task<Result<BiStream>> open_bi() = 0;
  // Waits for the next stream the peer opens; fails with the close reason once closed.
  virtual Task<Result<BiStream>> accept_bi() = 0;

  // Closes at once with an application code and reason; every pending operation fails.
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  // Set once the connection has ended, whoever ended it.
  virtual std::optional<CloseReason> close_reason() const = 0;
  // Waits until the connection has ended. A cancelled wait returns nothing.
  virtual Task<std::optional<CloseReason>> closed() = 0;

  bool is_closed() const { return close_reason().has_value(); }
};

using ConnectionPtr = std::shared_ptr<Connection>;

// A connection a peer is making to this endpoint; its ALPN is known, its handshake is under way.
// Destroying it without handshake() refuses the connection.
class Incoming {
 public:
  virtual ~Incoming() = default;
  virtual const std::string& alpn() const = 0;
  // Waits for the handshake; gives the connection, or the reason it failed.
  virtual Task<Result<ConnectionPtr>> handshake() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  virtual const NodeId& node_id() const = 0;
  // How peers reach this endpoint: its id, its relay and its bound addresses.
  virtual NodeAddr addr() const = 0;
  // The addresses this endpoint has learnt it can be reached at, once it has looked (see
  // EndpointOptions::discover_addresses); none for an endpoint that does not look.
  virtual std::vector<Candidate> candidates() const { return {}; }
  virtual boost::asio::any_io_executor executor() const = 0;

  // The protocols this endpoint accepts; connections asking for others are refused during the
  // handshake. Empty (the start) accepts nothing.
  virtual void set_alpns(std::vector<std::string> alpns) = 0;

  // Connects to `addr` for `alpn`: directly when it has a direct address, else through its
  // relay. Fails when the handshake fails, when the peer's key is not `addr.id`, or when the
  // peer refuses the ALPN.
  virtual Task<Result<ConnectionPtr>> connect(const NodeAddr& addr, std::string_view alpn) = 0;
  // Waits for the next incoming connection; fails with "endpoint closed" once closed.
  virtual Task<Result<std::unique_ptr<Incoming>>> accept() = 0;
  // Waits until the endpoint is reachable through its relay (at once without a relay).
  virtual Task<Result<>> online() = 0;

  // Closes every connection and stops listening. Further calls fail.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Once close() was called: waits until what it leaves running has ended, such as the removal
  // of the endpoint's port mapping from the router (about a second at most).
  virtual Task<void> closed() { co_return; }
};

using EndpointPtr = std::shared_ptr<Endpoint>;

}  // namespace ombrik::p2p
