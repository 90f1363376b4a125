// Helpers shared by the page store's tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tests/temp_dir.hpp"

namespace kelm::testing {

using ombrik::testing::TempDir;

// Bytes from a hex text; spaces are ignored.
inline std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  // The first digit of a pair until its second arrives, or -1 between pairs; 0 could not mark
  // that, being a digit itself.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      // Skips every character that is no hex digit, even between the two digits of a pair.
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      // For "a5" this is 10 << 4 | 5, which is 165.
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // A last digit without a partner is dropped.
  return out;
}

inline std::vector<uint8_t> bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Parentheses pick the count-and-value constructor; braces would mean a list of the two elements n
// and 0.
inline std::vector<uint8_t> zeros(size_t n) {
  return std::vector<uint8_t>(n, 0);
}

}  // namespace kelm::testing
