// Multi-source downloads: a member's file fetched by its content hash from every member who
// holds the same content, through the blob transfer protocol and the local blob store, instead
// of as a stream from its owner. They run only while the family state holds the blob service.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/family/desktop_port.hpp"
#include "desktop/family/state.hpp"
#include "desktop/family/transfer_error.hpp"
#include "engine/guest.hpp"
#include "engine/identity.hpp"
#include "engine/registry.hpp"
#include "platform/async/stream.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::desktop::family {

// One member that may send the content: its node id and address.
struct BlobSource {
  std::string node;
  engine::MemberAddr addr;
};

// The members that may send the content of `owner`'s file, shuffled: every reachable member
// (online true) of every group, each once, never this computer, the owner only when
// `owner_is_source`; members whose identity does not parse are left out.
std::vector<BlobSource> member_sources(FamilyState& family, std::string_view owner,
                                       bool owner_is_source);

// Of the Blob answers several members gave for one file, the one to fetch: an answer counts only
// when its size is the record's, and only when no answer names another hash; none otherwise.
std::optional<engine::GuestBlob> agreed_blob(const std::vector<engine::GuestBlob>& answers,
                                             std::uint64_t size);

// The groups of `groups` that this computer (`me`) shares with `owner` in the registry.
std::vector<std::string> shared_groups(const engine::Registry& registry, std::string_view me,
                                       std::string_view owner,
                                       const std::vector<std::string>& groups);

// Fetches the content named by `blob` into the blob store from the sources (one connection
// after another, as their attempts end), tags it, records it in the blob index and exports it
// to the record's destination, which must lie inside `base`; the destination's file name.
// Progress and cancellation go through report_download_progress ("download cancelled"); with
// no member left and the content incomplete, fails with "no member could send the file" caused
// by the last member's error or "no source", a lost connection (TransferError) when the owner
// was a source and its connection could not be made or was lost (lost_connection). A failure
// keeps the record and the partial content.
async::Task<TransferResult<std::string>> fetch_from_members(engine::GuestBlob blob, Item record,
                                                            std::filesystem::path base,
                                                            FamilyStatePtr family,
                                                            p2p::EndpointPtr endpoint,
                                                            bool owner_is_source);

// For the unreachable `member`: asks the connected members for kept copies of its waiting
// downloads and fetches the ones they agree on; a failed fetch puts the record back to waiting
// with its error, a cancelled one is discarded. Takes `member` out of busy_members at the end.
async::Task<> blob_download(engine::Member member, FamilyStatePtr family, TaskContextPtr context,
                            p2p::EndpointPtr endpoint);

}  // namespace ombrik::desktop::family
