// test_guest LINK [--download PATH] [--save FILE] [--trust PEM] [--hold-ms N]: a guest for the
// tests. Opens the invitation link through the relay its ticket names (trusting also the
// certificate authority PEM for the relay's TLS), says Hello, downloads the file PATH of the share
// (printing "downloaded {bytes}", and writing its bytes to FILE), keeps the connection open N
// more milliseconds, then leaves (printing "leaving" first).
// Exits 0 on success, 1 with the error on standard error.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/guest.hpp"
#include "engine/host.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/ticket.hpp"

namespace {

using namespace ombrik;

// Counts the bytes, and keeps them when asked to.
class CountingSink : public engine::DownloadSink {
 public:
  std::uint64_t bytes = 0;
  std::string kept;
  async::Task<Result<>> write(std::span<const std::uint8_t> data) override {
    bytes += data.size();
    kept.append(reinterpret_cast<const char*>(data.data()), data.size());
    co_return Result<>{};
  }
  async::Task<Result<>> flush() override { co_return Result<>{}; }
};

struct Visit {
  std::string path;
  std::string save;
  std::string trust;
  int hold_ms = 0;
};

async::Task<Result<>> visit(proto::ShareLink link, Visit options) {
  auto ex = co_await boost::asio::this_coro::executor;
  p2p::EndpointOptions endpoint_options;
  endpoint_options.relay_trust_file = options.trust;
  auto guest = p2p::bind_endpoint(ex, p2p::SecretKey::generate(), endpoint_options);
  if (!guest)
    co_return std::unexpected(guest.error());
  p2p::NodeAddr addr{p2p::NodeId(link.ticket.node), std::nullopt, {}};
  if (!link.ticket.relays.empty()) {
    auto relay = p2p::RelayUrl::parse(link.ticket.relays.front());
    if (!relay)
      co_return std::unexpected(relay.error());
    addr.relay_url = *relay;
  }
  auto connection = co_await engine::guest_connect(*guest, addr, std::string(engine::kShareAlpn));
  if (!connection)
    co_return std::unexpected(connection.error());
  proto::Request hello(proto::Request::Hello{link.ticket.id, link.ticket.secret});
  auto welcome = co_await engine::guest_request(*connection, std::move(hello));
  if (!welcome)
    co_return std::unexpected(welcome.error());
  std::cout << "welcome" << std::endl;
  const auto& path = options.path;
  if (!path.empty()) {
    proto::Request stat(proto::Request::Stat{path});
    auto entry = co_await engine::guest_request(*connection, std::move(stat));
    if (!entry)
      co_return std::unexpected(entry.error());
    auto* found = std::get_if<proto::Response::Entry>(&entry->response.body);
    if (found == nullptr)
      co_return fail("no entry for " + path);
    CountingSink sink;
    auto version = found->entry.version;
    auto done = co_await engine::guest_download(*connection, path, version.size, version.mtime_ns,
                                                0, sink, {}, {});
    if (!done)
      co_return std::unexpected(done.error());
    if (!options.save.empty()) {
      std::ofstream out(options.save, std::ios::binary);
      out << sink.kept;
      if (!out.flush())
        co_return fail("writing " + options.save);
    }
    std::cout << "downloaded " << sink.bytes << std::endl;
  }
  co_await async::sleep(std::chrono::milliseconds(options.hold_ms));
  std::cout << "leaving" << std::endl;
  (*connection)->close(0, "bye");
  // The close frame goes out through the relay before the endpoint ends.
  co_await async::sleep(std::chrono::milliseconds(300));
  (*guest)->close();
  co_return Result<>{};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: test_guest LINK [--download PATH] [--save FILE] [--trust PEM] "
                 "[--hold-ms N]\n";
    return 2;
  }
  Visit options;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--download")
      options.path = argv[i + 1];
    else if (arg == "--save")
      options.save = argv[i + 1];
    else if (arg == "--trust")
      options.trust = argv[i + 1];
    else if (arg == "--hold-ms")
      options.hold_ms = std::stoi(argv[i + 1]);
  }
  auto link = proto::parse_share_link(argv[1]);
  if (!link) {
    std::cerr << "test_guest: " << link.error().text() << "\n";
    return 1;
  }
  async::Runtime runtime({.worker_threads = 1, .blocking_threads = 1});
  auto done = runtime.block_on(visit(*link, std::move(options)));
  if (!done) {
    std::cerr << "test_guest: " << done.error().text() << "\n";
    return 1;
  }
  return 0;
}
