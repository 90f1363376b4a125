/*
 * Builds and takes apart relay frames in memory, without touching a stream. On the way out, the
 * encoders put the header in front of the payload through write_header; on the way in,
 * decode_header yields type and length, and split_packet or PacketSplitter::split divides a packet
 * payload into node id and packet. Oversized outgoing data is a caller's mistake and ends in
 * fatal, while bad incoming data comes back as a failed Result. The packet spans handed back point
 * into the caller's payload and live no longer than it does.
 */
#include "platform/p2p/relay_frame.hpp"

#include <algorithm>
#include <cstring>

namespace ombrik::p2p::relay {

void write_header(std::span<std::uint8_t, kHeaderSize> header, FrameType type,
                  std::uint32_t length) {
  header[0] = static_cast<std::uint8_t>(type);
  header[1] = static_cast<std::uint8_t>(length >> 24);
  header[2] = static_cast<std::uint8_t>(length >> 16);
  header[3] = static_cast<std::uint8_t>(length >> 8);
  header[4] = static_cast<std::uint8_t>(length);
}

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload) {
  // This limit also keeps the cast of the size to 32 bits below from losing anything.
  if (payload.size() > kMaxPayload)
    fatal("relay frame payload over the limit");
  std::vector<std::uint8_t> out(kHeaderSize + payload.size());
  write_header(std::span(out).first<kHeaderSize>(), type,
               static_cast<std::uint32_t>(payload.size()));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty())
    std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

std::vector<std::uint8_t> encode_packet_frame(FrameType type, const NodeId& node,
                                              std::span<const std::uint8_t> packet) {
  std::vector<std::uint8_t> out;
  // The exact final size, so that the append below allocates nothing more.
  out.reserve(kHeaderSize + kKeySize + packet.size());
  append_packet_frame(out, type, node, packet);
  return out;
}

void append_packet_frame(std::vector<std::uint8_t>& out, FrameType type, const NodeId& node,
                         std::span<const std::uint8_t> packet) {
  if (packet.size() > kMaxPacket)
    fatal("relay packet over the limit");
  std::array<std::uint8_t, kHeaderSize> header;
  // The length counts the node id as well: a packet of 100 bytes is announced as kKeySize + 100.
  write_header(header, type, static_cast<std::uint32_t>(kKeySize + packet.size()));
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), node.bytes().begin(), node.bytes().end());
  out.insert(out.end(), packet.begin(), packet.end());
}

Result<std::pair<FrameType, std::uint32_t>> decode_header(
    std::span<const std::uint8_t, kHeaderSize> header, std::size_t max_payload) {
  auto type = header[0];
  // Checked before the cast, so that no value outside FrameType gets out; a new frame type needs
  // this range widened.
  if (type < 1 || type > 6)
    return fail(fmt::format("invalid relay frame type {}", type));
  // Each byte is widened to 32 unsigned bits before its shift, since a plain byte would become a
  // signed int. The bytes 0, 0, 1, 44 give 256 + 44 = 300.
  std::uint32_t n = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                    (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  if (n > max_payload)
    return fail(fmt::format("relay frame too large ({} bytes)", n));
  return std::pair{static_cast<FrameType>(type), n};
}

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge) {
  std::vector<std::uint8_t> out(kAuthContext.size() + challenge.size());
  std::memcpy(out.data(), kAuthContext.data(), kAuthContext.size());
  if (!challenge.empty())
    std::memcpy(out.data() + kAuthContext.size(), challenge.data(), challenge.size());
  return out;
}

Result<std::pair<NodeId, std::span<const std::uint8_t>>> split_packet(
    std::span<const std::uint8_t> payload) {
  if (payload.size() < kKeySize)
    return fail("invalid relay packet frame");
  auto id = NodeId::from_bytes(payload.first(kKeySize));
  if (!id)
    return fail("invalid relay packet frame", id.error());
  return std::pair{*id, payload.subspan(kKeySize)};
}

Result<std::pair<NodeId, std::span<const std::uint8_t>>> PacketSplitter::split(
    std::span<const std::uint8_t> payload) {
  if (payload.size() >= kKeySize) {
    auto it = std::find_if(checked_.begin(), checked_.end(), [&](const NodeId& id) {
      return std::equal(id.bytes().begin(), id.bytes().end(), payload.begin());
    });
    // The same bytes passed from_bytes before, so the stored id can stand for them. The rotation
    // moves it to the front and the ones before it back by one: with A, B, C stored, a hit on C
    // leaves C, A, B. After that the id is at front(), no longer at `it`.
    if (it != checked_.end()) {
      std::rotate(checked_.begin(), it, it + 1);
      return std::pair{checked_.front(), payload.subspan(kKeySize)};
    }
  }
  auto split = split_packet(payload);
  if (!split)
    return split;
  // A full list gives up its last id, the one unused for longest. Ids that failed the check
  // returned above and never take a place.
  if (checked_.size() == kCapacity)
    checked_.pop_back();
  checked_.insert(checked_.begin(), split->first);
  return split;
}

}  // namespace ombrik::p2p::relay
