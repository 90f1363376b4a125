// Endpoints in two home networks, each behind a NAT of its own (nftables masquerade), with the
// relay and a STUN server (coturn) on the "internet" between them, all in network namespaces
// made here. Needs root; skipped with the reason otherwise.
//
//   homeA 192.168.1.2 -- natA 192.168.1.1 | 10.200.1.2 -- inet 10.200.1.1 (relay, STUN)
//   homeB 192.168.2.2 -- natB 192.168.2.1 | 10.200.2.2 -- inet 10.200.2.1
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/p2p/testing/child_process.hpp"

namespace ombrik::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr const char* kIp = "/usr/sbin/ip";

// Runs a shell command; its output, or nothing when it failed.
std::optional<std::string> shell(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p)
    return std::nullopt;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p))
    out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) {
    ADD_FAILURE() << command << ": " << out;
    return std::nullopt;
  }
  return out;
}

std::string skip_reason() {
  if (geteuid() != 0)
    return "needs root to make network namespaces";
  for (const char* tool : {"/usr/sbin/ip", "/usr/sbin/nft", "/usr/bin/turnserver"})
    if (!std::filesystem::exists(tool))
      return std::string("needs ") + tool;
  return {};
}

enum class Nat { kEndpointIndependent, kSymmetric };

// The namespaces, their links and NATs; removed on destruction.
class Lab {
 public:
  Lab(Nat a, Nat b) : prefix_("onat" + std::to_string(getpid() % 100000) + "-") {
    for (const char* n : {"inet", "natA", "homeA", "natB", "homeB"})
      run(std::string(kIp) + " netns add " + ns(n));
    link("inet", "wa", "natA", "wan");
    link("inet", "wb", "natB", "wan");
    link("natA", "lan", "homeA", "eth0");
    link("natB", "lan", "homeB", "eth0");
    addr("inet", "wa", "10.200.1.1/24");
    addr("inet", "wb", "10.200.2.1/24");
    addr("natA", "wan", "10.200.1.2/24");
    addr("natA", "lan", "192.168.1.1/24");
    addr("homeA", "eth0", "192.168.1.2/24");
    addr("natB", "wan", "10.200.2.2/24");
    addr("natB", "lan", "192.168.2.1/24");
    addr("homeB", "eth0", "192.168.2.2/24");
    route("natA", "10.200.1.1");
    route("natB", "10.200.2.1");
    route("homeA", "192.168.1.1");
    route("homeB", "192.168.2.1");
    for (const char* n : {"inet", "natA", "natB"})
      exec(n, "sysctl -qw net.ipv4.ip_forward=1");
    nat("natA", a);
    nat("natB", b);
  }
  ~Lab() {
    for (const char* n : {"inet", "natA", "homeA", "natB", "homeB"})
      std::system((std::string(kIp) + " netns del " + ns(n) + " 2>/dev/null").c_str());
  }

  std::string ns(const std::string& name) const { return prefix_ + name; }
  // argv that runs `program` inside namespace `name`.
  std::vector<std::string> in(const std::string& name, std::vector<std::string> program) const {
    std::vector<std::string> argv = {kIp, "netns", "exec", ns(name)};
    argv.insert(argv.end(), program.begin(), program.end());
    return argv;
  }
  std::optional<std::string> exec(const std::string& name, const std::string& command) {
    return run(std::string(kIp) + " netns exec " + ns(name) + " " + command);
  }
  // Drops every UDP datagram that crosses natA, or stops doing so.
  void cut(bool on) {
    exec("natA",
         on ? "nft add rule ip lab cut meta l4proto udp drop" : "nft flush chain ip lab cut");
  }
  // Bytes natB forwarded over UDP and over TCP.
  std::pair<std::uint64_t, std::uint64_t> counted() {
    auto text = exec("natB", "nft list chain ip lab tally").value_or("");
    std::regex counter(R"(meta l4proto (udp|tcp) counter packets \d+ bytes (\d+))");
    std::uint64_t udp = 0, tcp = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), counter), end; it != end; ++it)
      ((*it)[1] == "udp" ? udp : tcp) = std::stoull((*it)[2]);
    return {udp, tcp};
  }

 private:
  std::optional<std::string> run(const std::string& command) { return shell(command); }
  void link(const std::string& a, const std::string& an, const std::string& b,
            const std::string& bn) {
    run(std::string(kIp) + " -n " + ns(a) + " link add " + an + " type veth peer name " + bn +
        " netns " + ns(b));
  }
  void addr(const std::string& n, const std::string& dev, const std::string& cidr) {
    run(std::string(kIp) + " -n " + ns(n) + " addr add " + cidr + " dev " + dev);
    run(std::string(kIp) + " -n " + ns(n) + " link set " + dev + " up");
    run(std::string(kIp) + " -n " + ns(n) + " link set lo up");
  }
  void route(const std::string& n, const std::string& via) {
    run(std::string(kIp) + " -n " + ns(n) + " route add default via " + via);
  }
  void nat(const std::string& n, Nat kind) {
    auto path = std::filesystem::temp_directory_path() / (prefix_ + n + ".nft");
    std::ofstream(path) << "table ip lab {\n"
                        << "  chain masq { type nat hook postrouting priority srcnat;\n"
                        << "    oifname \"wan\" masquerade"
                        << (kind == Nat::kSymmetric ? " fully-random" : "") << "\n  }\n"
                        << "  chain cut {}\n"
                        // As a home router's firewall: nothing new from outside reaches the
                        // router itself (which would also hold a port a mapping needs).
                        << "  chain input { type filter hook input priority 0;\n"
                        << "    iifname \"wan\" ct state new drop\n  }\n"
                        << "  chain tally {\n    meta l4proto udp counter\n"
                        << "    meta l4proto tcp counter\n  }\n"
                        << "  chain through { type filter hook forward priority 0;\n"
                        << "    jump cut\n    jump tally\n  }\n}\n";
    exec(n, "nft -f " + path.string());
    std::filesystem::remove(path);
  }

  std::string prefix_;
};

// Reads lines of `p` until one starts with `want`, for at most `limit`; the line, or "".
std::string wait_line(ChildProcess& p, const std::string& want, std::chrono::milliseconds limit,
                      std::vector<std::string>* seen = nullptr) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms)
      return "";
    auto line = p.line(left);
    if (line.empty())
      return "";
    if (seen)
      seen->push_back(line);
    if (line.starts_with(want))
      return line;
  }
}

struct Case {
  const char* name;
  Nat a;
  Nat b;
  bool direct;
};

class NatTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto reason = skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
  }
};

// Starts the relay and STUN on the internet, the host in homeA; gives the host's node id.
struct World {
  explicit World(Lab& lab)
      : relay(lab.in("inet", {RELAY_PROGRAM, "--listen", "10.200.1.1:0"})),
        stun(lab.in("inet", {"/usr/bin/turnserver", "-n", "--no-cli", "--stun-only",
                             "--listening-ip=10.200.1.1", "--listening-port=3478", "--no-tls",
                             "--no-dtls", "--log-file=stdout", "--simple-log"})) {
    auto banner = relay.line();
    url = banner.substr(banner.find("http://") == std::string::npos ? 0 : banner.find("http://"));
    host = std::make_unique<ChildProcess>(
        lab.in("homeA", {P2P_NAT_PEER, "host", url, "stun:10.200.1.1:3478"}));
    auto ready = wait_line(*host, "ready ", 20s);
    if (!ready.empty())
      host_id = ready.substr(6);
  }
  ChildProcess relay;
  ChildProcess stun;
  std::string url;
  std::unique_ptr<ChildProcess> host;
  std::string host_id;
};

TEST_P(NatTest, ARelayedConnectionGoesDirectWhereBothNatsAllow) {
  const auto& c = GetParam();
  Lab lab(c.a, c.b);
  World world(lab);
  ASSERT_FALSE(world.host_id.empty());
  // The most the echo handler takes.
  constexpr int kMib = 64;
  ChildProcess dialer(lab.in("homeB", {P2P_NAT_PEER, "dial", world.url, "stun:10.200.1.1:3478",
                                       world.host_id, std::to_string(kMib)}));
  std::vector<std::string> seen;
  ASSERT_FALSE(wait_line(dialer, "connected", 20s, &seen).empty())
      << ::testing::PrintToString(seen);
  auto done = wait_line(dialer, "transfer ", 120s, &seen);
  EXPECT_EQ(done, "transfer ok") << ::testing::PrintToString(seen);
  bool direct = std::any_of(seen.begin(), seen.end(),
                            [](const auto& l) { return l.starts_with("path direct"); });
  EXPECT_EQ(direct, c.direct) << ::testing::PrintToString(seen);
  auto [udp, tcp] = lab.counted();
  if (c.direct)
    EXPECT_GE(udp, 19 * tcp) << "udp " << udp << " tcp " << tcp;
  else
    EXPECT_LT(udp, tcp / 10) << "udp " << udp << " tcp " << tcp;
}

INSTANTIATE_TEST_SUITE_P(Nats, NatTest,
                         ::testing::Values(Case{"EndpointIndependent", Nat::kEndpointIndependent,
                                                Nat::kEndpointIndependent, true},
                                           Case{"SymmetricOnOneSide", Nat::kSymmetric,
                                                Nat::kEndpointIndependent, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dialer in homeB that sends the host a stream of 256 MiB (the most the host echoes): long
// enough to be under way at a cut and at the move back.
ChildProcess dial_long_stream(const Lab& lab, const World& world) {
  return ChildProcess(lab.in(
      "homeB", {P2P_NAT_PEER, "dial", world.url, "stun:10.200.1.1:3478", world.host_id, "256"}));
}

// The stream is long enough to be under way at the cut and at the move back (the host echoes
// up to 256 MiB), and comes back whole.
TEST_F(NatTest, ACutDirectPathFallsBackToTheRelayAndComesBack) {
  Lab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent);
  World world(lab);
  ASSERT_FALSE(world.host_id.empty());
  ChildProcess dialer = dial_long_stream(lab, world);
  std::vector<std::string> seen;
  ASSERT_FALSE(wait_line(dialer, "path direct", 20s, &seen).empty())
      << ::testing::PrintToString(seen);
  lab.cut(true);
  auto cut_at = std::chrono::steady_clock::now();
  ASSERT_FALSE(wait_line(dialer, "path relay", 10s, &seen).empty())
      << ::testing::PrintToString(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 5s);
  lab.cut(false);
  ASSERT_FALSE(wait_line(dialer, "path direct", 30s, &seen).empty())
      << ::testing::PrintToString(seen);
  // The transfer went on across both moves.
  auto done = std::find_if(seen.begin(), seen.end(),
                           [](const auto& l) { return l.starts_with("transfer "); });
  auto result = done != seen.end() ? *done : wait_line(dialer, "transfer ", 120s, &seen);
  EXPECT_EQ(result, "transfer ok") << ::testing::PrintToString(seen);
}

// Off: the dialer takes the direct path again after a cut, but the host stays on the relay (its
// QUIC stack still checks the path it came from and ignores the dialer's move meanwhile), the
// dialer drops what comes over the relay, and goes back to it after the fallback wait. Found,
// not fixed; EndpointOptions::direct_paths stays off by default for it.
TEST_F(NatTest, DISABLED_TheDirectPathTakenAgainAfterACutHolds) {
  Lab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent);
  World world(lab);
  ASSERT_FALSE(world.host_id.empty());
  ChildProcess dialer = dial_long_stream(lab, world);
  std::vector<std::string> seen;
  ASSERT_FALSE(wait_line(dialer, "path direct", 20s, &seen).empty())
      << ::testing::PrintToString(seen);
  lab.cut(true);
  ASSERT_FALSE(wait_line(dialer, "path relay", 10s, &seen).empty())
      << ::testing::PrintToString(seen);
  lab.cut(false);
  ASSERT_FALSE(wait_line(dialer, "path direct", 30s, &seen).empty())
      << ::testing::PrintToString(seen);
  // Twice the fallback wait of the NAT peers.
  EXPECT_TRUE(wait_line(dialer, "path relay", 4s, &seen).empty()) << ::testing::PrintToString(seen);
}

}  // namespace
}  // namespace ombrik::p2p
