// Operations on a Registry held in memory: adding and removing shares, creating and revoking
// invitations, and the lookups that the host, the family protocol and the application use.
// None locks anything; none touches a file except registry_add_share, which inspects the folder.
// Shares and invitations are named by their id or their name, matched exactly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/registry.hpp"
#include "platform/base/error.hpp"

namespace ombrik::engine {

// What a new invitation's ticket needs.
struct NewInvite {
  Invite invite;                        // a copy of the invitation added
  std::vector<std::string> relays;      // a copy of the registry's relays
  std::array<std::uint8_t, 32> node{};  // this computer's node id, as given
  std::array<std::uint8_t, 8> id{};     // the id's bytes; invite.id is their Base58 text
  std::array<std::uint8_t, 32> secret{};
};

// The share (and its invitation) that an accepted guest may use.
struct Authorized {
  Share share;
  Invite invite;
};

inline constexpr std::string_view kAccessDenied =
    "access denied: unknown, revoked or expired invitation";

// Shares the folder `folder` (canonicalised) under `name`, or its last path component, or
// "partage". Errors: "folder not found: {folder}" (caused by the system's error; a folder holding
// a NUL is not found, with EINVAL), "{path} is not a folder".
Result<Share> registry_add_share(Registry& registry, std::string_view folder,
                                 std::optional<std::string> name);

// Removes the share named by `query` and every invitation to it.
Result<Share> registry_remove_share(Registry& registry, std::string_view query);

// Adds an invitation (browse always allowed) to the share named by `query`; its name is `name`
// or its id.
Result<NewInvite> registry_new_invite(Registry& registry, const std::array<std::uint8_t, 32>& node,
                                      std::string_view query, std::optional<std::string> name,
                                      bool download, std::optional<std::uint64_t> expires_at);

// Removes the invitation named by `query`.
Result<Invite> registry_revoke_invite(Registry& registry, std::string_view query);

// The share named by `query`: "share not found: {query}", or "several shares are named
// \"{query}\", use the identifier" when more than one matches.
Result<Share*> resolve_share(Registry& registry, std::string_view query);

// True when the invitation `id` exists, has not expired at `now` and its share exists.
bool find_valid_invite(const Registry& registry, std::string_view id, std::uint64_t now);

// True for a node id text: 64 lowercase hexadecimal characters.
bool is_node_id_text(std::string_view text);

// `member` is the computer `node`: its node equals `node` byte for byte and is a node id text,
// so a record with an empty or malformed node never matches anyone.
bool member_is(const Member& member, std::string_view node);

// Some member of `family` is `node` (member_is).
bool family_has_member(const Family& family, std::string_view node);

// The first member, in group order, that is `node` (member_is).
const Member* find_member(const Registry& registry, std::string_view node);

// The family rules: the share is offered to families and to a group of `node` that it admits.
bool share_visible_to(const Registry& registry, std::string_view node, const Share& share);

// The first share with this id that `node` may see.
const Share* find_family_share(const Registry& registry, std::string_view node,
                               std::string_view share_id);

// The share is offered to families and admits the group `code`.
bool share_visible_in_group(const Share& share, std::string_view code);

// Checks a guest's Hello: the invitation `id` exists, `secret` hashes to its secret_hash
// (compared in constant time), it has not expired at `now` and its share exists. Every denial
// is kAccessDenied, whatever the cause.
Result<Authorized> authorize_invitation(const Registry& registry,
                                        const std::array<std::uint8_t, 8>& id,
                                        const std::array<std::uint8_t, 32>& secret,
                                        std::uint64_t now);

// The secret_hash text of `secret`.
std::string invite_secret_hash(const std::array<std::uint8_t, 32>& secret);

}  // namespace ombrik::engine
