// The record of one file that this computer has sent, as "recent.json" keeps it and the status
// snapshot shows it (the same writer serves both).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::desktop {

struct Sent {
  std::string invite;      // display name of the peer that received the file
  std::string share;       // the share the file came from, as that peer's entry names it
  std::string path;        // the file's path within the share
  std::uint64_t size = 0;  // bytes sent
  std::uint64_t at = 0;    // when the sending ended, Unix seconds
  bool family = false;     // the peer was a family member, not a guest
  bool operator==(const Sent&) const = default;
};

// One compact object, keys "invite", "share", "path", "size", "at", "family"; cannot fail.
void write_sent(json::Writer& out, const Sent& sent);
// The content of "recent.json": a compact array of `write_sent` objects.
std::string serialize_recent(std::span<const Sent> sent);

// The whole content of "recent.json" as a list, or the first failure; never a part of the list.
json::Result<std::vector<Sent>> parse_recent_json(std::string_view content);

}  // namespace ombrik::desktop
