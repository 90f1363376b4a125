// The host process of the browser tests:
//
//   rtc_test_host DATA_DIR BIND_ADDRESS
//
// Serves the shares of DATA_DIR's registry over the real endpoint bound at BIND_ADDRESS (port
// chosen by the system), as the application does, and prints "ready NODE_ID PORT" once bound.
// Each line "activity" on standard input is answered with one JSON line: the connected peers
// and the recent sends of the activity feed. The end of standard input shuts the host down.
// The log goes to standard error.
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/activity.hpp"
#include "engine/host.hpp"
#include "engine/host_state.hpp"
#include "platform/async/runtime.hpp"
#include "platform/p2p/endpoint.hpp"

int main(int argc, char** argv) {
  using namespace ombrik;
  if (argc != 3) {
    std::cerr << "usage: rtc_test_host DATA_DIR BIND_ADDRESS\n";
    return 2;
  }
  const std::filesystem::path data_dir = argv[1];
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(argv[2], ec);
  if (ec) {
    std::cerr << "invalid address " << argv[2] << "\n";
    return 2;
  }
  int status = 0;
  {
    async::Runtime runtime({.worker_threads = 4, .blocking_threads = 8});
    p2p::EndpointOptions options;
    options.bind_address = {address, 0};
    auto endpoint = engine::bind_host_endpoint(runtime.executor(), data_dir, options);
    if (!endpoint) {
      std::cerr << endpoint.error().text() << "\n";
      return 1;
    }
    auto activity = std::make_shared<engine::Activity>();
    auto router = engine::start_host(*endpoint, data_dir, activity, {}, {}, nullptr);
    if (!router) {
      std::cerr << router.error().text() << "\n";
      return 1;
    }
    std::cout << "ready " << (*endpoint)->node_id().to_string() << " "
              << (*endpoint)->addr().direct_addresses.front().port() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
      if (line != "activity") {
        std::cout << nlohmann::json{{"error", "unknown command"}}.dump() << std::endl;
        continue;
      }
      nlohmann::json peers = nlohmann::json::array();
      for (const auto& p : engine::activity_snapshot(*activity)) {
        peers.push_back({{"id", p.id},
                         {"invite", p.invite},
                         {"share", p.share},
                         {"sent", p.sent},
                         {"reading", p.reading}});
      }
      nlohmann::json recent = nlohmann::json::array();
      for (const auto& s : engine::recent_sent(*activity))
        recent.push_back({{"invite", s.invite}, {"path", s.path}, {"size", s.size}});
      std::cout << nlohmann::json{{"peers", peers},
                                  {"recent", recent},
                                  {"files", activity->files.load()},
                                  {"bytes", activity->bytes.load()}}
                       .dump()
                << std::endl;
    }
    runtime.block_on((*router)->shutdown());
    (*endpoint)->close();
    runtime.shutdown();
  }
  return status;
}
