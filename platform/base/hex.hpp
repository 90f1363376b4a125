// Hexadecimal text: written in lower case, read in either case.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrik {

std::string to_hex(std::span<const std::uint8_t> bytes);

// The bytes of `text`, or nothing when its length is odd or a character is not hexadecimal.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

// Exactly N bytes from 2N hexadecimal characters, or nothing.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> from_hex_array(std::string_view text) {
  if (text.size() != 2 * N)
    return std::nullopt;
  auto bytes = from_hex(text);
  if (!bytes)
    return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = (*bytes)[i];
  return out;
}

}  // namespace ombrik
