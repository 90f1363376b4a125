// Endpoints in two home networks, each behind a NAT of its own, with the relay and a STUN server
// (coturn) on the "internet" between them (testing::NatLab). Needs root; skipped with the reason
// otherwise.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/stun.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/nat_lab.hpp"

namespace ombrik::p2p {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Nat;
using testing::wait_line;

// A lab whose failing setup commands fail the test.
class Lab : public testing::NatLab {
 public:
  Lab(Nat a, Nat b) : NatLab(a, b, [](const std::string& what) { ADD_FAILURE() << what; }) {}
};

struct Case {
  const char* name;
  Nat a;
  Nat b;
  bool direct;
};

class NatTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (auto reason = testing::nat_lab_skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
  }
};

// Starts the relay and STUN on the internet, the host in homeA (a hostile one when asked);
// gives the host's node id.
struct World : testing::LabInternet {
  explicit World(Lab& lab, bool hostile = false) : LabInternet(lab, RELAY_PROGRAM) {
    std::vector<std::string> argv = {P2P_NAT_PEER, "host", url, "stun:10.200.1.1:3478"};
    if (hostile)
      argv.push_back("hostile");
    host = std::make_unique<ChildProcess>(lab.in("homeA", argv));
    auto ready = wait_line(*host, "ready ", 20s);
    if (!ready.empty())
      host_id = ready.substr(6);
  }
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

INSTANTIATE_TEST_SUITE_P(
    Nats, NatTest,
    ::testing::Values(Case{"EndpointIndependent", Nat::kEndpointIndependent,
                           Nat::kEndpointIndependent, true},
                      Case{"SymmetricOnOneSide", Nat::kSymmetric, Nat::kEndpointIndependent, false},
                      Case{"PlainMasquerade", Nat::kPlainMasquerade, Nat::kPlainMasquerade, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A dialer in homeB that sends the host four streams of 256 MiB (the most the host echoes), one
// after the other: long enough to be under way at a cut and at the move back.
ChildProcess dial_long_stream(const Lab& lab, const World& world) {
  return ChildProcess(lab.in("homeB", {P2P_NAT_PEER, "dial", world.url, "stun:10.200.1.1:3478",
                                       world.host_id, "256", "4"}));
}

// The streams are under way at the cut and at the move back, and come back whole.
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

// After a cut and the move back, the host follows the dialer onto the direct path again and
// both stay there: the host's check of the path it left is answered whichever path the dialer
// is on, so it never holds the host on the relay while the dialer is direct.
TEST_F(NatTest, TheDirectPathTakenAgainAfterACutHolds) {
  Lab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent);
  World world(lab);
  ASSERT_FALSE(world.host_id.empty());
  ChildProcess dialer = dial_long_stream(lab, world);
  std::vector<std::string> seen;
  std::vector<std::string> host_seen;
  ASSERT_FALSE(wait_line(dialer, "path direct", 20s, &seen).empty())
      << ::testing::PrintToString(seen);
  ASSERT_FALSE(wait_line(*world.host, "path direct", 5s, &host_seen).empty())
      << ::testing::PrintToString(host_seen);
  lab.cut(true);
  ASSERT_FALSE(wait_line(dialer, "path relay", 10s, &seen).empty())
      << ::testing::PrintToString(seen);
  ASSERT_FALSE(wait_line(*world.host, "path relay", 5s, &host_seen).empty())
      << ::testing::PrintToString(host_seen);
  lab.cut(false);
  ASSERT_FALSE(wait_line(dialer, "path direct", 30s, &seen).empty())
      << ::testing::PrintToString(seen);
  EXPECT_FALSE(wait_line(*world.host, "path direct", 2s, &host_seen).empty())
      << ::testing::PrintToString(host_seen);
  // Twice the fallback wait of the NAT peers.
  EXPECT_TRUE(wait_line(dialer, "path relay", 4s, &seen).empty()) << ::testing::PrintToString(seen);
  EXPECT_TRUE(wait_line(*world.host, "path relay", 100ms, &host_seen).empty())
      << ::testing::PrintToString(host_seen);
}

// The host names thousands of addresses that are not its own as its candidates, many times
// over: the dialer probes a few dozen of them at most, a few times each, sends nothing more to
// any once its rounds are over, and the connection and its transfer go on as before.
TEST_F(NatTest, HostileCandidatesCostAFewProbesAndChangeNothing) {
  Lab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent);
  // UDP datagrams from homeB to anywhere but the host's NAT and the STUN server.
  lab.exec("natB",
           "nft add rule ip lab tally iifname lan meta l4proto udp ip daddr != 10.200.1.2 "
           "udp dport != 3478 counter");
  auto elsewhere = [&] {
    auto text = lab.exec("natB", "nft list chain ip lab tally").value_or("");
    std::smatch m;
    std::regex counter(R"(daddr != 10\.200\.1\.2 udp dport != 3478 counter packets (\d+))");
    return std::regex_search(text, m, counter) ? std::stoull(m[1]) : ~0ull;
  };
  World world(lab, true);
  ASSERT_FALSE(world.host_id.empty());
  ChildProcess dialer = dial_long_stream(lab, world);
  std::vector<std::string> seen;
  std::vector<std::string> host_seen;
  ASSERT_FALSE(wait_line(dialer, "path direct", 20s, &seen).empty())
      << ::testing::PrintToString(seen);
  ASSERT_FALSE(wait_line(*world.host, "hostile sent", 30s, &host_seen).empty())
      << ::testing::PrintToString(host_seen);
  // Five probes with back-off take 1.5 s.
  std::this_thread::sleep_for(3s);
  auto sent = elsewhere();
  // Sixteen addresses at first and one more every 10 s, five probes each, and the probes of the
  // host's own candidates that no route reaches.
  EXPECT_LE(sent, 100u);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(elsewhere(), sent);
  auto done = wait_line(dialer, "transfer ", 120s, &seen);
  EXPECT_EQ(done, "transfer ok") << ::testing::PrintToString(seen);
  EXPECT_TRUE(std::none_of(seen.begin(), seen.end(), [](const auto& l) {
    return l.starts_with("path relay");
  })) << ::testing::PrintToString(seen);
}

// A UDP socket bound to `address`:0 in namespace `name` of `lab`, made by a thread that enters
// the namespace (a socket stays in the one it was made in); -1 when that fails.
int udp_socket_in(const Lab& lab, const std::string& name, const std::string& address) {
  int fd = -1;
  std::thread([&] {
    if (!testing::enter_netns(lab.ns(name)))
      return;
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd);
      fd = -1;
    }
  }).join();
  return fd;
}

// Sends a bare binding request from `fd` to `address`:`port` three times, 100 ms apart: whether
// an answer came within 500 ms of the last.
bool answered(int fd, const std::string& address, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  timeval wait{0, 100'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto request = stun::binding_request(stun::new_transaction_id());
  std::uint8_t buffer[1500];
  for (int i = 0; i < 8; ++i) {
    if (i < 3)
      ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0 && stun::parse(std::span(buffer, static_cast<std::size_t>(n))))
      return true;
  }
  return false;
}

// The UDP port the host's program has bound in homeA, from `ss`; 0 when there is none.
std::uint16_t host_port(Lab& lab) {
  auto text = lab.exec("homeA", "ss -Hlun").value_or("");
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(0\.0\.0\.0:(\d+))")))
    return 0;
  return static_cast<std::uint16_t>(std::stoul(m[1]));
}

// The host's program answers no binding request that no connection of its asked for: a bare one
// from another computer on its own network gets nothing, before any connection and while a
// dialer's connection runs direct (by the probes it does answer). The same socket gets an
// answer from the STUN server.
TEST_F(NatTest, TheHostAnswersNoBindingRequestNoConnectionAskedFor) {
  Lab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent);
  World world(lab);
  ASSERT_FALSE(world.host_id.empty());
  auto port = host_port(lab);
  ASSERT_NE(port, 0);
  int fd = udp_socket_in(lab, "natA", "192.168.1.1");
  ASSERT_GE(fd, 0);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  EXPECT_TRUE(answered(fd, "10.200.1.1", 3478));
  EXPECT_FALSE(answered(fd, "192.168.1.2", port));

  ChildProcess dialer(lab.in(
      "homeB", {P2P_NAT_PEER, "dial", world.url, "stun:10.200.1.1:3478", world.host_id, "8"}));
  std::vector<std::string> seen;
  ASSERT_FALSE(wait_line(dialer, "path direct", 20s, &seen).empty())
      << ::testing::PrintToString(seen);
  EXPECT_FALSE(answered(fd, "192.168.1.2", port));
  EXPECT_EQ(wait_line(dialer, "transfer ", 60s, &seen), "transfer ok")
      << ::testing::PrintToString(seen);
}

// A NAT on the way forgets its UDP mappings mid-transfer and gives every UDP flow a new port:
// the streams come back whole, and the connection is on a direct path again
// once the end behind that NAT has learnt its new address and told it to the other.
class RebindingTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (auto reason = testing::rebind_skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
  }
};

TEST_P(RebindingTest, TheTransferGoesOnAndTheConnectionGoesDirectAgain) {
  Lab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent);
  World world(lab);
  ASSERT_FALSE(world.host_id.empty());
  ChildProcess dialer = dial_long_stream(lab, world);
  std::vector<std::string> seen;
  ASSERT_FALSE(wait_line(dialer, "path direct", 20s, &seen).empty())
      << ::testing::PrintToString(seen);
  // Under way on the direct path: 64 MiB across natB.
  for (int i = 0; i < 200 && lab.counted().first < (64u << 20); ++i)
    std::this_thread::sleep_for(100ms);
  lab.rebind(GetParam());
  auto udp_at_rebind = lab.counted().first;
  auto done = wait_line(dialer, "transfer ", 120s, &seen);
  EXPECT_EQ(done, "transfer ok") << ::testing::PrintToString(seen);
  // The last change before the end was back onto the relay: it goes direct again.
  auto last = std::find_if(seen.rbegin(), seen.rend(),
                           [](const auto& l) { return l.starts_with("path "); });
  if (last != seen.rend() && last->starts_with("path relay")) {
    EXPECT_FALSE(wait_line(dialer, "path direct", 15s, &seen).empty())
        << ::testing::PrintToString(seen);
  }
  // The flows through the NAT left from its new ports, and the direct path carried the
  // streams after the move.
  auto flows = lab.exec(GetParam(), "/usr/sbin/conntrack -L -p udp").value_or("");
  EXPECT_THAT(flows, ::testing::ContainsRegex("dport=2[0-9][0-9][0-9][0-9]")) << flows;
  EXPECT_GT(lab.counted().first, udp_at_rebind + (64u << 20)) << ::testing::PrintToString(seen);
}

INSTANTIATE_TEST_SUITE_P(Nats, RebindingTest, ::testing::Values("natA", "natB"),
                         [](const auto& info) {
                           return std::string(info.param) == "natA" ? "HostSide" : "DialerSide";
                         });

// The STUN server answers one end only once the connection runs (its NAT drops STUN until then),
// so the connection starts on the relay with that end's home address alone known: once that end
// learns its address it tells it on the open connection, both ends probe again, and the
// connection goes direct.
class LateAddressTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (auto reason = testing::nat_lab_skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
  }
};

TEST_P(LateAddressTest, ARelayedConnectionGoesDirectOnceTheAddressIsTold) {
  Lab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent);
  lab.exec(GetParam(), "nft add rule ip lab cut udp dport 3478 drop");
  World world(lab);
  ASSERT_FALSE(world.host_id.empty());
  ChildProcess dialer(lab.in(
      "homeB", {P2P_NAT_PEER, "dial", world.url, "stun:10.200.1.1:3478", world.host_id, "8"}));
  std::vector<std::string> seen;
  ASSERT_FALSE(wait_line(dialer, "connected", 20s, &seen).empty())
      << ::testing::PrintToString(seen);
  // Two rounds of discovery without the answer: the probes of the candidates known gave up.
  EXPECT_TRUE(wait_line(dialer, "path direct", 4s, &seen).empty())
      << ::testing::PrintToString(seen);
  lab.exec(GetParam(), "nft flush chain ip lab cut");
  auto answered = std::chrono::steady_clock::now();
  // The next discovery round (2 s), the message, and a few rounds of probes.
  ASSERT_FALSE(wait_line(dialer, "path direct", 15s, &seen).empty())
      << ::testing::PrintToString(seen);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  answered)
                .count();
  std::cout << GetParam() << ": direct " << ms << " ms after STUN answered\n";
  EXPECT_TRUE(
      std::any_of(seen.begin(), seen.end(), [](const auto& l) { return l == "transfer ok"; }) ||
      wait_line(dialer, "transfer ", 60s, &seen) == "transfer ok")
      << ::testing::PrintToString(seen);
}

INSTANTIATE_TEST_SUITE_P(Nats, LateAddressTest, ::testing::Values("natA", "natB"),
                         [](const auto& info) {
                           return std::string(info.param) == "natA" ? "HostSide" : "DialerSide";
                         });

// A STUN server given by name, where the name server never answers: the lookup is under way when
// the endpoint closes, and the program ends at once rather than after the lookup's timeout.
TEST_F(NatTest, ClosingDuringTheLookupOfAStunServersNameWaitsForNoNameServer) {
  Lab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent);
  World world(lab);
  ASSERT_FALSE(world.host_id.empty());
  // `ip netns exec` gives the programs of homeB this file as /etc/resolv.conf; natB takes the
  // queries and drops them.
  auto etc = std::filesystem::path("/etc/netns") / lab.ns("homeB");
  std::filesystem::create_directories(etc);
  std::ofstream(etc / "resolv.conf") << "nameserver 192.168.2.1\noptions timeout:4 attempts:2\n";
  struct Remove {
    std::filesystem::path path;
    ~Remove() { std::filesystem::remove_all(path); }
  } remove{etc};
  lab.exec("natB", "nft add rule ip lab input udp dport 53 drop");
  ChildProcess closer(
      lab.in("homeB", {P2P_NAT_PEER, "close", world.url, "stun:stun.lab.test:3478"}));
  std::vector<std::string> seen;
  ASSERT_FALSE(wait_line(closer, "closing", 20s, &seen).empty()) << ::testing::PrintToString(seen);
  auto closing = std::chrono::steady_clock::now();
  // The program's output ends when it does.
  EXPECT_EQ(wait_line(closer, "-", 20s, &seen), "") << ::testing::PrintToString(seen);
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 2s);
}

}  // namespace
}  // namespace ombrik::p2p
