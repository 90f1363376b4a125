// The database's storage errors: I/O errors of the storage backend, the backend's lock errors,
// the storage error every layer of the database returns, and the error of opening a database.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/error.hpp"
#include "platform/base/expected.hpp"
#include "platform/base/io_error.hpp"

namespace kelm {

// The database's I/O errors are the storage layers' own; it shows them with their system code
// (IoError::text_with_os_code).
using ombrik::IoError;
using ombrik::IoErrorKind;
using ombrik::IoResult;

// The failure of a backend lock operation: an I/O error, an error of some other backend
// implementation (possibly itself an I/O error), or "this backend cannot take this lock".
class BackendError {
 public:
  enum class Kind : uint8_t { Io, Other, Unsupported };

  static BackendError io(IoError error) { return BackendError(Kind::Io, std::move(error)); }
  static BackendError other(ombrik::Error error) {
    return BackendError(Kind::Other, std::move(error));
  }
  // An other-backend error that wraps an I/O error; it converts as that I/O error.
  static BackendError other(IoError error) { return BackendError(Kind::Other, std::move(error)); }
  static BackendError unsupported() { return BackendError(Kind::Unsupported, std::monostate{}); }

  Kind kind() const noexcept { return kind_; }
  // The I/O error of an Io error, or of an Other error that wraps one; null otherwise.
  const IoError* io_error() const noexcept { return std::get_if<IoError>(&detail_); }
  // The error of an Other error that is not an I/O error; null otherwise.
  const ombrik::Error* other_error() const noexcept { return std::get_if<ombrik::Error>(&detail_); }
  std::string text() const;

 private:
  BackendError(Kind kind, std::variant<std::monostate, IoError, ombrik::Error> detail)
      : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::variant<std::monostate, IoError, ombrik::Error> detail_;
};

template <class T = void>
using BackendResult = std::expected<T, BackendError>;

// The storage error of the database.
class StoreError {
 public:
  enum class Kind : uint8_t {
    Corrupted,
    ValueTooLarge,
    Io,
    Backend,
    Unsupported,
    PreviousIo,
    DatabaseClosed,
    LockPoisoned,
  };

  static StoreError corrupted(std::string text) {
    return StoreError(Kind::Corrupted, std::move(text));
  }
  static StoreError value_too_large(uint64_t length);
  static StoreError io(IoError error);
  static StoreError backend(ombrik::Error error);
  static StoreError unsupported() { return StoreError(Kind::Unsupported, {}); }
  static StoreError previous_io() { return StoreError(Kind::PreviousIo, {}); }
  static StoreError database_closed() { return StoreError(Kind::DatabaseClosed, {}); }
  // `where` names the lock's place in the code.
  static StoreError lock_poisoned(std::string where) {
    return StoreError(Kind::LockPoisoned, std::move(where));
  }

  Kind kind() const noexcept { return kind_; }
  // The text of Corrupted, the place of LockPoisoned; empty for the other kinds.
  const std::string& detail() const noexcept { return detail_; }
  // The I/O error of Io; null for the other kinds.
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }
  // The wrapped error of Backend; null for the other kinds.
  const ombrik::Error* backend_error() const noexcept { return backend_ ? &*backend_ : nullptr; }
  // The value length of ValueTooLarge.
  uint64_t length() const noexcept { return length_; }

  // The display text, e.g. "DB corrupted: Invalid magic number".
  std::string text() const;

 private:
  StoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::optional<IoError> io_;
  std::optional<ombrik::Error> backend_;
  uint64_t length_ = 0;
};

template <class T = void>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> corrupted(std::string text) {
  return std::unexpected(StoreError::corrupted(std::move(text)));
}

// The error of opening a database: a storage error or one of the open's own refusals.
class OpenError {
 public:
  enum class Kind : uint8_t {
    Storage,
    DatabaseAlreadyOpen,
    LockProtocolMismatch,
    RepairAborted,
    UpgradeRequired,
    TransactionInProgress,
  };

  OpenError(StoreError error) : kind_(Kind::Storage), storage_(std::move(error)) {}  // NOLINT
  static OpenError already_open() { return OpenError(Kind::DatabaseAlreadyOpen); }
  static OpenError lock_protocol_mismatch() { return OpenError(Kind::LockProtocolMismatch); }
  static OpenError repair_aborted() { return OpenError(Kind::RepairAborted); }
  // `version` is the file's format version byte.
  static OpenError upgrade_required(uint8_t version);
  static OpenError transaction_in_progress() { return OpenError(Kind::TransactionInProgress); }

  Kind kind() const noexcept { return kind_; }
  // The storage error of Storage; null for the other kinds.
  const StoreError* storage() const noexcept { return storage_ ? &*storage_ : nullptr; }
  // The version byte of UpgradeRequired.
  uint8_t version() const noexcept { return version_; }
  std::string text() const;

 private:
  explicit OpenError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::optional<StoreError> storage_;
  uint8_t version_ = 0;
};

// The format version this system reads and writes.
inline constexpr uint8_t kFileFormatVersion = 3;

// A failure of a storage backend call as a storage error: an Other error wrapping an I/O error
// is that I/O error; not-supported (the variant, or an I/O error of that kind) is Unsupported.
StoreError storage_error_from_io(const BackendError& error);
StoreError storage_error_from_io(const IoError& error);

// A table error as a storage error: the error's own storage error unchanged, else Corrupted with
// "<context>: <the table error's text>". `E` has storage_error() returning a StoreError pointer
// (null when it wraps none) and text().
template <class E>
StoreError storage_error_with_context(const E& error, std::string_view context) {
  if (const StoreError* inner = error.storage_error()) {
    return *inner;
  }
  return StoreError::corrupted(fmt::format("{}: {}", context, error.text()));
}

}  // namespace kelm

template <>
struct fmt::formatter<kelm::StoreError> : fmt::formatter<std::string_view> {
  auto format(const kelm::StoreError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
