// The connection to one member over the family protocol, kept in the family state's
// `connections` and handed out again while it is open, so that member sync, its download worker
// and chat delivery share it.
#pragma once

#include <span>

#include "desktop/family/state.hpp"
#include "engine/registry.hpp"
#include "platform/async/runtime.hpp"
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

inline constexpr std::string_view kLostText = "lost";

// How many times `member`'s program was seen connecting to this computer (members_came_back).
std::uint64_t member_arrivals(FamilyState& family, const std::string& member);

// The connection to `member` was lost with its downloads unfinished: closes `connection` (code 0,
// kLostText) when it is still open, drops it from the cache, and wakes the supervisor on `executor`
// for another try after options.lost_retry, doubled for each further try in a row that brought
// nothing (`progressed` false; true starts again at lost_retry), at most options.tick. A member
// seen connecting since the connection was taken (member_arrivals then: `arrivals_before`) runs
// again, and is tried at once, its next delays counted from the start. At most one delayed wake
// per member is on its way; the tries go on (retry_unreachable_member) until forget_lost_member.
void member_connection_lost(FamilyStatePtr family, const std::string& member,
                            const p2p::ConnectionPtr& connection, bool progressed,
                            std::uint64_t arrivals_before, const async::Executor& executor);

// A try that could not reach `member`: when it is being tried again after a lost connection, the
// next try comes after the doubled delay; otherwise nothing happens.
void retry_unreachable_member(FamilyStatePtr family, const std::string& member,
                              const async::Executor& executor);

// `member` needs no more tries after a loss: its worker ran out of waiting downloads.
void forget_lost_member(FamilyState& family, const std::string& member);

// The members of `nodes` were seen connecting to this computer (their programs run again): each
// is counted (member_arrivals), and one among them that is being tried again after a lost
// connection is tried at once, its next delays counted from the start, instead of at the end of a
// delay grown while it was away.
void members_came_back(FamilyState& family, std::span<const std::string> nodes);

}  // namespace ombrik::desktop::family
