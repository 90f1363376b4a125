// The common error: a message and the chain of causes that led to it.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/expected.hpp"

namespace ombrik {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose cause is `cause`: the cause's message and its own causes follow this message.
  Error(std::string message, const Error& cause);

  // The error for a failed system call: `message`, caused by the text of `errno_value`.
  static Error from_errno(std::string message, int errno_value);

  // The system's own error for `errno_value`: its text first, then `context` (when not empty) as
  // its cause, for errors that reach the caller as the system gave them.
  static Error system(int errno_value, std::string context = {});

  const std::string& message() const noexcept { return message_; }
  // The causes, nearest first.
  const std::vector<std::string>& causes() const noexcept { return causes_; }

  // The message followed by each cause, each preceded by ": ".
  std::string text() const;

  // This error as the cause of a new one with `message`.
  Error context(std::string message) const& { return Error(std::move(message), *this); }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The system's text for `errno_value` ("No such file or directory"); "error {n}" for a number it
// does not know. Safe from any thread.
std::string errno_text(int errno_value);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline std::unexpected<Error> fail(std::string message, const Error& cause) {
  return std::unexpected<Error>(Error(std::move(message), cause));
}

// Ends the process after logging `text`: for states the program can never be in.
[[noreturn]] void fatal(std::string_view text);

}  // namespace ombrik

template <>
struct fmt::formatter<ombrik::Error> : fmt::formatter<std::string_view> {
  auto format(const ombrik::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
