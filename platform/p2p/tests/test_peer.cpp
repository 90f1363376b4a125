// The peer process of the two-process tests:
//
//   p2p_test_peer SECRET_HEX RELAY_URL|- IDLE_MS [PORT [direct]]
//
// Binds 127.0.0.1 (at PORT when given and not 0, as a program started again on its port), serves
// the echo and sink protocols, prints "ready NODE_ID UDP_PORT" once reachable (through the relay
// too, when one is given), and serves until killed. With "direct", its relayed connections look
// for a direct path over loopback (falling back to the relay after 1 s of silence).
#include <iostream>

#include "platform/base/hex.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"

int main(int argc, char** argv) {
  using namespace ombrik;
  using namespace ombrik::p2p;
  bool direct = argc == 6 && std::string(argv[5]) == "direct";
  if (argc < 4 || argc > 6 || (argc == 6 && !direct)) {
    std::cerr << "usage: p2p_test_peer SECRET_HEX RELAY_URL|- IDLE_MS [PORT [direct]]\n";
    return 2;
  }
  auto seed = from_hex(argv[1]);
  auto key = seed ? SecretKey::from_bytes(*seed) : fail("invalid secret key");
  if (!key) {
    std::cerr << key.error().text() << "\n";
    return 2;
  }
  EndpointOptions options;
  options.bind_address = {boost::asio::ip::make_address("127.0.0.1"),
                          static_cast<unsigned short>(argc >= 5 ? std::stoi(argv[4]) : 0)};
  if (std::string(argv[2]) != "-") {
    auto url = RelayUrl::parse(argv[2]);
    if (!url) {
      std::cerr << url.error().text() << "\n";
      return 2;
    }
    options.relays.push_back(*url);
  }
  options.idle_timeout = std::chrono::milliseconds(std::stoi(argv[3]));
  if (direct) {
    options.discover_addresses = true;
    options.direct_paths = true;
    options.direct_fallback = std::chrono::milliseconds(1000);
  }

  testing::Runtime runtime;
  auto endpoint = bind_endpoint(runtime.io.get_executor(), *key, options);
  if (!endpoint) {
    std::cerr << endpoint.error().text() << "\n";
    return 1;
  }
  auto router = Router::builder(*endpoint)
                    .accept(std::string(testing::kEcho), std::make_shared<testing::EchoHandler>())
                    .accept(std::string(testing::kSink), std::make_shared<testing::SinkHandler>())
                    .spawn();
  auto online = runtime.run((*endpoint)->online());
  if (!online) {
    std::cerr << online.error().text() << "\n";
    return 1;
  }
  std::cout << "ready " << (*endpoint)->node_id().to_string() << " "
            << (*endpoint)->addr().direct_addresses.front().port() << std::endl;
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}
