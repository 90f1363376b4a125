// Message frames: a 4-byte big-endian body length, then one message body. Bodies of up to
// kMaxMessageSize bytes are accepted on both sides. After a Data or an Index response the
// announced raw bytes follow the frame unframed; the reader leaves them on the stream.
//
// Use of a stream: the requester writes one Request frame and finishes its sending side; the
// server reads it, writes one Response frame (then the raw tail, if any) and finishes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"

namespace ombrik::proto {

inline constexpr std::size_t kFrameHeaderSize = 4;
// The largest body, 16 MiB.
inline constexpr std::size_t kMaxMessageSize = 0x1000000;

// Writes the frame of `message`: the header, then the body, each with one write_all. Fails with
// "message too large", writing nothing, when the body exceeds kMaxMessageSize; otherwise with
// the stream's error. Neither flushes nor finishes the stream. `out` and `message` must outlive
// the task.
async::Task<Result<>> write_message(async::ByteWriter& out, const Request& message);
async::Task<Result<>> write_message(async::ByteWriter& out, const Response& message);

// Reads one frame and decodes it as M (Request or Response), reading nothing beyond it.
// Errors: the stream's end-of-file error when it ends inside the header; "message too large
// (N bytes)" for a larger length, before reading the body; "truncated message" when the stream
// ends inside the body; "invalid message", with the decoder's error as its cause. Memory grows
// with the bytes received, not with the announced length. `in` must outlive the task.
template <class M>
async::Task<Result<M>> read_message(async::ByteReader& in);

// The body length announced by `header`, or "message too large (N bytes)".
Result<std::uint32_t> parse_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> header);

// The header announcing a body of `length` bytes (length <= kMaxMessageSize).
std::array<std::uint8_t, kFrameHeaderSize> frame_header(std::uint32_t length);

// Decodes a whole body (a data channel's request, or a frame's body) as M; bytes after the
// message are ignored. Fails with "invalid message", the decoder's error as its cause.
template <class M>
Result<M> decode_message(std::span<const std::uint8_t> body);

template <class M>
struct DecodedFrame {
  M message;
  std::size_t frame_size;  // header and body: the raw tail, if any, starts here
};

// The frame at the start of `bytes`, with the errors read_message gives on a stream that holds
// `bytes` and then ends.
template <class M>
Result<DecodedFrame<M>> decode_frame(std::span<const std::uint8_t> bytes);

extern template async::Task<Result<Request>> read_message<Request>(async::ByteReader&);
extern template async::Task<Result<Response>> read_message<Response>(async::ByteReader&);
extern template Result<Request> decode_message<Request>(std::span<const std::uint8_t>);
extern template Result<Response> decode_message<Response>(std::span<const std::uint8_t>);
extern template Result<DecodedFrame<Request>> decode_frame<Request>(std::span<const std::uint8_t>);
extern template Result<DecodedFrame<Response>> decode_frame<Response>(
    std::span<const std::uint8_t>);

}  // namespace ombrik::proto
