// The relay link's keep-alive and dead-link detection, between real processes in the NAT lab
// (testing::NatLab): the host in homeA keeps its link to the relay on the internet through natA,
// whose forward chain drops TCP when told to, as a path that goes silent without a FIN does; the
// dialer in homeB reaches the host only through the relay. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/log.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/relay_url.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/nat_lab.hpp"
#include "platform/p2p/testing/runtime.hpp"

namespace ombrik::p2p {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::ChildProcess;
using testing::Nat;
using testing::wait_line;

// The host's keep-alive period and timeout.
constexpr auto kKeepalive = 1s;
constexpr auto kTimeout = 3s;

class Lab : public testing::NatLab {
 public:
  Lab()
      : NatLab(Nat::kEndpointIndependent, Nat::kEndpointIndependent,
               [](const std::string& what) { ADD_FAILURE() << what; }) {}

  // Drops every TCP segment that crosses natA (the host's relay link), or stops doing so.
  void silence(bool on) {
    exec("natA",
         on ? "nft add rule ip lab cut meta l4proto tcp drop" : "nft flush chain ip lab cut");
  }
  // The TCP packets and bytes natA forwarded so far.
  std::pair<std::uint64_t, std::uint64_t> tcp_through_a() {
    auto text = exec("natA", "nft list chain ip lab tally").value_or("");
    std::smatch m;
    static const std::regex tcp(R"(tcp counter packets (\d+) bytes (\d+))");
    if (!std::regex_search(text, m, tcp))
      return {0, 0};
    return {std::stoull(m[1]), std::stoull(m[2])};
  }
};

// The relay on the internet and the host in homeA.
struct World : testing::LabInternet {
  explicit World(Lab& lab)
      : LabInternet(lab, RELAY_PROGRAM),
        host(lab.in("homeA", {P2P_RELAY_LINK_PEER, "host", url, std::to_string(ms(kKeepalive)),
                              std::to_string(ms(kTimeout))})) {
    auto ready = wait_line(host, "ready ", 20s);
    if (!ready.empty())
      host_id = ready.substr(6);
  }
  static long ms(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

  // A dial through the relay from homeB and an echo of 64 KiB, tried again until `within`; its
  // result line.
  std::string dial(Lab& lab, std::chrono::milliseconds within) {
    ChildProcess d(lab.in(
        "homeB", {P2P_RELAY_LINK_PEER, "dial", url, host_id, "64", std::to_string(ms(within))}));
    return wait_line(d, "echo ", within + 10s);
  }

  ChildProcess host;
  std::string host_id;
};

class RelayLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::nat_lab_skip_reason(); !reason.empty())
      GTEST_SKIP() << reason;
  }
};

struct SilenceCase {
  const char* name;
  // The host's link carries an echo when the path goes silent: bytes of its own wait for an
  // answer, and not only keep-alive probes.
  bool busy;
  friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }
};

class RelayLinkSilence : public RelayLinkTest, public ::testing::WithParamInterface<SilenceCase> {};

// A path that goes silent is noticed within the timeout, logged once, and once it carries
// packets again the host is back on the relay: a new dial reaches it.
TEST_P(RelayLinkSilence, DeadLinkIsNoticedAndMadeAgain) {
  Lab lab;
  World world(lab);
  ASSERT_FALSE(world.host_id.empty()) << "the host did not come online";
  ASSERT_EQ(world.dial(lab, 10s), "echo ok");

  std::unique_ptr<ChildProcess> transfer;
  if (GetParam().busy) {
    transfer = std::make_unique<ChildProcess>(
        lab.in("homeB", {P2P_RELAY_LINK_PEER, "flood", world.url, world.host_id}));
    ASSERT_EQ(wait_line(*transfer, "connected", 10s), "connected");
    std::this_thread::sleep_for(300ms);
  }
  auto cut = steady_clock::now();
  lab.silence(true);
  auto lost = wait_line(world.host, "log ", kTimeout + 10s);
  auto noticed = steady_clock::now() - cut;
  EXPECT_NE(lost.find("link lost"), std::string::npos) << lost;
  EXPECT_LT(noticed, kTimeout + 2s);

  // Long enough for reconnects that meet the silent path (their SYNs unanswered).
  std::this_thread::sleep_for(2 * kTimeout);
  lab.silence(false);
  auto back = steady_clock::now();
  EXPECT_EQ(world.dial(lab, 20s), "echo ok");
  EXPECT_LT(steady_clock::now() - back, 15s);
  // One line for the loss, none for the attempts that met the silent path.
  EXPECT_EQ(wait_line(world.host, "log ", 1s), "");
}

INSTANTIATE_TEST_SUITE_P(Paths, RelayLinkSilence,
                         ::testing::Values(SilenceCase{"idle", false}, SilenceCase{"busy", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An idle link stays up for many keep-alive periods and costs only the probes and their answers:
// segments without payload, about two per period.
TEST_F(RelayLinkTest, IdleLinkStaysUpOnKeepAlivesAlone) {
  Lab lab;
  World world(lab);
  ASSERT_FALSE(world.host_id.empty()) << "the host did not come online";
  ASSERT_EQ(world.dial(lab, 10s), "echo ok");
  // The dialer's connection closes and the relay link falls silent.
  std::this_thread::sleep_for(2s);

  constexpr int kPeriods = 10;
  auto [packets0, bytes0] = lab.tcp_through_a();
  EXPECT_EQ(wait_line(world.host, "log ", kPeriods * kKeepalive), "") << "the link went down";
  auto [packets1, bytes1] = lab.tcp_through_a();
  auto packets = packets1 - packets0;
  auto bytes = bytes1 - bytes0;
  EXPECT_GE(packets, static_cast<std::uint64_t>(kPeriods)) << "no keep-alives";
  EXPECT_LE(packets, static_cast<std::uint64_t>(2 * kPeriods + 4));
  // An IPv4 header, a TCP header and its timestamps: 52 bytes, no payload.
  EXPECT_LE(bytes, packets * 52) << packets << " packets";

  auto reached = steady_clock::now();
  EXPECT_EQ(world.dial(lab, 10s), "echo ok");
  EXPECT_LT(steady_clock::now() - reached, 5s) << "the host was not on the relay";
}

// What set_liveness leaves on a real socket for the values EndpointOptions may carry, in range
// or not: each within what the system takes (a value it refuses would leave its default of two
// hours of silence), never wrapped round to a shorter one.
TEST(RelayLinkLiveness, ValuesOutOfRangeAreClamped) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    LinkLiveness liveness;
    int idle;
    int count;
    int user_timeout;
  };
  constexpr int kMaxPeriod = 32767;
  constexpr int kMaxCount = 127;
  constexpr int kMaxTimeout = std::numeric_limits<int>::max();
  const Case cases[] = {
      {"default", {15s, 30s}, 15, 1, 30'000},
      {"zero", {0s, 0s}, 1, 1, 1'000},
      {"negative", {-5s, -5s}, 1, 1, 1'000},
      {"timeout under period", {20s, 5s}, 20, 1, 20'000},
      {"many probes", {1s, 1000s}, 1, kMaxCount, 1'000'000},
      {"period past the system's limit", {100'000s, 30s}, kMaxPeriod, 1, kMaxPeriod * 1000},
      // 2^32 s + 1 s, which a cast to int makes one second.
      {"period past 32 bits", {4'294'967'297s, 30s}, kMaxPeriod, 1, kMaxPeriod * 1000},
      // 50 days: past 2^32 ms, which a cast to 32 bits makes about seven hours.
      {"timeout past 32 bits", {15s, milliseconds(4'320'000'000)}, 15, kMaxCount, kMaxTimeout},
      // Probes over the longest timeout the system takes: 2147483 s at most, every 32767 s.
      {"largest", {milliseconds::max(), milliseconds::max()}, kMaxPeriod, 65, kMaxTimeout},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::ip::tcp::socket socket(io, boost::asio::ip::tcp::v4());
    set_liveness(socket, c.liveness);
    auto get = [&](int level, int name) {
      int value = -1;
      socklen_t len = sizeof value;
      EXPECT_EQ(getsockopt(socket.native_handle(), level, name, &value, &len), 0);
      return value;
    };
    EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), c.idle);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), c.idle);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), c.count);
    EXPECT_EQ(get(IPPROTO_TCP, TCP_USER_TIMEOUT), c.user_timeout);
  }
}

// A relay that takes each link and drops it at once, for as long as the endpoint lives: the
// endpoint tries again with a pause that doubles from relay_retry, also from a relay_retry of
// nothing or of the longest a duration holds (which doubled would wrap to less than nothing).
TEST(RelayLinkRetry, ALinkDroppedAtOnceBacksOff) {
  struct Case {
    const char* name;
    std::chrono::milliseconds retry;
    std::size_t at_most;
  };
  // Within 1.5 s: attempts at 0, 100, 300, 700 ms and a little later; from 0: at 0, 0, 1, 3, 7,
  // ..., 1023 ms; from the longest, the first attempt alone.
  const Case cases[] = {
      {"default", 100ms, 6},
      {"zero", 0ms, 14},
      {"longest", std::chrono::milliseconds::max(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor relay(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    relay.non_blocking(true);
    auto url = *RelayUrl::parse(fmt::format("http://127.0.0.1:{}", relay.local_endpoint().port()));
    std::size_t links = 0;
    {
      testing::Runtime runtime;
      testing::Endpoints endpoints;
      EndpointOptions o;
      o.bind_address = {boost::asio::ip::make_address("127.0.0.1"), 0};
      o.relays = {url};
      o.relay_retry = c.retry;
      endpoints.add(bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), o));
      auto until = steady_clock::now() + 1500ms;
      while (steady_clock::now() < until) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket link(io);
        relay.accept(link, ec);
        if (!ec) {
          ++links;
          continue;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
    EXPECT_GE(links, 1u);
    EXPECT_LE(links, c.at_most);
  }
}

// Counts the relay client's "link lost" warnings.
class LinkLossCounter final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::atomic<int> lost{0};

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (msg.logger_name == "ombrik_p2p::relay" && text.find("link lost") != text.npos)
      ++lost;
  }
  void flush_() override {}
};

// Two endpoints of one node on the real relay, which keeps the newer link of a node and drops
// the older one: each link is dropped soon after it was made, and each endpoint backs off
// (100 ms doubled up to 5 s) instead of taking the place back every 100 ms.
TEST(RelayLinkRetry, TwoEndpointsOfOneNodeBackOff) {
  testing::ChildProcess relay({RELAY_PROGRAM, "--listen", "127.0.0.1:0"});
  auto banner = relay.line();
  ASSERT_NE(banner.find("http://"), std::string::npos) << banner;
  auto url = *RelayUrl::parse(banner.substr(banner.find("http://")));
  auto counter = std::make_shared<LinkLossCounter>();
  log::add_sink(counter);
  {
    testing::Runtime runtime;
    testing::Endpoints endpoints;
    EndpointOptions o;
    o.bind_address = {boost::asio::ip::make_address("127.0.0.1"), 0};
    o.relays = {url};
    auto key = SecretKey::generate();
    for (int i = 0; i < 2; ++i)
      endpoints.add(bind_endpoint(runtime.io.get_executor(), key, o));
    std::this_thread::sleep_for(6s);
  }
  log::remove_sink(counter);
  // Each endpoint's pauses: 0.1, 0.2, 0.4, 0.8, 1.6, 3.2 s: about six losses each in 6 s, and at
  // least one between them; without the back-off, 60 each.
  EXPECT_GE(counter->lost.load(), 1);
  EXPECT_LE(counter->lost.load(), 16);
}

}  // namespace
}  // namespace ombrik::p2p
