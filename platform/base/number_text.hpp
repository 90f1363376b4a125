// Numbers read from text such as a command-line value.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace ombrik {

// The whole of `text` as a number of type T, or nothing when it is empty, holds anything
// beyond the number (signs included for unsigned types, spaces) or does not fit in T.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

}  // namespace ombrik
