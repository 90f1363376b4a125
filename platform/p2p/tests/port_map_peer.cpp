// The endpoint of the port-mapping tests, run in homeA behind a router that may map ports:
//
//   p2p_port_map_peer RELAY_URL STUN LIFETIME_S
//
// Binds every address with map_port on (asking for LIFETIME_S seconds), learns its candidates,
// looks for direct paths, serves the echo protocol, and prints "ready NODE_ID MS" once online,
// MS the milliseconds since the program started. Prints "candidates LIST" at each change of its
// candidates (checked every 50 ms; "mapped ADDRESS:PORT, local ..."). On SIGUSR1 closes the
// endpoint and prints "closed MS" once its close has ended (Endpoint::closed: the mapping
// removed), MS the milliseconds that took. Serves until killed.
#include <signal.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "platform/p2p/testing/peer.hpp"

namespace {

using namespace ombrik;
using namespace ombrik::p2p;
using testing::say;
using namespace std::chrono_literals;

std::string describe(const std::vector<Candidate>& list) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty())
      out += ", ";
    const char* kind = c.kind == Candidate::Kind::kMapped      ? "mapped"
                       : c.kind == Candidate::Kind::kReflexive ? "reflexive"
                                                               : "local";
    out += fmt::format("{} {}:{}", kind, c.address.address().to_string(), c.address.port());
  }
  return out.empty() ? "none" : out;
}

long since(std::chrono::steady_clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t)
          .count());
}

}  // namespace

int main(int argc, char** argv) {
  auto start = std::chrono::steady_clock::now();
  // SIGUSR1 is taken by the thread that waits for it, not by whichever thread it hits.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto url = args.size() == 3 ? RelayUrl::parse(args[0]) : fail("no relay");
  if (!url) {
    std::cerr << "usage: p2p_port_map_peer RELAY_URL STUN LIFETIME_S\n";
    return 2;
  }
  auto options = testing::direct_path_options(*url, args[1]);
  options.map_port = true;
  options.port_mapping_lifetime = std::chrono::seconds(std::stoul(args[2]));
  testing::Runtime runtime;
  auto peer = testing::start_echo_peer(runtime, options);
  if (!peer)
    return 1;
  const auto& endpoint = peer->endpoint;
  say(fmt::format("ready {} {}", endpoint->node_id().to_string(), since(start)));
  std::thread watch([e = endpoint] {
    std::vector<Candidate> last;
    for (;;) {
      auto now = e->candidates();
      if (now != last)
        say("candidates " + describe(now));
      last = now;
      std::this_thread::sleep_for(50ms);
    }
  });
  watch.detach();
  int sig = 0;
  sigwait(&usr1, &sig);
  auto closing = std::chrono::steady_clock::now();
  endpoint->close();
  runtime.run(endpoint->closed());
  say(fmt::format("closed {}", since(closing)));
  testing::serve_until_killed();
}
