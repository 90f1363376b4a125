// "messages.json", the chat store's file: one compact JSON array of Msg objects, keys in the
// order of Msg's fields, "pending" left out when empty. Reading is strict: "id", "from",
// "group", "with", "text" and "at" are required, "pending" defaults to an empty list and "read"
// to false, other keys are skipped; a key given twice, a null, a negative or fractional number
// or a value of another type fails the whole file, as does anything but white space after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace ombrik::engine {

// One chat message. The key of a conversation is `with` when not empty, else `group`.
struct Msg {
  std::uint64_t id = 0;  // microseconds since 1970 at sending; `from` and `id` name a message
  std::string from;      // the sender's node id text; empty for a message written here
  std::string group;     // the family group's code
  std::string with;      // the other member of a private message; empty for the whole group
  std::string text;
  std::uint64_t at = 0;              // Unix seconds of sending (capped at reception time)
  std::vector<std::string> pending;  // members that have not confirmed reception yet
  bool read = false;                 // always true for a message written here
  bool operator==(const Msg&) const = default;
};

// The file's text: a compact JSON array, keys in Msg's order, "pending" only when not empty.
std::string write_chat_json(const std::vector<Msg>& msgs);
// The messages of a file's text; fails with the reader's message at the first error.
Result<std::vector<Msg>> read_chat_json(std::string_view text);

}  // namespace ombrik::engine
