// Ordered, reliable byte streams with separate sending and receiving sides, as every carrier
// offers them: QUIC streams, the in-memory pipe, a data channel's byte stream. Framing and file
// transfer code is written against these two interfaces only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace ombrik::async {

// A coroutine task. Compiler fault to avoid (g++ 12): a temporary of aggregate type, or a lambda
// with by-value captures, written inside an expression that contains co_await is destroyed twice
// (`co_await spawn_blocking([root] {...})`, `co_await tx.send(Command{...})`). Name it first:
// `auto work = [root] {...}; co_await spawn_blocking(std::move(work));`.
template <class T = void>
using Task = boost::asio::awaitable<T>;

// The text of the error for a stream that ends before the bytes a reader needs.
inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";
// The text of the error for a write that the carrier accepted none of.
inline constexpr std::string_view kWriteZero = "failed to write whole buffer";

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Waits for at least one byte and copies up to `buffer.size()` bytes (buffer not empty).
  // Returns 0 once the stream has ended and every byte was read.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data`, waiting while the receiver's flow control takes no more.
  virtual Task<Result<>> write_all(std::span<const std::uint8_t> data) = 0;
  // Hands on what the writer still holds back of the bytes written, and fails as write_all does.
  // A writer that holds nothing back (a stream, the pipe) keeps this default, which does nothing.
  virtual Task<Result<>> flush() { co_return Result<>{}; }
  // Ends the sending side: the reader sees the end of the stream after the bytes written.
  virtual Task<Result<>> finish() = 0;
};

// Fills `buffer` completely, or fails with kUnexpectedEof when the stream ends first.
Task<Result<>> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer);

// Reads until the end of the stream; fails with "stream too long" once more than `limit` bytes
// arrive. Memory grows with the bytes received, not with the limit.
Task<Result<std::vector<std::uint8_t>>> read_to_end(ByteReader& reader, std::size_t limit);

}  // namespace ombrik::async
