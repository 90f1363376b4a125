// One stream of 1 GiB between two processes on loopback: QUIC directly, QUIC through the relay,
// and the same bytes over TLS 1.3 on TCP. The last line gives the TLS-over-TCP time divided by
// the QUIC time for each QUIC path. Each transfer runs --runs times (5 by default), the three
// kinds taking turns, and the shortest time of each kind counts: on a shared machine that is the
// one least disturbed by other work. The machine's load average is printed before and after.
//
//   quic_vs_tls_tcp [--size BYTES] [--runs N] [--only tls|direct|relay]
//
// The program starts copies of itself for the receiving side and the relay.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include <sstream>
#include <thread>

#include "platform/base/hex.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/router.hpp"
#include "tools/relay/relay_server.hpp"

extern char** environ;

namespace {

using namespace ombrik;
using namespace ombrik::p2p;
namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAlpn = "bench/sink/0";
constexpr std::size_t kChunk = 1024 * 1024;

// Reads a whole byte stream, then answers with the count as 8 bytes.
template <class Reader, class Writer>
Task<Result<>> sink(Reader& reader, Writer& writer) {
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await reader.read_some(buffer);
    if (!n)
      co_return std::unexpected(n.error());
    if (*n == 0)
      break;
    total += *n;
  }
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
  auto sent = co_await writer.write_all(out);
  if (!sent)
    co_return sent;
  co_return co_await writer.finish();
}

// Writes `size` bytes, finishes, and waits for the receiver's count.
template <class Reader, class Writer>
Task<Result<>> source(Reader& reader, Writer& writer, std::uint64_t size) {
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] = static_cast<std::uint8_t>(i * 131);
  for (std::uint64_t done = 0; done < size;) {
    auto n = std::min<std::uint64_t>(chunk.size(), size - done);
    auto sent = co_await writer.write_all(std::span(chunk).first(n));
    if (!sent)
      co_return sent;
    done += n;
  }
  auto fin = co_await writer.finish();
  if (!fin)
    co_return fin;
  std::array<std::uint8_t, 8> count;
  auto got = co_await async::read_exact(reader, count);
  if (!got)
    co_return got;
  std::uint64_t total = 0;
  for (auto b : count)
    total = (total << 8) | b;
  if (total != size)
    co_return fail(fmt::format("receiver counted {} bytes", total));
  co_return Result<>{};
}

class SinkHandler : public ProtocolHandler {
 public:
  Task<void> accept(ConnectionPtr connection) override {
    for (;;) {
      auto stream = co_await connection->accept_bi();
      if (!stream)
        co_return;
      auto done = co_await sink(*stream->recv, *stream->send);
      if (done)
        co_await stream->send->stopped();
    }
  }
};

// Runs `task` on `io`, which other threads are running.
template <class T>
T run(asio::io_context& io, Task<T> task) {
  return asio::co_spawn(io, std::move(task), asio::use_future).get();
}

// Runs `task` on `io` in this thread.
template <class T>
T run_here(asio::io_context& io, Task<T> task) {
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

[[noreturn]] void die(const std::string& text) {
  std::cerr << "quic_vs_tls_tcp: " << text << "\n";
  std::exit(1);
}

// --- child roles --------------------------------------------------------------------------------

int quic_receiver(const std::string& seed_hex, const std::string& relay) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto key = *SecretKey::from_bytes(*from_hex(seed_hex));
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  if (relay != "-")
    options.relays.push_back(*RelayUrl::parse(relay));
  auto endpoint = bind_endpoint(io.get_executor(), key, options);
  if (!endpoint)
    die(endpoint.error().text());
  auto router = Router::builder(*endpoint)
                    .accept(std::string(kAlpn), std::make_shared<SinkHandler>())
                    .spawn();
  if (auto online = run(io, (*endpoint)->online()); !online)
    die(online.error().text());
  std::cout << "ready " << (*endpoint)->addr().direct_addresses.front().port() << std::endl;
  worker.join();
  return 0;
}

int tls_receiver(const std::string& seed_hex) {
  asio::io_context io;
  auto key = *SecretKey::from_bytes(*from_hex(seed_hex));
  auto credentials = detail::NodeCredentials::create(key);
  if (!credentials)
    die(credentials.error().text());
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::cout << "ready " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (;;) {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          auto link = co_await tls_accept_link(std::move(socket), (*credentials)->get(),
                                               detail::kNodePriorities);
          if (!link)
            die(link.error().text());
          auto done = co_await sink(**link, **link);
          if (!done)
            die(done.error().text());
        }
      },
      asio::detached);
  io.run();
  return 0;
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

class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    int fds[2];
    if (pipe(fds) != 0)
      die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, args.data(), environ) != 0)
      die("cannot start a child process");
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
  }
  // The word after "ready" on the child's first line.
  std::string ready() {
    std::string text;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 30'000) > 0 && read(out_, &c, 1) == 1 && c != '\n')
      text.push_back(c);
    if (!text.starts_with("ready "))
      die("a child process did not start: " + text);
    return text.substr(6);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The first three fields of /proc/loadavg.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* name, std::uint64_t size, double secs) {
  std::printf("%-22s %8.3f s  %8.1f MiB/s\n", name, secs,
              static_cast<double>(size) / (1024.0 * 1024.0) / secs);
  std::fflush(stdout);
}

double measure_tls(const std::string& self, std::uint64_t size) {
  auto key = SecretKey::generate();
  Child child({self, "--role", "tls", to_hex(key.seed())});
  auto port = static_cast<unsigned short>(std::stoi(child.ready()));
  asio::io_context io;
  auto credentials = *detail::NodeCredentials::create(SecretKey::generate());
  auto start = Clock::now();
  auto done = run_here(io, [&]() -> Task<Result<>> {
    tcp::socket socket(io);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    auto link = co_await tls_connect_link(std::move(socket), credentials->get(), "127.0.0.1",
                                          key.public_key(), detail::kNodePriorities);
    if (!link)
      co_return std::unexpected(link.error());
    co_return co_await source(**link, **link, size);
  }());
  if (!done)
    die(done.error().text());
  return seconds_since(start);
}

double measure_quic(const std::string& self, std::uint64_t size, bool via_relay) {
  std::unique_ptr<Child> relay;
  std::string url = "-";
  if (via_relay) {
    relay = std::make_unique<Child>(std::vector<std::string>{self, "--role", "relay"});
    url = relay->ready();
  }
  auto key = SecretKey::generate();
  Child child({self, "--role", "quic", to_hex(key.seed()), url});
  auto port = static_cast<unsigned short>(std::stoi(child.ready()));

  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  NodeAddr addr{key.public_key(), std::nullopt, {}};
  if (via_relay) {
    options.relays.push_back(*RelayUrl::parse(url));
    addr.relay_url = options.relays.front();
  } else {
    addr.direct_addresses.push_back({asio::ip::make_address("127.0.0.1"), port});
  }
  auto endpoint = bind_endpoint(io.get_executor(), SecretKey::generate(), options);
  if (!endpoint)
    die(endpoint.error().text());
  if (auto online = run(io, (*endpoint)->online()); !online)
    die(online.error().text());
  auto start = Clock::now();
  auto done = run(io, [&]() -> Task<Result<>> {
    auto connection = co_await (*endpoint)->connect(addr, kAlpn);
    if (!connection)
      co_return std::unexpected(connection.error());
    auto stream = co_await (*connection)->open_bi();
    if (!stream)
      co_return std::unexpected(stream.error());
    co_return co_await source(*stream->recv, *stream->send, size);
  }());
  auto secs = seconds_since(start);
  if (!done)
    die(done.error().text());
  (*endpoint)->close();
  guard.reset();
  worker.join();
  return secs;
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
  std::uint64_t size = 1ull << 30;
  int runs = 5;
  std::string only;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size")
      size = std::stoull(args[i + 1]);
    if (args[i] == "--runs")
      runs = std::max(1, std::stoi(args[i + 1]));
    if (args[i] == "--only")
      only = args[i + 1];
  }
  std::string self = argv[0];

  std::printf("%llu bytes over one stream, two processes on loopback; load average %s\n",
              static_cast<unsigned long long>(size), load_average().c_str());
  double tls = 0, direct = 0, relayed = 0;
  auto best = [](double& slot, double secs) { slot = slot == 0 ? secs : std::min(slot, secs); };
  for (int run = 0; run < runs; ++run) {
    if (only.empty() || only == "tls") {
      auto secs = measure_tls(self, size);
      report("TLS 1.3 over TCP", size, secs);
      best(tls, secs);
    }
    if (only.empty() || only == "direct") {
      auto secs = measure_quic(self, size, false);
      report("QUIC direct", size, secs);
      best(direct, secs);
    }
    if (only.empty() || only == "relay") {
      auto secs = measure_quic(self, size, true);
      report("QUIC through relay", size, secs);
      best(relayed, secs);
    }
  }
  std::printf("best of %d runs; load average %s\n", runs, load_average().c_str());
  if (tls > 0)
    report("TLS 1.3 over TCP", size, tls);
  if (direct > 0)
    report("QUIC direct", size, direct);
  if (relayed > 0)
    report("QUIC through relay", size, relayed);
  std::printf("speed ratio direct=%.2f relay=%.2f\n", tls / direct, tls / relayed);
  return 0;
}
