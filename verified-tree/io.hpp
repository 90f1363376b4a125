// The I/O vocabulary of the tree: errors with a kind, and the byte sources that outboards and
// streams are read from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/base/expected.hpp"
#include "platform/base/io_error.hpp"

namespace verified_tree {

class RangeDecodeError;

// The tree's I/O errors are the storage layers' own; a decode error travels inside one as its
// payload (see decode_error).
using ombrik::io_error_kind_text;
using ombrik::IoError;
using ombrik::IoErrorKind;
using ombrik::IoResult;

// An I/O error of kind `kind` that stands for `error` and takes its text.
IoError io_error_of_decode_error(IoErrorKind kind, const RangeDecodeError& error);
// The decode error `error` was made from by io_error_of_decode_error, else null.
const RangeDecodeError* decode_error(const IoError& error);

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
