/*
 * Turns a gathered Snapshot into JSON text by streaming it through a single json::Writer.
 * serialize_snapshot starts the work: it passes a gathering error on, or creates the writer and
 * hands it to write_snapshot, which goes down through the row writers to groups, members and their
 * shares. Every row writer puts one complete object at the writer's current place, so its caller
 * must have written a key just before or be inside an array. Keys come out in the order of the
 * calls, so moving a line changes the text.
 */
#include "desktop/records/snapshot.hpp"

namespace ombrik::desktop {
namespace {

// The caller writes the key first. `write_one` must write exactly one value per element, since
// nothing here checks it; an empty list gives [].
template <class T, class Write>
void write_array(json::Writer& out, const std::vector<T>& list, Write&& write_one) {
  out.begin_array();
  for (const auto& element : list)
    write_one(out, element);
  out.end_array();
}

}  // namespace

void write_status(json::Writer& out, const Status& status) {
  out.begin_object();
  switch (status.state) {
    case Status::State::kStarting:
      // Starting leaves early because it has no detail: the object is {"state":"starting"} without
      // a `detail` key.
      out.key("state").string("starting");
      out.end_object();
      return;
    case Status::State::kOnline:
      out.key("state").string("online");
      break;
    case Status::State::kOffline:
      out.key("state").string("offline");
      break;
    case Status::State::kError:
      out.key("state").string("error");
      break;
  }
  // Reached by the other three states, and written even when the text is empty, as in
  // {"state":"offline","detail":""}.
  out.key("detail").string(status.detail);
  out.end_object();
}

void write_invite_row(json::Writer& out, const InviteRow& row) {
  out.begin_object();
  out.key("id").string(row.id);
  out.key("name").string(row.name);
  out.key("download").boolean(row.download);
  // No expiry is written as null, an expiry already passed as 0, so the two stay distinct for the
  // reader.
  out.key("expires_in").optional_u64(row.expires_in);
  out.end_object();
}

void write_share_row(json::Writer& out, const ShareRow& row) {
  out.begin_object();
  out.key("id").string(row.id);
  out.key("name").string(row.name);
  out.key("path").string(row.path);
  out.key("family").boolean(row.family);
  out.key("groups").string_list(row.groups);
  out.key("invites");
  write_array(out, row.invites, write_invite_row);
  out.end_object();
}

void write_peer(json::Writer& out, const Peer& peer) {
  out.begin_object();
  out.key("id").u64(peer.id);
  out.key("invite").string(peer.invite);
  out.key("share").string(peer.share);
  out.key("since").u64(peer.since);
  out.key("sent").u64(peer.sent);
  out.key("reading").string_list(peer.reading);
  out.key("left").u64(peer.left);
  out.key("family").boolean(peer.family);
  out.end_object();
}

void write_member_share_row(json::Writer& out, const MemberShareRow& row) {
  out.begin_object();
  out.key("id").string(row.id);
  out.key("name").string(row.name);
  out.key("at").u64(row.at);
  out.key("complete").boolean(row.complete);
  out.end_object();
}

void write_member_row(json::Writer& out, const MemberRow& row) {
  out.begin_object();
  out.key("name").string(row.name);
  out.key("node").string(row.node);
  out.key("me").boolean(row.me);
  out.key("organizer").boolean(row.organizer);
  out.key("online");
  // Three outcomes: true, false, or null when nothing is known. The key is already out, so both
  // branches must write a value.
  if (row.online)
    out.boolean(*row.online);
  else
    out.null();
  out.key("seen").u64(row.seen);
  out.key("shares");
  write_array(out, row.shares, write_member_share_row);
  out.end_object();
}

void write_group_row(json::Writer& out, const GroupRow& row) {
  out.begin_object();
  out.key("name").string(row.name);
  out.key("code").string(row.code);
  out.key("organizer").boolean(row.organizer);
  out.key("members");
  write_array(out, row.members, write_member_row);
  out.key("invites");
  write_array(out, row.invites, write_pending_invite);
  out.end_object();
}

void write_family_snapshot(json::Writer& out, const FamilySnapshot& family) {
  out.begin_object();
  out.key("groups");
  write_array(out, family.groups, write_group_row);
  out.key("downloads");
  write_array(out, family.downloads, write_item);
  out.end_object();
}

void write_snapshot(json::Writer& out, const Snapshot& snapshot) {
  out.begin_object();
  out.key("host");
  write_status(out, snapshot.host);
  out.key("instance").optional_string(snapshot.instance);
  out.key("autostart").boolean(snapshot.autostart);
  out.key("files").u64(snapshot.files);
  out.key("bytes").u64(snapshot.bytes);
  out.key("peers");
  write_array(out, snapshot.peers, write_peer);
  out.key("recent");
  write_array(out, snapshot.recent, write_sent);
  out.key("shares");
  write_array(out, snapshot.shares, write_share_row);
  out.key("family");
  write_family_snapshot(out, snapshot.family);
  out.key("unread").u64(snapshot.unread);
  out.key("version").string(snapshot.version);
  out.key("update").optional_string(snapshot.update);
  out.end_object();
}

Answer serialize_snapshot(const std::expected<Snapshot, std::string>& outcome) {
  // The error text is copied, as `outcome` is const, and no writer is created.
  if (!outcome)
    return std::unexpected(outcome.error());
  json::Writer out;
  write_snapshot(out, *outcome);
  // The outermost object is closed by now; take() is called on an rvalue, so `out` is not to be
  // used afterwards.
  return std::move(out).take();
}

}  // namespace ombrik::desktop
