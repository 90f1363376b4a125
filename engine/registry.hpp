// The registry: everything the engine remembers about sharing (relays, service addresses, shared
// folders, guest invitations, family groups), and its JSON form in "registry.json".
//
// Records are plain values: copies are independent. Fields are in declared order, which is also
// the order of their keys in the JSON form.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace ombrik::engine {

// The built-in web app address: while `webapp` holds it, no instance server was chosen.
inline constexpr std::string_view kDefaultWebapp = "https://share.ombrik.invalid";
// The built-in STUN server offered to WebRTC peer connections.
inline constexpr std::string_view kDefaultStun = "stun:stun.l.google.com:19302";

// One shared folder.
struct Share {
  std::string id;  // Base58 of 6 random bytes
  std::string name;
  std::filesystem::path path;  // canonical absolute path of the folder
  std::uint64_t created_at = 0;
  bool family = false;              // offered to family members at all
  std::vector<std::string> groups;  // family codes that may see it; empty: every group
  bool operator==(const Share&) const = default;
};

// One guest invitation to one share.
struct Invite {
  std::string id;     // Base58 of the 8 id bytes of the ticket
  std::string share;  // the share's id
  std::string name;
  std::string secret_hash;  // BLAKE3 of the 32-byte secret, 64 lowercase hexadecimal characters
  bool browse = false;
  bool download = false;
  std::optional<std::uint64_t> expires_at;  // none: never expires
  std::uint64_t created_at = 0;
  bool operator==(const Invite&) const = default;
};

// One member computer of a family group.
struct Member {
  std::string name;
  std::string node;  // node id text: 64 lowercase hexadecimal characters
  std::vector<std::string> relays;
  std::vector<std::string> shares;  // kept and copied for the application
  std::uint64_t seen = 0;
  bool organizer = false;
  bool operator==(const Member&) const = default;
};

// One family group this computer belongs to.
struct Family {
  std::string name;
  std::string code;
  bool organizer = false;  // this computer organizes the group
  std::vector<Member> members;
  bool operator==(const Family&) const = default;
};

struct Registry {
  std::vector<std::string> relays;
  std::string webapp;
  std::vector<std::string> stun;
  std::vector<Share> shares;
  std::vector<Invite> invites;
  std::vector<Family> families;
  bool operator==(const Registry&) const = default;
};

// Empty relays, the built-in webapp and STUN list, no shares, invitations or groups.
Registry default_registry();

// The pretty-printed JSON form (two-space indent, no final newline). Fails only with "path
// contains invalid UTF-8 characters" for a share path that is not UTF-8.
Result<std::string> write_registry_json(const Registry& registry);

// Reads the JSON form; fails as a whole with the reader's message (and its place) at the first
// error. "family" is a second name for "families", which may be a list, one group or null.
Result<Registry> read_registry_json(std::string_view text);

}  // namespace ombrik::engine
