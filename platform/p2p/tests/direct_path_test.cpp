// Direct paths for relayed connections, over loopback: a connection made through the relay
// moves onto the direct path both ends can reach and its bytes arrive whole; hostile candidates
// get a few probes at most.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "platform/p2p/stun.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class DirectPath : public ::testing::Test {
 protected:
  void SetUp() override {
    auto banner = relay_.line();
    ASSERT_NE(banner.find("http://"), std::string::npos) << banner;
    url_ = *RelayUrl::parse(banner.substr(banner.find("http://")));
  }

  EndpointPtr bind(bool direct_paths) {
    EndpointOptions o;
    o.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
    o.relays = {url_};
    o.discover_addresses = true;
    o.direct_paths = direct_paths;
    o.direct_fallback = 1000ms;
    auto e = endpoints_.add(bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(), o));
    EXPECT_TRUE(runtime_.run(e->online()));
    return e;
  }

  std::size_t direct(const EndpointPtr& e) {
    return runtime_.run(detail::endpoint_stats(e)).direct;
  }

  // Waits up to `limit` for both ends to run one connection on a direct path.
  bool wait_direct(const EndpointPtr& a, const EndpointPtr& b, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (direct(a) == 1 && direct(b) == 1)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  testing::ChildProcess relay_{{RELAY_PROGRAM, "--listen", "127.0.0.1:0"}};
  RelayUrl url_;
  testing::Runtime runtime_;
  testing::Endpoints endpoints_;
};

TEST_F(DirectPath, ARelayedConnectionMovesOntoTheDirectPath) {
  auto host = bind(true);
  auto dialer = bind(true);
  auto router = testing::echo_router(host);
  NodeAddr through_relay{host->node_id(), url_, {}};
  auto connection = runtime_.run(dialer->connect(through_relay, testing::kEcho));
  ASSERT_TRUE(connection) << connection.error().text();
  // Bytes already on their way over the relay while the connection moves.
  auto data = testing::pattern(16 * 1024 * 1024, 3);
  auto back = runtime_.run(testing::exchange(*connection, data));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);
  ASSERT_TRUE(wait_direct(host, dialer, 5s));
  auto again = runtime_.run(testing::exchange(*connection, data));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again == data);
  EXPECT_EQ(direct(dialer), 1u);
}

// Two connections to one node at once, then a third once they run direct: the probes one node's
// candidates get are counted across its connections, and each connection still finds the path.
TEST_F(DirectPath, EveryConnectionToOneNodeMovesOntoTheDirectPath) {
  auto host = bind(true);
  auto dialer = bind(true);
  auto router = testing::echo_router(host);
  NodeAddr through_relay{host->node_id(), url_, {}};
  auto first =
      asio::co_spawn(runtime_.io, dialer->connect(through_relay, testing::kEcho), asio::use_future);
  auto second =
      asio::co_spawn(runtime_.io, dialer->connect(through_relay, testing::kEcho), asio::use_future);
  std::vector<ConnectionPtr> connections;
  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(20s), std::future_status::ready);
    auto c = f->get();
    ASSERT_TRUE(c) << c.error().text();
    connections.push_back(*c);
  }
  auto wait_for = [&](std::size_t count) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (direct(host) == count && direct(dialer) == count)
        return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  EXPECT_TRUE(wait_for(2)) << direct(host) << " " << direct(dialer);
  auto third = runtime_.run(dialer->connect(through_relay, testing::kEcho));
  ASSERT_TRUE(third) << third.error().text();
  connections.push_back(*third);
  EXPECT_TRUE(wait_for(3)) << direct(host) << " " << direct(dialer);
  for (std::size_t i = 0; i < connections.size(); ++i) {
    auto data = testing::pattern(1024 * 1024, static_cast<int>(20 + i));
    auto back = runtime_.run(testing::exchange(connections[i], data));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == data);
  }
}

TEST_F(DirectPath, StaysOnTheRelayWhenThePeerDoesNotLook) {
  auto host = bind(false);
  auto dialer = bind(true);
  auto router = testing::echo_router(host);
  auto connection =
      runtime_.run(dialer->connect(NodeAddr{host->node_id(), url_, {}}, testing::kEcho));
  ASSERT_TRUE(connection) << connection.error().text();
  auto data = testing::pattern(4 * 1024 * 1024, 4);
  auto back = runtime_.run(testing::exchange(*connection, data));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(direct(dialer), 0u);
  EXPECT_EQ(direct(host), 0u);
}

// A dialer that knows the host's relay and a direct address: the relay carries the connection
// at once and the direct address is tried alongside. A known address that never answers costs
// nothing the application sees (the connection goes direct by the host's own candidates then).
TEST_F(DirectPath, AKnownDirectAddressIsTriedAlongsideTheRelay) {
  auto host = bind(true);
  auto router = testing::echo_router(host);
  // A port nothing listens on: its datagrams are refused.
  asio::ip::udp::endpoint nobody;
  {
    asio::io_context io;
    asio::ip::udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
    nobody = s.local_endpoint();
  }
  auto host_addresses = host->addr().direct_addresses;
  ASSERT_FALSE(host_addresses.empty());
  for (const auto& known : {host_addresses.front(), nobody}) {
    SCOPED_TRACE(known);
    auto dialer = bind(true);
    auto started = std::chrono::steady_clock::now();
    auto connection =
        runtime_.run(dialer->connect(NodeAddr{host->node_id(), url_, {known}}, testing::kEcho));
    ASSERT_TRUE(connection) << connection.error().text();
    // The relay's handshake, not a wait for the direct address.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    auto data = testing::pattern(4 * 1024 * 1024, 5);
    auto back = runtime_.run(testing::exchange(*connection, data));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == data);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (direct(dialer) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(direct(dialer), 1u);
    (*connection)->close(0, "done");
    dialer->close();
  }
}

// A socket on loopback that asks an endpoint with binding requests and counts its answers.
struct Asker {
  Asker(asio::io_context& io, const char* address)
      : socket(io, {asio::ip::make_address(address), 0}) {
    socket.non_blocking(true);
  }
  // Sends `request` to `to` `times` times, 5 ms apart, then waits 300 ms; the answers that came.
  int ask(const asio::ip::udp::endpoint& to, const std::vector<std::uint8_t>& request,
          int times = 1) {
    int answers = 0;
    for (int i = 0; i < times; ++i) {
      boost::system::error_code ec;
      socket.send_to(asio::buffer(request), to, 0, ec);
      std::this_thread::sleep_for(5ms);
      answers += drain();
    }
    std::this_thread::sleep_for(300ms);
    return answers + drain();
  }
  // The binding answers that came in; a request is kept in `requests`.
  int drain() {
    int answers = 0;
    std::array<std::uint8_t, 1500> buffer;
    boost::system::error_code ec;
    for (;;) {
      auto n = socket.receive(asio::buffer(buffer), 0, ec);
      if (ec)
        return answers;
      auto m = stun::parse(std::span(buffer.data(), n));
      if (m && m->type == stun::Type::kBindingSuccess)
        ++answers;
      else if (m && m->type == stun::Type::kBindingRequest)
        requests.push_back(*m);
    }
  }
  asio::ip::udp::socket socket;
  std::vector<stun::Message> requests;
};

// The host answers binding requests only where a connection of its that looks for a direct
// path asked for them, at a bounded rate: not a stranger's, also while a connection runs
// direct; a source the peer names as its candidate once the host probes it, 32 at once and 16
// a second after that at most; and a request that carries the connection's token (the peer's,
// from an address the NATs on the way gave it), but not one with another token.
TEST_F(DirectPath, BindingRequestsAreAnsweredOnlyWhereAConnectionAsked) {
  auto host = bind(true);
  auto router = testing::echo_router(host);
  auto at = host->addr().direct_addresses.front();
  asio::io_context io;
  Asker stranger(io, "127.0.0.2");
  auto bare = stun::binding_request(stun::new_transaction_id());
  EXPECT_EQ(stranger.ask(at, bare), 0);

  auto dialer = bind(true);
  auto connection =
      runtime_.run(dialer->connect(NodeAddr{host->node_id(), url_, {}}, testing::kEcho));
  ASSERT_TRUE(connection) << connection.error().text();
  ASSERT_TRUE(wait_direct(host, dialer, 5s));
  EXPECT_EQ(stranger.ask(at, bare), 0);

  // The dialer names the stranger as its candidate: the host probes it, and answers it.
  runtime_.run(detail::send_candidates(dialer, {stranger.socket.local_endpoint()}));
  auto until = std::chrono::steady_clock::now() + 5s;
  while (stranger.requests.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    stranger.drain();
  }
  ASSERT_FALSE(stranger.requests.empty());
  // 200 requests over a second.
  auto started = std::chrono::steady_clock::now();
  int answers = stranger.ask(at, bare, 200);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GT(answers, 0);
  EXPECT_LE(answers, 32 + 16 * seconds + 1) << seconds << " s";

  // The host's probes carry the connection's token.
  auto token = stranger.requests.front().token;
  ASSERT_TRUE(token);
  Asker elsewhere(io, "127.0.0.3");
  EXPECT_EQ(elsewhere.ask(at, stun::binding_request(stun::new_transaction_id(), token)), 1);
  auto other = *token;
  other[0] ^= 1;
  EXPECT_EQ(elsewhere.ask(at, stun::binding_request(stun::new_transaction_id(), other)), 0);
  // The connection never noticed.
  auto data = testing::pattern(1024 * 1024, 6);
  auto back = runtime_.run(testing::exchange(*connection, data));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);
}

}  // namespace
}  // namespace ombrik::p2p
