// The Snapshot: the one JSON object through which the web interface learns the backend's state,
// written only (never read back). Every key is written every time in the order of the fields
// below, compact; optional values are written as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/records/answer.hpp"
#include "desktop/records/directory.hpp"
#include "desktop/records/family_store.hpp"
#include "desktop/records/sent.hpp"
#include "platform/base/expected.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::desktop {

// The state of the sharing engine on this computer.
struct Status {
  enum class State { kStarting, kOnline, kOffline, kError };
  State state = State::kStarting;
  // Set by the launch for online, the error for offline and error; unused while starting.
  std::string detail;

  static Status starting() { return {}; }
  static Status online(std::string detail) { return {State::kOnline, std::move(detail)}; }
  static Status offline(std::string error) { return {State::kOffline, std::move(error)}; }
  static Status error(std::string error) { return {State::kError, std::move(error)}; }
  bool operator==(const Status&) const = default;
};

// One guest invitation of a share.
struct InviteRow {
  std::string id;
  std::string name;
  bool download = false;
  // Seconds from now to the expiry, 0 once it has passed; none without expiry.
  std::optional<std::uint64_t> expires_in;
};

// One folder shared by this computer.
struct ShareRow {
  std::string id;
  std::string name;
  std::string path;  // the folder's full path, as text
  bool family = false;
  std::vector<std::string> groups;  // codes of the groups that can see it, in registry order
  std::vector<InviteRow> invites;
};

// One connection of a guest or of a family member.
struct Peer {
  std::uint64_t id = 0;     // given by the activity feed when accepted, increasing
  std::string invite;       // the invitation's name for a guest, the member's name for a member
  std::string share;        // the share's name for a guest, empty for a member
  std::uint64_t since = 0;  // accepted, Unix seconds
  std::uint64_t sent = 0;   // bytes sent on this connection
  std::vector<std::string> reading;  // paths being read now, each once, ascending byte order
  std::uint64_t left = 0;  // sum of the last requested range lengths of the paths in `reading`
  bool family = false;
};

// One folder of a member, from its cached listing.
struct MemberShareRow {
  std::string id;
  std::string name;
  std::uint64_t at = 0;  // when the listing was received, Unix seconds
  bool complete = false;
};

// One member computer of a group.
struct MemberRow {
  std::string name;
  std::string node;
  bool me = false;  // the member is this computer
  bool organizer = false;
  std::optional<bool> online;  // none while the family client holds nothing for the member
  std::uint64_t seen = 0;      // last seen, Unix seconds
  std::vector<MemberShareRow> shares;
};

// One family group.
struct GroupRow {
  std::string name;
  std::string code;
  bool organizer = false;
  std::vector<MemberRow> members;
  std::vector<PendingInvite> invites;
};

struct FamilySnapshot {
  std::vector<GroupRow> groups;
  std::vector<Item> downloads;  // the whole download queue, in queue order
};

struct Snapshot {
  Status host;
  std::optional<std::string> instance;  // the instance address; none when not set
  bool autostart = false;
  std::uint64_t files = 0;  // files sent since installation
  std::uint64_t bytes = 0;  // bytes sent since installation
  std::vector<Peer> peers;
  std::vector<Sent> recent;
  std::vector<ShareRow> shares;
  FamilySnapshot family;
  std::uint64_t unread = 0;  // unread chat messages
  std::string version;
  std::optional<std::string> update;  // the version of an available update
};

// The record writers; none can fail (a download's destination is written losslessly).
void write_status(json::Writer& out, const Status& status);
void write_invite_row(json::Writer& out, const InviteRow& row);
void write_share_row(json::Writer& out, const ShareRow& row);
void write_peer(json::Writer& out, const Peer& peer);
void write_member_share_row(json::Writer& out, const MemberShareRow& row);
void write_member_row(json::Writer& out, const MemberRow& row);
void write_group_row(json::Writer& out, const GroupRow& row);
void write_family_snapshot(json::Writer& out, const FamilySnapshot& family);
void write_snapshot(json::Writer& out, const Snapshot& snapshot);

// The answer of the `snapshot` command: the Snapshot's JSON text, or the gathering error text.
Answer serialize_snapshot(const std::expected<Snapshot, std::string>& outcome);

}  // namespace ombrik::desktop
