/*
 * Turns a reader error into text, with its place once it has one.
 */
#include "platform/json/error.hpp"

#include <fmt/format.h>

namespace ombrik::json {

std::string Error::text() const {
  if (line == 0)
    return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

}  // namespace ombrik::json
