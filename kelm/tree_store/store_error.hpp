// The database's storage-level error, as the tree layer produces and passes it on.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/expected.hpp"

namespace kelm {

class StoreError {
 public:
  enum class Kind : uint8_t { Corrupted, PreviousIo, DatabaseClosed, ValueTooLarge, Io };

  // A damaged file: displayed as "DB corrupted: " followed by `text`.
  static StoreError corrupted(std::string text);
  // An earlier failure left the object unusable.
  static StoreError previous_io();
  static StoreError database_closed();
  // A value or key of `length` bytes is over the size limits.
  static StoreError value_too_large(uint64_t length);
  // A failure of the storage backend, with its text.
  static StoreError io(std::string text);

  Kind kind() const noexcept { return kind_; }
  // The variant's own text (the corruption text, the I/O text); empty for the fixed messages.
  const std::string& detail() const noexcept { return detail_; }
  // The offending length of `ValueTooLarge`.
  uint64_t length() const noexcept { return length_; }
  // The displayed message.
  std::string text() const;

  bool operator==(const StoreError&) const = default;

 private:
  StoreError(Kind kind, std::string detail, uint64_t length)
      : kind_(kind), detail_(std::move(detail)), length_(length) {}

  Kind kind_;
  std::string detail_;
  uint64_t length_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(StoreError error) {
  return std::unexpected<StoreError>(std::move(error));
}

inline std::unexpected<StoreError> corrupted(std::string text) {
  return store_fail(StoreError::corrupted(std::move(text)));
}

}  // namespace kelm
