/*
 * Builds the wording of type and record errors from parts. The first three functions name a found
 * value, and their result is meant as the `found` argument of invalid_type or invalid_value. The
 * texts carry no place in the input; that is added elsewhere.
 */
#include "platform/json/messages.hpp"

#include <fmt/format.h>

#include "platform/json/text.hpp"

namespace ombrik::json::messages {

std::string integer(std::uint64_t value) {
  return fmt::format("integer `{}`", value);
}
std::string integer(std::int64_t value) {
  return fmt::format("integer `{}`", value);
}
// Uses format_float rather than fmt's own number format, so the error shows the number as the JSON
// text code writes it.
std::string floating(double value) {
  return fmt::format("floating point `{}`", format_float(value));
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

// The wording depends on the number of names: none, one, two joined by "or", and a comma list from
// three on, in the order given.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty())
    return fmt::format("unknown variant `{}`, there are no variants", name);
  std::string out = fmt::format("unknown variant `{}`, expected ", name);
  if (names.size() == 1)
    return out + fmt::format("`{}`", names[0]);
  if (names.size() == 2)
    return out + fmt::format("`{}` or `{}`", names[0], names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

}  // namespace ombrik::json::messages
