// NAT port mapping: the host in homeA asks natA, which runs miniupnpd, for a mapping of its UDP
// port (testing::NatLab, testing::Miniupnpd). Both NATs are symmetric, so that hole punching
// alone never finds a direct path: one that shows comes from the mapping. A router of the
// test's own on natA gives the answers a router should not (FakeRouter). Needs root and
// miniupnpd; skipped with the reason otherwise.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/tests/temp_dir.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/nat_lab.hpp"

namespace ombrik::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Miniupnpd;
using testing::Nat;
using testing::wait_line;

constexpr const char* kStun = "stun:10.200.1.1:3478";
// The lifetime the host asks for: short enough that a mapping not renewed lapses within the
// test.
constexpr int kLifetimeS = 4;

class Lab : public testing::NatLab {
 public:
  Lab()
      : NatLab(Nat::kSymmetric, Nat::kSymmetric,
               [](const std::string& what) { ADD_FAILURE() << what; }) {}
};

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The relay and STUN on the internet, and the port-mapping host in homeA.
struct World : testing::LabInternet {
  explicit World(Lab& lab) : LabInternet(lab, RELAY_PROGRAM) {}
  // Starts the host, asking for `lifetime_s`, with the port mapper's debug lines on its error
  // output, which goes to log(); its "ready" line split into the node id and the milliseconds it
  // took.
  void start_host(Lab& lab, int lifetime_s = kLifetimeS) {
    host.reset();
    host_id.clear();
    host_lines.clear();
    std::filesystem::remove(log());
    host = std::make_unique<ChildProcess>(lab.in(
        "homeA", {"/bin/sh", "-c",
                  "OMBRIK_LOG=info,ombrik_p2p::endpoint=debug exec \"$@\" 2>" + log().string(),
                  "sh", P2P_PORT_MAP_PEER, url, kStun, std::to_string(lifetime_s)}));
    auto ready = wait_line(*host, "ready ", 20s, &host_lines);
    if (ready.empty())
      return;
    auto space = ready.find(' ', 6);
    host_id = ready.substr(6, space - 6);
    ready_ms = std::stol(ready.substr(space + 1));
  }
  std::filesystem::path log() const { return dir / "host.log"; }
  std::string log_text() const { return read_text(log()); }
  // Waits up to `limit` for the host's error output to hold `text`.
  bool logged(const std::string& text, std::chrono::milliseconds limit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (log_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until)
        return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }
  // The lines of the host's error output that are not lines of its log
  // ("2026-01-02T03:04:05.678 debug ombrik_p2p::endpoint: ...").
  std::vector<std::string> foreign_lines() const {
    static const std::regex own(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} (trace|debug|info|warning|error|critical) [\w:]+: .*)");
    std::vector<std::string> out;
    std::istringstream in(log_text());
    for (std::string line; std::getline(in, line);)
      if (!std::regex_match(line, own))
        out.push_back(line);
    return out;
  }
  // Waits up to `limit` for a "candidates" line of the host holding `want`; the line or "".
  std::string candidates_with(const std::string& want, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = wait_line(*host, "candidates ", 500ms, &host_lines);
      if (!line.empty() && line.find(want) != std::string::npos)
        return line;
    }
    return "";
  }
  // Dials the host from homeB over the relay (p2p_nat_peer), echoing 8 MiB; its output.
  std::vector<std::string> dial(Lab& lab) {
    ChildProcess dialer(lab.in("homeB", {P2P_NAT_PEER, "dial", url, kStun, host_id, "8"}));
    std::vector<std::string> seen;
    if (!wait_line(dialer, "connected", 20s, &seen).empty())
      wait_line(dialer, "transfer ", 60s, &seen);
    return seen;
  }
  // Closes the host's endpoint (SIGUSR1); the milliseconds its close took (the mapping
  // removed), or -1.
  long close_host() {
    ::kill(host->pid(), SIGUSR1);
    auto line = wait_line(*host, "closed ", 10s, &host_lines);
    return line.empty() ? -1 : std::stol(line.substr(7));
  }

  ombrik::testing::TempDir dir{"ombrik-port-map"};
  std::unique_ptr<ChildProcess> host;
  std::string host_id;
  long ready_ms = -1;
  std::vector<std::string> host_lines;
};

bool has_line(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const auto& l) { return l.starts_with(start); });
}

// Polls `check` every 100 ms for up to `limit`; whether it held.
template <class F>
bool eventually(F check, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (check())
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return false;
    std::this_thread::sleep_for(100ms);
  }
}

struct Case {
  const char* name;
  Miniupnpd::Protocol protocol;
  // natA drops PCP requests, as in front of a router that speaks only NAT-PMP.
  bool drop_pcp;
  // What miniupnpd logs for the request that made the mapping.
  const char* request;
};

class PortMappingTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto reason = testing::nat_lab_skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
    if (needs_router_ && !testing::miniupnpd_skip_reason().empty())
      GTEST_SKIP() << testing::miniupnpd_skip_reason();
  }
  // The cases without miniupnpd say so.
  bool needs_router_ = true;
};

class SilentRouterTest : public PortMappingTest {
 protected:
  SilentRouterTest() { needs_router_ = false; }
};

// The host gets a mapping and tells it as a candidate; a dialer behind a symmetric NAT goes
// direct through it; the mapping outlives its lifetime by renewals and is gone once the host's
// endpoint closed.
TEST_P(PortMappingTest, TheMappedPortTakesADialerDirectAndGoesAwayOnClose) {
  const auto& c = GetParam();
  Lab lab;
  if (c.drop_pcp)
    lab.exec("natA", "nft add rule ip lab input udp dport 5351 @th,64,8 2 drop");
  Miniupnpd router(lab, c.protocol);
  ASSERT_FALSE(router.failed()) << router.log();
  World world(lab);
  world.start_host(lab);
  ASSERT_FALSE(world.host_id.empty()) << ::testing::PrintToString(world.host_lines);
  auto mapped =
      world.candidates_with(std::string("mapped ") + Miniupnpd::kExternalAddress + ":", 10s);
  ASSERT_FALSE(mapped.empty()) << ::testing::PrintToString(world.host_lines) << router.log();
  auto at = mapped.find(Miniupnpd::kExternalAddress);
  auto port = static_cast<std::uint16_t>(
      std::stoul(mapped.substr(at + std::string(Miniupnpd::kExternalAddress).size() + 1)));
  EXPECT_THAT(router.forwarded_ports(), ::testing::ElementsAre(port)) << router.rules();
  EXPECT_THAT(router.log(), ::testing::HasSubstr(c.request));
  ASSERT_EQ(router.leases().size(), 1u);
  EXPECT_THAT(router.leases()[0], ::testing::StartsWith("UDP:" + std::to_string(port) + ":"));

  auto seen = world.dial(lab);
  EXPECT_TRUE(has_line(seen, "transfer ok")) << ::testing::PrintToString(seen);
  EXPECT_TRUE(has_line(seen, "path direct")) << ::testing::PrintToString(seen);
  auto [udp, tcp] = lab.counted();
  EXPECT_GE(udp, 9 * tcp) << "udp " << udp << " tcp " << tcp;

  // Twice the lifetime from the start: lapsed unless renewed.
  std::this_thread::sleep_for(2s * kLifetimeS);
  EXPECT_THAT(router.forwarded_ports(), ::testing::ElementsAre(port)) << router.log();

  // The close ends once the router removed the mapping.
  auto close_ms = world.close_host();
  EXPECT_GE(close_ms, 0);
  EXPECT_LT(close_ms, 1500);
  EXPECT_THAT(router.forwarded_ports(), ::testing::IsEmpty()) << router.log();
  EXPECT_TRUE(router.leases().empty()) << ::testing::PrintToString(router.leases());
  // The error output holds the program's log and nothing of the libraries'.
  EXPECT_THAT(world.foreign_lines(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, PortMappingTest,
    ::testing::Values(Case{"Pcp", Miniupnpd::Protocol::kNatPmp, false, "PCP MAP: "},
                      Case{"NatPmp", Miniupnpd::Protocol::kNatPmp, true,
                           "NAT-PMP port mapping request"},
                      Case{"Upnp", Miniupnpd::Protocol::kUpnp, false, "AddPortMapping"}),
    [](const auto& info) { return std::string(info.param.name); });

// A mapping the host stops renewing without removing it (the host killed) lapses at its
// lifetime: what the renewal case above counts on.
TEST_F(PortMappingTest, AMappingNotRenewedLapses) {
  Lab lab;
  Miniupnpd router(lab, Miniupnpd::Protocol::kNatPmp);
  ASSERT_FALSE(router.failed()) << router.log();
  World world(lab);
  world.start_host(lab);
  ASSERT_FALSE(world.host_id.empty()) << ::testing::PrintToString(world.host_lines);
  ASSERT_FALSE(world.candidates_with("mapped ", 10s).empty())
      << ::testing::PrintToString(world.host_lines);
  ASSERT_EQ(router.forwarded_ports().size(), 1u);
  world.host->kill();
  EXPECT_TRUE(eventually([&] { return router.forwarded_ports().empty(); }, 4s * kLifetimeS))
      << router.log();
}

// No router answers (natA drops NAT-PMP and UPnP search traffic): the host is ready as fast as
// ever, tells no mapped candidate, a dialer still gets through over the relay, and close does
// not wait for the router.
TEST_F(SilentRouterTest, CostsNothingVisible) {
  Lab lab;
  lab.exec("natA", "nft add rule ip lab input udp dport '{ 1900, 5351 }' drop");
  World world(lab);
  world.start_host(lab);
  ASSERT_FALSE(world.host_id.empty()) << ::testing::PrintToString(world.host_lines);
  // NAT-PMP and the UPnP search wait 1.8 s together before giving up.
  EXPECT_LT(world.ready_ms, 1500);
  ASSERT_FALSE(world.candidates_with("reflexive ", 10s).empty())
      << ::testing::PrintToString(world.host_lines);
  auto seen = world.dial(lab);
  EXPECT_TRUE(has_line(seen, "transfer ok")) << ::testing::PrintToString(seen);
  EXPECT_FALSE(has_line(seen, "path direct")) << ::testing::PrintToString(seen);
  EXPECT_LT(world.close_host(), 500);
  EXPECT_THAT(world.host_lines,
              ::testing::Not(::testing::Contains(::testing::HasSubstr("mapped"))));
  EXPECT_THAT(world.foreign_lines(), ::testing::IsEmpty());
}

// A computer with routes to the internet's addresses but no default route: there is no gateway
// to ask, and the UPnP search's multicast has no route. The search is one debug line of the
// log; the error output holds nothing else than the log.
TEST_F(SilentRouterTest, WithoutADefaultRouteTheSearchIsOneLineOfTheLog) {
  Lab lab;
  lab.exec("homeA", "ip route add 10.200.0.0/16 via 192.168.1.1");
  lab.exec("homeA", "ip route del default");
  World world(lab);
  world.start_host(lab);
  ASSERT_FALSE(world.host_id.empty())
      << ::testing::PrintToString(world.host_lines) << world.log_text();
  ASSERT_TRUE(world.logged("no port mapping from the router", 10s)) << world.log_text();
  EXPECT_THAT(world.foreign_lines(), ::testing::IsEmpty()) << world.log_text();
  auto log = world.log_text();
  std::size_t searches = 0;
  for (std::size_t at = log.find("UPnP search"); at != std::string::npos;
       at = log.find("UPnP search", at + 1))
    ++searches;
  EXPECT_EQ(searches, 1u) << log;
  EXPECT_THAT(log, ::testing::HasSubstr("debug ombrik_p2p::endpoint: UPnP search")) << log;
  world.close_host();
}

// A PCP and NAT-PMP server of the test's own on natA's LAN address (192.168.1.1:5351, where
// the host's gateway is): each mapping request is answered with the external address, port and
// lifetime it is given; a removal (lifetime 0) is answered as done. It keeps what it was asked.
class FakeRouter {
 public:
  struct Answers {
    // Answers PCP as a server that speaks NAT-PMP alone: "unsupported version".
    bool natpmp_only = false;
    const char* address = "100.200.1.2";
    // The external port; none: the internal port.
    std::optional<std::uint16_t> port;
    std::uint32_t lifetime = 7200;
    // The mapping requests it answers; later ones it counts and lets go unanswered, as a
    // router that restarted and stopped speaking does. -1: all.
    int maps_answered = -1;
  };

  FakeRouter(const testing::NatLab& lab, Answers answers) : answers_(answers) {
    std::promise<bool> bound;
    auto ready = bound.get_future();
    // The socket is made in natA, by a thread that enters it for good.
    thread_ = std::thread([this, netns = lab.ns("natA"), &bound] {
      bool entered = testing::enter_netns(netns);
      fd_ = entered ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(5351);
      ::inet_pton(AF_INET, "192.168.1.1", &at.sin_addr);
      if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        bound.set_value(false);
        return;
      }
      bound.set_value(true);
      serve();
    });
    ok_ = ready.get();
  }
  ~FakeRouter() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0)
      ::close(fd_);
  }

  bool ok() const { return ok_; }
  // Mapping requests (lifetime above 0) and removals it answered, and the mapping requests it
  // did not.
  int maps() const { return maps_; }
  int removals() const { return removals_; }
  int unanswered() const { return unanswered_; }
  // Whether its last answer to the host was a mapping, not a removal.
  bool holds() const { return holds_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0)
        continue;
      std::array<std::uint8_t, 1100> in{};
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      auto n =
          ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      auto out = answer(std::span(in.data(), n > 0 ? static_cast<std::size_t>(n) : 0));
      if (!out.empty())
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  static void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  static void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
  }
  static std::uint32_t get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }

  // Counts a request for `lifetime`; the lifetime and external port to answer with, or nothing
  // when it goes unanswered.
  std::optional<std::pair<std::uint32_t, std::uint16_t>> take(std::uint32_t lifetime,
                                                              std::uint16_t internal) {
    if (lifetime == 0) {
      ++removals_;
      holds_ = false;
      return std::pair<std::uint32_t, std::uint16_t>{0, 0};
    }
    if (answers_.maps_answered >= 0 && maps_ >= answers_.maps_answered) {
      ++unanswered_;
      return std::nullopt;
    }
    ++maps_;
    holds_ = true;
    return std::pair{answers_.lifetime, answers_.port.value_or(internal)};
  }

  std::vector<std::uint8_t> answer(std::span<const std::uint8_t> in) {
    in_addr external{};
    ::inet_pton(AF_INET, answers_.address, &external);
    if (in.size() >= 60 && in[0] == 2 && in[1] == 1) {
      if (answers_.natpmp_only)
        return {0, 0x81, 0, 1, 0, 0, 0, 1};
      // PCP MAP: the request's nonce, protocol and internal port, with the answers.
      std::vector<std::uint8_t> out(in.begin(), in.begin() + 60);
      out[1] = 0x81;
      out[2] = out[3] = 0;
      auto internal = static_cast<std::uint16_t>(in[40] << 8 | in[41]);
      auto taken = take(get32(&in[4]), internal);
      if (!taken)
        return {};
      auto [lifetime, port] = *taken;
      put32(&out[4], lifetime);
      put32(&out[8], 1);
      std::fill(out.begin() + 12, out.begin() + 24, 0);
      put16(&out[42], port);
      std::fill(out.begin() + 44, out.begin() + 54, 0);
      out[54] = out[55] = 0xff;
      std::memcpy(&out[56], &external, 4);
      return out;
    }
    if (in.size() == 2 && in[0] == 0 && in[1] == 0) {
      std::vector<std::uint8_t> out(12, 0);
      out[1] = 128;
      put32(&out[4], 1);
      std::memcpy(&out[8], &external, 4);
      return out;
    }
    if (in.size() == 12 && in[0] == 0 && in[1] == 1) {
      std::vector<std::uint8_t> out(16, 0);
      out[1] = 129;
      put32(&out[4], 1);
      auto internal = static_cast<std::uint16_t>(in[4] << 8 | in[5]);
      auto taken = take(get32(&in[8]), internal);
      if (!taken)
        return {};
      auto [lifetime, port] = *taken;
      put16(&out[8], internal);
      put16(&out[10], port);
      put32(&out[12], lifetime);
      return out;
    }
    return {};
  }

  Answers answers_;
  std::thread thread_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> maps_{0}, removals_{0}, unanswered_{0};
  std::atomic<bool> holds_{false};
};

// A UPnP device of the test's own on natA's LAN address that answers the search and then sends
// its description a byte every 300 ms, for ever (a Content-Length of 60000): a device that
// would hold an exchange without a deadline for hours.
class SlowDevice {
 public:
  explicit SlowDevice(const testing::NatLab& lab) {
    std::promise<bool> bound;
    auto ready = bound.get_future();
    thread_ = std::thread([this, netns = lab.ns("natA"), &bound] {
      bool entered = testing::enter_netns(netns);
      bound.set_value(entered && listen());
      if (entered)
        serve();
    });
    ok_ = ready.get();
  }
  ~SlowDevice() {
    stop_ = true;
    thread_.join();
    for (int fd : {search_, listener_})
      if (fd >= 0)
        ::close(fd);
    for (int fd : clients_)
      ::close(fd);
  }

  bool ok() const { return ok_; }
  // The description requests it took.
  int requests() const { return requests_; }

 private:
  bool listen() {
    search_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(search_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(1900);
    ip_mreq group{};
    ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
    ::inet_pton(AF_INET, "192.168.1.1", &group.imr_interface);
    if (::bind(search_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::setsockopt(search_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0)
      return false;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::inet_pton(AF_INET, "192.168.1.1", &at.sin_addr);
    at.sin_port = 0;
    socklen_t length = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      return false;
    port_ = ntohs(at.sin_port);
    return true;
  }

  void serve() {
    while (!stop_) {
      std::array<pollfd, 2> fds{pollfd{search_, POLLIN, 0}, pollfd{listener_, POLLIN, 0}};
      if (::poll(fds.data(), fds.size(), 300) == 0) {
        for (int fd : clients_)
          ::send(fd, "<", 1, MSG_NOSIGNAL);
        continue;
      }
      if (fds[0].revents & POLLIN) {
        std::array<char, 1500> in;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        if (::recvfrom(search_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       &from_len) > 0) {
          std::string answer = "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: " +
                               std::string("http://192.168.1.1:") + std::to_string(port_) +
                               "/rootDesc.xml\r\n\r\n";
          ::sendto(search_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
        }
      }
      if (fds[1].revents & POLLIN) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) {
          ++requests_;
          const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 60000\r\n\r\n";
          ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
          clients_.push_back(client);
        }
      }
    }
  }

  std::thread thread_;
  int search_ = -1, listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
};

// A UPnP round ends by its deadline (4 s for the search, the description and the mapping),
// whatever the device does; a close is not held up by one under way.
TEST_F(SilentRouterTest, AUpnpRoundEndsByItsDeadline) {
  Lab lab;
  SlowDevice device(lab);
  ASSERT_TRUE(device.ok());
  World world(lab);
  world.start_host(lab);
  ASSERT_FALSE(world.host_id.empty()) << ::testing::PrintToString(world.host_lines);
  EXPECT_TRUE(world.logged("no port mapping from the router", 8s)) << world.log_text();
  EXPECT_EQ(device.requests(), 1) << world.log_text();
  EXPECT_THAT(world.log_text(), ::testing::HasSubstr("UPnP search for UDP port "));
  EXPECT_THAT(world.foreign_lines(), ::testing::IsEmpty());

  // Another host, closed while the device holds its round.
  world.start_host(lab);
  ASSERT_FALSE(world.host_id.empty()) << ::testing::PrintToString(world.host_lines);
  ASSERT_TRUE(eventually([&] { return device.requests() == 2; }, 5s));
  std::this_thread::sleep_for(500ms);
  auto close_ms = world.close_host();
  EXPECT_GE(close_ms, 0);
  EXPECT_LT(close_ms, 500);
}

struct AnswerCase {
  const char* name;
  FakeRouter::Answers answers;
  // Whether the host tells the router's address as a candidate.
  bool advertised;
  // The lifetime the host takes, as its log says it.
  std::uint32_t taken = 0;
};

// The router's answer is taken only when it names a usable mapping: an external port other
// than 0 and a global external address; a mapping not taken is not left on the router. Its
// lifetime is held to 120 s .. a day: a 1-second lifetime is not renewed every second, a
// lifetime without end is not trusted for ever.
TEST_F(SilentRouterTest, ARouterAnswerIsCheckedBeforeItIsAdvertised) {
  constexpr auto kSame = std::nullopt;
  constexpr const char* kGlobal = "100.200.1.2";
  const AnswerCase cases[] = {
      {"PCP, external port 0", {false, kGlobal, 0, 7200, -1}, false},
      {"PCP, a private address", {false, "192.168.7.1", kSame, 7200, -1}, false},
      {"PCP, a shared address", {false, "100.64.12.1", kSame, 7200, -1}, false},
      {"PCP, a link-local address", {false, "169.254.3.4", kSame, 7200, -1}, false},
      {"PCP, a loopback address", {false, "127.0.0.1", kSame, 7200, -1}, false},
      {"PCP, a multicast address", {false, "224.0.0.251", kSame, 7200, -1}, false},
      {"PCP, no address", {false, "0.0.0.0", kSame, 7200, -1}, false},
      {"NAT-PMP, a private address", {true, "10.0.0.138", kSame, 7200, -1}, false},
      {"NAT-PMP, external port 0", {true, kGlobal, 0, 7200, -1}, false},
      {"PCP, 1 s", {false, kGlobal, kSame, 1, -1}, true, 120},
      {"NAT-PMP, 1 s", {true, kGlobal, kSame, 1, -1}, true, 120},
      {"PCP, for ever", {false, kGlobal, kSame, 0xffffffff, -1}, true, 86400},
  };
  Lab lab;
  World world(lab);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(lab, c.answers);
    ASSERT_TRUE(router.ok());
    world.start_host(lab, 7200);
    ASSERT_FALSE(world.host_id.empty()) << ::testing::PrintToString(world.host_lines);
    if (!c.advertised) {
      EXPECT_TRUE(world.logged("no port mapping from the router", 10s)) << world.log_text();
      EXPECT_EQ(world.candidates_with("mapped ", 500ms), "") << world.log_text();
      EXPECT_FALSE(router.holds())
          << router.maps() << " maps, " << router.removals() << " removals";
    } else {
      EXPECT_NE(world.candidates_with("mapped 100.200.1.2:", 10s), "") << world.log_text();
      EXPECT_THAT(world.log_text(),
                  ::testing::HasSubstr(", for " + std::to_string(c.taken) + " s"));
      // Renewed at half the lifetime taken: not again within a few seconds.
      std::this_thread::sleep_for(3s);
      EXPECT_EQ(router.maps(), 1) << world.log_text();
    }
    EXPECT_THAT(world.foreign_lines(), ::testing::IsEmpty());
  }
}

// A router that stops answering (it restarted, or forgot this host) may still hold the
// mapping: the host that failed to renew it asks for its removal, and stops telling it.
TEST_F(SilentRouterTest, AFailedRenewalIsFollowedByARemoval) {
  const struct {
    const char* name;
    bool natpmp_only;
  } cases[] = {{"PCP", false}, {"NAT-PMP", true}};
  Lab lab;
  World world(lab);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(lab, {c.natpmp_only, "100.200.1.2", std::nullopt, kLifetimeS, 1});
    ASSERT_TRUE(router.ok());
    world.start_host(lab);
    ASSERT_FALSE(world.host_id.empty()) << ::testing::PrintToString(world.host_lines);
    ASSERT_NE(world.candidates_with("mapped 100.200.1.2:", 10s), "") << world.log_text();
    // Renewed at half the lifetime, unanswered, then removed.
    EXPECT_TRUE(eventually([&] { return router.removals() > 0; }, 4s * kLifetimeS))
        << world.log_text();
    EXPECT_GT(router.unanswered(), 0);
    EXPECT_FALSE(router.holds());
    // What the host printed meanwhile: its candidates now hold no mapping.
    world.candidates_with("\n", 1s);
    auto last = std::find_if(world.host_lines.rbegin(), world.host_lines.rend(),
                             [](const std::string& l) { return l.starts_with("candidates "); });
    ASSERT_NE(last, world.host_lines.rend());
    EXPECT_THAT(*last, ::testing::Not(::testing::HasSubstr("mapped"))) << world.log_text();
    world.close_host();
  }
}

}  // namespace
}  // namespace ombrik::p2p
