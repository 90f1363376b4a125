// One-line debug texts of responses and of the records they carry, for people reading an error
// such as "unexpected response: Data { len: 5 }". Nothing parses them back.
//
// A record or a variant with named fields: `Name { field: value, field: value }`; a variant with
// one unnamed value: `Name(value)`; a variant without fields: `Name`. Lists (32-byte hashes
// included, as decimal bytes) are `[a, b]`, texts are quoted with backslash escapes, booleans
// are true or false, integers decimal.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "proto/response.hpp"

namespace ombrik::proto {

// Appends `text` in double quotes. `"` and `\` are preceded by a backslash; tab, carriage
// return, line feed and NUL become \t \r \n \0; other non-printable characters (controls,
// format characters, separators but the space, unassigned and private-use code points) and
// combining characters become \u{hex}. Ill-formed UTF-8 shows as U+FFFD.
void append_debug_text(std::string& out, std::string_view text);

void append_debug(std::string& out, const Version& version);
void append_debug(std::string& out, const Entry& entry);
void append_debug(std::string& out, const ShareInfo& info);
void append_debug(std::string& out, const Response& response);

template <class T>
std::string to_debug_string(const T& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

}  // namespace ombrik::proto

template <class T>
requires std::is_same_v<T, ombrik::proto::Response> || std::is_same_v<T, ombrik::proto::Entry> ||
    std::is_same_v<T, ombrik::proto::Version> || std::is_same_v<T, ombrik::proto::ShareInfo>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  auto format(const T& value, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(ombrik::proto::to_debug_string(value), ctx);
  }
};
