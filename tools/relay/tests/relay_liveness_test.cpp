// The relay's keep-alive on the connections it accepts, between real processes in the NAT lab
// (testing::NatLab): the relay on the lab's internet, a client in homeA behind natA, whose
// forward chain drops TCP when told to, as a path that goes silent without a FIN does. Needs
// root; skipped otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <regex>
#include <string>
#include <thread>

#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/nat_lab.hpp"

namespace ombrik::relay {
namespace {

using namespace std::chrono_literals;
using p2p::testing::ChildProcess;
using p2p::testing::Nat;
using p2p::testing::NatLab;
using p2p::testing::wait_line;
using std::chrono::steady_clock;

// The relay's keep-alive period and timeout for its clients, in seconds.
constexpr auto kKeepalive = "1";
constexpr auto kTimeout = "3";

struct LivenessCase {
  const char* name;
  // The client's path goes silent once it is online.
  bool silenced;
  friend void PrintTo(const LivenessCase& c, std::ostream* os) { *os << c.name; }
};

class RelayLiveness : public ::testing::TestWithParam<LivenessCase> {
 protected:
  void SetUp() override {
    if (auto reason = p2p::testing::nat_lab_skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
  }
};

// The relay's established connections to `port`, as its kernel lists them.
int established(NatLab& lab, const std::string& port) {
  auto text = lab.exec("inet", "ss -Htn state established '( sport = :" + port + " )'");
  int lines = 0;
  for (char c : text.value_or(""))
    lines += c == '\n';
  return lines;
}

// A client whose path went silent is closed once the timeout has passed without an answer to
// the relay's probes; a client that is only quiet answers them and keeps its connection.
TEST_P(RelayLiveness, SilentClientsAreClosedAndQuietOnesKept) {
  NatLab lab(Nat::kEndpointIndependent, Nat::kEndpointIndependent,
             [](const std::string& what) { ADD_FAILURE() << what; });
  ChildProcess relay(
      lab.in("inet", {RELAY_PROGRAM, "--listen", "10.200.1.1:0", "--client-keepalive", kKeepalive,
                      "--client-timeout", kTimeout}));
  auto banner = relay.line(10s);
  std::smatch m;
  static const std::regex listening(R"(relay listening on (http://10\.200\.1\.1:(\d+))/?)");
  ASSERT_TRUE(std::regex_search(banner, m, listening)) << banner;
  const std::string url = m[1], port = m[2];
  // The client keeps its own keep-alive far longer, so that only the relay's can notice.
  ChildProcess client(
      lab.in("homeA", {P2P_RELAY_LINK_PEER, "host", url + "/", "600000", "6000000"}));
  ASSERT_FALSE(wait_line(client, "ready ", 20s).empty()) << "the client did not come online";
  ASSERT_EQ(established(lab, port), 1);

  if (GetParam().silenced)
    lab.exec("natA", "nft add rule ip lab cut meta l4proto tcp drop");
  // Timeout plus a probe period and scheduling slack, measured from the last packet.
  auto until = steady_clock::now() + 7s;
  int left = 1;
  while (steady_clock::now() < until && (left = established(lab, port)) != 0)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(left, GetParam().silenced ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayLiveness,
                         ::testing::Values(LivenessCase{"silenced", true},
                                           LivenessCase{"quiet", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ombrik::relay
