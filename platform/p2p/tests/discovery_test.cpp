// Address discovery over loopback: the endpoint asks STUN servers on its own UDP socket while
// QUIC runs on it, learns the address a NAT gives it, and learns the new one after the NAT
// rebinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <thread>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "platform/p2p/stun.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"
#include "platform/p2p/testing/udp_forwarder.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::ChildProcess;
using ::testing::HasSubstr;

// The relay program with its STUN server; `stun_port` is where it answers.
struct StunRelay {
  StunRelay() : process({RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--stun", "127.0.0.1:0"}) {
    relay_line = process.line();
    stun_line = process.line();
    auto colon = stun_line.rfind(':');
    if (stun_line.starts_with("stun listening on 127.0.0.1:") && colon != std::string::npos)
      stun_port = static_cast<unsigned short>(std::stoi(stun_line.substr(colon + 1)));
  }
  ChildProcess process;
  std::string relay_line;
  std::string stun_line;
  unsigned short stun_port = 0;
};

std::string stun_text(unsigned short port) {
  return "stun:127.0.0.1:" + std::to_string(port);
}

// Waits up to `limit` for `endpoint` to list a candidate for which `match` holds.
std::optional<Candidate> wait_for(const EndpointPtr& endpoint,
                                  const std::function<bool(const Candidate&)>& match,
                                  std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& c : endpoint->candidates())
      if (match(c))
        return c;
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

class Discovery : public ::testing::Test {
 protected:
  EndpointOptions options(std::vector<std::string> stun) {
    EndpointOptions o;
    o.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
    o.stun_servers = std::move(stun);
    o.discover_addresses = true;
    o.discovery_refresh = 100ms;
    o.stun_timeout = 50ms;
    return o;
  }

  testing::Runtime runtime_;
  testing::Endpoints endpoints_;
};

TEST_F(Discovery, LearnsTheAddressANatGivesAndTheNewOneAfterItRebinds) {
  StunRelay relay;
  ASSERT_THAT(relay.stun_line, HasSubstr("stun listening on 127.0.0.1:"));
  // The NAT gives a new outbound port after the second request (28 bytes each): the answer to
  // it is lost, the retry gets through.
  testing::UdpForwarder nat(relay.stun_port, {.rebind_after = 56});
  // One server that never answers and one text that names no STUN server over UDP come first;
  // neither holds the others up.
  udp::socket silent(runtime_.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto endpoint = endpoints_.add(
      bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(),
                    options({"stuns:127.0.0.1:1", stun_text(silent.local_endpoint().port()),
                             stun_text(nat.port())})));
  auto bound = endpoint->addr().direct_addresses.front();

  auto reflexive = [&](const Candidate& c) {
    return c.kind == Candidate::Kind::kReflexive && c.address.port() != bound.port();
  };
  auto first = wait_for(endpoint, reflexive);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->address.address(), asio::ip::make_address("127.0.0.1"));
  EXPECT_THAT(endpoint->candidates(),
              ::testing::Contains(Candidate{Candidate::Kind::kLocal, bound}));

  auto second = wait_for(endpoint, [&](const Candidate& c) { return reflexive(c) && c != *first; });
  ASSERT_TRUE(second);
  EXPECT_TRUE(nat.rebound());
  // The old mapping is gone from the list: the candidates stay few.
  EXPECT_EQ(endpoint->candidates().size(), 2u);
}

TEST_F(Discovery, QuicRunsOnTheSocketThatAsksAndForeignAnswersChangeNothing) {
  StunRelay relay;
  ASSERT_NE(relay.stun_port, 0);
  auto host = endpoints_.add(bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(),
                                           options({stun_text(relay.stun_port)})));
  auto router = testing::echo_router(host);
  auto bound = host->addr().direct_addresses.front();
  // The server sees the bound address itself: it is listed once, as local.
  ASSERT_TRUE(wait_for(host, [&](const Candidate& c) { return c.address == bound; }));

  // STUN answers from a stranger: the server's answer shape, with a transaction id it made up;
  // and a request. Neither is taken nor answered.
  udp::socket stranger(runtime_.io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto forged = stun::binding_success(stun::new_transaction_id(),
                                      {asio::ip::make_address("192.0.2.66"), 6666});
  auto request = stun::binding_request(stun::new_transaction_id());
  auto dialer = endpoints_.add(bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(),
                                             options({stun_text(relay.stun_port)})));
  auto data = testing::pattern(4 * 1024 * 1024, 5);
  for (int i = 0; i < 20; ++i) {
    stranger.send_to(asio::buffer(forged), bound);
    stranger.send_to(asio::buffer(request), bound);
  }
  auto connection = runtime_.run(dialer->connect(host->addr(), testing::kEcho));
  ASSERT_TRUE(connection) << connection.error().text();
  auto back = runtime_.run(testing::exchange(*connection, data));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);

  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(host->candidates(), (std::vector<Candidate>{{Candidate::Kind::kLocal, bound}}));
  stranger.non_blocking(true);
  std::array<std::uint8_t, 1500> buffer;
  boost::system::error_code ec;
  stranger.receive(asio::buffer(buffer), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(Discovery, AnEndpointThatDoesNotLookListsNothing) {
  StunRelay relay;
  auto o = options({stun_text(relay.stun_port)});
  o.discover_addresses = false;
  auto endpoint =
      endpoints_.add(bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(), o));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(endpoint->candidates().empty());
}

}  // namespace
}  // namespace ombrik::p2p
