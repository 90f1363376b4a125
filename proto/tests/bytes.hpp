// Byte helpers for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/hex.hpp"

namespace ombrik::proto::testing {

using Bytes = std::vector<std::uint8_t>;

// The bytes of hexadecimal text with spaces between them, such as "AC 02".
inline Bytes hex(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ')
      digits += c;
  }
  auto bytes = from_hex(digits);
  if (!bytes)
    fatal("bad hexadecimal text in a test");
  return *bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes repeat(std::uint8_t byte, std::size_t n) {
  return Bytes(n, byte);
}

}  // namespace ombrik::proto::testing
