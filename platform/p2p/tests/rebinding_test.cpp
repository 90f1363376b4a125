// A NAT between the two endpoints that gives the dialer a new outbound port in the middle of a
// transfer: the host must follow the connection to the new address.
#include <gtest/gtest.h>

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

TEST(Rebinding, ATransferGoesOnAfterTheDialersPortChanges) {
  testing::Runtime runtime;
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  // A connection whose packets are lost ends here instead of after the default 30 s.
  options.idle_timeout = std::chrono::milliseconds(5000);
  testing::Endpoints endpoints;
  auto host =
      endpoints.add(bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options));
  auto dialer =
      endpoints.add(bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options));
  auto router =
      Router::builder(host).accept(std::string(kEcho), std::make_shared<EchoHandler>()).spawn();

  constexpr std::size_t kSize = 10 * 1024 * 1024;
  testing::UdpForwarder nat(host->addr().direct_addresses.front().port(),
                            {.rebind_after = kSize / 2});
  NodeAddr through_nat{
      host->node_id(), std::nullopt, {{asio::ip::make_address("127.0.0.1"), nat.port()}}};
  auto connection = runtime.run(dialer->connect(through_nat, kEcho));
  ASSERT_TRUE(connection) << connection.error().text();

  auto data = pattern(kSize, 11);
  auto back = runtime.run(testing::exchange(*connection, data));
  EXPECT_TRUE(nat.rebound());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);
}

}  // namespace
}  // namespace ombrik::p2p
