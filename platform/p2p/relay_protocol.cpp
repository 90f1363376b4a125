/*
 * Encodes and decodes the frames of the relay protocol on byte buffers, with no stream involved.
 * encode_packet_frame lays out node id and packet and leaves header and size limit to
 * encode_frame; a receiver runs decode_header on the first kHeaderSize bytes and split_packet on
 * the payload of a packet frame. Failures of received data are returned, not fatal.
 */
#include "platform/p2p/relay_protocol.hpp"

#include <cstring>

namespace ombrik::p2p::relay {

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload) {
  if (payload.size() > kMaxPayload)
    fatal("relay frame payload over the limit");
  std::vector<std::uint8_t> out(kHeaderSize + payload.size());
  // Fits in 32 bits because of the limit above; the shifts below write it highest byte first, so
  // 300 becomes 0, 0, 1, 44.
  auto n = static_cast<std::uint32_t>(payload.size());
  out[0] = static_cast<std::uint8_t>(type);
  out[1] = static_cast<std::uint8_t>(n >> 24);
  out[2] = static_cast<std::uint8_t>(n >> 16);
  out[3] = static_cast<std::uint8_t>(n >> 8);
  out[4] = static_cast<std::uint8_t>(n);
  if (!payload.empty())
    std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

std::vector<std::uint8_t> encode_packet_frame(FrameType type, const NodeId& node,
                                              std::span<const std::uint8_t> packet) {
  // Id and packet are joined here and copied once more into the frame. A packet over kMaxPacket
  // makes this payload exceed kMaxPayload, so encode_frame stops it.
  std::vector<std::uint8_t> payload(kKeySize + packet.size());
  std::memcpy(payload.data(), node.bytes().data(), kKeySize);
  if (!packet.empty())
    std::memcpy(payload.data() + kKeySize, packet.data(), packet.size());
  return encode_frame(type, payload);
}

Result<std::pair<FrameType, std::uint32_t>> decode_header(
    std::span<const std::uint8_t, kHeaderSize> header, std::size_t max_payload) {
  auto type = header[0];
  if (type < 1 || type > 6)
    return fail(fmt::format("invalid relay frame type {}", type));
  std::uint32_t n = (std::uint32_t{header[1]} << 24) | (std::uint32_t{header[2]} << 16) |
                    (std::uint32_t{header[3]} << 8) | std::uint32_t{header[4]};
  // The caller chooses the limit, so a link can accept less than kMaxPayload; a length equal to it
  // still passes.
  if (n > max_payload)
    return fail(fmt::format("relay frame too large ({} bytes)", n));
  return std::pair{static_cast<FrameType>(type), n};
}

std::vector<std::uint8_t> auth_message(std::span<const std::uint8_t> challenge) {
  std::vector<std::uint8_t> out(kAuthContext.size() + challenge.size());
  // The context goes first and has a fixed length, so signer and verifier get the same bytes from
  // the same challenge.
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
  // A payload of exactly kKeySize bytes is valid and gives an empty packet.
  return std::pair{*id, payload.subspan(kKeySize)};
}

}  // namespace ombrik::p2p::relay
