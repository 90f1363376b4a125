/*
 * Carries messages over a byte stream as a 4-byte big-endian length followed by the encoded body.
 * Writing encodes the whole body first, because its length goes ahead of it. Reading parses the
 * header, collects the body in growing steps and then decodes it, while decode_frame does the same
 * on bytes already in memory. Both ways in share parse_frame_header, so the size limit applies
 * before any of the body is handled.
 */
#include "proto/frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ombrik::proto {
namespace {

// The first read of a body asks for at most this much; the buffer then doubles with what
// arrives, so an announced length alone reserves nothing.
constexpr std::size_t kFirstBodyChunk = 64 * 1024;

std::vector<std::uint8_t> encode(const Request& m) {
  return encode_request(m);
}
std::vector<std::uint8_t> encode(const Response& m) {
  return encode_response(m);
}

// Overloads cannot differ by return type alone, so decoding is chosen by specialization where
// encode() uses plain overloads. The general template has no body: a new message type needs its
// own specialization.
template <class M>
DecodeResult<M> decode_body(std::span<const std::uint8_t> body);
template <>
DecodeResult<Request> decode_body<Request>(std::span<const std::uint8_t> body) {
  return decode_request(body);
}
template <>
DecodeResult<Response> decode_body<Response>(std::span<const std::uint8_t> body) {
  return decode_response(body);
}

// `out` and `message` are held by reference across suspensions, so both must stay alive until the
// task has finished.
template <class M>
async::Task<Result<>> write_frame(async::ByteWriter& out, const M& message) {
  std::vector<std::uint8_t> body = encode(message);
  // Checked before the first byte goes out, so a refused message leaves the stream at a frame
  // boundary.
  if (body.size() > kMaxMessageSize)
    co_return fail("message too large");
  auto header = frame_header(static_cast<std::uint32_t>(body.size()));
  auto wrote = co_await out.write_all(header);
  if (!wrote)
    co_return wrote;
  co_return co_await out.write_all(body);
}

}  // namespace

// Most significant byte first: 258 becomes 00 00 01 02.
std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Result<std::uint32_t> parse_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> header) {
  // Each byte is widened to unsigned before the shift. Otherwise it would promote to a signed int,
  // and a first byte of 0x80 or more would shift into the sign bit.
  std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (length > kMaxMessageSize)
    return fail(fmt::format("message too large ({} bytes)", length));
  return length;
}

template <class M>
Result<M> decode_message(std::span<const std::uint8_t> body) {
  auto message = decode_body<M>(body);
  // The decoder's reason is attached as the cause beneath the general "invalid message".
  if (!message)
    return fail("invalid message", Error(std::string(decode_error_text(message.error()))));
  return std::move(*message);
}

// Bytes after the frame are allowed. The second value of the result is the size of header and body
// together, so a caller can go on from there: with a 5-byte body in 12 bytes it is 9, and 3
// remain.
template <class M>
Result<DecodedFrame<M>> decode_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameHeaderSize)
    return fail(std::string(async::kUnexpectedEof));
  auto length = parse_frame_header(bytes.template first<kFrameHeaderSize>());
  if (!length)
    return std::unexpected(std::move(length).error());
  // Subtracting cannot wrap, because the header's size was checked above.
  if (bytes.size() - kFrameHeaderSize < *length)
    return fail("truncated message");
  auto message = decode_message<M>(bytes.subspan(kFrameHeaderSize, *length));
  if (!message)
    return std::unexpected(std::move(message).error());
  return DecodedFrame<M>{std::move(*message), kFrameHeaderSize + *length};
}

async::Task<Result<>> write_message(async::ByteWriter& out, const Request& message) {
  return write_frame(out, message);
}

async::Task<Result<>> write_message(async::ByteWriter& out, const Response& message) {
  return write_frame(out, message);
}

template <class M>
async::Task<Result<M>> read_message(async::ByteReader& in) {
  std::array<std::uint8_t, kFrameHeaderSize> header;
  auto got_header = co_await async::read_exact(in, header);
  if (!got_header)
    co_return std::unexpected(std::move(got_header).error());
  auto length = parse_frame_header(header);
  if (!length)
    co_return std::unexpected(std::move(length).error());

  std::vector<std::uint8_t> body;
  std::size_t filled = 0;
  // An announced length of zero skips the loop, and the decoder then judges the empty body.
  while (filled < *length) {
    // The buffer grows only as data arrives. For a body of 200000 bytes with full reads it is
    // 65536, then 131072, then 200000. The size is always above `filled`, so the read below is
    // never given an empty span.
    std::size_t size = std::min<std::size_t>(*length, std::max(kFirstBodyChunk, 2 * filled));
    body.resize(size);
    auto n = co_await in.read_some(std::span(body).subspan(filled, size - filled));
    if (!n)
      co_return std::unexpected(std::move(n).error());
    // Zero bytes for a non-empty span means that the input ended before the announced length.
    if (*n == 0)
      co_return fail("truncated message");
    filled += *n;
  }
  body.resize(filled);
  co_return decode_message<M>(body);
}

// The template bodies are in this .cpp, so other files can link only to the types instantiated
// here. A further message type needs its own three lines.
template async::Task<Result<Request>> read_message<Request>(async::ByteReader&);
template async::Task<Result<Response>> read_message<Response>(async::ByteReader&);
template Result<Request> decode_message<Request>(std::span<const std::uint8_t>);
template Result<Response> decode_message<Response>(std::span<const std::uint8_t>);
template Result<DecodedFrame<Request>> decode_frame<Request>(std::span<const std::uint8_t>);
template Result<DecodedFrame<Response>> decode_frame<Response>(std::span<const std::uint8_t>);

}  // namespace ombrik::proto
