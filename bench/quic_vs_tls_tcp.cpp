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
// As root, the same comparison runs between two home networks in network namespaces, each behind
// a NAT of its own (testing::NatLab, both NATs endpoint-independent), with the relay and a STUN
// server (coturn) on the "internet" between them: QUIC from homeB to homeA over the path the two
// endpoints punched through their NATs, against TLS 1.3 over TCP (Linux's congestion control)
// through a port forward on natA. The "nat" row has a clean path and also gives the time from
// connect() to the connection running on the direct path; the "loss1" and "loss5" rows drop 1%
// and 5% of the packets between the two NATs at random in each direction (nftables), with the
// link delayed by --delay milliseconds each way where vde_switch and wirefilter are installed
// (this kernel has no netem). Both transfers of a row time the stream alone: the QUIC one starts
// once the connection runs on the direct path. Without root, or without coturn, these rows say
// why they are skipped and the line of ratios leaves them out.
//
//   quic_vs_tls_tcp [--size BYTES] [--loss-size BYTES] [--runs N] [--delay MS]
//                   [--cc cubic|bbr|reno] [--only tls|direct|relay|nat|loss1|loss5]
//
// --loss-size (16 MiB by default) bounds the lossy rows: a lossy path moves a few MiB/s.
// --cc chooses the endpoint's congestion controller (the endpoint's default otherwise).
// --only direct and --only relay also run the TLS row their ratio needs.
//
// The program starts copies of itself for the receiving side and the relay, and for both sides
// of the namespace rows.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/support/bench_support.hpp"
#include "bench/support/roles.hpp"
#include "platform/base/hex.hpp"
#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/router.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/nat_lab.hpp"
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

// The congestion controller named on the command line ("" for the endpoint's default).
CongestionControl congestion_control(const std::string& name) {
  if (name == "cubic")
    return CongestionControl::kCubic;
  if (name == "bbr")
    return CongestionControl::kBbr;
  if (name == "reno")
    return CongestionControl::kReno;
  if (name.empty() || name == "-")
    return EndpointOptions{}.congestion_control;
  die("unknown congestion controller " + name);
}

const char* cc_name(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::kCubic:
      return "cubic";
    case CongestionControl::kBbr:
      return "bbr";
    case CongestionControl::kReno:
      return "reno";
  }
  return "?";
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// --- child roles --------------------------------------------------------------------------------

int quic_receiver(const std::string& seed_hex, const std::string& relay, const std::string& cc) {
  testing::Runtime runtime(1);
  auto key = *SecretKey::from_bytes(*from_hex(seed_hex));
  EndpointOptions options;
  options.congestion_control = congestion_control(cc);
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

int relay_role(const std::string& address) {
  asio::io_context io;
  relay::RelayServerOptions options;
  options.listen.address(asio::ip::make_address(address));
  auto server = relay::RelayServer::start(io.get_executor(), options);
  if (!server)
    die(server.error().text());
  std::cout << "ready " << (*server)->url() << std::endl;
  io.run();
  return 0;
}

// The options of both ends of a namespace row: the lab's relay and STUN server, candidates
// learned and direct paths looked for.
EndpointOptions lab_options(const std::string& relay, const std::string& stun,
                            const std::string& cc) {
  EndpointOptions options;
  options.relays = {*RelayUrl::parse(relay)};
  options.stun_servers = {stun};
  options.discover_addresses = true;
  options.direct_paths = true;
  options.congestion_control = congestion_control(cc);
  return options;
}

// The receiving end of a namespace row, in homeA: prints "ready NODE_ID", takes streams.
int nat_host(const std::string& relay, const std::string& stun, const std::string& cc) {
  testing::Runtime runtime(1);
  auto endpoint =
      bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), lab_options(relay, stun, cc));
  if (!endpoint)
    die(endpoint.error().text());
  auto router = Router::builder(*endpoint)
                    .accept(std::string(testing::kSink), std::make_shared<testing::SinkHandler>())
                    .spawn();
  if (auto online = runtime.run((*endpoint)->online(), kNoLimit); !online)
    die(online.error().text());
  std::cout << "ready " << (*endpoint)->node_id().to_string() << std::endl;
  for (;;)
    std::this_thread::sleep_for(std::chrono::hours(1));
}

// The sending end of a namespace row, in homeB. Connects to `node_id` through the relay, prints
// "direct MS" once the connection runs on the direct path (within 10 s, or dies), then "start",
// sends `size` bytes on one stream and prints "done SECONDS CPU_SECONDS" for the stream.
int nat_dialer(const std::string& relay, const std::string& stun, const std::string& cc,
               const std::string& node_id, const std::string& size) {
  testing::Runtime runtime(1);
  auto options = lab_options(relay, stun, cc);
  auto endpoint = bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  if (!endpoint)
    die(endpoint.error().text());
  if (auto online = runtime.run((*endpoint)->online(), kNoLimit); !online)
    die(online.error().text());
  auto id = NodeId::parse(node_id);
  if (!id)
    die("invalid node id");
  auto start = Clock::now();
  auto connection = runtime.run(
      (*endpoint)->connect(NodeAddr{*id, options.relays.front(), {}}, testing::kSink), kNoLimit);
  if (!connection)
    die(connection.error().text());
  while (runtime.run(detail::endpoint_stats(*endpoint)).direct == 0) {
    if (seconds_since(start) > 10)
      die("no direct path within 10 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::cout << "direct " << seconds_since(start) * 1000 << "\nstart" << std::endl;
  auto cpu = own_cpu_seconds();
  auto begin = Clock::now();
  auto done = runtime.run(
      [&]() -> Task<Result<>> {
        auto stream = co_await (*connection)->open_bi();
        if (!stream)
          co_return std::unexpected(stream.error());
        co_return co_await testing::source_stream(*stream->recv, *stream->send, std::stoull(size));
      }(),
      kNoLimit);
  auto secs = seconds_since(begin);
  if (!done)
    die(done.error().text());
  std::cout << "done " << secs << " " << own_cpu_seconds() - cpu << std::endl;
  (*endpoint)->close();
  return 0;
}

// The TLS sender of a namespace row: connects to ADDRESS:PORT, prints "start" once the TLS link
// stands, sends `size` bytes and prints "done SECONDS CPU_SECONDS RTT_MS RETRANSMITTED CWND" for
// them (the last three from the kernel's TCP_INFO: the smoothed round trip, segments sent again
// and the congestion window in segments at the end).
int tls_dialer(const std::string& address, const std::string& port, const std::string& seed_hex,
               const std::string& size) {
  auto key = *SecretKey::from_bytes(*from_hex(seed_hex));
  asio::io_context io;
  auto credentials = *detail::NodeCredentials::create(SecretKey::generate());
  double secs = 0, cpu = 0;
  std::string tcp;
  auto done = run_here(io, [&]() -> Task<Result<>> {
    tcp::socket socket(io, tcp::v4());
    // Linux's CUBIC, whatever the machine's default is (a namespace may not pick it by sysctl
    // when the machine does not allow it to, but root may per socket).
    constexpr char kCubic[] = "cubic";
    if (setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CONGESTION, kCubic,
                   sizeof kCubic - 1) != 0)
      die("the TCP socket does not take CUBIC");
    co_await socket.async_connect(
        {asio::ip::make_address(address), static_cast<unsigned short>(std::stoi(port))},
        asio::use_awaitable);
    // The link keeps the socket open: its figures can be read at the end.
    int fd = socket.native_handle();
    auto link = co_await tls_connect_link(std::move(socket), credentials->get(), address,
                                          key.public_key(), detail::kNodePriorities);
    if (!link)
      co_return std::unexpected(link.error());
    std::cout << "start" << std::endl;
    cpu = own_cpu_seconds();
    auto begin = Clock::now();
    auto sent = co_await testing::source_stream(**link, **link, std::stoull(size));
    secs = seconds_since(begin);
    cpu = own_cpu_seconds() - cpu;
    tcp_info info{};
    socklen_t len = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
    tcp = fmt::format(" {:.1f} {} {}", info.tcpi_rtt / 1000.0, info.tcpi_total_retrans,
                      info.tcpi_snd_cwnd);
    co_return sent;
  }());
  if (!done)
    die(done.error().text());
  std::cout << "done " << secs << " " << cpu << tcp << std::endl;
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

Measure measure_quic(std::uint64_t size, bool via_relay, const std::string& cc) {
  std::unique_ptr<testing::ChildProcess> relay;
  std::string url = "-";
  if (via_relay)
    std::tie(relay, url) = start_role({"relay"});
  auto key = SecretKey::generate();
  auto [child, ready] = start_role({"quic", to_hex(key.seed()), url, cc});
  auto port = static_cast<unsigned short>(std::stoi(ready));

  testing::Runtime runtime(1);
  EndpointOptions options;
  options.congestion_control = congestion_control(cc);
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

// --- the namespace rows -------------------------------------------------------------------------

struct LabRow {
  const char* name;  // in --only and in the line of ratios
  double loss;       // percent of the packets between the two NATs dropped
};
constexpr LabRow kLabRows[] = {{"nat", 0}, {"loss1", 1}, {"loss5", 5}};

constexpr const char* kStun = "stun:10.200.1.1:3478";

// A lab for one transfer: both NATs endpoint-independent, the row's loss, and on a lossy row the
// link delayed (when `delay_ms` > 0 and the machine can). die() exits without unwinding: the
// labs alive then are taken down at the exit all the same (their namespaces, the delay's
// programs), and a failing setup command dies only once the lab is there to take down.
class LabWorld {
 public:
  LabWorld(const LabRow& row, int delay_ms)
      : lab_(std::make_unique<testing::NatLab>(
            testing::Nat::kEndpointIndependent, testing::Nat::kEndpointIndependent,
            [this](const std::string& what) { failed_ += what; })) {
    {
      std::lock_guard lock(live_mutex());
      if (live().empty())
        std::atexit([] {
          std::lock_guard lock(live_mutex());
          for (auto* world : live())
            world->take_down();
        });
      live().push_back(this);
    }
    if (!failed_.empty())
      die("lab setup: " + failed_);
    if (row.loss > 0 && delay_ms > 0 && testing::link_delay_skip_reason().empty()) {
      delay_ = std::make_unique<testing::LinkDelay>(*lab_, std::chrono::milliseconds(delay_ms));
      if (!delay_->ok())
        die("the link delay did not start: " + failed_);
    }
    lab_->lose(row.loss);
    // The drop rule sees what the kernel forwards: with segmentation offload a TCP or UDP train
    // of up to 64 KiB crosses the lab's links as one packet and would be lost whole. On a lossy
    // row the home hosts send packets of the path's size, so that the loss is per packet.
    if (row.loss > 0)
      for (const char* home : {"homeA", "homeB"})
        lab_->exec(home, "/usr/sbin/ip link set eth0 gso_max_segs 1");
    if (!failed_.empty())
      die("lab setup: " + failed_);
  }
  ~LabWorld() {
    std::lock_guard lock(live_mutex());
    std::erase(live(), this);
    take_down();
  }
  LabWorld(const LabWorld&) = delete;
  LabWorld& operator=(const LabWorld&) = delete;

  testing::NatLab& lab() { return *lab_; }

 private:
  static std::mutex& live_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LabWorld*>& live() {
    static std::vector<LabWorld*> v;
    return v;
  }
  // The delay before the lab whose link it holds.
  void take_down() {
    delay_.reset();
    lab_.reset();
  }

  std::string failed_;
  std::unique_ptr<testing::NatLab> lab_;
  std::unique_ptr<testing::LinkDelay> delay_;
};

// Starts this program in `role` inside namespace `ns`; the child and the words after "ready ".
std::pair<std::unique_ptr<testing::ChildProcess>, std::string> start_in(
    testing::NatLab& lab, const std::string& ns, std::vector<std::string> role) {
  role.insert(role.begin(), {testing::this_program(), "--role"});
  auto child = std::make_unique<testing::ChildProcess>(lab.in(ns, std::move(role)));
  if (child->pid() > 0)
    end_at_die(child->pid());
  auto text = child->line(std::chrono::seconds(30));
  if (!text.starts_with("ready "))
    die("a child process in " + ns + " did not start: " + text);
  return {std::move(child), text.substr(6)};
}

// The next line of a namespace row's sender, which must start with `want`; the rest of it.
std::string expect_line(testing::ChildProcess& p, const std::string& want) {
  auto line = p.line(kNoLimit);
  if (!line.starts_with(want))
    die("the sender said \"" + line + "\" where \"" + want + "\" was due");
  return line.substr(want.size());
}

// Reads the sender's "start" and "done" lines; the receiver's and the relay's processor
// seconds count from "start".
Measure follow_sender(testing::ChildProcess& sender, const testing::ChildProcess* relay,
                      const testing::ChildProcess& receiver, std::string* rest = nullptr) {
  expect_line(sender, "start");
  CpuClock cpu(relay, receiver);
  std::istringstream done(expect_line(sender, "done "));
  Measure m;
  cpu.stop(m);
  done >> m.secs >> m.sender;
  if (rest)
    std::getline(done >> std::ws, *rest);
  return m;
}

// How much of what crossed between the NATs the lab dropped, as "dropped D of N packets (P%)".
std::string lost_text(testing::NatLab& lab) {
  auto [dropped, seen] = lab.lost();
  return fmt::format(
      "dropped {} of {} packets between the NATs ({:.2f}%)", dropped, seen,
      100.0 * static_cast<double>(dropped) / static_cast<double>(std::max<std::uint64_t>(1, seen)));
}

// QUIC from homeB to homeA over the punched path; `to_direct` gets the milliseconds from
// connect() to the connection on the direct path, `udp_share` the share of natB's forwarded bytes
// that were UDP (the direct path; the relay link is TCP).
Measure measure_lab_quic(const LabRow& row, std::uint64_t size, int delay_ms, const std::string& cc,
                         double& to_direct, double& udp_share, std::string& lost) {
  LabWorld world(row, delay_ms);
  auto [relay, url] = start_in(world.lab(), "inet", {"relay-at", "10.200.1.1"});
  testing::ChildProcess stun(world.lab().in(
      "inet", {"/bin/sh", "-c",
               "exec /usr/bin/turnserver -n --no-cli --stun-only --listening-ip=10.200.1.1 "
               "--listening-port=3478 --no-tls --no-dtls --log-file=stdout --simple-log "
               ">/dev/null 2>&1"}));
  // The host asks STUN for its address once it is online: a server that is not listening yet
  // would cost it a retry (up to 750 ms) that a host up for a while does not pay.
  for (int i = 0;; ++i) {
    // 10.200.1.1:3478 as the kernel's table of UDP sockets writes it.
    if (world.lab().exec("inet", "cat /proc/net/udp").value_or("").find("0101C80A:0D96") !=
        std::string::npos)
      break;
    if (i == 100)
      die("the STUN server does not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto [host, id] = start_in(world.lab(), "homeA", {"nat-host", url, kStun, cc});
  testing::ChildProcess sender(world.lab().in(
      "homeB",
      {testing::this_program(), "--role", "nat-dial", url, kStun, cc, id, std::to_string(size)}));
  if (sender.pid() > 0)
    end_at_die(sender.pid());
  to_direct = std::stod(expect_line(sender, "direct "));
  auto m = follow_sender(sender, relay.get(), *host);
  auto [udp, tcp] = world.lab().counted();
  udp_share = static_cast<double>(udp) / static_cast<double>(std::max<std::uint64_t>(1, udp + tcp));
  lost = lost_text(world.lab());
  return m;
}

// TLS 1.3 over TCP from homeB to homeA through a port forward on natA; `notes` gets the
// sender's TCP figures and the packets dropped.
Measure measure_lab_tls(const LabRow& row, std::uint64_t size, int delay_ms, std::string& notes) {
  LabWorld world(row, delay_ms);
  auto key = SecretKey::generate();
  auto [host, port] = start_in(world.lab(), "homeA", {"tls-at", "192.168.1.2", to_hex(key.seed())});
  world.lab().forward_tcp("natA", static_cast<std::uint16_t>(std::stoi(port)));
  testing::ChildProcess sender(
      world.lab().in("homeB", {testing::this_program(), "--role", "tls-dial", "10.200.1.2", port,
                               to_hex(key.seed()), std::to_string(size)}));
  if (sender.pid() > 0)
    end_at_die(sender.pid());
  std::string tcp;
  auto m = follow_sender(sender, nullptr, *host, &tcp);
  std::istringstream figures(tcp);
  double rtt = 0;
  std::uint64_t again = 0, cwnd = 0;
  figures >> rtt >> again >> cwnd;
  notes = fmt::format("TCP: round trip {:.1f} ms, {} segments sent again, cwnd {} at the end; {}",
                      rtt, again, cwnd, lost_text(world.lab()));
  return m;
}

// The best of each side of one namespace row.
struct LabResult {
  Measure quic, tls;
  double to_direct = 0;  // milliseconds, the best run
  std::uint64_t size = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--role") {
    if (args[1] == "quic" && args.size() == 5)
      return quic_receiver(args[2], args[3], args[4]);
    if (args[1] == "tls" && args.size() == 3)
      return tls_receiver(args[2]);
    if (args[1] == "relay")
      return relay_role("127.0.0.1");
    if (args[1] == "relay-at" && args.size() == 3)
      return relay_role(args[2]);
    if (args[1] == "nat-host" && args.size() == 5)
      return nat_host(args[2], args[3], args[4]);
    if (args[1] == "nat-dial" && args.size() == 7)
      return nat_dialer(args[2], args[3], args[4], args[5], args[6]);
    if (args[1] == "tls-at" && args.size() == 4)
      return serve_tls_links(
          args[3],
          [](Link& link) -> Task<void> {
            auto done = co_await testing::sink_stream(link, link);
            if (!done)
              die(done.error().text());
          },
          args[2]);
    if (args[1] == "tls-dial" && args.size() == 6)
      return tls_dialer(args[2], args[3], args[4], args[5]);
    die("unknown role");
  }
  const auto [size, runs, only] = parse_transfer_options(args, 5);
  std::uint64_t loss_size = 16ull << 20;
  int delay_ms = 10;
  std::string cc = "-";
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--loss-size")
      loss_size = std::stoull(args[i + 1]);
    if (args[i] == "--delay")
      delay_ms = std::stoi(args[i + 1]);
    if (args[i] == "--cc")
      cc = args[i + 1];
  }
  // The loopback QUIC rows are measured against TLS over TCP, so asking for one runs that too.
  auto wanted = [&](const std::string& kind) {
    return only.empty() || only == kind || (kind == "tls" && (only == "direct" || only == "relay"));
  };
  bool loopback = wanted("tls") || wanted("direct") || wanted("relay");
  bool lab_wanted = std::any_of(std::begin(kLabRows), std::end(kLabRows),
                                [&](const LabRow& row) { return wanted(row.name); });
  std::string lab_skip = testing::nat_lab_skip_reason();

  std::printf("congestion controller %s; load average %s\n", cc_name(congestion_control(cc)),
              load_average().c_str());
  if (loopback)
    std::printf("%llu bytes over one stream, two processes on loopback\n",
                static_cast<unsigned long long>(size));
  if (lab_wanted && !lab_skip.empty()) {
    std::printf("namespace rows (nat, loss1, loss5) skipped: %s\n", lab_skip.c_str());
  } else if (lab_wanted) {
    auto delay_skip = testing::link_delay_skip_reason();
    std::printf("namespace rows: homeB to homeA through two NATs, TCP with CUBIC\n");
    if (delay_ms <= 0)
      std::printf("lossy rows without delay (--delay 0)\n");
    else if (!delay_skip.empty())
      std::printf("lossy rows without delay: %s\n", delay_skip.c_str());
    else
      std::printf("lossy rows: %d ms of delay each way on natA's link, %llu bytes\n", delay_ms,
                  static_cast<unsigned long long>(loss_size));
  }

  Measure tls, direct, relayed;
  LabResult lab[std::size(kLabRows)];
  auto best = [](Measure& slot, const Measure& m) {
    if (slot.secs == 0 || m.secs < slot.secs)
      slot = m;
  };
  for (int run = 0; run < runs; ++run) {
    if (wanted("tls")) {
      auto m = measure_tls(size);
      report("TLS 1.3 over TCP", size, m);
      best(tls, m);
    }
    if (wanted("direct")) {
      auto m = measure_quic(size, false, cc);
      report("QUIC direct", size, m);
      best(direct, m);
    }
    if (wanted("relay")) {
      auto m = measure_quic(size, true, cc);
      report("QUIC through relay", size, m);
      best(relayed, m);
    }
    if (!lab_skip.empty())
      continue;
    for (std::size_t i = 0; i < std::size(kLabRows); ++i) {
      const auto& row = kLabRows[i];
      if (!wanted(row.name))
        continue;
      auto& result = lab[i];
      result.size = row.loss > 0 ? loss_size : size;
      double to_direct = 0, udp_share = 0;
      std::string notes;
      auto q = measure_lab_quic(row, result.size, delay_ms, cc, to_direct, udp_share, notes);
      auto name = fmt::format("QUIC {}", row.name);
      report(name.c_str(), result.size, q);
      std::printf("%-22s direct path %.0f ms after connect; %.1f%% of natB's bytes UDP; %s\n", "",
                  to_direct, udp_share * 100, notes.c_str());
      if (result.quic.secs == 0 || to_direct < result.to_direct)
        result.to_direct = to_direct;
      best(result.quic, q);
      auto t = measure_lab_tls(row, result.size, delay_ms, notes);
      name = fmt::format("TLS/TCP {}", row.name);
      report(name.c_str(), result.size, t);
      std::printf("%-22s %s\n", "", notes.c_str());
      best(result.tls, t);
    }
  }
  std::printf("best of %d runs; load average %s\n", runs, load_average().c_str());
  if (tls.secs > 0)
    report("TLS 1.3 over TCP", size, tls);
  if (direct.secs > 0)
    report("QUIC direct", size, direct);
  if (relayed.secs > 0)
    report("QUIC through relay", size, relayed);
  std::string ratios;
  if (tls.secs > 0 && direct.secs > 0)
    ratios += fmt::format(" direct={:.2f}", tls.secs / direct.secs);
  if (tls.secs > 0 && relayed.secs > 0)
    ratios += fmt::format(" relay={:.2f}", tls.secs / relayed.secs);
  for (std::size_t i = 0; i < std::size(kLabRows); ++i) {
    const auto& r = lab[i];
    if (r.quic.secs == 0)
      continue;
    report(fmt::format("TLS/TCP {}", kLabRows[i].name).c_str(), r.size, r.tls);
    report(fmt::format("QUIC {}", kLabRows[i].name).c_str(), r.size, r.quic);
    if (kLabRows[i].loss == 0)
      std::printf("connect to direct path: %.0f ms (best run)\n", r.to_direct);
    ratios += fmt::format(" {}={:.2f}", kLabRows[i].name, r.tls.secs / r.quic.secs);
  }
  std::printf("speed ratio%s\n", ratios.c_str());
  return 0;
}
