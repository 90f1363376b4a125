// The relay protocol, spoken over TCP (or TLS over TCP) between an endpoint and a relay server.
//
// Every frame is a 1-byte type, a 4-byte big-endian payload length and the payload. The server
// opens with kChallenge (32 random bytes); the client answers kAuth (its node id, then the
// Ed25519 signature of kAuthContext followed by the challenge); the server answers kAccepted or
// kRefused (a reason text) and closes. After kAccepted the client sends kSend (destination node
// id, then one QUIC packet) and receives kRecv (source node id, then the packet). Packets for a
// node that is not connected are dropped, as a network would.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/key.hpp"

namespace ombrik::p2p::relay {

enum class FrameType : std::uint8_t {
  kChallenge = 1,
  kAuth = 2,
  kAccepted = 3,
  kRefused = 4,
  kSend = 5,
  kRecv = 6,
};

inline constexpr std::size_t kHeaderSize = 5;
inline constexpr std::size_t kChallengeSize = 32;
// The largest packet a relay carries; QUIC over the relay keeps its datagrams below it.
inline constexpr std::size_t kMaxPacket = 65527;
// The largest payload of any frame: a node id and the largest packet.
inline constexpr std::size_t kMaxPayload = kKeySize + kMaxPacket;
inline constexpr std::string_view kAuthContext = "ombrik relay auth v1";

struct Frame {
  FrameType type;
  std::vector<std::uint8_t> payload;
};

// The header and payload of one frame. `payload` must not exceed kMaxPayload.
std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload);
// A kSend or kRecv frame: the node id, then the packet.
std::vector<std::uint8_t> encode_packet_frame(FrameType type, const NodeId& node,
                                              std::span<const std::uint8_t> packet);

// Checks a header: a known type and a length of at most `max_payload`, else "invalid relay
// frame type {}" or "relay frame too large ({} bytes)".
Result<std::pair<FrameType, std::uint32_t>> decode_header(
    std::span<const std::uint8_t, kHeaderSize> header, std::size_t max_payload);

// Reads one frame; a stream that ends between frames gives "relay connection closed".
async::Task<Result<Frame>> read_frame(async::ByteReader& reader, std::size_t max_payload);

// The message a client signs to prove its node key against `challenge`.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge);

// Splits a kSend/kRecv payload into the node id and the packet; "invalid relay packet frame"
// when too short or the id is not a valid key.
Result<std::pair<NodeId, std::span<const std::uint8_t>>> split_packet(
    std::span<const std::uint8_t> payload);

}  // namespace ombrik::p2p::relay
