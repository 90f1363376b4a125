// One stream of 1 GiB between two processes on loopback: QUIC directly, QUIC through the relay,
// and the same bytes over TLS 1.3 on TCP. The last line gives the TLS-over-TCP time divided by
// the QUIC time for each QUIC path. Each transfer runs --runs times (5 by default), the three
// kinds taking turns, and the shortest time of each kind counts: on a shared machine that is the
// one least disturbed by other work. The machine's load average is printed before and after.
//
// Each run also gives the processor seconds every process of the transfer spent on it (sender,
// relay, receiver): the processes work at once, so the busiest one bounds the transfer, and its
// figure says where a row's time goes.
//
//   quic_vs_tls_tcp [--size BYTES] [--runs N] [--only tls|direct|relay]
//
// The program starts copies of itself for the receiving side and the relay.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <thread>

#include "bench/support/bench_support.hpp"
#include "bench/support/roles.hpp"
#include "platform/base/hex.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/router.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"
#include "tools/relay/relay_server.hpp"

namespace {

using namespace ombrik;
using namespace ombrik::p2p;
using namespace ombrik::bench;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs `task` on `io` in this thread.
template <class T>
T run_here(asio::io_context& io, Task<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// A benchmark run may take long under a profiler; only a hang of an hour ends it.
constexpr std::chrono::hours kNoLimit{1};

// --- child roles --------------------------------------------------------------------------------

int quic_receiver(const std::string& seed_hex, const std::string& relay) {
  testing::Runtime runtime(1);
  auto key = *SecretKey::from_bytes(*from_hex(seed_hex));
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  if (relay != "-")
    options.relays.push_back(*RelayUrl::parse(relay));
  auto endpoint = bind_endpoint(runtime.io.get_executor(), key, options);
  if (!endpoint)
    die(endpoint.error().text());
  auto router = Router::builder(*endpoint)
                    .accept(std::string(testing::kSink), std::make_shared<testing::SinkHandler>())
                    .spawn();
  if (auto online = runtime.run((*endpoint)->online(), kNoLimit); !online)
    die(online.error().text());
  std::cout << "ready " << (*endpoint)->addr().direct_addresses.front().port() << std::endl;
  // Serves until killed.
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

int tls_receiver(const std::string& seed_hex) {
  return serve_tls_links(seed_hex, [](Link& link) -> Task<void> {
    auto done = co_await testing::sink_stream(link, link);
    if (!done)
      die(done.error().text());
  });
}

int relay_role() {
  asio::io_context io;
  auto server = relay::RelayServer::start(io.get_executor(), {});
  if (!server)
    die(server.error().text());
  std::cout << "ready " << (*server)->url() << std::endl;
  io.run();
  return 0;
}

// --- the parent ---------------------------------------------------------------------------------

// The user and system processor seconds of a process.
double cpu_seconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends at the last ')': utime and stime are the
  // 12th and 13th of them.
  auto rest = text.substr(text.rfind(')') + 2);
  std::istringstream fields(rest);
  std::string field;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i >= 12)
      ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One transfer: its time, and the processor seconds each process spent meanwhile (no relay: -1).
struct Measure {
  double secs = 0;
  double sender = 0;
  double relay = -1;
  double receiver = 0;
};

// Processor seconds of this process and its children from one moment to another.
class CpuClock {
 public:
  CpuClock(const testing::ChildProcess* relay, const testing::ChildProcess& receiver)
      : relay_(relay), receiver_(receiver) {
    sender_ = own_cpu_seconds();
    relay_start_ = relay_ ? cpu_seconds(relay_->pid()) : 0;
    receiver_start_ = cpu_seconds(receiver_.pid());
  }
  void stop(Measure& m) const {
    m.sender = own_cpu_seconds() - sender_;
    if (relay_)
      m.relay = cpu_seconds(relay_->pid()) - relay_start_;
    m.receiver = cpu_seconds(receiver_.pid()) - receiver_start_;
  }

 private:
  const testing::ChildProcess* relay_;
  const testing::ChildProcess& receiver_;
  double sender_ = 0;
  double relay_start_ = 0;
  double receiver_start_ = 0;
};

void report(const char* name, std::uint64_t size, const Measure& m) {
  std::printf("%-22s %8.3f s  %8.1f MiB/s   cpu s: sender %.2f", name, m.secs,
              static_cast<double>(size) / (1024.0 * 1024.0) / m.secs, m.sender);
  if (m.relay >= 0)
    std::printf("  relay %.2f", m.relay);
  std::printf("  receiver %.2f\n", m.receiver);
  std::fflush(stdout);
}

Measure measure_tls(std::uint64_t size) {
  auto key = SecretKey::generate();
  auto [child, ready] = start_role({"tls", to_hex(key.seed())});
  auto port = static_cast<unsigned short>(std::stoi(ready));
  asio::io_context io;
  auto credentials = *detail::NodeCredentials::create(SecretKey::generate());
  Measure m;
  CpuClock cpu(nullptr, *child);
  auto start = Clock::now();
  auto done = run_here(io, [&]() -> Task<Result<>> {
    tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto link = co_await tls_connect_link(std::move(socket), credentials->get(), "127.0.0.1",
                                          key.public_key(), detail::kNodePriorities);
    if (!link)
      co_return std::unexpected(link.error());
    co_return co_await testing::source_stream(**link, **link, size);
  }());
  m.secs = seconds_since(start);
  cpu.stop(m);
  if (!done)
    die(done.error().text());
  return m;
}

Measure measure_quic(std::uint64_t size, bool via_relay) {
  std::unique_ptr<testing::ChildProcess> relay;
  std::string url = "-";
  if (via_relay)
    std::tie(relay, url) = start_role({"relay"});
  auto key = SecretKey::generate();
  auto [child, ready] = start_role({"quic", to_hex(key.seed()), url});
  auto port = static_cast<unsigned short>(std::stoi(ready));

  testing::Runtime runtime(1);
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  NodeAddr addr{key.public_key(), std::nullopt, {}};
  if (via_relay) {
    options.relays.push_back(*RelayUrl::parse(url));
    addr.relay_url = options.relays.front();
  } else {
    addr.direct_addresses.push_back({asio::ip::make_address("127.0.0.1"), port});
  }
  auto endpoint = bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  if (!endpoint)
    die(endpoint.error().text());
  if (auto online = runtime.run((*endpoint)->online(), kNoLimit); !online)
    die(online.error().text());
  Measure m;
  CpuClock cpu(relay.get(), *child);
  auto start = Clock::now();
  auto done = runtime.run(
      [&]() -> Task<Result<>> {
        auto connection = co_await (*endpoint)->connect(addr, testing::kSink);
        if (!connection)
          co_return std::unexpected(connection.error());
        auto stream = co_await (*connection)->open_bi();
        if (!stream)
          co_return std::unexpected(stream.error());
        co_return co_await testing::source_stream(*stream->recv, *stream->send, size);
      }(),
      kNoLimit);
  m.secs = seconds_since(start);
  cpu.stop(m);
  if (!done)
    die(done.error().text());
  (*endpoint)->close();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--role") {
    if (args[1] == "quic" && args.size() == 4)
      return quic_receiver(args[2], args[3]);
    if (args[1] == "tls" && args.size() == 3)
      return tls_receiver(args[2]);
    if (args[1] == "relay")
      return relay_role();
    die("unknown role");
  }
  const auto [size, runs, only] = parse_transfer_options(args, 5);

  std::printf("%llu bytes over one stream, two processes on loopback; load average %s\n",
              static_cast<unsigned long long>(size), load_average().c_str());
  Measure tls, direct, relayed;
  auto best = [](Measure& slot, const Measure& m) {
    if (slot.secs == 0 || m.secs < slot.secs)
      slot = m;
  };
  for (int run = 0; run < runs; ++run) {
    if (only.empty() || only == "tls") {
      auto m = measure_tls(size);
      report("TLS 1.3 over TCP", size, m);
      best(tls, m);
    }
    if (only.empty() || only == "direct") {
      auto m = measure_quic(size, false);
      report("QUIC direct", size, m);
      best(direct, m);
    }
    if (only.empty() || only == "relay") {
      auto m = measure_quic(size, true);
      report("QUIC through relay", size, m);
      best(relayed, m);
    }
  }
  std::printf("best of %d runs; load average %s\n", runs, load_average().c_str());
  if (tls.secs > 0)
    report("TLS 1.3 over TCP", size, tls);
  if (direct.secs > 0)
    report("QUIC direct", size, direct);
  if (relayed.secs > 0)
    report("QUIC through relay", size, relayed);
  std::printf("speed ratio direct=%.2f relay=%.2f\n", tls.secs / direct.secs,
              tls.secs / relayed.secs);
  return 0;
}
