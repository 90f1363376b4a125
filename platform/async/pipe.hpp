// An in-memory byte pipe with a bounded buffer: what one task writes, another reads.
//
//   auto [writer, reader] = pipe(256 * 1024);
//   // one task: co_await writer.write_all(frame); co_await writer.finish();
//   // another:  n = co_await reader.read_some(buffer);   // 0: end of stream
//
// A writer waits while the buffer is full (back-pressure). The reader sees the end of the
// stream, after the bytes already written, once the writer finished or was destroyed. Once the
// reader is destroyed, writes fail with kBrokenPipe and the buffered bytes are dropped. Each end
// is used by one task at a time; the two ends may be on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "platform/async/stream.hpp"

namespace ombrik::async {

// The text of a write whose reader is gone.
inline constexpr std::string_view kBrokenPipe = "broken pipe";
// The text of a write after finish().
inline constexpr std::string_view kWriteAfterFinish = "write after finish";

namespace detail {
class PipeState;
}

class PipeWriter;
class PipeReader;
std::pair<PipeWriter, PipeReader> pipe(std::size_t capacity);

class PipeWriter final : public ByteWriter {
 public:
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  // Ends the stream, as finish() does.
  ~PipeWriter() override;

  // Copies all of `data` into the pipe, waiting for room as often as needed. Fails with
  // kBrokenPipe when the reader is gone (bytes copied before stay copied) and with
  // kWriteAfterFinish after finish(). Cancellation throws operation_aborted; the bytes copied
  // until then stay in the pipe.
  Task<Result<>> write_all(std::span<const std::uint8_t> data) override;
  // Ends the stream; the reader sees its end after the bytes written. Idempotent; never fails.
  Task<Result<>> finish() override;

 private:
  friend std::pair<PipeWriter, PipeReader> pipe(std::size_t capacity);
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s);
  void release();
  // Null once moved from.
  std::shared_ptr<detail::PipeState> state_;
};

class PipeReader final : public ByteReader {
 public:
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  // Breaks the pipe: writes fail from now on.
  ~PipeReader() override;

  // Waits until at least one byte is buffered, then copies up to `buffer.size()`; 0 once the
  // writer finished or went and everything was read (or for an empty buffer). Never fails.
  // Cancellation throws operation_aborted and leaves the buffered bytes in the pipe.
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;

  // Bytes buffered now.
  std::size_t available() const;

 private:
  friend std::pair<PipeWriter, PipeReader> pipe(std::size_t capacity);
  explicit PipeReader(std::shared_ptr<detail::PipeState> s);
  void release();
  std::shared_ptr<detail::PipeState> state_;
};

// A pipe holding at most `capacity` (more than 0) unread bytes.
std::pair<PipeWriter, PipeReader> pipe(std::size_t capacity);

}  // namespace ombrik::async
