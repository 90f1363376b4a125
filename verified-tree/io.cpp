/*
 * Turns failures into errors with a kind and a text, and reads bytes from sequential and
 * random-access sources. The two exact-read loops call the virtual single reads until the
 * requested length is filled, so a reader that returns short counts still works with them.
 * Interrupted reads are retried there, other errors are passed on, and a zero count before the end
 * becomes kUnexpectedEof. The in-memory random reader skips that loop and hands out a view of its
 * bytes.
 */
#include "verified-tree/io.hpp"

#include <cerrno>
#include <cstring>

#include "verified-tree/errors.hpp"

namespace verified_tree {

const char* io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "entity not found";
    case IoErrorKind::kInterrupted:
      return "operation interrupted";
    case IoErrorKind::kUnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::kInvalidData:
      return "invalid data";
    case IoErrorKind::kBrokenPipe:
      return "broken pipe";
    case IoErrorKind::kInvalidInput:
      return "invalid input parameter";
    case IoErrorKind::kWriteZero:
      return "write zero";
    case IoErrorKind::kResourceBusy:
      return "resource busy";
    case IoErrorKind::kCrossesDevices:
      return "cross-device link or rename";
    case IoErrorKind::kOther:
      break;
  }
  return "other error";
}

// The message stays empty; text() takes its words from the payload, which is copied into shared
// storage.
IoError::IoError(IoErrorKind kind, const RangeDecodeError& payload)
    : kind_(kind), payload_(std::make_shared<const RangeDecodeError>(payload)) {}

IoError IoError::from_errno(int errno_value) {
  IoErrorKind kind = IoErrorKind::kOther;
  if (errno_value == EINTR)
    kind = IoErrorKind::kInterrupted;
  if (errno_value == ENOENT)
    kind = IoErrorKind::kNotFound;
  if (errno_value == EPIPE)
    kind = IoErrorKind::kBrokenPipe;
  if (errno_value == EINVAL)
    kind = IoErrorKind::kInvalidInput;
  if (errno_value == EBUSY)
    kind = IoErrorKind::kResourceBusy;
  if (errno_value == EXDEV)
    kind = IoErrorKind::kCrossesDevices;
  return IoError(kind, std::strerror(errno_value));
}

std::string IoError::text() const {
  if (payload_)
    return payload_->text();
  if (!message_.empty())
    return message_;
  return io_error_kind_text(kind_);
}

bool operator==(const IoError& a, const IoError& b) {
  if (a.kind_ != b.kind_ || a.message_ != b.message_)
    return false;
  // With a payload missing on either side, the pointers are equal only if both are null. Two
  // present payloads are compared by value, so separately made errors can be equal.
  if (!a.payload_ || !b.payload_)
    return a.payload_ == b.payload_;
  return *a.payload_ == *b.payload_;
}

IoResult<void> read_exact(ByteSource& source, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  // An empty `out` succeeds without a read, so a zero count below can only mean the end.
  while (done < out.size()) {
    auto n = source.read(out.subspan(done));
    if (!n) {
      if (n.error().kind() == IoErrorKind::kInterrupted)
        continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    done += *n;
  }
  return {};
}

IoResult<std::size_t> MemSource::read(std::span<std::uint8_t> out) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. With 10 bytes and a 4-byte
  // `out`, successive calls give 4, 4, 2, then 0.
  std::size_t n = std::min(out.size(), data_.size() - pos_);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (n > 0)
    std::memcpy(out.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

IoResult<std::span<const std::uint8_t>> ReadAt::read_exact_at(std::uint64_t offset,
                                                              std::size_t length,
                                                              std::span<std::uint8_t> scratch) {
  auto out = scratch.first(length);
  std::size_t done = 0;
  while (done < length) {
    auto n = read_at(offset + done, out.subspan(done));
    if (!n) {
      if (n.error().kind() == IoErrorKind::kInterrupted)
        continue;
      return std::unexpected(n.error());
    }
    if (*n == 0) {
      return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    }
    done += *n;
  }
  return std::span<const std::uint8_t>(out);
}

IoResult<std::size_t> MemReadAt::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  // Must come before the subtraction below, which would wrap for an offset past the end.
  if (offset >= data_.size())
    return std::size_t{0};
  std::size_t n = std::min<std::uint64_t>(out.size(), data_.size() - offset);
  if (n > 0)
    std::memcpy(out.data(), data_.data() + offset, n);
  return n;
}

IoResult<std::span<const std::uint8_t>> MemReadAt::read_exact_at(std::uint64_t offset,
                                                                 std::size_t length,
                                                                 std::span<std::uint8_t>) {
  auto view = bytes_read_at(data_, offset, length);
  if (!view) {
    // Replaces the error of bytes_read_at, so a short read gives the same message as
    // ReadAt::read_exact_at; operator== compares messages too.
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
  }
  return *view;
}

IoResult<std::span<const std::uint8_t>> bytes_read_at(std::span<const std::uint8_t> buffer,
                                                      std::uint64_t offset, std::uint64_t length) {
  // A zero length succeeds at any offset, even one past the end.
  if (length == 0)
    return std::span<const std::uint8_t>();
  // Comparing with the remaining bytes avoids overflow in offset + length. For 100 bytes and
  // offset 90, length 10 passes and 11 fails.
  if (offset > buffer.size() || length > buffer.size() - offset) {
    return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "Read past end of buffer"));
  }
  return buffer.subspan(offset, length);
}

}  // namespace verified_tree
