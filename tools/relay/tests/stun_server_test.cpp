// The relay program's STUN server: a binding request is answered with the address it came
// from; anything else from outside gets no answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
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

TEST(RelayStun, AnswersBindingRequestsOnly) {
  p2p::testing::ChildProcess relay(
      {RELAY_PROGRAM, "--listen", "127.0.0.1:0", "--stun", "127.0.0.1:0"});
  relay.line();
  auto line = relay.line();
  ASSERT_THAT(line, ::testing::StartsWith("stun listening on 127.0.0.1:"));
  udp::endpoint server(asio::ip::make_address("127.0.0.1"),
                       static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1))));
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

}  // namespace
}  // namespace ombrik::relay
