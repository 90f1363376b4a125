// Every written record against its exact JSON text: compact, every key in its order, absent
// optional values as null, only a chat message's empty `pending` list left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/records/command_results.hpp"
#include "desktop/records/snapshot.hpp"
#include "desktop/records/tests/fixtures.hpp"

namespace ombrik::desktop {
namespace {

using testing::kSampleHashJson;
using testing::kSampleItemJson;
using testing::kSampleSentJson;
using testing::sample_index;
using testing::sample_item;
using testing::sample_sent;
using testing::written;

// One comparison. Both texts are owned strings because many are joined at run time from the shared
// sample constants and could not be views of literals.
struct Golden {
  std::string name;
  std::string text;
  std::string expected;
};

// Shared by the pending invite, group row, stored and full snapshot cases. Both optional values
// are set here; the case without e-mail covers the nulls. The accented name shows that non-ASCII
// text is written as plain UTF-8, not escaped.
PendingInvite pending_mailed() {
  return PendingInvite{"Chloé", 1700604800, "chloe@example.org", 1700000200};
}

constexpr std::string_view kPendingMailedJson =
    R"({"name":"Chloé","expires":1700604800,"email":"chloe@example.org","mailed":1700000200})";

// Online is an optional with three outcomes: true here, while the cases below cover false (not
// reachable) and nullopt, written as null. The nested share row is filled by position: id, name,
// at, complete.
MemberRow member_row() {
  return MemberRow{.name = "Ana",
                   .node = "n1",
                   .me = false,
                   .organizer = true,
                   .online = true,
                   .seen = 1700000000,
                   .shares = {MemberShareRow{"s1", "Photos", 1700000050, true}}};
}

constexpr std::string_view kMemberRowJson =
    R"({"name":"Ana","node":"n1","me":false,"organizer":true,"online":true,"seen":1700000000,)"
    R"("shares":[{"id":"s1","name":"Photos","at":1700000050,"complete":true}]})";

// Fills every list with at least one element and sets both top-level optionals, so that each
// nested record is written inside the document and not only on its own. The expected text is
// assembled from the same constants as the single-record cases.
Snapshot full_snapshot() {
  Snapshot s;
  s.host = Status::online("ab12cd34ef");
  s.instance = "https://relay.example.org";
  s.autostart = true;
  s.files = 3;
  // The largest unsigned 64-bit value, 2^64 - 1. It must come out with all 20 digits, which a
  // signed integer or a double on the way would not give.
  s.bytes = 18446744073709551615u;
  // Filled by position: id, invite, share, since, sent, reading, left, family. Swapping two
  // numbers, such as 100 sent and 250 left, would still compile, and only the expected text would
  // tell.
  s.peers = {Peer{4, "Bob", "Vacances", 1700000000, 100, {"a.txt", "b/c.txt"}, 250, false}};
  s.recent = {sample_sent()};
  // The invite has no expiry, so its expires_in is written as null. That differs from 0, which the
  // expired invite case expects: a reader of the JSON can tell "no limit" from "time is up".
  s.shares = {ShareRow{"s1",
                       "Vacances",
                       "/home/u/Vacances",
                       true,
                       {"FAM1"},
                       {InviteRow{"i1", "Bob", true, std::nullopt}}}};
  // The sample member and the pending invite go into separate lists of the group, written under
  // "members" and "invites".
  s.family.groups = {GroupRow{"Les Dupont", "FAM1", true, {member_row()}, {pending_mailed()}}};
  s.family.downloads = {sample_item()};
  s.unread = 2;
  s.version = "0.1.0";
  // With a value the key holds a string; in the empty snapshot the same key is still present and
  // holds null.
  s.update = "0.2.0";
  return s;
}

TEST(Golden, EveryRecordWritesItsExactText) {
  // Only the version is set, so this case also pins the defaults of a new Snapshot: a starting
  // host without detail, zero counters, empty lists, and null for instance and update.
  Snapshot empty_snapshot;
  empty_snapshot.version = "0.1.0";
  // The fields not set below keep their defaults, and the expected text relies on them: empty
  // strings and zeros are written out, not left out. The state appears as the word "failed", not
  // as a number.
  Item failed;
  failed.id = 1;
  failed.dest = "/d";
  failed.state = DownloadState::kFailed;
  failed.error = "gone";
  failed.changed = true;
  // Ends up as ",0" 31 times. The cached listing case puts "[0" before it and "]" after it, which
  // makes the 32 numbers of a default hash.
  std::string zeros;  // the 31 bytes after the first of a hash of zeros
  for (int i = 0; i < 31; ++i)
    zeros += ",0";
  // The pending list is empty, so the text has no "pending" key and goes from "at" straight to
  // "read". The quotes inside the message come out as \" in the JSON.
  Msg delivered{1700000000000001, "", "FAM1", "", "Salut \"toi\"", 1700000000, {}, true};
  // With one node in the pending list the key appears, between "at" and "read". The line break is
  // written as the two characters \n, while the accented letter stays as it is.
  Msg incoming{1700000000000002, "n2", "FAM1", "n2", "privé\n", 1700000001, {"n3"}, false};
  // The texts are all produced while this array is built, before the first comparison. Serializers
  // that can answer an error are dereferenced with *, the others give their string directly. The
  // constants are string_views, hence the std::string conversions before +. For the chat, a
  // nullopt gives the bare text null, which stays distinct from an empty list with its revision
  // and "msgs":[].
  const Golden cases[] = {
      // The status: "detail" only in the three forms that carry one.
      {"starting", written(write_status, Status::starting()), R"({"state":"starting"})"},
      {"online", written(write_status, Status::online("ab12cd34ef")),
       R"({"state":"online","detail":"ab12cd34ef"})"},
      {"offline", written(write_status, Status::offline("invalid relay URL: x")),
       R"({"state":"offline","detail":"invalid relay URL: x"})"},
      {"error", written(write_status, Status::error("")), R"({"state":"error","detail":""})"},
      {"invite without expiry", written(write_invite_row, InviteRow{"i1", "Bob", true, {}}),
       R"({"id":"i1","name":"Bob","download":true,"expires_in":null})"},
      {"expired invite", written(write_invite_row, InviteRow{"i2", "i2", false, 0}),
       R"({"id":"i2","name":"i2","download":false,"expires_in":0})"},
      {"share row",
       written(write_share_row, ShareRow{"s1", "Vacances", "/home/u/Vacances", false, {}, {}}),
       R"({"id":"s1","name":"Vacances","path":"/home/u/Vacances","family":false,"groups":[],)"
       R"("invites":[]})"},
      {"idle guest", written(write_peer, Peer{1, "Bob", "Vacances", 10, 0, {}, 0, false}),
       R"({"id":1,"invite":"Bob","share":"Vacances","since":10,"sent":0,"reading":[],"left":0,)"
       R"("family":false})"},
      {"member peer", written(write_peer, Peer{2, "Ana", "", 11, 5, {"a", "b"}, 9, true}),
       R"({"id":2,"invite":"Ana","share":"","since":11,"sent":5,"reading":["a","b"],"left":9,)"
       R"("family":true})"},
      {"member share row", written(write_member_share_row, MemberShareRow{"s", "P", 5, false}),
       R"({"id":"s","name":"P","at":5,"complete":false})"},
      {"member row", written(write_member_row, member_row()), std::string(kMemberRowJson)},
      {"member without reachability",
       written(write_member_row, MemberRow{"Moi", "n0", true, false, std::nullopt, 0, {}}),
       R"({"name":"Moi","node":"n0","me":true,"organizer":false,"online":null,"seen":0,)"
       R"("shares":[]})"},
      {"unreachable member",
       written(write_member_row, MemberRow{"B", "n2", false, false, false, 1, {}}),
       R"({"name":"B","node":"n2","me":false,"organizer":false,"online":false,"seen":1,)"
       R"("shares":[]})"},
      {"group row", written(write_group_row, GroupRow{"G", "FAM1", false, {}, {pending_mailed()}}),
       R"({"name":"G","code":"FAM1","organizer":false,"members":[],"invites":[)" +
           std::string(kPendingMailedJson) + "]}"},
      {"empty family", written(write_family_snapshot, FamilySnapshot{}),
       R"({"groups":[],"downloads":[]})"},
      {"empty snapshot", *serialize_snapshot(empty_snapshot),
       R"({"host":{"state":"starting"},"instance":null,"autostart":false,"files":0,"bytes":0,)"
       R"("peers":[],"recent":[],"shares":[],"family":{"groups":[],"downloads":[]},"unread":0,)"
       R"("version":"0.1.0","update":null})"},
      {"full snapshot", *serialize_snapshot(full_snapshot()),
       R"({"host":{"state":"online","detail":"ab12cd34ef"},)"
       R"("instance":"https://relay.example.org","autostart":true,"files":3,)"
       R"("bytes":18446744073709551615,"peers":[{"id":4,"invite":"Bob","share":"Vacances",)"
       R"("since":1700000000,"sent":100,"reading":["a.txt","b/c.txt"],"left":250,)"
       R"("family":false}],"recent":[)" +
           std::string(kSampleSentJson) +
           R"(],"shares":[{"id":"s1","name":"Vacances","path":"/home/u/Vacances","family":true,)"
           R"("groups":["FAM1"],"invites":[{"id":"i1","name":"Bob","download":true,)"
           R"("expires_in":null}]}],"family":{"groups":[{"name":"Les Dupont","code":"FAM1",)"
           R"("organizer":true,"members":[)" +
           std::string(kMemberRowJson) + R"(],"invites":[)" + std::string(kPendingMailedJson) +
           R"(]}],"downloads":[)" + std::string(kSampleItemJson) +
           R"(]},"unread":2,"version":"0.1.0","update":"0.2.0"})"},
      // The records kept in files, which the snapshot shares.
      {"sent", written(write_sent, sample_sent()), std::string(kSampleSentJson)},
      {"sent, empty texts", written(write_sent, Sent{}),
       R"({"invite":"","share":"","path":"","size":0,"at":0,"family":false})"},
      {"pending invite", written(write_pending_invite, pending_mailed()),
       std::string(kPendingMailedJson)},
      {"pending invite without e-mail",
       written(write_pending_invite, PendingInvite{"D", 9, {}, {}}),
       R"({"name":"D","expires":9,"email":null,"mailed":null})"},
      {"version", written(write_version, Version{12, 0}), R"({"size":12,"mtime_ns":0})"},
      {"entry", written(write_entry, Entry{"a/b.txt", false, Version{18446744073709551615u, 1}}),
       R"({"name":"a/b.txt","is_dir":false,"version":{"size":18446744073709551615,"mtime_ns":1}})"},
      {"index", written(write_index, sample_index()),
       R"({"hash":)" + std::string(kSampleHashJson) +
           R"(,"entries":[{"name":"Photos","is_dir":true,"version":{"size":0,"mtime_ns":0}},)"
           R"({"name":"Photos/a.jpg","is_dir":false,"version":{"size":1000,)"
           R"("mtime_ns":1700000000123456789}}],"complete":true})"},
      {"item", written(write_item, sample_item()), std::string(kSampleItemJson)},
      {"failed item", written(write_item, failed),
       R"({"id":1,"node":"","member":"","share":"","path":"","size":0,"mtime_ns":0,"dest":"/d",)"
       R"("state":"failed","done":0,"error":"gone","changed":true})"},
      {"stored", written(write_stored, Stored{"k3y", "FAM1", {pending_mailed()}}),
       R"({"key":"k3y","code":"FAM1","invites":[)" + std::string(kPendingMailedJson) + "]}"},
      {"stored, older form", written(write_stored, Stored{"k", "", {}}),
       R"({"key":"k","code":"","invites":[]})"},
      {"cached listing", serialize_cached(Cached{"Photos", 1700000050, Index{}}),
       R"({"name":"Photos","at":1700000050,"index":{"hash":[0)" + zeros +
           R"(],"entries":[],"complete":false}})"},
      {"queue document", serialize_download_queue(std::vector{sample_item(), sample_item()}),
       "[" + std::string(kSampleItemJson) + "," + std::string(kSampleItemJson) + "]"},
      {"empty queue", serialize_download_queue({}), "[]"},
      {"group file", serialize_stored_list(std::vector{Stored{"a", "B", {}}}),
       R"([{"key":"a","code":"B","invites":[]}])"},
      {"recent document", serialize_recent(std::vector{sample_sent()}),
       "[" + std::string(kSampleSentJson) + "]"},
      // Command results.
      {"invite result",
       *serialize_invite_result(
           InviteResult{"Bob", "https://i/#xyz", "https://w/?text=x", "<svg/>"}),
       R"({"name":"Bob","link":"https://i/#xyz","whatsapp":"https://w/?text=x",)"
       R"("qr_svg":"<svg/>"})"},
      {"family invite result without e-mail",
       *serialize_family_invite_result(
           FamilyInviteResult{"Dan", "FAM1", "INV1", "l", "w", "<svg/>", {}, {}}),
       R"({"name":"Dan","family":"FAM1","invite":"INV1","link":"l","whatsapp":"w",)"
       R"("qr_svg":"<svg/>","email":null,"mail_error":null})"},
      {"family invite result with e-mail",
       *serialize_family_invite_result(
           FamilyInviteResult{"Dan", "F", "I", "l", "w", "s", "d@x.org", "mailbox full"}),
       R"({"name":"Dan","family":"F","invite":"I","link":"l","whatsapp":"w","qr_svg":"s",)"
       R"("email":"d@x.org","mail_error":"mailbox full"})"},
      {"file rows",
       *serialize_file_rows(
           std::vector{FileRow{"a.txt", "a.txt", false, 3, 1}, FileRow{"d", "x/d", true, 0, 0}}),
       R"([{"name":"a.txt","path":"a.txt","is_dir":false,"size":3,"mtime":1},)"
       R"({"name":"d","path":"x/d","is_dir":true,"size":0,"mtime":0}])"},
      {"no file rows", *serialize_file_rows(std::vector<FileRow>{}), "[]"},
      {"delivered message", written(write_msg, delivered),
       R"({"id":1700000000000001,"from":"","group":"FAM1","with":"","text":"Salut \"toi\"",)"
       R"("at":1700000000,"read":true})"},
      {"pending private message", written(write_msg, incoming),
       R"({"id":1700000000000002,"from":"n2","group":"FAM1","with":"n2","text":"privé\n",)"
       R"("at":1700000001,"pending":["n3"],"read":false})"},
      {"chat list", serialize_chat_list(ChatList{9, {delivered}}),
       R"({"rev":9,"msgs":[)" + written(write_msg, delivered) + "]}"},
      {"empty chat list", serialize_chat_list(ChatList{0, {}}), R"({"rev":0,"msgs":[]})"},
      {"unchanged chat", serialize_chat_list(std::nullopt), "null"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
  // tells which record differed.
  for (const auto& c : cases)
    EXPECT_EQ(c.text, c.expected) << c.name;
}

TEST(Golden, AFailedCommandAnswersItsErrorUnchanged) {
  // The serializers take the command's whole result, error included. A failure must come back as
  // the error side with the same text, not be turned into JSON, so the check reads error() and
  // compares it without any quoting.
  EXPECT_EQ(serialize_snapshot(std::unexpected("invalid registry.json: x")).error(),
            "invalid registry.json: x");
  EXPECT_EQ(serialize_invite_result(std::unexpected("share not found: y")).error(),
            "share not found: y");
  EXPECT_EQ(serialize_family_invite_result(std::unexpected("e")).error(), "e");
  EXPECT_EQ(serialize_file_rows(std::unexpected("no list")).error(), "no list");
}

// A destination that is not valid UTF-8 does not fail the snapshot: it is written byte for byte
// with \udcXX escapes, and the rest of the snapshot is intact.
TEST(Golden, SnapshotWithANonUtf8DestinationIsStillAnswered) {
  Snapshot s;
  s.version = "1";
  Item item = sample_item();
  // The literal is split because a hex escape takes as many hex digits as follow: \xe9 directly
  // before the "c" of "chargements" would be read as \xe9c. A lone 0xE9 followed by a letter is
  // not valid UTF-8, as it needs two continuation bytes.
  item.dest = std::string(
      "/home/u/T\xe9l\xe9"
      "chargements/a.jpg");
  // The valid item comes after the broken one, which shows that writing goes on normally once the
  // escapes are out.
  s.family.downloads = {item, sample_item()};
  auto text = serialize_snapshot(s);
  // Must stop the test here on an error, since the lines below dereference the result.
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find(R"("dest":"/home/u/T\udce9l\udce9chargements/a.jpg")"), std::string::npos)
      << *text;
  // Can only match the second item, since the first one's destination differs from the sample.
  EXPECT_NE(text->find(kSampleItemJson), std::string::npos);
}

}  // namespace
}  // namespace ombrik::desktop
