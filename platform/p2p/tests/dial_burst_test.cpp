// Many dials at once to one host: a burst of honest dials all complete, and a flood of
// handshakes that never finish neither grows the host's state past its bounds nor keeps an
// honest dialer out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <map>

#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"
#include "platform/p2p/testing/udp_forwarder.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using testing::EchoHandler;
using testing::kEcho;
using testing::pattern;

class DialBurstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
    host_ = bind(options_);
    echo_ = std::make_shared<EchoHandler>();
    router_ = Router::builder(host_).accept(std::string(kEcho), echo_).spawn();
    host_addr_ = host_->addr();
  }

  EndpointPtr bind(const EndpointOptions& options) {
    return endpoints_.add(
        bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(), options));
  }

  detail::EndpointStats host_stats() { return runtime_.run(detail::endpoint_stats(host_)); }

  testing::Runtime runtime_;
  testing::Endpoints endpoints_;
  EndpointOptions options_;
  EndpointPtr host_;
  std::shared_ptr<EchoHandler> echo_;
  std::shared_ptr<Router> router_;
  NodeAddr host_addr_;
};

// Dials `addr` `count` times at once from each endpoint, then sends a few bytes over every
// connection made; gives each failure's text with how often it came.
std::map<std::string, int> dial_at_once(testing::Runtime& runtime,
                                        const std::vector<EndpointPtr>& dialers,
                                        const NodeAddr& addr, int count) {
  std::vector<std::future<Result<ConnectionPtr>>> dials;
  for (const auto& dialer : dialers)
    for (int i = 0; i < count; ++i)
      dials.push_back(asio::co_spawn(runtime.io, dialer->connect(addr, kEcho), asio::use_future));
  std::map<std::string, int> failures;
  // Held until every dial is over, as a member holds its connections to a peer.
  std::vector<ConnectionPtr> made;
  for (auto& dial : dials) {
    if (dial.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
      std::abort();
    auto connection = dial.get();
    if (!connection) {
      ++failures[connection.error().text()];
      continue;
    }
    made.push_back(*connection);
  }
  for (const auto& connection : made) {
    auto back = runtime.run(testing::exchange(connection, pattern(10, 1)));
    if (!back)
      ++failures["exchange: " + back.error().text()];
  }
  return failures;
}

TEST_F(DialBurstTest, EveryDialOfABurstCompletes) {
  struct Case {
    int dialers;
    int dials_each;
  };
  int total = 0;
  for (auto [dialers, dials_each] : {Case{1, 10}, Case{30, 10}}) {
    SCOPED_TRACE(::testing::Message()
                 << dialers << " endpoints dialling " << dials_each << " times at once");
    std::vector<EndpointPtr> list;
    for (int i = 0; i < dialers; ++i)
      list.push_back(bind(options_));
    EXPECT_THAT(dial_at_once(runtime_, list, host_addr_, dials_each), ::testing::IsEmpty());
    total += dialers * dials_each;
    EXPECT_EQ(echo_->connections, total);
    for (auto& e : list)
      e->close();
  }
  // Every place taken by a handshake was given back.
  auto stats = host_stats();
  EXPECT_EQ(stats.unclaimed, 0u);
  EXPECT_EQ(stats.waiting_initials, 0u);
}

TEST_F(DialBurstTest, AFloodOfHandshakesThatNeverFinishLeavesAnHonestDialServed) {
  // The flood comes through a forwarder that drops every answer, as from addresses that are not
  // the sender's: no handshake of it ever finishes.
  testing::UdpForwarder one_way(host_addr_.direct_addresses.front().port(),
                                {.rebind_after = std::nullopt, .drop_answers = true});
  NodeAddr via_one_way{
      host_->node_id(), std::nullopt, {{asio::ip::make_address("127.0.0.1"), one_way.port()}}};
  auto flooder = bind(options_);
  constexpr int kFlood = 2000;
  for (int i = 0; i < kFlood; ++i)
    asio::co_spawn(
        runtime_.io,
        [](EndpointPtr e, NodeAddr addr) -> Task<void> { co_await e->connect(addr, kEcho); }(
                                             flooder, via_one_way),
        asio::detached);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (one_way.forwarded() < static_cast<std::size_t>(kFlood) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(one_way.forwarded(), static_cast<std::size_t>(kFlood));

  auto honest = bind(options_);
  auto connection = runtime_.run(honest->connect(host_addr_, kEcho));
  ASSERT_TRUE(connection) << connection.error().text();
  auto back = runtime_.run(testing::exchange(*connection, pattern(1000, 2)));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, pattern(1000, 2));

  auto stats = host_stats();
  EXPECT_LE(stats.unclaimed, options_.max_pending_handshakes);
  EXPECT_LE(stats.connections, options_.max_pending_handshakes + 1);
  EXPECT_EQ(stats.waiting_initials, 0u);
  one_way.stop();
}

}  // namespace
}  // namespace ombrik::p2p
