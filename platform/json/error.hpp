// The reading failure of the JSON reader: a message and the place where the read stopped.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/base/expected.hpp"

namespace ombrik::json {

struct Error {
  std::string message;
  // Line counted from 1, and the number of characters of that line read when the failure was
  // found. Line 0 means the error has no place yet: the reader gives it one (see reader.hpp).
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone while it has no place.
  std::string text() const;
  // The common error whose message is text().
  ombrik::Error to_error() const { return ombrik::Error(text()); }

  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

// A failure without a place, for a record reader's own checks; the reader places it where the
// enclosing object (or the document) ends, as it does for "missing field".
inline std::unexpected<Error> failure(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace ombrik::json
