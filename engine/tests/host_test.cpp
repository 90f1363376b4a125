// The share host over the in-memory endpoint double: guests' Hello, sessions, the activity feed,
// the registry refresh and the revocation watch.
#include "engine/host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <type_traits>

#include "engine/guest.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "engine/tests/host_fixture.hpp"
#include "platform/async/time.hpp"
#include "platform/base/tests/log_capture.hpp"
#include "platform/base/time.hpp"

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proto::Request;
using proto::Response;
using testing::run;

// For tests that look at the host's rules and gain nothing from a second transport.
class Host : public testing::HostFixture<testing::MemoryTransport> {};

// The main roads run over the endpoint double and over the QUIC endpoint on 127.0.0.1.
template <class Transport>
class HostOver : public testing::HostFixture<Transport> {};
struct TransportName {
  template <class T>
  static std::string GetName(int) {
    // Tells the two transports apart by a single comparison. A third one would be named "Quic" as
    // well, so extend this when adding to Transports.
    return std::is_same_v<T, testing::MemoryTransport> ? "Memory" : "Quic";
  }
};
using Transports = ::testing::Types<testing::MemoryTransport, testing::QuicTransport>;
TYPED_TEST_SUITE(HostOver, Transports, TransportName);

// Follows one guest from Hello to leaving, and checks both ends: what the guest receives and what
// the host's activity feed records. Members need this-> because the base class depends on the
// template parameter.
TYPED_TEST(HostOver, GuestRoundTrip) {
  // More than two full Reads, with generated contents, so that a part that was lost, repeated or
  // put in the wrong place shows in the comparison.
  const std::string big = testing::pattern_bytes(10 * 1024 * 1024, 3);
  // Written while the host is already running: the listing below has to show the folder as it is
  // now and not as it was at the start.
  testing::write_file(this->share_ / "big.bin", big);
  auto connection = this->connect();
  auto welcome = this->hello(connection, this->invite_);
  ASSERT_TRUE(welcome.has_value()) << welcome.error().text();
  EXPECT_EQ(welcome->share, "Holiday");
  EXPECT_TRUE(welcome->browse);
  EXPECT_TRUE(welcome->download);

  auto listed = run(guest_request(connection, Request(Request::List{""})));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& e : std::get<Response::Entries>(listed->response.body).entries) {
    names.push_back(e.name);
  }
  // Folders come first and files follow by name, hence "photos" before "big.bin".
  EXPECT_EQ(names, (std::vector<std::string>{"photos", "big.bin", "note.txt"}));

  auto stat = run(guest_request(connection, Request(Request::Stat{"big.bin"})));
  ASSERT_TRUE(stat.has_value());
  // The size and modification time from Stat are passed on to the download, which names the
  // version of the file it wants.
  auto version = std::get<Response::Entry>(stat->response.body).entry.version;
  testing::RecordingSink sink;
  std::uint64_t progressed = 0;
  auto downloaded = run(guest_download(
      connection, "big.bin", version.size, version.mtime_ns, 0, sink,
      [&](std::uint64_t n) { progressed += n; }, [] { return Result<>{}; }));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().text();
  // 10 MiB is fetched as Reads of 4, 4 and 2 MiB with a flush after each. The 0 is the last flush,
  // with nothing left to write.
  EXPECT_EQ(sink.chunks, (std::vector<std::uint64_t>{4u << 20, 4u << 20, 2u << 20, 0}));
  // A plain true or false, since EXPECT_EQ would print megabytes of data on a mismatch.
  EXPECT_TRUE(sink.data == big);
  EXPECT_EQ(progressed, big.size());

  // The host records the send once it has checked the file after the last byte.
  ASSERT_TRUE(testing::eventually([&] { return !recent_sent(*this->activity_).empty(); }));
  auto recent = recent_sent(*this->activity_);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].path, "big.bin");
  EXPECT_EQ(recent[0].size, big.size());
  EXPECT_EQ(recent[0].invite, "Grandma");
  EXPECT_EQ(recent[0].share, "Holiday");
  // The three Reads of this download count as one file, while the bytes add up to its full size.
  EXPECT_EQ(this->activity_->files.load(), 1u);
  EXPECT_EQ(this->activity_->bytes.load(), big.size());
  auto peers = activity_snapshot(*this->activity_);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].sent, big.size());

  // A second Hello on a new stream is refused; the connection goes on.
  auto again = run(
      guest_request(connection, Request(Request::Hello{this->invite_.id, this->invite_.secret})));
  // The refusal concerns that one stream: the connection stays open until the test closes it
  // below.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "already authenticated");

  // The guest leaves the feed when its connection ends.
  connection->close(0, "bye");
  EXPECT_TRUE(testing::eventually([&] { return activity_snapshot(*this->activity_).empty(); }));
}

// Tries a right id with a wrong secret, then an id that does not exist. Both must give the same
// text after at least the same delay, so that the answer does not tell which part was wrong.
TYPED_TEST(HostOver, WrongSecretIsRefusedNoSoonerThanTheDelay) {
  auto wrong = this->invite_;
  wrong.secret[0] ^= 0xff;
  auto unknown = this->invite_;
  unknown.id[3] ^= 0x01;
  for (const auto* attempt : {&wrong, &unknown}) {
    auto connection = this->connect();
    // Started after connecting, so that the measured time covers the Hello and its answer alone.
    auto start = std::chrono::steady_clock::now();
    auto refused = this->hello(connection, *attempt);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), kAccessDenied);
    // Longer than the fixture's 300 ms Hello deadline: the deadline limits the wait for a Hello
    // and must not cut short the delay before a refusal.
    EXPECT_GE(waited, 500ms);
  }
  EXPECT_TRUE(activity_snapshot(*this->activity_).empty());
}

TEST_F(Host, ConnectionsWithoutHelloGetNoAnswer) {
  // In place before the first connection, since the test recognises each ending by the line the
  // host logs. The expected text is matched whole, French prefix included.
  ombrik::testing::LogCapture log("ombrik_engine::host", "info");
  const std::string short_id = guest_->node_id().short_string();
  // Each connection is released with nothing sent, and its end line names why.
  auto ends_with = [&](const std::string& line) {
    // Polled, because the host may write its line slightly after the guest has seen the connection
    // close.
    return testing::eventually([&] {
      auto lines = log.lines();
      return std::find(lines.begin(), lines.end(), "connexion terminée : " + line) != lines.end();
    });
  };

  // No stream at all: released after the Hello deadline.
  auto idle = connect();
  // The 2 s limit leaves ample room over the 300 ms deadline, and turns a connection that is never
  // released into a failure instead of a hang.
  auto closed = run(async::timeout(2s, idle->closed()));
  EXPECT_TRUE(closed.has_value());
  EXPECT_TRUE(ends_with("Hello not received"));

  // A stream whose Hello never completes: the same end once the deadline passes.
  auto partial = connect();
  auto stream = run(partial->open_bi());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  // One byte with no finish after it: the host has the start of a message and goes on waiting for
  // the rest, so only the deadline can end this.
  const std::uint8_t first_byte[] = {0x10};
  ASSERT_TRUE(run(stream->send->write_all(first_byte)).has_value());
  EXPECT_TRUE(run(async::timeout(2s, partial->closed())).has_value());
  const auto lines = log.lines();
  // Counts the lines instead of searching for one, because the idle connection above has already
  // logged the same text.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "connexion terminée : Hello not received"), 2);

  // A first request other than Hello: never answered.
  auto early = connect();
  auto listed = run(guest_request(early, Request(Request::List{""})));
  EXPECT_FALSE(listed.has_value());
  // Unlike the two endings before it, this line begins with the guest's short identity.
  EXPECT_TRUE(ends_with(short_id + ": Hello expected"));
}

TEST_F(Host, BrowseOnlyInvitation) {
  NewInvite viewer;
  ASSERT_TRUE(update_registry(data_, [&](Registry& r) -> Result<> {
                // The false withholds downloading and the nullopt means no expiry. The fixture's
                // own invitation differs in passing true.
                auto made = registry_new_invite(r, node_, "Holiday", "viewer", false, std::nullopt);
                if (!made)
                  return std::unexpected(made.error());
                viewer = *made;
                return {};
              }).has_value());
  // The host works from its copy of the registry in memory, so the new invitation is unknown to it
  // until the refresh task has read the file.
  wait_refresh();
  auto connection = connect();
  auto welcome = hello(connection, viewer);
  ASSERT_TRUE(welcome.has_value()) << welcome.error().text();
  EXPECT_FALSE(welcome->download);
  // Names a file that exists, so that the refusal can come from the permission and not from a
  // missing path.
  auto read = run(guest_request(connection, Request(Request::Read{"note.txt", 0, {}, 4, 0})));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "permission denied");
  auto offer = run(guest_request(connection, Request(Request::Offer{"v=0"})));
  ASSERT_FALSE(offer.has_value());
  EXPECT_TRUE(offer.error().text().starts_with("WebRTC unavailable: ")) << offer.error().text();
}

// A file that cannot be read and a file that is missing are treated differently: the first keeps
// the last good registry, the second counts as an empty one.
TEST_F(Host, RegistryRefreshFollowsTheFile) {
  // A damaged file keeps the registry in memory.
  testing::write_file(data_ / "registry.json", "{ damaged");
  wait_refresh();
  auto kept = connect();
  EXPECT_TRUE(hello(kept, invite_).has_value());

  // A deleted file leaves no invitation.
  fs::remove(data_ / "registry.json");
  wait_refresh();
  auto refused = connect();
  auto denied = hello(refused, invite_);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().text(), kAccessDenied);
}

// The refresh task over every way the file changes, with the host state read directly. The
// data folder's replacement ends its watch: the task then reloads at every pass.
TEST(RegistryRefresh, FollowsEveryKindOfChange) {
  testing::TempDir dir;
  fs::path data = dir / "data";
  ASSERT_TRUE(ensure_data_dir(data).has_value());
  // The shares in these steps have one-letter names, so the files that hold a registry are equally
  // long. A change of size therefore cannot be what gives a rewrite away.
  auto text = [](std::string_view share) {
    Registry r = default_registry();
    r.shares.push_back(Share{"id", std::string(share), "/tmp", 1, false, {}});
    return *write_registry_json(r);
  };
  // Reads the state on the runtime, through the same read access as other users of it, and joins
  // the share names. The state is a parameter and not a capture because parameters are kept in the
  // coroutine's frame, while captures stay in the lambda object.
  auto names = [](const HostStatePtr& state) {
    return run([](HostStatePtr s) -> async::Task<std::string> {
      auto r = co_await s->read();
      std::string out;
      for (const auto& share : r->shares)
        out += share.name;
      co_return out;
    }(state));
  };
  testing::write_file(data / "registry.json", text("A"));
  auto state = new_host_state(*load_registry(data));
  testing::MemoryTransport transport;
  auto endpoint = transport.bind(p2p::SecretKey::generate());
  std::atomic<bool> ended{false};
  // Captures nothing, for the same reason as above. The flag is passed by reference, so the test
  // may not return before the task has set it.
  testing::runtime().spawn([](fs::path data, p2p::EndpointPtr ep, HostStatePtr s,
                              std::atomic<bool>& done) -> async::Task<> {
    co_await registry_refresh_task(data, ep, s, 20ms);
    done = true;
  }(data, endpoint, state, ended));

  // The steps build on each other: each starts from the file and the state that the one before
  // left, so "damaged: kept" expects the D of its predecessor. Keep the order when adding one.
  const struct {
    const char* change;
    std::function<void()> apply;
    std::string shares;
  } steps[] = {
      {"saved by rename",
       [&] { ASSERT_TRUE(save_registry(data, *read_registry_json(text("B"))).has_value()); }, "B"},
      {"rewritten in place twice, same size",
       [&] {
         // Two writes with no pause between them. A task that picked up the first and missed the
         // second would stay at C.
         testing::write_file(data / "registry.json", text("C"));
         testing::write_file(data / "registry.json", text("D"));
       },
       "D"},
      {"damaged: kept", [&] { testing::write_file(data / "registry.json", "{ damaged"); }, "D"},
      {"mended", [&] { testing::write_file(data / "registry.json", text("E")); }, "E"},
      {"removed: the fresh registry", [&] { fs::remove(data / "registry.json"); }, ""},
      {"made again", [&] { testing::write_file(data / "registry.json", text("F")); }, "F"},
      {"folder replaced",
       [&] {
         // The path stays the same but now leads to another folder, so a watch held on the old one
         // hears nothing of later writes.
         fs::rename(data, dir / "old");
         fs::create_directories(data);
         testing::write_file(data / "registry.json", text("G"));
       },
       "G"},
      {"then rewritten in place", [&] { testing::write_file(data / "registry.json", text("H")); },
       "H"},
  };
  for (const auto& step : steps) {
    step.apply();
    // Several periods, so that a change that would be missed has had its chance to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(testing::eventually([&] { return names(state) == step.shares; })) << step.change;
  }
  // Closing the endpoint is what makes the refresh task return. Waiting for it then keeps the task
  // from touching ended after the test is over.
  endpoint->close();
  EXPECT_TRUE(testing::eventually([&] { return ended.load(); }));
}

// A share whose folder went away: the guest gets its Welcome, then the connection ends, and it
// never enters the activity feed.
TEST_F(Host, ShareFolderGone) {
  // Removed after the host has started, and with the registry left alone, so the invitation itself
  // is still valid.
  fs::remove_all(share_);
  auto connection = connect();
  auto welcome = hello(connection, invite_);
  ASSERT_TRUE(welcome.has_value()) << welcome.error().text();
  EXPECT_TRUE(testing::eventually([&] { return connection->is_closed(); }));
  EXPECT_TRUE(activity_snapshot(*activity_).empty());
  // An empty feed could also mean that the guest came and went. The counter still at 0 shows that
  // no entry was made.
  EXPECT_EQ(activity_->next.load(), 0u);
}

TEST(BindHostEndpoint, UsesTheHostKeyAndTheRegistryRelays) {
  testing::TempDir dir;
  // Run on an empty folder and before the endpoint is bound: the matching identity below shows
  // that both read the same stored key.
  auto key = load_host_key(dir.path());
  ASSERT_TRUE(key.has_value());
  p2p::EndpointOptions local;
  local.bind_address = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  auto endpoint = bind_host_endpoint(testing::runtime().executor(), dir.path(), local);
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text();
  EXPECT_EQ((*endpoint)->node_id().to_string(), key->node_id_text());
  (*endpoint)->close();

  Registry bad = default_registry();
  // The error carries this text back, which proves that the relays are taken from the registry in
  // the folder.
  bad.relays = {"not a relay"};
  ASSERT_TRUE(save_registry(dir.path(), bad).has_value());
  auto refused = bind_host_endpoint(testing::runtime().executor(), dir.path(), local);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid relay URL: not a relay");
}

// The program's endpoint: the three ways to a direct path on, and only the STUN servers given by
// address (a name's lookup would hold up the runtime's shutdown where DNS does not answer).
TEST(ReachPeersDirectly, TurnsDiscoveryMappingAndDirectPathsOnWithTheRegistrysServers) {
  p2p::EndpointOptions options;
  // Put there to show that the list is replaced and not added to: it must be gone afterwards.
  options.stun_servers = {"stun:left.over:3478"};
  std::vector<std::string> stun = {"stun:stun.example.org:19302", "stun:192.0.2.7:3478"};
  reach_peers_directly(options, stun);
  EXPECT_TRUE(options.discover_addresses);
  EXPECT_TRUE(options.map_port);
  EXPECT_TRUE(options.direct_paths);
  EXPECT_EQ(options.stun_servers, stun);
}

// No relay at all is a valid choice, but a single bad entry refuses the whole list, even after a
// good one.
TEST(BuildEndpoint, RelayList) {
  auto none = build_endpoint({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->relays.empty());
  auto two = build_endpoint({"https://relay.one", "http://relay.two:3340"});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->relays.size(), 2u);
  auto bad = build_endpoint({"https://relay.one", "not a url"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid relay URL: not a url");
}

// Revoking, expiring or removing the share while a download runs: the connection is closed with
// 403 "invitation revoked" within about half a second, and the guest reads "access revoked by
// the owner". Other invitations of the share keep their connections.
TYPED_TEST(HostOver, AccessEndsDuringADownload) {
  testing::write_file(this->share_ / "big.bin", testing::pattern_bytes(12 * 1024 * 1024, 5));
  enum class How { kRevoke, kExpire, kRemoveShare };
  for (How how : {How::kRevoke, How::kExpire, How::kRemoveShare}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::optional<std::uint64_t> expiry;
    // Two seconds have to cover the refresh wait, both connections and the start of the download.
    // If the invitation expired sooner, its Hello would be refused and the round would test
    // nothing.
    if (how == How::kExpire)
      expiry = now_secs() + 2;
    NewInvite doomed, other;
    ASSERT_TRUE(update_registry(this->data_, [&](Registry& r) -> Result<> {
                  if (r.shares.empty()) {
                    auto shared = registry_add_share(r, this->share_.string(), "Holiday");
                    if (!shared)
                      return std::unexpected(shared.error());
                  }
                  doomed = *registry_new_invite(r, this->node_, "Holiday", "doomed", true, expiry);
                  other =
                      *registry_new_invite(r, this->node_, "Holiday", "other", true, std::nullopt);
                  return {};
                }).has_value());
    this->wait_refresh();
    auto connection = this->connect();
    ASSERT_TRUE(this->hello(connection, doomed).has_value());
    auto bystander = this->connect();
    ASSERT_TRUE(this->hello(bystander, other).has_value());

    auto stat = run(guest_request(connection, Request(Request::Stat{"big.bin"})));
    ASSERT_TRUE(stat.has_value());
    auto version = std::get<Response::Entry>(stat->response.body).entry.version;
    testing::RecordingSink sink;
    // Set before the download starts, because this flag is not atomic and the sink reads it on the
    // runtime.
    sink.hold_after_first_write = true;
    // Runs on a thread of its own since run blocks until the download ends, and the test has to
    // act in the meantime. The lambda refers to locals of this round, so get must return before
    // the round is over.
    auto download = std::async(std::launch::async, [&] {
      return run(guest_download(connection, "big.bin", version.size, version.mtime_ns, 0, sink, {},
                                [] { return Result<>{}; }));
    });
    // From here on the transfer is held in its first write with most of the 12 MiB outstanding, so
    // it cannot complete before access ends.
    ASSERT_TRUE(testing::eventually([&] { return sink.writes.load() > 0; }));
    // A held transfer on one stream does not hold back a request on another.
    auto listed = run(guest_request(connection, Request(Request::List{""})));
    EXPECT_TRUE(listed.has_value());

    // Taken before the registry is changed, so the measured time includes saving the file and the
    // host noticing it.
    auto ended_at = std::chrono::steady_clock::now();
    if (how == How::kRevoke) {
      ASSERT_TRUE(update_registry(this->data_, [&](Registry& r) -> Result<> {
                    return registry_revoke_invite(r, "doomed").has_value() ? Result<>{}
                                                                           : fail("revoke");
                  }).has_value());
    } else if (how == How::kRemoveShare) {
      ASSERT_TRUE(update_registry(this->data_, [&](Registry& r) -> Result<> {
                    return registry_remove_share(r, "Holiday").has_value() ? Result<>{}
                                                                           : fail("remove");
                  }).has_value());
    } else {
      // The moment the invitation expires, on the steady clock.
      auto until_expiry =
          std::chrono::seconds(*expiry) - std::chrono::system_clock::now().time_since_epoch();
      // The expiry is a system clock time, so the remaining time is added to the steady clock.
      // With 0.4 s to go, ended_at lies 0.4 s ahead, and the wait for the expiry does not count as
      // the host's delay.
      ended_at = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(until_expiry);
    }
    // Longer than the default limit, as up to two seconds may pass before the invitation expires
    // at all.
    ASSERT_TRUE(testing::eventually([&] { return connection->is_closed(); }, 5s));
    auto took = std::chrono::steady_clock::now() - ended_at;
    // Looser than the half second expected of the host, to allow for a slow machine.
    EXPECT_LT(took, 1500ms);
    auto reason = *connection->close_reason();
    EXPECT_EQ(reason.kind, p2p::CloseReason::Kind::kApplication);
    EXPECT_EQ(reason.code, 403u);
    EXPECT_EQ(reason.reason, "invitation revoked");

    // Released after the close has been seen. The held write then returns, and the download goes
    // on to find its connection gone.
    sink.release = true;
    auto result = download.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), "access revoked by the owner");

    if (how == How::kRevoke) {
      // Gives the host time to close the second guest's connection too, if it were going to;
      // checking at once would prove little.
      std::this_thread::sleep_for(400ms);
      EXPECT_FALSE(bystander->is_closed());
    }
    // The second guest has to leave as well before the feed can be empty.
    bystander->close(0, "");
    EXPECT_TRUE(testing::eventually([&] { return activity_snapshot(*this->activity_).empty(); }));
    // A download cut short is not recorded as sent, although part of the file went out.
    EXPECT_TRUE(recent_sent(*this->activity_).empty());
  }
}

}  // namespace
}  // namespace ombrik::engine
