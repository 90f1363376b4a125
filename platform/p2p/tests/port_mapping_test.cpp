// NAT port mapping: the host in homeA asks natA, which runs miniupnpd, for a mapping of its UDP
// port (testing::NatLab, testing::Miniupnpd). Both NATs are symmetric, so that hole punching
// alone never finds a direct path: one that shows comes from the mapping. Needs root and
// miniupnpd; skipped with the reason otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// The relay and STUN on the internet, and the port-mapping host in homeA.
struct World : testing::LabInternet {
  explicit World(Lab& lab) : LabInternet(lab, RELAY_PROGRAM) {}
  // Starts the host; its "ready" line split into the node id and the milliseconds it took.
  void start_host(Lab& lab) {
    host = std::make_unique<ChildProcess>(
        lab.in("homeA", {P2P_PORT_MAP_PEER, url, kStun, std::to_string(kLifetimeS)}));
    auto ready = wait_line(*host, "ready ", 20s, &host_lines);
    if (ready.empty())
      return;
    auto space = ready.find(' ', 6);
    host_id = ready.substr(6, space - 6);
    ready_ms = std::stol(ready.substr(space + 1));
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
  // Closes the host's endpoint (SIGUSR1); the milliseconds close() took, or -1.
  long close_host() {
    ::kill(host->pid(), SIGUSR1);
    auto line = wait_line(*host, "closed ", 10s, &host_lines);
    return line.empty() ? -1 : std::stol(line.substr(7));
  }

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

  auto close_ms = world.close_host();
  EXPECT_GE(close_ms, 0);
  EXPECT_TRUE(eventually([&] { return router.forwarded_ports().empty(); }, 3s)) << router.log();
  EXPECT_TRUE(router.leases().empty()) << ::testing::PrintToString(router.leases());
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
}

}  // namespace
}  // namespace ombrik::p2p
