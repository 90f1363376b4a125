/*
 * Sorts errno values into portable error kinds and words the resulting errors. from_errno fills in
 * kind, message and number, and the text functions pick the most specific wording present.
 * Equality covers the same fields plus the payload.
 */
#include "platform/base/io_error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace ombrik {

const char* io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kNotFound:
      return "entity not found";
    case IoErrorKind::kPermissionDenied:
      return "permission denied";
    case IoErrorKind::kInvalidInput:
      return "invalid input parameter";
    case IoErrorKind::kInvalidData:
      return "invalid data";
    case IoErrorKind::kUnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::kWriteZero:
      return "write zero";
    case IoErrorKind::kUnsupported:
      return "unsupported";
    case IoErrorKind::kWouldBlock:
      return "operation would block";
    case IoErrorKind::kInterrupted:
      return "operation interrupted";
    case IoErrorKind::kDeadlock:
      return "deadlock";
    case IoErrorKind::kBrokenPipe:
      return "broken pipe";
    case IoErrorKind::kResourceBusy:
      return "resource busy";
    case IoErrorKind::kCrossesDevices:
      return "cross-device link or rename";
    case IoErrorKind::kOther:
      // Shares the final return with values outside the enumerators. Having no default label lets
      // compilers warn when a new kind lacks a case.
      break;
  }
  return "other error";
}

IoErrorKind io_error_kind_of_errno(int errno_value) {
  switch (errno_value) {
    case ENOENT:
      return IoErrorKind::kNotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::kPermissionDenied;
    case EINVAL:
      return IoErrorKind::kInvalidInput;
    case EOPNOTSUPP:
    case ENOSYS:
    case ENOLCK:
      return IoErrorKind::kUnsupported;
    // On Linux EWOULDBLOCK is the same number, so a separate case for it would not compile.
    case EAGAIN:
      return IoErrorKind::kWouldBlock;
    case EINTR:
      return IoErrorKind::kInterrupted;
    case EDEADLK:
      return IoErrorKind::kDeadlock;
    case EPIPE:
      return IoErrorKind::kBrokenPipe;
    case EBUSY:
      return IoErrorKind::kResourceBusy;
    case EXDEV:
      return IoErrorKind::kCrossesDevices;
    default:
      return IoErrorKind::kOther;
  }
}

IoError IoError::from_errno(int errno_value) {
  return from_errno(errno_value, io_error_kind_of_errno(errno_value));
}

// The caller's kind is stored as given, even where it differs from the errno mapping.
IoError IoError::from_errno(int errno_value, IoErrorKind kind) {
  const char* text = strerrordesc_np(errno_value);
  // strerrordesc_np gives null for a number it doesn't know, and the number then goes into the
  // message instead.
  IoError error(kind, text != nullptr ? text : fmt::format("Unknown error {}", errno_value));
  error.os_code_ = errno_value;
  return error;
}

std::string IoError::text() const {
  // A payload's text wins over the message, and the kind's generic wording is the last resort.
  if (payload_)
    return payload_->text();
  if (!message_.empty())
    return message_;
  return io_error_kind_text(kind_);
}

std::string IoError::text_with_os_code() const {
  // Zero means no system code is attached. ENOENT on Linux reads "No such file or directory (os
  // error 2)".
  if (os_code_ != 0)
    return fmt::format("{} (os error {})", text(), os_code_);
  return text();
}

bool operator==(const IoError& a, const IoError& b) {
  if (a.kind_ != b.kind_ || a.os_code_ != b.os_code_ || a.message_ != b.message_)
    return false;
  // With at least one side null, the pointers are equal only when both are, so equals() below
  // never sees a null payload.
  if (!a.payload_ || !b.payload_)
    return a.payload_ == b.payload_;
  return a.payload_->equals(*b.payload_);
}

}  // namespace ombrik
