/*
 * Builds errors as one message plus a flat list of cause texts, so wrapping an error copies its
 * strings and keeps no nested object. The errno helpers get their wording from errno_text and
 * chain it through the cause constructor.
 */
#include "platform/base/error.hpp"

#include <cstdlib>
#include <cstring>

#include "platform/base/log.hpp"

namespace ombrik {

Error::Error(std::string message, const Error& cause) : message_(std::move(message)) {
  causes_.reserve(cause.causes_.size() + 1);
  // The cause's own message goes before its causes to keep the list nearest first: wrapping "b: c"
  // in "a" gives causes {b, c}.
  causes_.push_back(cause.message_);
  causes_.insert(causes_.end(), cause.causes_.begin(), cause.causes_.end());
}

std::string errno_text(int errno_value) {
  // strerrordesc_np is thread-safe, unlike strerror.
  const char* text = strerrordesc_np(errno_value);
  return text != nullptr ? std::string(text) : fmt::format("error {}", errno_value);
}

Error Error::from_errno(std::string message, int errno_value) {
  return Error(std::move(message), Error(errno_text(errno_value)));
}

Error Error::system(int errno_value, std::string context) {
  if (context.empty())
    return Error(errno_text(errno_value));
  return Error(errno_text(errno_value), Error(std::move(context)));
}

std::string Error::text() const {
  std::string out = message_;
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  return out;
}

void fatal(std::string_view text) {
  log::logger("ombrik::fatal")->critical("{}", text);
  // abort() runs no destructors or exit handlers, so buffered log lines have to be flushed before
  // it.
  log::flush_all();
  std::abort();
}

}  // namespace ombrik
