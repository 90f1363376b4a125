// The connection to one member over the family protocol, kept in the family state's
// `connections` and handed out again while it is open, so that member sync, its download worker
// and chat delivery share it.
#pragma once

#include "desktop/family/state.hpp"
#include "engine/registry.hpp"
#include "platform/async/stream.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::desktop::family {

// The cached connection to `member` while it is open; otherwise a new one, proved by a
// ListShares answered with Shares, within options.connect_limit ("timeout" past it). Errors:
// "invalid member identity", "invalid relay URL", "computer unreachable (is it switched on and
// connected?)", "access revoked by the owner", framing errors, an Error answer's text, or
// "unexpected response: {answer}". A failed attempt leaves the cache as it was.
async::Task<Result<p2p::ConnectionPtr>> connect_member(FamilyStatePtr family,
                                                       p2p::EndpointPtr endpoint,
                                                       engine::Member member);

// Removes `member`'s cached connection when it is `connection`.
void drop_member_connection(FamilyState& family, const std::string& member,
                            const p2p::ConnectionPtr& connection);

}  // namespace ombrik::desktop::family
