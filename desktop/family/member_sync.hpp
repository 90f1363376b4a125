// One member in one sync cycle: connect (recording whether it worked in `online`), deliver its
// pending chat, refresh its listings at most every options.listing_refresh_secs, and start its
// download worker when it has waiting downloads and none runs.
#pragma once

#include "desktop/family/desktop_port.hpp"
#include "desktop/family/state.hpp"
#include "engine/registry.hpp"
#include "platform/async/stream.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::desktop::family {

async::Task<> member_sync_task(engine::Member member, FamilyStatePtr family, TaskContextPtr context,
                               p2p::EndpointPtr endpoint);

// The listing step: the member's visible shares, each share's index when it changed, stored in
// `listings` and the cache; shares it no longer lists forgotten. A failure stops the step at
// the share where it happened, keeping what was stored before, and is the step's result. Share
// ids that are not share ids are passed over, with a log line. Indexes above 128 MiB are
// refused before any of their bytes is read.
async::Task<Result<>> refresh_member_listings(FamilyStatePtr family, const engine::Member& member,
                                              p2p::ConnectionPtr connection);

}  // namespace ombrik::desktop::family
