// The relay program's STUN server: a binding request is answered with the address it came
// from; anything else from outside gets no answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <iostream>
#include <thread>

#include "platform/p2p/stun.hpp"
#include "platform/p2p/testing/child_process.hpp"

namespace ombrik::relay {
namespace {

namespace asio = boost::asio;
namespace stun = p2p::stun;
using asio::ip::udp;
using namespace std::chrono_literals;

// The answer to `message`, if one comes within 300 ms.
std::optional<std::vector<std::uint8_t>> ask(udp::socket& socket, const udp::endpoint& server,
                                             const std::vector<std::uint8_t>& message) {
  socket.send_to(asio::buffer(message), server);
  auto until = std::chrono::steady_clock::now() + 300ms;
  std::array<std::uint8_t, 1500> buffer;
  while (std::chrono::steady_clock::now() < until) {
    boost::system::error_code ec;
    auto n = socket.receive(asio::buffer(buffer), 0, ec);
    if (!ec)
      return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

// The relay program with its STUN server on 127.0.0.1.
struct StunRelay {
  StunRelay() {
    relay.line();
    auto line = relay.line();
    EXPECT_THAT(line, ::testing::StartsWith("stun listening on 127.0.0.1:"));
    if (line.rfind(':') != std::string::npos)
      server =
          udp::endpoint(asio::ip::make_address("127.0.0.1"),
                        static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1))));
  }
  p2p::testing::ChildProcess relay{
      {RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--stun", "127.0.0.1:0"}};
  udp::endpoint server;
};

TEST(RelayStun, AnswersBindingRequestsOnly) {
  StunRelay stun_relay;
  auto server = stun_relay.server;
  asio::io_context io;
  udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket.non_blocking(true);

  auto id = stun::new_transaction_id();
  auto answer = ask(socket, server, stun::binding_request(id));
  ASSERT_TRUE(answer);
  auto parsed = stun::parse(*answer);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->type, stun::Type::kBindingSuccess);
  EXPECT_EQ(parsed->transaction, id);
  EXPECT_EQ(parsed->mapped, socket.local_endpoint());

  auto damaged = stun::binding_request(id);
  damaged.back() ^= 1;
  const std::vector<std::uint8_t> unanswered[] = {
      stun::binding_success(id, socket.local_endpoint()),
      damaged,
      {0xc0, 0, 0, 0, 1},
      {},
  };
  for (const auto& message : unanswered)
    EXPECT_FALSE(ask(socket, server, message));
  // Still serving.
  EXPECT_TRUE(ask(socket, server, stun::binding_request(stun::new_transaction_id())));
}

// A source that sends binding requests as fast as it can (as a spoofed victim's address would
// come) gets answers at a bounded rate; another source is answered meanwhile, and the first one
// again once it slows down.
TEST(RelayStun, AFloodFromOneSourceIsAnsweredAtABoundedRate) {
  StunRelay stun_relay;
  asio::io_context io;
  udp::socket flood(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket other(io, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  flood.non_blocking(true);
  other.non_blocking(true);
  auto request = stun::binding_request(stun::new_transaction_id());
  std::array<std::uint8_t, 1500> buffer;
  auto drain = [&](udp::socket& socket) {
    int n = 0;
    for (boost::system::error_code ec; socket.receive(asio::buffer(buffer), 0, ec), !ec;)
      ++n;
    return n;
  };
  // 2,000 requests over about a second.
  constexpr int kSent = 2000;
  int answered = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSent; ++i) {
    boost::system::error_code ec;
    flood.send_to(asio::buffer(request), stun_relay.server, 0, ec);
    if (i % 20 == 19) {
      std::this_thread::sleep_for(10ms);
      answered += drain(flood);
    }
  }
  std::this_thread::sleep_for(100ms);
  answered += drain(flood);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << answered << " of " << kSent << " answered in " << seconds << " s\n";
  EXPECT_GT(answered, 0);
  // A burst of 20 and 10 a second after it.
  EXPECT_LE(answered, 20 + 10 * seconds + 1);
  EXPECT_TRUE(ask(other, stun_relay.server, stun::binding_request(stun::new_transaction_id())));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(ask(flood, stun_relay.server, stun::binding_request(stun::new_transaction_id())));
}

}  // namespace
}  // namespace ombrik::relay
