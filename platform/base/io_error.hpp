// The I/O error of the storage layers (the database's backend, the verified tree's byte sources,
// the blob store's files): a kind callers branch on, a message, the system's error code, and for
// errors that stand for an error of a layer above, that error as the payload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/expected.hpp"

namespace ombrik {

enum class IoErrorKind : std::uint8_t {
  kOther,
  kNotFound,
  kPermissionDenied,
  kInvalidInput,  // an argument that cannot be used (an offset that overflows, a bad path)
  kInvalidData,
  kUnexpectedEof,
  kWriteZero,    // a write that accepted no byte
  kUnsupported,  // the system or the backend cannot do this (no locks of that kind)
  kWouldBlock,
  kInterrupted,
  kDeadlock,
  kBrokenPipe,
  kResourceBusy,    // the resource is in use (a full inbox, EBUSY)
  kCrossesDevices,  // a rename between file systems (EXDEV)
};

// "unexpected end of file", "invalid data", ...
const char* io_error_kind_text(IoErrorKind kind);

// The kind of the system error `errno_value`: ENOENT kNotFound, EACCES and EPERM
// kPermissionDenied, EINVAL kInvalidInput, EOPNOTSUPP, ENOSYS and ENOLCK kUnsupported, EAGAIN
// kWouldBlock, EINTR kInterrupted, EDEADLK kDeadlock, EPIPE kBrokenPipe, EBUSY kResourceBusy,
// EXDEV kCrossesDevices, anything else kOther.
IoErrorKind io_error_kind_of_errno(int errno_value);

// An error of a layer above that an I/O error carries (IoError::payload), shared between copies.
class IoErrorPayload {
 public:
  virtual ~IoErrorPayload() = default;
  virtual std::string text() const = 0;
  // True when `other` is a payload of the same type and value.
  virtual bool equals(const IoErrorPayload& other) const = 0;
};

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // An error of kind `kind` that stands for `payload` and takes its text; `payload` is not null.
  IoError(IoErrorKind kind, std::shared_ptr<const IoErrorPayload> payload)
      : kind_(kind), payload_(std::move(payload)) {}

  // The error for a failed system call: the system's text for `errno_value` ("No such file or
  // directory"), its code, and the kind io_error_kind_of_errno gives unless `kind` is given.
  static IoError from_errno(int errno_value);
  static IoError from_errno(int errno_value, IoErrorKind kind);

  IoErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // The errno of a system error, 0 for the others.
  int os_code() const noexcept { return os_code_; }
  // The layer above's error this one stands for, or null.
  const IoErrorPayload* payload() const noexcept { return payload_.get(); }

  // The payload's text, else the message, else the kind's text.
  std::string text() const;
  // text() followed by " (os error N)" for a system error: the form the database shows.
  std::string text_with_os_code() const;

  friend bool operator==(const IoError& a, const IoError& b);

 private:
  IoErrorKind kind_;
  int os_code_ = 0;
  std::string message_;
  // Shared so that errors copy cheaply; never changed after construction.
  std::shared_ptr<const IoErrorPayload> payload_;
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

}  // namespace ombrik
