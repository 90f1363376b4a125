// The endpoint process of the NAT tests, run inside a home network's namespace:
//
//   p2p_nat_peer host RELAY_URL STUN [hostile]
//   p2p_nat_peer dial RELAY_URL STUN NODE_ID MIB [TIMES]
//   p2p_nat_peer close RELAY_URL STUN
//
// Both bind every address, learn their candidates from STUN and look for direct paths. The host
// serves the echo protocol for streams of up to 256 MiB and prints "ready NODE_ID"; a hostile
// one, once a connection runs on a direct path, also sends it 300 candidate messages of eight
// addresses each that are not its own (other hosts, loopback, the relay's and the STUN server's
// addresses), 20 ms apart, and prints "hostile sent". The dialer
// connects to NODE_ID through the relay, waits up to 5 s for a direct path, echoes MIB mebibytes
// TIMES times (once by default), each on a stream of its own, and prints "transfer ok" when every
// one came back whole, or "transfer failed: REASON"; it keeps the connection open. Both print
// "path direct" or "path relay" at each change, checked every 50 ms, with the time since start in
// milliseconds. Both serve until killed. The third comes online, waits 300 ms (its first
// discovery round is under way), prints "closing", closes its endpoint and ends.
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/testing/peer.hpp"

namespace {

using namespace ombrik;
using namespace ombrik::p2p;
using testing::say;
using namespace std::chrono_literals;

// The longest stream the host echoes: the cut case needs one that outlasts two moves.
constexpr std::size_t kMaxEcho = 256 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool host = (args.size() == 3 || (args.size() == 4 && args[3] == "hostile")) && args[0] == "host";
  bool hostile = host && args.size() == 4;
  bool dial = (args.size() == 5 || args.size() == 6) && args[0] == "dial";
  bool close = args.size() == 3 && args[0] == "close";
  auto url = args.size() >= 2 ? RelayUrl::parse(args[1]) : fail("no relay");
  if ((!host && !dial && !close) || !url) {
    std::cerr
        << "usage: p2p_nat_peer host RELAY_URL STUN [hostile] | dial RELAY_URL STUN NODE_ID MIB "
           "[TIMES] | close RELAY_URL STUN\n";
    return 2;
  }
  testing::Runtime runtime;
  auto peer =
      testing::start_echo_peer(runtime, testing::direct_path_options(*url, args[2]), kMaxEcho);
  if (!peer)
    return 1;
  const auto& endpoint = peer->endpoint;
  if (close) {
    std::this_thread::sleep_for(300ms);
    say("closing");
    endpoint->close();
    return 0;
  }
  auto start = std::chrono::steady_clock::now();
  std::thread watch([&] {
    std::size_t last = 0;
    for (;;) {
      auto direct = runtime.run(detail::endpoint_stats(endpoint)).direct;
      if (direct != last) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        say(fmt::format("path {} {}", direct ? "direct" : "relay", ms));
        last = direct;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  watch.detach();
  // The dialer's connection, kept until the process is killed.
  std::optional<ConnectionPtr> kept;
  std::thread hostile_sender;
  if (hostile) {
    // The relay's port, from "http://ADDRESS:PORT/...".
    auto text = args[1];
    auto colon = text.find(':', text.find("//") + 2);
    auto relay_port = static_cast<unsigned short>(std::stoul(text.substr(colon + 1)));
    hostile_sender = std::thread([&runtime, endpoint, relay_port] {
      while (runtime.run(detail::endpoint_stats(endpoint)).direct == 0)
        std::this_thread::sleep_for(50ms);
      using boost::asio::ip::make_address;
      for (unsigned i = 0; i < 300; ++i) {
        auto port = static_cast<unsigned short>(20000 + i);
        std::vector<boost::asio::ip::udp::endpoint> list = {
            {make_address("10.200.1.1"), port},
            {make_address("10.200.1.1"), relay_port},
            {make_address("10.200.1.1"), 3478},
            {make_address("127.0.0.1"), port},
            {make_address("10.200.2.1"), port},
            {make_address("203.0.113." + std::to_string(1 + i % 250)), port},
            {make_address("192.168.2.1"), port},
            {make_address("10.200.2.2"), port}};
        runtime.run(detail::send_candidates(endpoint, list));
        std::this_thread::sleep_for(20ms);
      }
      say("hostile sent");
    });
    hostile_sender.detach();
  }
  if (host) {
    say("ready " + endpoint->node_id().to_string());
  } else {
    auto id = NodeId::parse(args[3]);
    auto mib = std::stoul(args[4]);
    auto times = args.size() == 6 ? std::stoul(args[5]) : 1;
    if (!id) {
      std::cerr << "invalid node id\n";
      return 2;
    }
    auto connection = runtime.run(endpoint->connect(NodeAddr{*id, *url, {}}, testing::kEcho));
    if (!connection) {
      say("transfer failed: " + connection.error().text());
    } else {
      say("connected");
      // The transfer starts once the connection is direct, or after 5 s on the relay.
      for (int i = 0; i < 100 && runtime.run(detail::endpoint_stats(endpoint)).direct == 0; ++i)
        std::this_thread::sleep_for(50ms);
      auto data = testing::pattern(mib * 1024 * 1024, 9);
      std::string result = "transfer ok";
      for (unsigned long i = 0; i < times && result == "transfer ok"; ++i) {
        auto back = runtime.run(testing::exchange(*connection, data), std::chrono::seconds(600));
        if (!back)
          result = "transfer failed: " + back.error().text();
        else if (*back != data)
          result = "transfer failed: bytes differ";
      }
      say(result);
      kept = *connection;
    }
  }
  testing::serve_until_killed();
}
