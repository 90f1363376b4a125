// The download worker of one member: takes that member's waiting downloads one after another
// over its open family connection, asks for each file's entry, checks its version, and receives
// it either by content hash from every member who holds it (while the blob service is there)
// or as a resumable stream into the partial file "{dest}.ombrik-part".
#pragma once

#include <cstdint>
#include <string>

#include "desktop/family/desktop_port.hpp"
#include "desktop/family/state.hpp"
#include "desktop/family/transfer_error.hpp"
#include "engine/registry.hpp"
#include "platform/async/stream.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::desktop::family {

// The worker's task: runs while `member` has waiting downloads and `connection` holds; takes the
// member out of busy_members when it ends. A lost connection puts the record in hand back to
// waiting (its partial file kept) and drops the cached connection (member_connection_lost, with
// `arrivals`: member_arrivals before `connection` was taken); a requested cancel discards the
// record; any other failure marks it failed with its text; success marks it done and notifies
// the received-file text.
async::Task<> download_to_destination(engine::Member member, FamilyStatePtr family,
                                      TaskContextPtr context, p2p::ConnectionPtr connection,
                                      std::uint64_t arrivals, p2p::EndpointPtr endpoint);

// One transfer of the record `record` (a copy): its destination's file name, or why it failed
// (a lost connection of the multi-source fetch marked as such). The destination must lie inside
// `base` (the download base); received files have no execute bits.
async::Task<TransferResult<std::string>> transfer_record(FamilyStatePtr family, Item record,
                                                         std::filesystem::path base,
                                                         p2p::ConnectionPtr connection,
                                                         p2p::EndpointPtr endpoint);

// Creates the folders of `dest` (all missing levels) after checking that `dest` lies inside
// `base` (the download base) and that no folder on the way leads out of it through a link.
// Fails with "destination" when `dest` has no folder or name, "destination outside the
// download folder: {dest}", or the system's error.
Result<> make_destination_folder(const std::filesystem::path& base,
                                 const std::filesystem::path& dest);

}  // namespace ombrik::desktop::family
