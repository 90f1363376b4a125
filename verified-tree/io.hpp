// The I/O vocabulary of the tree: errors with a kind, and the byte sources that outboards and
// streams are read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/base/expected.hpp"

namespace verified_tree {

class RangeDecodeError;

enum class IoErrorKind : std::uint8_t {
  kOther,
  kNotFound,
  kInterrupted,
  kUnexpectedEof,
  kInvalidData,
  kBrokenPipe,
  kInvalidInput,    // an argument that cannot be used (an offset that overflows, a bad path)
  kWriteZero,       // a write that accepted no byte
  kResourceBusy,    // the resource is in use (a full inbox, EBUSY)
  kCrossesDevices,  // a rename between file systems (EXDEV)
};

// "unexpected end of file", "invalid data", ...
const char* io_error_kind_text(IoErrorKind kind);

// An I/O error: a kind, a message (possibly empty) and, for the errors made from a decode error,
// that decode error as the payload.
class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // An error of kind `kind` carrying `payload`, whose text it takes.
  IoError(IoErrorKind kind, const RangeDecodeError& payload);
  // The error for a failed system call with `errno_value`: EINTR gives kInterrupted, ENOENT
  // kNotFound, EPIPE kBrokenPipe, EINVAL kInvalidInput, EBUSY kResourceBusy, EXDEV
  // kCrossesDevices, anything else kOther.
  static IoError from_errno(int errno_value);

  IoErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The decode error this one was made from, if any.
  const RangeDecodeError* decode_error() const noexcept { return payload_.get(); }
  // The payload's text, else the message, else the kind's text.
  std::string text() const;

  friend bool operator==(const IoError& a, const IoError& b);

 private:
  IoErrorKind kind_;
  std::string message_;
  // Shared so that errors copy cheaply; never changed after construction.
  std::shared_ptr<const RangeDecodeError> payload_;
};

template <class T>
using IoResult = std::expected<T, IoError>;

// A sequential source of bytes (a stream, a file read from the start).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to out.size() bytes; 0 means the end of the source (for a non-empty `out`).
  virtual IoResult<std::size_t> read(std::span<std::uint8_t> out) = 0;
};

// Fills `out` from `source`, retrying interrupted reads. An early end is the error "failed to
// fill whole buffer" of kind kUnexpectedEof.
IoResult<void> read_exact(ByteSource& source, std::span<std::uint8_t> out);

// Bytes in memory read front to back; the memory must outlive the source.
class MemSource : public ByteSource {
 public:
  explicit MemSource(std::span<const std::uint8_t> data) : data_(data) {}
  IoResult<std::size_t> read(std::span<std::uint8_t> out) override;
  // What has not been read yet.
  std::span<const std::uint8_t> remaining() const { return data_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
};

// Random-access bytes (a blob's data or its outboard).
class ReadAt {
 public:
  virtual ~ReadAt() = default;
  // Reads up to out.size() bytes at `offset`; 0 means `offset` is at or past the end.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Exactly `length` bytes at `offset`: in `scratch` (at least `length` bytes), or in memory the
  // reader owns and keeps unchanged until its next call. An early end is "failed to fill whole
  // buffer" (kUnexpectedEof).
  virtual IoResult<std::span<const std::uint8_t>> read_exact_at(std::uint64_t offset,
                                                                std::size_t length,
                                                                std::span<std::uint8_t> scratch);
};

// Random access to bytes in memory, handing out views instead of copies; the memory must outlive
// the reader.
class MemReadAt : public ReadAt {
 public:
  explicit MemReadAt(std::span<const std::uint8_t> data) : data_(data) {}
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  IoResult<std::span<const std::uint8_t>> read_exact_at(std::uint64_t offset, std::size_t length,
                                                        std::span<std::uint8_t> scratch) override;

 private:
  std::span<const std::uint8_t> data_;
};

// A view of `length` bytes of `buffer` at `offset`, or "Read past end of buffer"
// (kUnexpectedEof) when they pass its end; a zero length gives an empty view.
IoResult<std::span<const std::uint8_t>> bytes_read_at(std::span<const std::uint8_t> buffer,
                                                      std::uint64_t offset, std::uint64_t length);

}  // namespace verified_tree
