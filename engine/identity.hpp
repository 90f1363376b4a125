// Member identities and the small random helpers that the family features share: the endpoint
// address of a member from its stored texts, this computer's relay list, blob tag names, and
// the order in which download sources are tried.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/random.hpp"
#include "platform/p2p/key.hpp"
#include "platform/p2p/relay_url.hpp"

namespace ombrik::engine {

// Where a member is reached: its node id and the relays it listens on (no direct address).
struct MemberAddr {
  p2p::NodeId id;
  std::set<p2p::RelayUrl> relays;
};

// The member's address from its `node` text and relay texts. Fails with "invalid member
// identity" or "invalid relay URL", caused by the parser's error; the node id is parsed first.
Result<MemberAddr> parse_member_identity(std::string_view node,
                                         const std::vector<std::string>& relays);

// The relays of this computer's endpoint, in order; the first text that does not parse fails
// the call with "invalid relay URL: {text}".
Result<std::vector<p2p::RelayUrl>> relay_map_from_urls(const std::vector<std::string>& relays);

// A fresh tag name: "ombrik-" and 16 lowercase hexadecimal digits of a random number.
std::string random_token();
// The tag name for `value` (what random_token does with its random number).
std::string token_for(std::uint64_t value);

// `sources` in a uniformly random order.
template <class T>
std::vector<T> shuffle_sources(std::vector<T> sources) {
  if (sources.size() < 2)
    return sources;
  for (std::size_t i = sources.size() - 1; i > 0; --i) {
    auto j = static_cast<std::size_t>(random_below(i + 1));
    using std::swap;
    swap(sources[i], sources[j]);
  }
  return sources;
}

}  // namespace ombrik::engine
