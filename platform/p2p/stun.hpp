// STUN binding messages (RFC 8489): the request an endpoint sends a server on its own UDP socket
// and the answer that tells it the address its packets come from, as the server saw it.
//
// Only the binding method without credentials is spoken. parse() takes outside input: every
// length is checked against the datagram before it is read, and a message it cannot take whole
// is refused rather than read in part.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace ombrik::p2p::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;
// The largest message parse() takes: a binding answer holds a few addresses and a name.
inline constexpr std::size_t kMaxMessage = 1280;

using TransactionId = std::array<std::uint8_t, 12>;
// What the probes of a connection carry so that its peer tells them from anyone's requests,
// whichever address the NATs on the way give them: both ends derive it from their TLS session.
// It goes in an attribute a receiver may skip, which other STUN speakers do.
using ConnectionToken = std::array<std::uint8_t, 16>;

enum class Type : std::uint16_t {
  kBindingRequest = 0x0001,
  kBindingSuccess = 0x0101,
  kBindingError = 0x0111,
};

struct Message {
  Type type = Type::kBindingRequest;
  TransactionId transaction{};
  // XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS: where the server saw the request come from (an
  // IPv4 address written in IPv6 form read as IPv4).
  std::optional<boost::asio::ip::udp::endpoint> mapped;
  // ERROR-CODE of an error answer (300 to 699).
  std::optional<unsigned> error_code;
  // The connection token of a probe; one of another length is not read.
  std::optional<ConnectionToken> token;
};

// A fresh transaction id from the secure generator.
TransactionId new_transaction_id();

// True when `data` has the shape of a STUN message: the two top bits clear, the magic cookie,
// and a length that is the rest of the datagram. A QUIC packet always sets one of the two top
// bits, so this tells the two apart on one socket.
bool is_stun(std::span<const std::uint8_t> data);

// A binding request with `token` when given, and a FINGERPRINT.
std::vector<std::uint8_t> binding_request(const TransactionId& transaction,
                                          const std::optional<ConnectionToken>& token = {});
// A binding success answer naming `mapped` in XOR-MAPPED-ADDRESS, with a FINGERPRINT. An
// IPv4 address written in IPv6 form (a dual-stack socket's) is named as IPv4.
std::vector<std::uint8_t> binding_success(const TransactionId& transaction,
                                          const boost::asio::ip::udp::endpoint& mapped);

// Reads a binding message. Fails with "not a STUN message" (the header), "unknown STUN
// message type", "truncated STUN attribute", "invalid STUN address", "invalid STUN error
// code", "unknown STUN attribute {hex}" (one a receiver must understand),
// "FINGERPRINT mismatch" or "STUN success without an address".
Result<Message> parse(std::span<const std::uint8_t> data);

// "stun:HOST[:PORT]" (RFC 7064) or "HOST[:PORT]", an IPv6 host in brackets; the port defaults
// to 3478. Nothing for "stuns:" (TLS), other schemes, or a text that is not such a server.
struct Server {
  std::string host;
  std::uint16_t port = 3478;
};
std::optional<Server> parse_server(std::string_view text);

}  // namespace ombrik::p2p::stun
