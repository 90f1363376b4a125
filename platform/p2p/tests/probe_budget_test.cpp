// What a peer's candidates make this endpoint send to other hosts: over loopback, with the relay
// and a hostile peer (p2p_hostile_peer) in processes of their own, the peer names addresses the
// test owns, which never answer and count the binding requests they get.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <numeric>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "platform/p2p/stun.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using testing::ChildProcess;

// UDP sockets on loopback, read on a thread of their own; `answer` (when set) gives each
// datagram's answer, or nothing.
class Sockets {
 public:
  using Answer = std::function<std::vector<std::uint8_t>(std::span<const std::uint8_t>,
                                                         const udp::endpoint& from)>;

  explicit Sockets(std::size_t count, Answer answer = {})
      : answer_(std::move(answer)), counts_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      sockets_.emplace_back(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      sockets_.back().non_blocking(true);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~Sockets() {
    stop_ = true;
    thread_.join();
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& s : sockets_)
      out.push_back("127.0.0.1:" + std::to_string(s.local_endpoint().port()));
    return out;
  }
  unsigned short port(std::size_t i) const { return sockets_[i].local_endpoint().port(); }
  // The datagrams each socket got so far.
  std::vector<std::size_t> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  void serve() {
    std::vector<pollfd> fds;
    for (auto& s : sockets_)
      fds.push_back({s.native_handle(), POLLIN, 0});
    std::array<std::uint8_t, 2048> buffer;
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 50) <= 0)
        continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN))
          continue;
        for (;;) {
          udp::endpoint from;
          boost::system::error_code ec;
          auto n = sockets_[i].receive_from(asio::buffer(buffer), from, 0, ec);
          if (ec)
            break;
          {
            std::lock_guard lock(mutex_);
            ++counts_[i];
          }
          if (answer_) {
            auto back = answer_(std::span(buffer.data(), n), from);
            if (!back.empty())
              sockets_[i].send_to(asio::buffer(back), from, 0, ec);
          }
        }
      }
    }
  }

  asio::io_context io_;
  Answer answer_;
  std::vector<udp::socket> sockets_;
  mutable std::mutex mutex_;
  std::vector<std::size_t> counts_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ProbeBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    auto banner = relay_.line();
    ASSERT_NE(banner.find("http://"), std::string::npos) << banner;
    url_text_ = banner.substr(banner.find("http://"));
    url_ = *RelayUrl::parse(url_text_);
  }

  // The endpoint the hostile peer dials: it serves the echo protocol and looks for direct
  // paths.
  EndpointPtr victim(std::vector<std::string> stun = {}) {
    EndpointOptions o;
    o.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
    o.relays = {url_};
    o.discover_addresses = true;
    o.direct_paths = true;
    o.stun_servers = std::move(stun);
    o.discovery_refresh = 1s;
    o.stun_timeout = 50ms;
    auto e = endpoints_.add(bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(), o));
    EXPECT_TRUE(runtime_.run(e->online()));
    routers_.push_back(testing::echo_router(e));
    return e;
  }

  // Starts the hostile peer on `target` with `plan`, naming `addresses`, and waits until it has
  // named them all (up to `limit`).
  std::unique_ptr<ChildProcess> hostile(const EndpointPtr& target, const std::string& plan,
                                        const std::vector<std::string>& addresses,
                                        std::chrono::seconds limit) {
    std::vector<std::string> argv = {P2P_HOSTILE_PEER, url_text_, target->node_id().to_string(),
                                     plan};
    argv.insert(argv.end(), addresses.begin(), addresses.end());
    auto peer = std::make_unique<ChildProcess>(argv);
    auto line = peer->line(limit);
    EXPECT_EQ(line, "named");
    return peer;
  }

  testing::ChildProcess relay_{{RELAY_PROGRAM, "--listen", "127.0.0.1:0"}};
  std::string url_text_;
  RelayUrl url_;
  testing::Runtime runtime_;
  testing::Endpoints endpoints_;
  std::vector<std::shared_ptr<Router>> routers_;
};

// Five probes with back-off take 1.7 s: every round started has ended.
constexpr auto kRoundsOver = 2500ms;
constexpr std::size_t kProbesPerAddress = 5;

struct Plan {
  const char* name;
  const char* plan;
  std::size_t addresses;
  // The most addresses that may get probes at first, and how often one more may come.
  std::size_t budget;
  std::chrono::seconds refill;
};

class HostilePlans : public ProbeBudget, public ::testing::WithParamInterface<Plan> {};

// Whatever the peer names and however often, each address gets five probes at most, and no
// more addresses get probes than the budget of one peer node (its connections and reconnects
// together) or of the endpoint (strangers, each a node of its own) allows.
TEST_P(HostilePlans, ProbesToAddressesThatNeverAnswerStayBounded) {
  const auto& p = GetParam();
  Sockets silent(p.addresses);
  auto target = victim();
  auto started = std::chrono::steady_clock::now();
  auto peer = hostile(target, p.plan, silent.texts(), 90s);
  std::this_thread::sleep_for(kRoundsOver);
  auto counts = silent.counts();
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  auto probed = static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end(), [](auto n) { return n > 0; }));
  auto total = std::accumulate(counts.begin(), counts.end(), std::size_t{0});
  auto most = *std::max_element(counts.begin(), counts.end());
  auto allowed = std::min<std::size_t>(
      p.addresses, p.budget + 1 + static_cast<std::size_t>(seconds / p.refill.count()));
  std::cout << p.name << ": " << total << " probes to " << probed << " of " << p.addresses
            << " addresses in " << seconds << " s, at most " << most << " to one\n";
  EXPECT_LE(most, kProbesPerAddress);
  EXPECT_LE(probed, allowed);
  EXPECT_LE(total, allowed * kProbesPerAddress);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, HostilePlans,
    ::testing::Values(
        // The same eight addresses once a second on one connection.
        Plan{"SameListOnceASecond", "repeat:10", 8, 8, 1000s},
        // One node's connections, one after the other or all at once, each naming eight new
        // addresses: sixteen addresses at first and one more every 10 s for them all.
        Plan{"Reconnects", "reconnect", 48, 16, 10s},
        Plan{"SeveralConnections", "several", 32, 16, 10s},
        // A new node for each eight: the endpoint's own limit.
        Plan{"Strangers", "strangers", 160, 64, 2s}),
    [](const auto& info) { return std::string(info.param.name); });

// This endpoint's own candidates change every second (a STUN server that sees a new port each
// time): an address of the peer's that never answered gets one more round, not one per change.
TEST_F(ProbeBudget, ChangesOfOwnCandidatesGiveOneMoreRound) {
  std::atomic<unsigned short> next_port{40000};
  Sockets stun(1, [&](std::span<const std::uint8_t> data, const udp::endpoint&) {
    auto m = stun::parse(data);
    if (!m || m->type != stun::Type::kBindingRequest)
      return std::vector<std::uint8_t>{};
    return stun::binding_success(m->transaction,
                                 udp::endpoint(asio::ip::make_address("192.0.2.1"), next_port++));
  });
  Sockets silent(1);
  auto target = victim({"stun:127.0.0.1:" + std::to_string(stun.port(0))});
  auto peer = hostile(target, "repeat:1", silent.texts(), 30s);
  auto changes_before = next_port.load();
  std::this_thread::sleep_for(10s);
  auto changes = next_port.load() - changes_before;
  auto probes = silent.counts().front();
  std::cout << probes << " probes while this endpoint's candidates changed " << changes
            << " times\n";
  EXPECT_GE(changes, 5);
  EXPECT_LE(probes, 2 * kProbesPerAddress);
}

}  // namespace
}  // namespace ombrik::p2p
