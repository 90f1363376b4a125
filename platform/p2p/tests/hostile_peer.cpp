// The hostile peer of the probe budget tests:
//
//   p2p_hostile_peer RELAY_URL NODE_ID PLAN ADDRESS...
//
// Dials NODE_ID through the relay for the echo protocol, from 127.0.0.1 with direct paths on,
// and names the ADDRESSes (each IP:PORT) as its candidates, eight to a message, by PLAN:
//   repeat:SECONDS  one connection names the first eight once a second for SECONDS
//   reconnect       one connection per eight, each closed once it named them, then the next
//   several         one more connection per eight, all kept open, each list sent on all of them
//   strangers       a new node (a key of its own) per eight, each keeping its connection
// Prints "named" once done, or "failed: REASON", and serves until killed.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/testing/peer.hpp"

namespace {

using namespace ombrik;
using namespace ombrik::p2p;
using boost::asio::ip::udp;
using testing::say;
using namespace std::chrono_literals;

// Longer than the gap within which the peer takes one candidate message.
constexpr auto kBetweenMessages = 1100ms;
// Long enough for a message to arrive.
constexpr auto kDelivered = 200ms;
// The new connection looks for direct paths once its handshake is confirmed.
constexpr auto kPathsStart = 300ms;

std::optional<udp::endpoint> endpoint_of(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos)
    return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(text.substr(0, colon), ec);
  if (ec)
    return std::nullopt;
  return udp::endpoint(address, static_cast<unsigned short>(std::stoul(text.substr(colon + 1))));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto url = args.size() >= 3 ? RelayUrl::parse(args[0]) : fail("no relay");
  auto id = args.size() >= 3 ? NodeId::parse(args[1]) : fail("no node id");
  std::vector<udp::endpoint> addresses;
  for (std::size_t i = 3; i < args.size(); ++i)
    if (auto ep = endpoint_of(args[i]))
      addresses.push_back(*ep);
  if (!url || !id || addresses.empty() || addresses.size() != args.size() - 3) {
    std::cerr << "usage: p2p_hostile_peer RELAY_URL NODE_ID repeat:SECONDS|reconnect|several|"
                 "strangers IP:PORT...\n";
    return 2;
  }
  const auto& plan = args[2];
  std::vector<std::vector<udp::endpoint>> lists;
  for (std::size_t i = 0; i < addresses.size(); i += 8)
    lists.emplace_back(
        addresses.begin() + static_cast<std::ptrdiff_t>(i),
        addresses.begin() + static_cast<std::ptrdiff_t>(std::min(i + 8, addresses.size())));

  testing::Runtime runtime;
  EndpointOptions options;
  options.bind_address = {boost::asio::ip::make_address("127.0.0.1"), 0};
  options.relays = {*url};
  options.discover_addresses = true;
  options.direct_paths = true;
  std::vector<testing::EchoPeer> peers;
  std::vector<ConnectionPtr> kept;
  auto new_peer = [&]() -> bool {
    auto peer = testing::start_echo_peer(runtime, options);
    if (!peer)
      return false;
    peers.push_back(*peer);
    return true;
  };
  auto dial = [&]() -> std::optional<ConnectionPtr> {
    auto connection =
        runtime.run(peers.back().endpoint->connect(NodeAddr{*id, *url, {}}, testing::kEcho));
    if (!connection) {
      say("failed: " + connection.error().text());
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPathsStart);
    return *connection;
  };
  auto name = [&](const std::vector<udp::endpoint>& list, std::chrono::milliseconds wait) {
    runtime.run(detail::send_candidates(peers.back().endpoint, list));
    std::this_thread::sleep_for(wait);
  };

  if (!new_peer())
    return 1;
  if (plan.starts_with("repeat:")) {
    auto seconds = std::stoul(plan.substr(7));
    auto connection = dial();
    if (!connection)
      testing::serve_until_killed();
    kept.push_back(*connection);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      runtime.run(detail::send_candidates(peers.back().endpoint, lists.front()));
      std::this_thread::sleep_for(1s);
    }
  } else if (plan == "reconnect" || plan == "several" || plan == "strangers") {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (plan == "strangers" && i > 0 && !new_peer())
        return 1;
      auto connection = dial();
      if (!connection)
        testing::serve_until_killed();
      // A connection takes the next message a second after the one before (its peer's own
      // candidates at first): a stranger keeps its connection, which takes it then.
      name(lists[i], plan == "strangers" ? kDelivered : kBetweenMessages);
      if (plan == "reconnect")
        (*connection)->close(0, "again");
      else
        kept.push_back(*connection);
    }
  } else {
    std::cerr << "unknown plan " << plan << "\n";
    return 2;
  }
  say("named");
  testing::serve_until_killed();
}
