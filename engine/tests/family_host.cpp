// The serving computer of the family tests, as a process of its own:
//
//   family_host DATA_DIR [--admission-wait-ms N] [--admission-lookups N] [--index-max-age-s N]
//                        [--index-limit N] [--chat-delay-ms N]
//
// Binds 127.0.0.1 with the data folder's host key and the registry's relays, starts the host as
// the application does (its chat callback stores into "messages.json" of the data folder), then
// prints "ready NODE_ID UDP_PORT" once reachable and serves until killed. Each call of the
// unknown-peer callback prints "unknown-peer"; each chat message prints "chat ID new" or
// "chat ID known". --chat-delay-ms holds every chat message that long before it is stored.
#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "engine/chat.hpp"
#include "engine/host.hpp"
#include "platform/async/runtime.hpp"

namespace {

std::mutex out_mu;

void say(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::cout << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ombrik;
  using namespace ombrik::engine;
  if (argc < 2) {
    std::cerr << "usage: family_host DATA_DIR [options]\n";
    return 2;
  }
  // A test that dies leaves no host behind.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const std::filesystem::path data = argv[1];
  HostOptions options;
  std::chrono::milliseconds chat_delay{0};
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::stol(argv[i + 1]);
    if (flag == "--admission-wait-ms") {
      options.family.admission_wait = std::chrono::milliseconds(value);
    } else if (flag == "--admission-lookups") {
      options.family.admission_lookups = static_cast<int>(value);
    } else if (flag == "--index-max-age-s") {
      options.family.index_max_age = std::chrono::seconds(value);
    } else if (flag == "--index-limit") {
      options.family.index.entries = static_cast<std::size_t>(value);
    } else if (flag == "--chat-delay-ms") {
      chat_delay = std::chrono::milliseconds(value);
    } else {
      std::cerr << "family_host: unknown option " << flag << "\n";
      return 2;
    }
  }

  async::Runtime runtime({.worker_threads = 4, .blocking_threads = 4});
  p2p::EndpointOptions base;
  base.bind_address = {boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  auto endpoint = bind_host_endpoint(runtime.executor(), data, base);
  if (!endpoint) {
    std::cerr << "family_host: " << endpoint.error().text() << "\n";
    return 1;
  }
  auto chats = load_chat_messages(data / std::string(kChatFile));
  auto on_unknown_peer = [] { say("unknown-peer"); };
  auto on_chat = [chats, chat_delay](const std::string& sender, const proto::Request::Chat& chat) {
    std::this_thread::sleep_for(chat_delay);
    const auto received = chat_receive(*chats, sender, chat);
    say("chat " + std::to_string(chat.id) +
        (received == ChatReceiveResult::kStored ? " new" : " known"));
    return received != ChatReceiveResult::kNotSaved;
  };
  auto activity = std::make_shared<Activity>();
  auto router = start_host(*endpoint, data, activity, on_unknown_peer, on_chat, nullptr, options);
  if (!router) {
    std::cerr << "family_host: " << router.error().text() << "\n";
    return 1;
  }
  auto online = runtime.block_on((*endpoint)->online());
  if (!online) {
    std::cerr << "family_host: " << online.error().text() << "\n";
    return 1;
  }
  say("ready " + (*endpoint)->node_id().to_string() + " " +
      std::to_string((*endpoint)->addr().direct_addresses.front().port()));
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}
