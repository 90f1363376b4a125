/*
 * Turns stored texts into typed node ids and relay URLs, giving up at the first text that does not
 * parse, and builds tag names from numbers.
 */
#include "engine/identity.hpp"

#include <fmt/format.h>

namespace ombrik::engine {

Result<MemberAddr> parse_member_identity(std::string_view node,
                                         const std::vector<std::string>& relays) {
  auto id = p2p::NodeId::parse(node);
  if (!id)
    return fail("invalid member identity", id.error());
  MemberAddr addr{*id, {}};
  for (const auto& text : relays) {
    auto url = p2p::RelayUrl::parse(text);
    if (!url)
      return fail("invalid relay URL", url.error());
    // The relays form a set, so a URL listed twice is kept once and the order of the texts is not
    // preserved.
    addr.relays.insert(std::move(*url));
  }
  return addr;
}

Result<std::vector<p2p::RelayUrl>> relay_map_from_urls(const std::vector<std::string>& relays) {
  std::vector<p2p::RelayUrl> out;
  out.reserve(relays.size());
  for (const auto& text : relays) {
    auto url = p2p::RelayUrl::parse(text);
    if (!url)
      return fail(fmt::format("invalid relay URL: {}", text), url.error());
    out.push_back(std::move(*url));
  }
  return out;
}

std::string token_for(std::uint64_t value) {
  // Zero padding keeps each name the same length: 255 gives "ombrik-00000000000000ff".
  return fmt::format("ombrik-{:016x}", value);
}

std::string random_token() {
  return token_for(random_u64());
}

}  // namespace ombrik::engine
