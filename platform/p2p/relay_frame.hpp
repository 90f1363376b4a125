// The frames of the relay protocol (relay_protocol.hpp) and their codec, apart from any stream.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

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

// Writes a frame header: the type, then the payload length as 4 big-endian bytes.
void write_header(std::span<std::uint8_t, kHeaderSize> header, FrameType type,
                  std::uint32_t length);
// The header and payload of one frame. `payload` must not exceed kMaxPayload.
std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload);
// A kSend or kRecv frame: the node id, then the packet.
std::vector<std::uint8_t> encode_packet_frame(FrameType type, const NodeId& node,
                                              std::span<const std::uint8_t> packet);
// Appends that frame to `out`, where frames queue for one write. `packet` must not exceed
// kMaxPacket.
void append_packet_frame(std::vector<std::uint8_t>& out, FrameType type, const NodeId& node,
                         std::span<const std::uint8_t> packet);

// Checks a header: a known type and a length of at most `max_payload`, else "invalid relay
// frame type {}" or "relay frame too large ({} bytes)".
Result<std::pair<FrameType, std::uint32_t>> decode_header(
    std::span<const std::uint8_t, kHeaderSize> header, std::size_t max_payload);

// The message a client signs to prove its node key against `challenge`.
std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge);

// Splits a kSend/kRecv payload into the node id and the packet; "invalid relay packet frame"
// when too short or the id is not a valid key.
Result<std::pair<NodeId, std::span<const std::uint8_t>>> split_packet(
    std::span<const std::uint8_t> payload);

// split_packet for the frames of one link, which name the same few nodes again and again: an
// id that passed the check before skips it (checking a point costs more than relaying a packet).
class PacketSplitter {
 public:
  Result<std::pair<NodeId, std::span<const std::uint8_t>>> split(
      std::span<const std::uint8_t> payload);

 private:
  static constexpr std::size_t kCapacity = 16;
  // Ids that passed the check, the most recently used first; at most kCapacity.
  std::vector<NodeId> checked_;
};

}  // namespace ombrik::p2p::relay
