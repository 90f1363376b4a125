// Dialling a node whose address names both its relay and a direct address, over loopback with the
// relay program: a direct address that is wrong (nothing there, or another node) costs a fraction
// of the handshake timeout while the relay can carry the connection, and a dial with no way left
// fails with the reason of each within the handshake timeout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <iostream>
#include <thread>

#include "platform/async/race.hpp"
#include "platform/async/time.hpp"
#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"
#include "platform/p2p/testing/udp_forwarder.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the dialer knows as the host's direct address.
enum class Known {
  kRight,
  // A port nothing listens on.
  kNobody,
  // The address of another node that serves the same protocol.
  kOtherNode,
};

// The relay the dialer is told the host is on.
enum class Relay {
  // The host's relay, the dialer's link to it up before the dial.
  kUp,
  // The host's relay, the dial made at once after the dialer's endpoint starts.
  kStarting,
  // An address where no relay listens.
  kDown,
};

struct Case {
  const char* name;
  Known known;
  Relay relay;
  bool direct_paths;
  bool connects;
};

class DialRace : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    auto banner = relay_.line();
    ASSERT_NE(banner.find("http://"), std::string::npos) << banner;
    url_ = *RelayUrl::parse(banner.substr(banner.find("http://")));
  }

  EndpointPtr bind(bool direct_paths, std::chrono::milliseconds handshake_timeout, bool online) {
    EndpointOptions o;
    o.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
    o.relays = {url_};
    o.discover_addresses = direct_paths;
    o.direct_paths = direct_paths;
    o.handshake_timeout = handshake_timeout;
    auto e = endpoints_.add(bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(), o));
    if (online) {
      EXPECT_TRUE(runtime_.run(e->online()));
    }
    return e;
  }

  std::shared_ptr<Router> serve(
      const EndpointPtr& e,
      std::shared_ptr<testing::EchoHandler> handler = std::make_shared<testing::EchoHandler>()) {
    return Router::builder(e).accept(std::string(testing::kEcho), std::move(handler)).spawn();
  }

  testing::ChildProcess relay_{{RELAY_PROGRAM, "--listen", "127.0.0.1:0"}};
  RelayUrl url_;
  testing::Runtime runtime_;
  testing::Endpoints endpoints_;
};

// A loopback port of `Socket`'s kind that nothing listens on once this returns.
template <class Socket>
std::uint16_t free_port() {
  asio::io_context io;
  Socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  return s.local_endpoint().port();
}

// Waits up to `limit` for `e` to hold no connection; the count left.
std::size_t connections_after(testing::Runtime& runtime, const EndpointPtr& e,
                              std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  detail::EndpointStats stats;
  for (;;) {
    stats = runtime.run(detail::endpoint_stats(e));
    if (stats.connections == 0 || std::chrono::steady_clock::now() >= until)
      return stats.connections;
    std::this_thread::sleep_for(50ms);
  }
}

TEST_P(DialRace, TheFirstWayThatProvesTheNodeWins) {
  const auto& c = GetParam();
  // Failures must end within it; connections come up far sooner.
  auto timeout = c.connects ? 10'000ms : 2'000ms;
  auto host = bind(c.direct_paths, timeout, true);
  auto host_router = serve(host);
  auto other = bind(true, timeout, true);
  auto other_router = serve(other);

  asio::ip::udp::endpoint known = host->addr().direct_addresses.at(0);
  if (c.known == Known::kNobody)
    known = {asio::ip::make_address("127.0.0.1"), free_port<asio::ip::udp::socket>()};
  else if (c.known == Known::kOtherNode)
    known = other->addr().direct_addresses.at(0);
  auto relay = url_;
  if (c.relay == Relay::kDown)
    relay =
        *RelayUrl::parse(fmt::format("http://127.0.0.1:{}", free_port<asio::ip::tcp::socket>()));

  auto dialer = bind(c.direct_paths, timeout, c.relay == Relay::kUp);
  auto started = std::chrono::steady_clock::now();
  auto connection =
      runtime_.run(dialer->connect(NodeAddr{host->node_id(), relay, {known}}, testing::kEcho));
  auto took = std::chrono::steady_clock::now() - started;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::cout << c.name << ": " << (connection ? "connected" : connection.error().text()) << " in "
            << ms << " ms\n";
  RecordProperty("ms", static_cast<int>(ms));
  if (c.known == Known::kOtherNode) {
    // The node that answered at the address holds nothing of the refused attempt soon after.
    EXPECT_EQ(connections_after(runtime_, other, 5s), 0u);
    EXPECT_EQ(runtime_.run(detail::endpoint_stats(other)).unclaimed, 0u);
  }

  if (!c.connects) {
    ASSERT_FALSE(connection);
    auto text = connection.error().text();
    EXPECT_THAT(text, ::testing::HasSubstr("connection to " + host->node_id().short_string()));
    EXPECT_THAT(text, ::testing::HasSubstr("through the relay"));
    if (c.known == Known::kOtherNode) {
      EXPECT_THAT(text, ::testing::HasSubstr("the peer is " + other->node_id().to_string()));
    }
    // Within the handshake timeout, with a little room for a loaded machine.
    EXPECT_LT(took, timeout + 500ms);
    return;
  }
  ASSERT_TRUE(connection) << connection.error().text();
  // Well inside the timeout: the relay takes over from a wrong address after a head start.
  EXPECT_LT(took, 2s);
  EXPECT_EQ((*connection)->remote_node_id(), host->node_id());
  EXPECT_EQ((*connection)->alpn(), testing::kEcho);
  auto data = testing::pattern(1024 * 1024, 7);
  auto back = runtime_.run(testing::exchange(*connection, data));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);
}

// The host hears the dial at its direct address but its answers are lost: the relay wins, and the
// attempt at the direct address is closed, so the host keeps nothing of it (no connection, no place
// among its pending handshakes) and its application sees one connection.
TEST_F(DialRace, TheLosingAttemptIsClosedAtTheHost) {
  auto host = bind(false, 10'000ms, true);
  auto handler = std::make_shared<testing::EchoHandler>();
  auto host_router = serve(host, handler);
  testing::UdpForwarder deaf(host->addr().direct_addresses.at(0).port(),
                             {.rebind_after = std::nullopt, .drop_answers = true});
  auto dialer = bind(false, 10'000ms, true);
  asio::ip::udp::endpoint known{asio::ip::make_address("127.0.0.1"), deaf.port()};
  auto connection =
      runtime_.run(dialer->connect(NodeAddr{host->node_id(), url_, {known}}, testing::kEcho));
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_GT(deaf.forwarded(), 0u);
  auto data = testing::pattern(64 * 1024, 8);
  auto back = runtime_.run(testing::exchange(*connection, data));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);
  // The close reaches the host, which forgets the attempt after three probe timeouts (about
  // 3 s without a round trip measured); left open, it would hold its place for the 10 s of the
  // host's handshake timeout.
  detail::EndpointStats stats;
  auto until = std::chrono::steady_clock::now() + 8s;
  do {
    std::this_thread::sleep_for(50ms);
    stats = runtime_.run(detail::endpoint_stats(host));
  } while ((stats.connections != 1 || stats.unclaimed != 0) &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(stats.connections, 1u);
  EXPECT_EQ(stats.unclaimed, 0u);
  // The losing attempt's handshake failed at the host: its application never had it.
  EXPECT_EQ(handler->connections.load(), 1);
}

// A node the relay does not know (its packets go nowhere) at a port nothing listens on: both
// attempts of a dial to it run until they time out.
NodeAddr nowhere(const RelayUrl& relay) {
  return NodeAddr{SecretKey::generate().public_key(),
                  relay,
                  {{asio::ip::make_address("127.0.0.1"), free_port<asio::ip::udp::socket>()}}};
}

// The dialer's endpoint closed while the dial waits, before and after the second attempt started,
// with either attempt first: the dial ends at once with the endpoint's reason and starts nothing
// on the closed endpoint.
TEST_F(DialRace, AnEndpointClosedDuringTheDialEndsIt) {
  for (bool direct_paths : {false, true}) {
    for (auto after : {100ms, 500ms}) {
      SCOPED_TRACE(fmt::format("direct paths {}, closed after {} ms", direct_paths, after.count()));
      auto dialer = bind(direct_paths, 10'000ms, true);
      std::thread closer([&] {
        std::this_thread::sleep_for(after);
        dialer->close();
      });
      auto started = std::chrono::steady_clock::now();
      auto connection = runtime_.run(dialer->connect(nowhere(url_), testing::kEcho));
      auto took = std::chrono::steady_clock::now() - started;
      closer.join();
      ASSERT_FALSE(connection);
      EXPECT_THAT(connection.error().text(), ::testing::HasSubstr("endpoint closed"));
      EXPECT_LT(took, after + 1s);
      EXPECT_EQ(connections_after(runtime_, dialer, 0ms), 0u);
    }
  }
}

// A dial the caller cancels while both attempts run: both are closed, so the dialer holds nothing
// of them soon after (left open, each would live for the 10 s of the handshake timeout).
TEST_F(DialRace, ACancelledDialClosesBothAttempts) {
  auto dialer = bind(false, 10'000ms, true);
  auto started = std::chrono::steady_clock::now();
  auto raced = runtime_.run(
      async::race(dialer->connect(nowhere(url_), testing::kEcho), async::sleep(600ms)));
  EXPECT_EQ(raced.winner, 1u);
  if (raced.first) {
    ASSERT_FALSE(*raced.first);
    EXPECT_THAT(raced.first->error().text(), ::testing::HasSubstr("cancelled"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(connections_after(runtime_, dialer, 5s), 0u);
  // Cancelled at once, before the dial waits for the first time.
  runtime_.run(async::race(dialer->connect(nowhere(url_), testing::kEcho),
                           []() -> Task<void> { co_return; }()));
  EXPECT_EQ(connections_after(runtime_, dialer, 5s), 0u);
}

// The same at the host, whose answers at its direct address are lost: the dialer's close of the
// cancelled attempt reaches it, and it frees the attempt's place among its pending handshakes.
TEST_F(DialRace, ACancelledDialFreesItsPlaceAtTheHost) {
  auto host = bind(false, 10'000ms, true);
  auto host_router = serve(host);
  testing::UdpForwarder deaf(host->addr().direct_addresses.at(0).port(),
                             {.rebind_after = std::nullopt, .drop_answers = true});
  auto dialer = bind(false, 10'000ms, true);
  asio::ip::udp::endpoint known{asio::ip::make_address("127.0.0.1"), deaf.port()};
  // Cancelled during the direct attempt's head start: the relay attempt never starts.
  auto raced = runtime_.run(async::race(
      dialer->connect(NodeAddr{host->node_id(), RelayUrl(url_), {known}}, testing::kEcho),
      async::sleep(150ms)));
  EXPECT_EQ(raced.winner, 1u);
  EXPECT_GT(deaf.forwarded(), 0u);
  EXPECT_EQ(connections_after(runtime_, host, 5s), 0u);
  EXPECT_EQ(runtime_.run(detail::endpoint_stats(host)).unclaimed, 0u);
  EXPECT_EQ(connections_after(runtime_, dialer, 5s), 0u);
}

// Two dials to one node at once, each with both ways: each gets a connection of its own that
// works, and the attempts that lost leave nothing at either end.
TEST_F(DialRace, TwoDialsToOneNodeAtOnce) {
  auto host = bind(false, 10'000ms, true);
  auto host_router = serve(host);
  auto dialer = bind(false, 10'000ms, true);
  // The direct address is one nothing listens on, so each dial ends on the relay after a
  // failed direct attempt.
  NodeAddr addr{host->node_id(),
                url_,
                {{asio::ip::make_address("127.0.0.1"), free_port<asio::ip::udp::socket>()}}};
  auto first = asio::co_spawn(runtime_.io, dialer->connect(addr, testing::kEcho), asio::use_future);
  auto second =
      asio::co_spawn(runtime_.io, dialer->connect(addr, testing::kEcho), asio::use_future);
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  std::vector<ConnectionPtr> connections;
  for (auto* f : {&first, &second}) {
    auto c = f->get();
    ASSERT_TRUE(c) << c.error().text();
    connections.push_back(*c);
  }
  EXPECT_NE(connections[0]->id(), connections[1]->id());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    auto data = testing::pattern(256 * 1024, static_cast<int>(10 + i));
    auto back = runtime_.run(testing::exchange(connections[i], data));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == data);
  }
  auto until = std::chrono::steady_clock::now() + 5s;
  detail::EndpointStats at_host, at_dialer;
  do {
    std::this_thread::sleep_for(50ms);
    at_host = runtime_.run(detail::endpoint_stats(host));
    at_dialer = runtime_.run(detail::endpoint_stats(dialer));
  } while ((at_host.connections != 2 || at_dialer.connections != 2) &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(at_host.connections, 2u);
  EXPECT_EQ(at_host.unclaimed, 0u);
  EXPECT_EQ(at_dialer.connections, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialRace,
    ::testing::Values(Case{"Right", Known::kRight, Relay::kUp, false, true},
                      Case{"Nobody", Known::kNobody, Relay::kUp, false, true},
                      Case{"OtherNode", Known::kOtherNode, Relay::kUp, false, true},
                      Case{"OtherNodeDirectPaths", Known::kOtherNode, Relay::kUp, true, true},
                      Case{"NobodyRelayStarting", Known::kNobody, Relay::kStarting, true, true},
                      Case{"OtherNodeRelayStarting", Known::kOtherNode, Relay::kStarting, true,
                           true},
                      Case{"RightRelayDown", Known::kRight, Relay::kDown, true, true},
                      Case{"OtherNodeRelayDown", Known::kOtherNode, Relay::kDown, false, false},
                      Case{"NobodyRelayDown", Known::kNobody, Relay::kDown, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrik::p2p
