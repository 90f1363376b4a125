// The endpoint process of the relay link tests, run inside a home network's namespace:
//
//   p2p_relay_link_peer host RELAY_URL KEEPALIVE_MS TIMEOUT_MS
//   p2p_relay_link_peer dial RELAY_URL NODE_ID KIB WITHIN_MS
//   p2p_relay_link_peer flood RELAY_URL NODE_ID
//
// Neither looks for direct paths: every packet goes through the relay. The host keeps its relay
// link with the keep-alive period and timeout given, serves the echo protocol, prints
// "ready NODE_ID" once online and then every warning of the relay client as "log TEXT". The
// dialer connects to NODE_ID through the relay and echoes KIB kibibytes, printing "connected"
// at the first connection; a failed dial or echo is tried again, a second later, until WITHIN_MS
// has passed; each connection is closed after its echo. It prints "echo ok" or
// "echo failed: REASON". The flooder connects, prints
// "connected" and echoes 1 MiB again and again until an echo fails. All serve until killed.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/p2p/testing/peer.hpp"

namespace {

using namespace ombrik;
using namespace ombrik::p2p;
using testing::say;
using namespace std::chrono_literals;

// The relay client's warnings, on standard output.
class RelayLogSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::warn && msg.logger_name == "ombrik_p2p::relay")
      say("log " + std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool host = args.size() == 4 && args[0] == "host";
  bool dial = args.size() == 5 && args[0] == "dial";
  bool flood = args.size() == 3 && args[0] == "flood";
  auto url = args.size() >= 2 ? RelayUrl::parse(args[1]) : fail("no relay");
  if ((!host && !dial && !flood) || !url) {
    std::cerr << "usage: p2p_relay_link_peer host RELAY_URL KEEPALIVE_MS TIMEOUT_MS | dial "
                 "RELAY_URL NODE_ID KIB WITHIN_MS | flood RELAY_URL NODE_ID\n";
    return 2;
  }
  EndpointOptions options;
  options.relays = {*url};
  options.handshake_timeout = 3s;
  if (host) {
    options.relay_keepalive = std::chrono::milliseconds(std::stol(args[2]));
    options.relay_timeout = std::chrono::milliseconds(std::stol(args[3]));
    log::add_sink(std::make_shared<RelayLogSink>());
  }
  testing::Runtime runtime;
  auto peer = testing::start_echo_peer(runtime, options);
  if (!peer)
    return 1;
  const auto& endpoint = peer->endpoint;
  if (host) {
    say("ready " + endpoint->node_id().to_string());
  } else {
    auto id = NodeId::parse(args[2]);
    if (!id) {
      std::cerr << "invalid node id\n";
      return 2;
    }
    if (flood) {
      auto connection = runtime.run(endpoint->connect(NodeAddr{*id, *url, {}}, testing::kEcho));
      if (!connection) {
        say("echo failed: " + connection.error().text());
      } else {
        say("connected");
        auto data = testing::pattern(1024 * 1024, 6);
        for (;;) {
          auto back = runtime.run(testing::exchange(*connection, data), 600s);
          if (!back) {
            say("echo failed: " + back.error().text());
            break;
          }
        }
      }
      testing::serve_until_killed();
    }
    auto data = testing::pattern(std::stoul(args[3]) * 1024, 5);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stol(args[4]));
    bool connected = false;
    std::string result;
    for (;;) {
      auto connection = runtime.run(endpoint->connect(NodeAddr{*id, *url, {}}, testing::kEcho));
      if (connection) {
        if (!connected)
          say("connected");
        connected = true;
        auto back = runtime.run(testing::exchange(*connection, data), 600s);
        result = !back           ? "echo failed: " + back.error().text()
                 : *back != data ? "echo failed: bytes differ"
                                 : "echo ok";
        (*connection)->close(0, "done");
      } else {
        result = "echo failed: " + connection.error().text();
      }
      if (result == "echo ok" || std::chrono::steady_clock::now() >= until)
        break;
      std::this_thread::sleep_for(1s);
    }
    // The close goes out before the line that lets the test end this process.
    std::this_thread::sleep_for(200ms);
    say(result);
  }
  testing::serve_until_killed();
}
