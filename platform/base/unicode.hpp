// Unicode helpers over UTF-8 text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrik::unicode {

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
inline bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// `text` with each ill-formed sequence replaced by U+FFFD, one per sequence as the JSON writer
// replaces them; well-formed text comes back unchanged.
std::string to_well_formed(std::string_view text);

// Full case mapping, independent of any locale ("ß" becomes "SS"). Ill-formed sequences in the
// input become U+FFFD.
std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);

// `text` without the leading and trailing characters that have the White_Space property.
std::string_view trim_white_space(std::string_view text);

// The runs of `text` between characters that have the White_Space property, in order.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace ombrik::unicode
