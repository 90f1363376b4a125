/*
 * Turns a child process into an echo peer that a test can drive through its standard output. The
 * router is spawned before the wait for online, so the peer already accepts echo streams when
 * start_echo_peer returns.
 */
#include "platform/p2p/testing/peer.hpp"

#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

namespace ombrik::p2p::testing {

void say(const std::string& line) {
  // One mutex for all callers, made on the first call; it keeps the text and its line end
  // together.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

EndpointOptions direct_path_options(const RelayUrl& relay, const std::string& stun) {
  using namespace std::chrono_literals;
  // Answers depend on these short periods: a test sees discovery refreshed every 2 s and a direct
  // path retried after 3 s.
  EndpointOptions options;
  options.relays = {relay};
  options.stun_servers = {stun};
  options.discover_addresses = true;
  options.discovery_refresh = 2s;
  options.direct_paths = true;
  options.direct_fallback = 2s;
  options.direct_retry = 3s;
  return options;
}

std::optional<EchoPeer> start_echo_peer(Runtime& runtime, const EndpointOptions& options,
                                        std::size_t max_echo) {
  auto endpoint = bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  if (!endpoint) {
    std::cerr << endpoint.error().text() << "\n";
    return std::nullopt;
  }
  auto router = Router::builder(*endpoint)
                    .accept(std::string(kEcho), std::make_shared<EchoHandler>(max_echo))
                    .spawn();
  auto online = runtime.run((*endpoint)->online());
  if (!online) {
    std::cerr << online.error().text() << "\n";
    return std::nullopt;
  }
  return EchoPeer{*endpoint, router};
}

void serve_until_killed() {
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace ombrik::p2p::testing
