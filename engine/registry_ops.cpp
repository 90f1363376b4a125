/*
 * Looks up and edits the shares, invitations and family members of a Registry that the caller
 * holds in memory. An edit first resolves the query to exactly one record, then changes the
 * vectors and returns copies, which stay valid whatever happens to the registry next. Nothing here
 * saves, so a change lasts only if the caller writes the registry, as update_registry does. Access
 * follows two independent routes: invitations, proved by a secret, and families, proved by a node
 * id, and neither consults the other's rules.
 */
#include "engine/registry_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/base/base58.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/random.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unicode.hpp"
#include "platform/blake3/blake3.hpp"

namespace ombrik::engine {

namespace fs = std::filesystem;

namespace {

// The first record matching `query` by id or name; the errors name `word`.
template <class T>
Result<T*> resolve(std::vector<T>& list, std::string_view query, std::string_view word) {
  // Ids and names are compared alike, so a query that is one record's id and another's name
  // matches both and is refused.
  auto matches = [&](const T& item) { return item.id == query || item.name == query; };
  auto first = std::find_if(list.begin(), list.end(), matches);
  if (first == list.end())
    return fail(fmt::format("{} not found: {}", word, query));
  // The search resumes after the first match, so a record whose id and name both equal the query
  // counts once.
  if (std::find_if(first + 1, list.end(), matches) != list.end()) {
    return fail(fmt::format("several {}s are named \"{}\", use the identifier", word, query));
  }
  // The pointer aims into the vector: adding or erasing records can invalidate it, so callers copy
  // what they need first.
  return &*first;
}

}  // namespace

// Hexadecimal text of the 32-byte BLAKE3 hash. authorize_invitation decodes it back to bytes, so
// both must keep the same format.
std::string invite_secret_hash(const std::array<std::uint8_t, 32>& secret) {
  return to_hex(blake3::hash(secret));
}

Result<Share*> resolve_share(Registry& registry, std::string_view query) {
  return resolve(registry.shares, query, "share");
}

Result<Share> registry_add_share(Registry& registry, std::string_view folder,
                                 std::optional<std::string> name) {
  // The system would resolve only what comes before a NUL: another folder than the one asked for.
  if (folder.find('\0') != std::string_view::npos)
    return fail(fmt::format("folder not found: {}", folder), Error::system(EINVAL));
  std::error_code ec;
  // Needs an existing path and gives an absolute one with symbolic links resolved, so the share
  // does not depend on the working directory.
  fs::path canonical = fs::canonical(fs::path(std::string(folder)), ec);
  if (ec)
    return fail(fmt::format("folder not found: {}", folder), Error::system(ec.value()));
  // An error during this test also yields false and is reported as "is not a folder".
  if (!fs::is_directory(canonical, ec)) {
    return fail(fmt::format("{} is not a folder", canonical.string()));
  }
  Share share;
  if (name) {
    share.name = std::move(*name);
  } else {
    // Converted here, once, so that the share returned, the share stored and the share read
    // back from "registry.json" carry the same name.
    auto last = unicode::to_well_formed(canonical.filename().string());
    // The path "/" has no last component, which is when the fallback name serves.
    share.name = last.empty() ? "partage" : last;
  }
  auto id = random_array<8>();
  // Six of the eight random bytes, 48 bits, make the id; invitations use all eight.
  share.id = base58_encode(std::span(id).first(6));
  share.created_at = now_secs();
  share.path = std::move(canonical);
  // Reached after every check, so a refused folder leaves the registry unchanged. A name already
  // in use is accepted; such shares must then be named by id.
  registry.shares.push_back(share);
  return share;
}

Result<Share> registry_remove_share(Registry& registry, std::string_view query) {
  auto found = resolve_share(registry, query);
  if (!found)
    return std::unexpected(found.error());
  // Copied before erasing, since `found` points into the vector being compacted and both
  // predicates below still need the id.
  Share removed = **found;
  std::erase_if(registry.shares, [&](const Share& s) { return s.id == removed.id; });
  std::erase_if(registry.invites, [&](const Invite& i) { return i.share == removed.id; });
  return removed;
}

Result<NewInvite> registry_new_invite(Registry& registry, const std::array<std::uint8_t, 32>& node,
                                      std::string_view query, std::optional<std::string> name,
                                      bool download, std::optional<std::uint64_t> expires_at) {
  auto share = resolve_share(registry, query);
  if (!share)
    return std::unexpected(share.error());
  NewInvite out;
  out.id = random_array<8>();
  // The secret leaves in the returned value alone; the registry stores its hash, so the secret
  // cannot be read back later.
  out.secret = random_array<32>();
  Invite invite;
  // authorize_invitation encodes the guest's eight bytes the same way and compares texts, so the
  // two encodings must match.
  invite.id = base58_encode(out.id);
  invite.share = (*share)->id;
  invite.name = name ? std::move(*name) : invite.id;
  invite.secret_hash = invite_secret_hash(out.secret);
  invite.browse = true;
  invite.download = download;
  invite.expires_at = expires_at;
  invite.created_at = now_secs();
  // The registry takes its copy before the move below empties `invite`.
  registry.invites.push_back(invite);
  out.invite = std::move(invite);
  out.relays = registry.relays;
  out.node = node;
  return out;
}

Result<Invite> registry_revoke_invite(Registry& registry, std::string_view query) {
  auto found = resolve(registry.invites, query, "invitation");
  if (!found)
    return std::unexpected(found.error());
  Invite removed = **found;
  std::erase_if(registry.invites, [&](const Invite& i) { return i.id == removed.id; });
  return removed;
}

namespace {

bool share_exists(const Registry& registry, std::string_view id) {
  return std::any_of(registry.shares.begin(), registry.shares.end(),
                     [&](const Share& s) { return s.id == id; });
}

bool not_expired(const Invite& invite, std::uint64_t now) {
  // Without an expiry the invitation stays valid. The bound is exclusive: with expires_at 1000 it
  // is valid at 999 and expired at 1000.
  return !invite.expires_at || now < *invite.expires_at;
}

}  // namespace

// Does not check the secret, so true means that the invitation is usable, not that a guest has
// proved holding it.
bool find_valid_invite(const Registry& registry, std::string_view id, std::uint64_t now) {
  return std::any_of(registry.invites.begin(), registry.invites.end(), [&](const Invite& i) {
    return i.id == id && not_expired(i, now) && share_exists(registry, i.share);
  });
}

bool is_node_id_text(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool member_is(const Member& member, std::string_view node) {
  // Testing `node` alone is enough because the two are equal; two empty texts are equal too, but
  // fail the length test.
  return member.node == node && is_node_id_text(node);
}

bool family_has_member(const Family& family, std::string_view node) {
  return std::any_of(family.members.begin(), family.members.end(),
                     [&](const Member& m) { return member_is(m, node); });
}

const Member* find_member(const Registry& registry, std::string_view node) {
  for (const auto& family : registry.families) {
    for (const auto& member : family.members) {
      if (member_is(member, node))
        return &member;
    }
  }
  return nullptr;
}

// Membership and admission must hold for the same family: a node only in group A does not see a
// share limited to group B.
bool share_visible_to(const Registry& registry, std::string_view node, const Share& share) {
  if (registry.families.empty() || !share.family)
    return false;
  for (const auto& family : registry.families) {
    if (!family_has_member(family, node))
      continue;
    if (share.groups.empty())
      return true;
    // A family that is not admitted does not end the search: for a node in A and B and a share
    // limited to B, A is passed over and B gives true.
    if (std::find(share.groups.begin(), share.groups.end(), family.code) != share.groups.end()) {
      return true;
    }
  }
  return false;
}

const Share* find_family_share(const Registry& registry, std::string_view node,
                               std::string_view share_id) {
  for (const auto& share : registry.shares) {
    // A hidden share gives the same null as an unknown id, so the caller cannot tell them apart.
    if (share.id == share_id && share_visible_to(registry, node, share))
      return &share;
  }
  return nullptr;
}

// Unlike share_visible_to, this checks neither a node's membership nor that a family with this
// code exists.
bool share_visible_in_group(const Share& share, std::string_view code) {
  return share.family &&
         (share.groups.empty() ||
          std::find(share.groups.begin(), share.groups.end(), code) != share.groups.end());
}

Result<Authorized> authorize_invitation(const Registry& registry,
                                        const std::array<std::uint8_t, 8>& id,
                                        const std::array<std::uint8_t, 32>& secret,
                                        std::uint64_t now) {
  std::string id_text = base58_encode(id);
  auto invite = std::find_if(registry.invites.begin(), registry.invites.end(),
                             [&](const Invite& i) { return i.id == id_text; });
  if (invite == registry.invites.end())
    return fail(std::string(kAccessDenied));
  // A stored hash that is not 32 bytes of hexadecimal can match no secret, so it denies access.
  auto expected = from_hex_array<32>(invite->secret_hash);
  if (!expected)
    return fail(std::string(kAccessDenied));
  auto actual = blake3::hash(secret);
  if (!constant_time_equal(actual, *expected))
    return fail(std::string(kAccessDenied));
  if (!not_expired(*invite, now))
    return fail(std::string(kAccessDenied));
  auto share = std::find_if(registry.shares.begin(), registry.shares.end(),
                            [&](const Share& s) { return s.id == invite->share; });
  if (share == registry.shares.end())
    return fail(std::string(kAccessDenied));
  // Copies, so the accepted guest's data does not point into the registry.
  return Authorized{*share, *invite};
}

}  // namespace ombrik::engine
