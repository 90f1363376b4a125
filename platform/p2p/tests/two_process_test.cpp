// Two endpoints in two processes on 127.0.0.1: the peer process is p2p_test_peer, the relay
// the relay program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "platform/base/hex.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;

using testing::ChildProcess;

struct Peer {
  std::unique_ptr<ChildProcess> process;
  NodeAddr addr;
};

// Starts the peer process and reads its "ready NODE_ID PORT" line.
Peer start_peer(const std::string& relay, int idle_ms) {
  // The key is made here and its seed handed to the child, so the id is known in advance and the
  // child's "ready" line can be checked against it.
  auto key = SecretKey::generate();
  Peer peer;
  // The arguments go by position: the seed in hex, the relay URL or "-" for none, and the idle
  // timeout in milliseconds.
  peer.process = std::make_unique<ChildProcess>(std::vector<std::string>{
      P2P_TEST_PEER, to_hex(key.seed()), relay.empty() ? "-" : relay, std::to_string(idle_ms)});
  std::istringstream ready(peer.process->line());
  std::string word, id;
  // Stays 0 if the line is cut short. The checks below are EXPECTs because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  unsigned short port = 0;
  ready >> word >> id >> port;
  EXPECT_EQ(word, "ready");
  EXPECT_EQ(id, key.public_key().to_string());
  peer.addr.id = key.public_key();
  peer.addr.direct_addresses.push_back({asio::ip::make_address("127.0.0.1"), port});
  if (!relay.empty())
    peer.addr.relay_url = *RelayUrl::parse(relay);
  return peer;
}

// Makes a new connection on each call, so the path is chosen afresh from `addr`. The arguments are
// taken by value because a coroutine keeps its own copies across suspensions, where references
// could dangle.
Task<Result<std::vector<std::uint8_t>>> echo(EndpointPtr endpoint, NodeAddr addr,
                                             std::vector<std::uint8_t> data) {
  auto connection = co_await endpoint->connect(addr, testing::kEcho);
  if (!connection)
    co_return std::unexpected(connection.error());
  if ((*connection)->remote_node_id() != addr.id)
    co_return fail("wrong peer");
  auto stream = co_await (*connection)->open_bi();
  if (!stream)
    co_return std::unexpected(stream.error());
  auto sent = co_await stream->send->write_all(data);
  if (!sent)
    co_return std::unexpected(sent.error());
  co_await stream->send->finish();
  // The reply may be as long as what was sent and no longer; extra bytes give an error.
  co_return co_await stream->recv->read_to_end(data.size());
}

class TwoProcessTest : public ::testing::Test {
 protected:
  // Binds on a free loopback port and keeps the endpoint in endpoints_, so a test that returns
  // early from an ASSERT still has it closed.
  EndpointPtr bind(std::vector<RelayUrl> relays, std::chrono::milliseconds idle) {
    EndpointOptions options;
    options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
    options.relays = std::move(relays);
    options.idle_timeout = idle;
    auto e = bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(), options);
    EXPECT_TRUE(e);
    endpoints_.push_back(*e);
    return *e;
  }
  void TearDown() override {
    for (auto& e : endpoints_)
      e->close();
  }

  // Declared before the endpoints, so it is destroyed after them.
  testing::Runtime runtime_;
  std::vector<EndpointPtr> endpoints_;
};

TEST_F(TwoProcessTest, EchoDirectAndThroughTheRelay) {
  // Port 0 again, so the real address is known only from the banner, and the URL is cut out of
  // that line.
  ChildProcess relay({RELAY_PROGRAM, "--listen", "127.0.0.1:0"});
  auto banner = relay.line();
  ASSERT_THAT(banner, HasSubstr("relay listening on http://127.0.0.1:"));
  auto url = banner.substr(banner.find("http://"));
  auto peer = start_peer(url, 30'000);

  // Both sides are given the same relay, and this one must be online there before it can reach the
  // peer through it.
  auto local = bind({*RelayUrl::parse(url)}, std::chrono::milliseconds(30'000));
  ASSERT_TRUE(runtime_.run(local->online()));
  auto data = testing::pattern(2 * 1024 * 1024, 7);

  auto direct = runtime_.run(echo(local, peer.addr, data));
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(*direct, data);

  auto relayed_addr = peer.addr;
  // Removes the direct route from a copy, so the second echo has to go through the relay while
  // peer.addr keeps both routes for the last check.
  relayed_addr.direct_addresses.clear();
  auto relayed = runtime_.run(echo(local, relayed_addr, data));
  ASSERT_TRUE(relayed) << relayed.error().text();
  EXPECT_EQ(*relayed, data);

  auto wrong = peer.addr;
  // The addresses still lead to the running peer, so the dial reaches it and must fail on the id,
  // before any data is sent.
  wrong.id = SecretKey::generate().public_key();
  auto refused = runtime_.run(echo(local, wrong, data));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("handshake failed: the peer is"));
}

TEST_F(TwoProcessTest, APeerKilledDuringATransferGivesAnError) {
  // Each round starts its own peer and, for the second, its own relay, since the peer is killed at
  // the end.
  for (bool via_relay : {false, true}) {
    SCOPED_TRACE(via_relay ? "relay" : "direct");
    std::unique_ptr<ChildProcess> relay;
    std::string url;
    if (via_relay) {
      relay = std::make_unique<ChildProcess>(std::vector<std::string>{RELAY_PROGRAM});
      auto banner = relay->line();
      url = banner.substr(banner.find("http://"));
    }
    // One second of idle time on both sides keeps the test short: it is about how long the failure
    // below takes to show. In the direct round `url` is empty, so the peer gets no relay.
    auto peer = start_peer(url, 1000);
    auto local = bind(via_relay ? std::vector{*RelayUrl::parse(url)} : std::vector<RelayUrl>{},
                      std::chrono::milliseconds(1000));
    if (via_relay) {
      ASSERT_TRUE(runtime_.run(local->online()));
      peer.addr.direct_addresses.clear();
    }
    auto connection = runtime_.run(local->connect(peer.addr, testing::kSink));
    ASSERT_TRUE(connection) << connection.error().text();
    auto stream = runtime_.run((*connection)->open_bi());
    ASSERT_TRUE(stream);
    auto chunk = testing::pattern(1024 * 1024, 8);
    // Some bytes go through, then the peer dies; writing on must fail, not hang.
    ASSERT_TRUE(runtime_.run(stream->send->write_all(chunk)));
    // A killed process sends no close, so the writer has nothing but silence to go by.
    peer.process->kill();
    // The first writes may still succeed into buffers, so it goes on until one fails. `send` is a
    // reference into `stream`, which outlives the blocking run().
    auto outcome =
        runtime_.run([](SendStream& send, std::vector<std::uint8_t> chunk) -> Task<Result<>> {
          for (;;) {
            auto sent = co_await send.write_all(chunk);
            if (!sent)
              co_return sent;
          }
        }(*stream->send, chunk));
    ASSERT_FALSE(outcome);
    // The idle timeout is what ends the connection, and the pending write reports that reason.
    EXPECT_EQ(outcome.error().text(), "timed out");
    EXPECT_TRUE((*connection)->is_closed());
    std::array<std::uint8_t, 8> count;
    // The receiving half must fail as well, not wait for a count that the peer can no longer send.
    auto read = runtime_.run(stream->recv->read_exact(count));
    EXPECT_FALSE(read);
  }
}

}  // namespace
}  // namespace ombrik::p2p
