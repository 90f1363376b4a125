// The family protocol between two processes on 127.0.0.1: the host program serves, the test
// process is the member (see family_fixture.hpp). Directly, and through the relay program.
#include "engine/family.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "engine/chat.hpp"
#include "engine/tests/family_fixture.hpp"
#include "engine/tests/host_fixture.hpp"
#include "platform/base/time.hpp"
#include "platform/blake3/blake3.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::Request;
using proto::Response;
using testing::member;
using testing::run;

// Adds nothing to the fixture. It gives these tests their suite name and a base that the
// parametrised FamilyRoad can share.
class FamilyProtocol : public testing::FamilyFixture {};

// Keeps the order of the entries, so the comparisons below check the order as well as the names.
std::vector<std::string> names(const std::vector<proto::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.name);
  return out;
}

// An error becomes a one-element list starting with "error: ", so a plain EXPECT_EQ against the
// expected names fails and prints the reason. An answer of another kind makes std::get throw,
// which fails the test as well.
std::vector<std::string> listed(const Result<GuestResponse>& answer) {
  if (!answer)
    return {"error: " + answer.error().text()};
  return names(std::get<Response::Entries>(answer->response.body).entries);
}

// One member's road, directly and through the relay: the visible shares, the index, browsing
// and reading with share-prefixed paths, and a chat message stored with the sender's node id.
class FamilyRoad : public FamilyProtocol, public ::testing::WithParamInterface<bool> {};

TEST_P(FamilyRoad, ListIndexBrowseReadAndChat) {
  const bool relayed = GetParam();
  // 5 * 1024 * 1024 + 17 is 5,242,897 bytes: enough to need a second Read, as the chunk count
  // below checks, and with an odd tail that does not end on a round boundary.
  const std::string big = testing::pattern_bytes(5 * 1024 * 1024 + 17, 9);
  testing::write_file(photos_ / "sub" / "big.bin", big);
  testing::RelayProcess relay;
  // The direct run keeps the fixture's member. The relayed run replaces both variables, so the
  // rest of the test must use from and from_node, not member_ and member_node_.
  p2p::EndpointPtr from = member_;
  std::string from_node = member_node_;
  if (relayed) {
    // The relay has to run first because its address goes both into the new endpoint and into the
    // registry. The registry in turn must be written before start_host, since the host binds with
    // the relays it finds there. The new endpoint has its own node id, so it also needs a member
    // record of its own, or it would be held as an unknown node.
    relay = testing::RelayProcess::start(dir_ / "relay.log");
    from = new_member(relay.url);
    from_node = from->node_id().to_string();
    ASSERT_TRUE(update_registry(host_data_, [&](Registry& r) -> Result<> {
                  r.relays = {relay.url};
                  r.families[0].members.push_back(member("Roaming", from_node));
                  return {};
                }).has_value());
  }
  start_host();
  p2p::ConnectionPtr connection;
  if (relayed) {
    // As the family client reaches a member: by node id and relay only.
    auto reached = run(guest_connect_member(from, host_node_, {relay.url}));
    ASSERT_TRUE(reached.has_value()) << reached.error().text();
    connection = *reached;
  } else {
    connection = connect(from);
  }

  auto shares = run(guest_list_shares(connection));
  ASSERT_TRUE(shares.has_value()) << shares.error().text();
  EXPECT_EQ(*shares, (std::vector<proto::ShareInfo>{{"photos", "Photos"}}));

  auto index = run(guest_get_index(connection, "photos", std::nullopt));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  ASSERT_TRUE(index->has_value());
  EXPECT_TRUE((*index)->complete);
  // The index covers the whole tree in one list, with paths relative to the share. Its order
  // differs from List, which in the checks below gives the folder "sub" before the file "a.txt".
  EXPECT_EQ(names((*index)->entries),
            (std::vector<std::string>{"a.txt", "sub", "sub/b.bin", "sub/big.bin"}));

  // A bare share id and one with a trailing slash both name the share's root folder.
  for (const char* root : {"photos", "photos/"}) {
    auto answer = run(guest_request(connection, Request(Request::List{root})));
    EXPECT_EQ(listed(answer), (std::vector<std::string>{"sub", "a.txt"})) << root;
  }
  auto sub = run(guest_request(connection, Request(Request::List{"photos/sub"})));
  EXPECT_EQ(listed(sub), (std::vector<std::string>{"b.bin", "big.bin"}));

  auto stat = run(guest_request(connection, Request(Request::Stat{"photos/sub/big.bin"})));
  ASSERT_TRUE(stat.has_value()) << stat.error().text();
  // The download must name the size and modification time it expects. A Read whose version does
  // not match the file is refused, as RefusalsAndBadFrames shows.
  auto version = std::get<Response::Entry>(stat->response.body).entry.version;
  EXPECT_EQ(version.size, big.size());
  testing::RecordingSink sink;
  auto downloaded = run(guest_download(connection, "photos/sub/big.bin", version.size,
                                       version.mtime_ns, 0, sink, {}, {}));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(sink.data == big);
  EXPECT_EQ(sink.chunks.size(), 3u);  // two Reads, then the final flush

  // The id is too large for 32 bits and the text has spaces at both ends. Both must come back
  // unchanged from the stored file.
  Request::Chat chat{1'700'000'000'000'001, "G1", true, "  hello  ", 1'700'000'000};
  auto sent = run(guest_send_chat(connection, chat));
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  // The host prints this line after chat_receive has returned, so the message file can be read
  // from this process once the line is here.
  EXPECT_EQ(lines_until("chat").back(), "chat 1700000000000001 new");
  auto stored = load_chat_messages(host_data_ / "messages.json");
  auto list = chat_list_messages(*stored, 0);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->msgs.size(), 1u);
  // The request carries no node id. The one stored comes from the connection, so a member cannot
  // write under another's name.
  EXPECT_EQ(list->msgs[0],
            (Msg{chat.id, from_node, "G1", from_node, "  hello  ", chat.at, {}, false}));

  EXPECT_NE(host_log().find("(famille) connecté"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Carriers, FamilyRoad, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Relay" : "Direct"; });

// Which shares a member is offered: the family flag, the groups a share names, and the groups
// the member belongs to.
TEST_F(FamilyProtocol, ListSharesFollowsTheGroupRules) {
  start_host();
  auto connection = connect(member_);
  const Share off{"off", "Off", photos_, 1, false, {}};
  const Share all{"all", "All", photos_, 1, true, {}};
  const Share g2{"g2", "G2 only", photos_, 1, true, {"G2"}};
  const Share other{"other", "Other group", photos_, 1, true, {"OTHER"}};
  struct Case {
    const char* what;
    std::vector<Share> shares;
    bool also_in_g2;
    std::set<std::string> expected;
  };
  // With the last share list but one and membership of both G1 and G2: "off" fails on its flag
  // although it names no group, "all" names none and passes, "g2" passes through the second
  // family, and "other" fails because the member is not in OTHER.
  const Case cases[] = {
      {"family flag off", {off}, false, {}},
      {"no group named: every group of the member", {off, all}, false, {"all"}},
      {"only another group named", {other, all}, false, {"all"}},
      {"a member of two groups sees what either admits",
       {off, all, g2, other},
       true,
       {"all", "g2"}},
      {"the group named is not the member's", {g2}, false, {}},
  };
  // One connection serves the whole table, so each answer must follow the registry as it is now,
  // not as it was on connecting. The test only lists shares and browses none, so hiding one
  // between cases does not make the access watch close the connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    change_registry([&](Registry& r) {
      // Starting from the base registry keeps the shares and families of one case out of the next.
      r = base_registry();
      r.shares = c.shares;
      // The group OTHER really exists here, but without the member. The share that names it is
      // therefore refused for lack of membership, not because the group is unknown.
      r.families.push_back(
          Family{"Other", "OTHER", false, {member("Host", host_node_), member("X", probe_node_)}});
      if (c.also_in_g2)
        r.families.push_back(Family{"Second", "G2", false, {member("Tester", member_node_)}});
    });
    auto ids = share_ids(connection);
    ASSERT_TRUE(ids.has_value()) << ids.error().text();
    EXPECT_EQ(*ids, c.expected);
  }
}

// The index bytes, Unchanged for a known hash, the cache (run with a one-second age) and a
// change of the share's folder.
TEST_F(FamilyProtocol, IndexBytesAndCache) {
  start_host({"--index-max-age-s", "1"});
  auto connection = connect(member_);
  struct Fetched {
    Response::Index index;
    std::vector<std::uint8_t> bytes;
  };
  // Returns nothing both for Unchanged and for a failed request. The two stay apart because a
  // failure is also recorded by the EXPECT inside, so callers may read an empty result as
  // Unchanged.
  auto fetch = [&](std::optional<proto::Bytes32> known) -> std::optional<Fetched> {
    auto answer = run(guest_request(connection, Request(Request::GetIndex{"photos", known})));
    EXPECT_TRUE(answer.has_value()) << answer.error().text();
    if (!answer)
      return std::nullopt;
    // The index bytes follow the answer on the same stream, up to its end. The cap of 1 << 20
    // bytes is far above what these few entries need.
    auto rest = run(answer->stream->read_to_end(1 << 20));
    EXPECT_TRUE(rest.has_value());
    if (std::holds_alternative<Response::Unchanged>(answer->response.body)) {
      EXPECT_TRUE(rest->empty());
      return std::nullopt;
    }
    return Fetched{std::get<Response::Index>(answer->response.body), *rest};
  };

  auto first = fetch(std::nullopt);
  // Taken after the answer arrived, so the host built its index no later than this. Sleeping until
  // built + 2100ms thus guarantees an index at least 2.1 seconds old, well past its one-second
  // age.
  const auto built = std::chrono::steady_clock::now();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes.size(), first->index.len);
  EXPECT_EQ(blake3::hash(first->bytes), first->index.hash);
  EXPECT_TRUE(first->index.complete);
  auto decoded = proto::decode_entry_list(first->bytes);
  ASSERT_TRUE(decoded.has_value());
  // Hidden names and everything beneath them are absent.
  EXPECT_EQ(names(*decoded), (std::vector<std::string>{"a.txt", "sub", "sub/b.bin"}));

  EXPECT_FALSE(fetch(first->index.hash).has_value());

  // Within the cache's age a new file does not show; after it, it does.
  testing::write_file(photos_ / "c.txt", "charlie");
  auto cached = fetch(std::nullopt);
  ASSERT_TRUE(cached.has_value());
  // Holds only if this fetch reaches the host within one second of the build, so keep slow steps
  // out of the lines between.
  EXPECT_EQ(cached->bytes, first->bytes);
  std::this_thread::sleep_until(built + 2100ms);
  // Sends the old hash on purpose: getting an index back instead of Unchanged shows that the
  // content hash has changed too.
  auto rebuilt = fetch(first->index.hash);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(names(*proto::decode_entry_list(rebuilt->bytes)),
            (std::vector<std::string>{"a.txt", "c.txt", "sub", "sub/b.bin"}));

  // Another folder for the same share id: a new index at once, here of an empty folder.
  fs::create_directories(dir_ / "Empty");
  // No sleep follows: a cached index must not be used for a share whose folder has changed,
  // however young it is.
  change_registry([&](Registry& r) { r.shares[0].path = dir_ / "Empty"; });
  auto empty = fetch(rebuilt->index.hash);
  ASSERT_TRUE(empty.has_value());
  // An empty list still takes one byte, so the hash is that of this byte and not of empty input.
  EXPECT_EQ(empty->bytes, (std::vector<std::uint8_t>{0x00}));
  EXPECT_TRUE(empty->index.complete);
  EXPECT_EQ(empty->index.hash, blake3::hash(std::vector<std::uint8_t>{0x00}));
}

TEST_F(FamilyProtocol, IndexEntryLimit) {
  // With "many" itself and the fixture's a.txt, sub and sub/b.bin this makes 12 + 1 + 3 = 16
  // entries, well over the limit of 5. The host then sends the first part and marks it incomplete
  // instead of refusing.
  for (int i = 0; i < 12; ++i)
    testing::write_file(photos_ / "many" / (std::to_string(i) + ".txt"), "x");
  start_host({"--index-limit", "5"});
  auto connection = connect(member_);
  auto index = run(guest_get_index(connection, "photos", std::nullopt));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  ASSERT_TRUE(index->has_value());
  EXPECT_FALSE((*index)->complete);
  EXPECT_EQ((*index)->entries.size(), 5u);
}

// Requests refused on the family protocol, and a frame that does not decode: no answer on that
// stream, and the connection goes on.
TEST_F(FamilyProtocol, RefusalsAndBadFrames) {
  start_host();
  change_registry([&](Registry& r) {
    r.shares.push_back(Share{"hidden", "Hidden", photos_, 1, false, {}});
  });
  auto connection = connect(member_);
  struct Case {
    Request request;
    std::string_view error;
  };
  // "hidden" exists with its family flag off and "nope" does not exist, yet both give the same
  // text, so a member cannot learn which share ids exist. Both GetBlob forms are refused, with and
  // without a named source. The Read names a version that is not the one on disk.
  const Case cases[] = {
      {Request(Request::Hello{}), kNotOnFamilyProtocol},
      {Request(Request::Offer{"v=0"}), kNotOnFamilyProtocol},
      {Request(Request::GetBlob{std::nullopt, "photos/a.txt", 5, 0}), kNoMultiSource},
      {Request(Request::GetBlob{"someone", "a.txt", 5, 0}), kNoMultiSource},
      {Request(Request::GetIndex{"hidden", std::nullopt}), "share not visible to the family"},
      {Request(Request::GetIndex{"nope", std::nullopt}), "share not visible to the family"},
      {Request(Request::List{"hidden/"}), "share not visible to the family"},
      {Request(Request::Stat{"photos/../x"}), "path outside the share"},
      {Request(Request::Read{"photos/a.txt", 0, 5, 4, 0}), "file changed on the owner's computer"},
  };
  for (const auto& c : cases) {
    // The message is the position of the request kind in its variant, which tells the rows apart
    // when one fails.
    EXPECT_EQ(error_of(connection, c.request), c.error) << c.request.body.index();
  }
  // The connection still answers after the refusals. The capital "B" finds "sub" and "b.bin", so
  // the search ignores case, and the results are relative to the share.
  auto found = run(guest_request(connection, Request(Request::Search{"photos/", "B"})));
  ASSERT_TRUE(found.has_value()) << found.error().text();
  EXPECT_EQ(names(std::get<Response::Found>(found->response.body).entries),
            (std::vector<std::string>{"sub", "sub/b.bin"}));

  // A raw stream is opened by hand because the request helpers can only send frames that decode.
  auto stream = run(connection->open_bi());
  ASSERT_TRUE(stream.has_value());
  const std::vector<std::uint8_t> garbage{0, 0, 0, 3, 0xff, 0xff, 0xff};
  ASSERT_TRUE(run(stream->send->write_all(garbage)).has_value());
  // The host may have read the frame and released the stream before the finish gets there.
  (void)run(stream->send->finish());
  auto answer = run(stream->recv->read_to_end(1 << 20));
  // The stream may end in an error or end empty, depending on how the host lets go of it. What
  // matters is that no answer byte arrives.
  EXPECT_TRUE(!answer.has_value() || answer->empty());
  auto ids = share_ids(connection);
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  EXPECT_EQ(*ids, (std::set<std::string>{"photos"}));
  // The log is written by another process, so it is polled rather than read once.
  EXPECT_TRUE(testing::eventually(
      [&] { return host_log().find("famille : invalid message") != std::string::npos; }));
}

// What a Chat must be to reach the application: the sender in the group, a text that is not only
// white space, at most 16,384 bytes before trimming.
TEST_F(FamilyProtocol, ChatChecks) {
  start_host();
  change_registry([&](Registry& r) {
    r.families.push_back(Family{"Other", "OTHER", false, {member("Host", host_node_)}});
  });
  auto connection = connect(member_);
  struct Case {
    std::string text;
    std::string group;
    std::string error;
  };
  // The limit applies before trimming: a space, 16,383 letters and a space make 16,385 bytes and
  // are refused, although the trimmed text would fit. The no-break and ideographic spaces count as
  // white space too. A group without the member and a group that does not exist give the same
  // error.
  const Case cases[] = {
      {std::string(kChatTextLimit, 'x'), "G1", ""},
      {std::string(kChatTextLimit + 1, 'x'), "G1", "invalid message"},
      {" " + std::string(kChatTextLimit - 1, 'x') + " ", "G1", "invalid message"},
      {" \n\t\u00a0\u3000 ", "G1", "invalid message"},
      {"hello", "OTHER", "not a member of this group"},
      {"hello", "NOPE", "not a member of this group"},
  };
  // Each row gets a fresh id, 101 to 106, so none can pass for a repeated delivery. The id 7 used
  // afterwards lies outside that range.
  std::uint64_t id = 100;
  int accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto sent = run(guest_send_chat(connection, Request::Chat{++id, c.group, false, c.text, 1}));
    EXPECT_EQ(sent ? std::string() : sent.error().text(), c.error);
    accepted += sent ? 1 : 0;
  }
  // A message delivered twice is stored once, and both deliveries are confirmed.
  for (int i = 0; i < 2; ++i) {
    // The same id from the same sender. The host's callback reports failure only for a message it
    // could not save, so the known one is confirmed like the new one.
    auto again = run(guest_send_chat(connection, Request::Chat{7, "G1", false, "twice", 1}));
    EXPECT_TRUE(again.has_value()) << again.error().text();
  }
  std::vector<std::string> chats;
  // One accepted row plus two deliveries makes three lines. A refused message that reached the
  // callback would print its line before those of id 7, so the third line would be "chat 7 new"
  // and the check on the last one would fail.
  while (chats.size() < static_cast<std::size_t>(accepted) + 2) {
    auto line = host_->line(10s);
    ASSERT_TRUE(line.has_value());
    if (line->starts_with("chat "))
      chats.push_back(*line);
  }
  EXPECT_EQ(chats.back(), "chat 7 known");
  EXPECT_EQ(chats[chats.size() - 2], "chat 7 new");
  auto stored = chat_list_messages(*load_chat_messages(host_data_ / "messages.json"), 0);
  // One less than the lines printed: the second delivery of id 7 printed "known" but added no
  // message.
  ASSERT_EQ(stored->msgs.size(), static_cast<std::size_t>(accepted) + 1);
  EXPECT_EQ(stored->msgs.back().from, member_node_);
}

// An unknown node waits for the registry: at the host's default periods it is refused after
// about five seconds, with one call of the unknown-peer callback per unknown connection, while a
// node added three seconds after connecting is admitted. A member causes no call.
TEST_F(FamilyProtocol, AdmissionWaitsForTheRegistry) {
  start_host();
  auto known = connect(member_);
  // An answer here proves the member was admitted, so a callback caused by it would show in the
  // count at the end.
  ASSERT_TRUE(share_ids(known).has_value());
  // Both endpoints are made before the clock starts, so their setup does not count towards the
  // measured wait.
  auto stranger_end = new_member();
  auto late_end = new_member();
  const auto start = std::chrono::steady_clock::now();
  auto stranger = connect(stranger_end);
  auto late = connect(late_end);
  // Dialing succeeds for unknown nodes as well, because the host decides on admission only after
  // the connection is up.
  ASSERT_TRUE(stranger && late);
  // The request stays unanswered until the node is admitted, so it runs on its own thread while
  // this one adds the member record at three seconds.
  auto late_shares = std::async(std::launch::async, [&] { return share_ids(late); });

  std::this_thread::sleep_until(start + 3s);
  ASSERT_TRUE(update_registry(host_data_, [&](Registry& r) -> Result<> {
                r.families[0].members.push_back(member("Late", late_end->node_id().to_string()));
                return {};
              }).has_value());
  auto admitted = late_shares.get();
  ASSERT_TRUE(admitted.has_value()) << admitted.error().text();
  EXPECT_EQ(*admitted, (std::set<std::string>{"photos"}));

  // Two results are nested: the outer one says whether the wait ended within ten seconds, the
  // inner one carries the reason for closing.
  auto reason = run(async::timeout(10s, stranger->closed()));
  const auto closed_after = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(reason.has_value() && reason->has_value());
  EXPECT_EQ((*reason)->kind, p2p::CloseReason::Kind::kApplication);
  EXPECT_EQ((*reason)->code, kAccessRevokedCode);
  EXPECT_EQ((*reason)->reason, kNotFamilyMember);
  EXPECT_GT(closed_after, 4500ms);
  EXPECT_LT(closed_after, 8s);
  EXPECT_FALSE(late->is_closed());

  // The host prints no line "never", so this gathers its output until the 300 ms run out. The two
  // calls belong to the stranger and the late node: one per connection, however often the registry
  // was looked up.
  auto lines = lines_until("never", 300ms);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "unknown-peer"), 2);
  const std::string log = host_log();
  EXPECT_NE(log.find(stranger_end->node_id().short_string() + " : pas membre du groupe familial"),
            std::string::npos);
  EXPECT_NE(log.find("Late (famille) connecté"), std::string::npos);
}

// At most 32 connections wait for admission, at most 2 of one node; one more is refused at once,
// and members are served meanwhile.
TEST_F(FamilyProtocol, WaitingConnectionsAreBounded) {
  start_host({"--admission-lookups", "20"});  // a four-second wait
  // 1.5 seconds is well below the four-second wait, so a close seen here is an immediate refusal
  // and not the end of a wait.
  auto refused_soon = [](const p2p::ConnectionPtr& c) {
    auto reason = run(async::timeout(1500ms, c->closed()));
    return reason && *reason && (*reason)->code == kAccessRevokedCode &&
           (*reason)->reason == kNotFamilyMember;
  };
  auto repeater = new_member();
  std::vector<p2p::ConnectionPtr> waiting{connect(repeater), connect(repeater)};
  // The callback lines show that both connections occupy their places. Without this the third dial
  // could overtake one of them and take a place itself.
  for (int i = 0; i < 2; ++i)  // both wait now
    ASSERT_EQ(lines_until("unknown-peer").back(), "unknown-peer");
  EXPECT_TRUE(refused_soon(connect(repeater)));

  std::vector<p2p::EndpointPtr> strangers;
  // 19 nodes with two connections each stay within the limit per node and make 38. With the
  // repeater's two already waiting, 30 of the 32 places are free, so 38 - 30 = 8 must be refused.
  for (int i = 0; i < 19; ++i)
    strangers.push_back(new_member());
  std::vector<std::future<p2p::ConnectionPtr>> dialing;
  for (const auto& s : strangers) {
    for (int i = 0; i < 2; ++i)
      dialing.push_back(std::async(std::launch::async, [&, s] { return connect(s); }));
  }
  std::vector<p2p::ConnectionPtr> flood;
  for (auto& d : dialing)
    flood.push_back(d.get());
  const auto dialed = std::chrono::steady_clock::now();

  auto served = connect(member_);
  auto ids = share_ids(served);
  ASSERT_TRUE(ids.has_value()) << ids.error().text();
  // The places for waiting connections are full at this point, so a quick answer shows that
  // members do not queue behind strangers.
  EXPECT_LT(std::chrono::steady_clock::now() - dialed, 1500ms);

  std::this_thread::sleep_until(dialed + 1500ms);
  auto closed = std::count_if(flood.begin(), flood.end(),
                              [](const p2p::ConnectionPtr& c) { return c->is_closed(); });
  EXPECT_EQ(closed, 8);
  EXPECT_TRUE(std::none_of(waiting.begin(), waiting.end(),
                           [](const p2p::ConnectionPtr& c) { return c->is_closed(); }));
  // From here on all 40 are checked alike: those refused at once and those whose wait ran out end
  // with the same reason.
  flood.insert(flood.end(), waiting.begin(), waiting.end());
  for (const auto& c : flood) {
    auto reason = run(async::timeout(10s, c->closed()));
    ASSERT_TRUE(reason && *reason);
    EXPECT_EQ((*reason)->reason, kNotFamilyMember);
  }
  EXPECT_FALSE(served->is_closed());
}

// Member records whose node is empty or not a node id text (upper-case hexadecimal, say) match no
// connection.
TEST_F(FamilyProtocol, MalformedMemberRecordsMatchNobody) {
  std::string upper = member_node_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Replaces the whole member list before the host starts, so the fixture's valid record for this
  // member is gone and only unusable ones remain beside the host's own.
  ASSERT_TRUE(update_registry(host_data_, [&](Registry& r) -> Result<> {
                r.families[0].members = {member("Host", host_node_), member("Blank", ""),
                                         member("Upper", upper), member("Junk", "zz")};
                return {};
              }).has_value());
  // Two lookups 100 ms apart keep the refusal short, against about five seconds at the defaults.
  start_host({"--admission-lookups", "2", "--admission-wait-ms", "100"});
  auto connection = connect(member_);
  auto answer = run(guest_list_shares(connection));
  ASSERT_FALSE(answer.has_value());
  // The caller sees the general text that goes with the close code. Only the reason of the
  // connection tells a node that was never admitted from one whose access was withdrawn.
  EXPECT_EQ(answer.error().text(), kAccessRevokedText);
  EXPECT_EQ(connection->close_reason()->reason, kNotFamilyMember);
}

// The access watch: a change that takes away the member or a share it browsed on this connection
// closes it with "family access revoked" within about half a second; other changes leave it.
TEST_F(FamilyProtocol, AccessWatch) {
  start_host();
  const std::string g2 = "G2";
  struct Case {
    const char* what;
    std::function<void(Registry&)> setup;
    bool browse;
    std::function<void(Registry&)> change;
    bool closes;
    // A second connection of the member that browsed nothing: its own used shares are rechecked,
    // not the first connection's.
    bool bystander = false;
  };
  // The member is now in G1 and G2, while the share is open to G2 alone. Leaving G1 thus changes
  // nothing for it, and leaving G2 takes the share away although the node is still a family
  // member.
  auto in_g2 = [&](Registry& r) {
    r.families.push_back(Family{"Second", g2, false, {member("Tester", member_node_)}});
    r.shares[0].groups = {g2};
  };
  auto leave = [&](std::string code) {
    // The code is captured by copy because the returned function runs long after this call has
    // ended.
    return [this, code](Registry& r) {
      for (auto& f : r.families) {
        if (f.code == code)
          std::erase_if(f.members, [&](const Member& m) { return m.node == member_node_; });
      }
    };
  };
  const Case cases[] = {
      {"hiding the browsed share",
       {},
       true,
       [](Registry& r) { r.shares[0].family = false; },
       true,
       true},
      {"removing the browsed share",
       {},
       true,
       [](Registry& r) { r.shares.erase(r.shares.begin()); },
       true},
      {"hiding a share never browsed",
       [&](Registry& r) {
         // Appended behind the base registry's only share, so "docs" is shares[1] in the change
         // below and the browsed "photos" stays shares[0].
         r.shares.push_back(Share{"docs", "Docs", photos_, 1, true, {}});
       },
       true, [](Registry& r) { r.shares[1].family = false; }, false},
      {"leaving a group the browsed share is not seen through", in_g2, true, leave("G1"), false},
      {"leaving the group the browsed share is seen through", in_g2, true, leave(g2), true},
      {"removed from every family", {}, false, leave("G1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the previous case before connecting. After a case that removed the member, the new
    // connection would otherwise have to wait for admission.
    change_registry([&](Registry& r) {
      r = base_registry();
      if (c.setup)
        c.setup(r);
    });
    auto connection = connect(member_);
    auto other = c.bystander ? connect(member_) : nullptr;
    if (other) {
      // Makes sure the bystander is admitted before the change. Listing the shares does not count
      // as browsing one, so it has no used share to lose.
      ASSERT_TRUE(share_ids(other).has_value());
    }
    if (c.browse) {
      auto answer = run(guest_request(connection, Request(Request::List{"photos"})));
      ASSERT_TRUE(answer.has_value()) << answer.error().text();
    } else {
      ASSERT_TRUE(share_ids(connection).has_value());
    }
    // Read before the registry is changed, so the measured time includes writing the change, and
    // the 1.5-second bound leaves room for that above the usual half second.
    const auto changed = std::chrono::steady_clock::now();
    change_registry(c.change);
    if (!c.closes) {
      // Longer than the half second in which a closing would show. The request after it proves
      // that the connection still serves, not just that it looks open.
      std::this_thread::sleep_for(600ms);
      EXPECT_FALSE(connection->is_closed());
      EXPECT_TRUE(share_ids(connection).has_value());
      continue;
    }
    auto reason = run(async::timeout(5s, connection->closed()));
    ASSERT_TRUE(reason && *reason);
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 1500ms);
    EXPECT_EQ((*reason)->code, kAccessRevokedCode);
    EXPECT_EQ((*reason)->reason, kFamilyAccessRevoked);
    // A request on a connection already closed reports the withdrawn access, not a general
    // connection error.
    EXPECT_EQ(error_of(connection, Request(Request::ListShares{})), kAccessRevokedText);
    if (other) {
      std::this_thread::sleep_for(2 * 200ms);  // two more checks of its own watch
      EXPECT_FALSE(other->is_closed());
    }
  }
  EXPECT_NE(host_log().find("accès familial retiré, connexion fermée"), std::string::npos);
}

// Each admitted connection is a family peer of the activity feed, named after the member, for as
// long as it lasts.
class FamilyActivity : public testing::HostFixture<testing::MemoryTransport> {};

TEST_F(FamilyActivity, EveryConnectionIsAPeer) {
  ASSERT_TRUE(update_registry(data_, [&](Registry& r) -> Result<> {
                r.shares[0].family = true;
                r.families = {
                    Family{"Home", "G1", false, {member("Laptop", guest_->node_id().to_string())}}};
                return {};
              }).has_value());
  wait_refresh();
  // The request after connecting is needed: its answer means the host has admitted the connection,
  // so the peer is in the feed before the snapshot is taken.
  auto reach = [&] {
    auto c = run(guest_connect(guest_, transport_.addr_of(host_), std::string(kFamilyAlpn)));
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(run(guest_list_shares(*c)).has_value());
    return *c;
  };
  auto one = reach();
  auto two = reach();
  auto peers = activity_snapshot(*activity_);
  ASSERT_EQ(peers.size(), 2u);
  for (const auto& p : peers) {
    EXPECT_EQ(p.invite, "Laptop");
    // Empty because a family connection is not tied to one share.
    EXPECT_EQ(p.share, "");
    EXPECT_TRUE(p.family);
  }
  EXPECT_NE(peers[0].id, peers[1].id);
  one->close(0, "");
  // The host learns of the close some time after this side has closed, so the feed is polled.
  EXPECT_TRUE(testing::eventually([&] { return activity_snapshot(*activity_).size() == 1; }));
  two->close(0, "");
  EXPECT_TRUE(testing::eventually([&] { return activity_snapshot(*activity_).empty(); }));
}

TEST(SharePaths, SplitAndConvert) {
  struct Case {
    std::string_view path, share, rest;
    bool separated;
  };
  // The first slash divides the path and is dropped. "id" and "id/" differ only in separated, "/x"
  // gives an empty share id instead of an error, and "id//x" leaves "/x" because a second slash
  // belongs to the rest.
  const Case cases[] = {
      {"id", "id", "", false}, {"id/", "id", "", true}, {"id/sub/file", "id", "sub/file", true},
      {"", "", "", false},     {"/x", "", "x", true},   {"id//x", "id", "/x", true},
  };
  for (const auto& c : cases) {
    auto split = split_share_path(c.path);
    EXPECT_EQ(split.share, c.share) << c.path;
    EXPECT_EQ(split.rest, c.rest) << c.path;
    EXPECT_EQ(split.separated, c.separated) << c.path;
  }
  auto search = to_share_request(Request(Request::Search{"id/sub", "q"}));
  ASSERT_TRUE(search.has_value());
  EXPECT_EQ(search->share, "id");
  EXPECT_EQ(search->request, Request(Request::Search{"sub", "q"}));
  // Only the path changes; the four numbers must pass through in their places, which is why they
  // all differ.
  auto read = to_share_request(Request(Request::Read{"id/f", 3, 4, 10, 99}));
  EXPECT_EQ(read->request, Request(Request::Read{"f", 3, 4, 10, 99}));
  // ListShares names no share, so there is nothing to convert. GetBlob has a path that would
  // split, yet it is turned down too, in line with its refusal on this protocol.
  EXPECT_FALSE(to_share_request(Request(Request::ListShares{})).has_value());
  EXPECT_FALSE(to_share_request(Request(Request::GetBlob{std::nullopt, "id/f", 1, 1})));
}

}  // namespace
}  // namespace ombrik::engine
