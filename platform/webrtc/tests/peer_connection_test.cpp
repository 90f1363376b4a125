#include "platform/webrtc/peer_connection.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/webrtc/tests/offer.hpp"

namespace ombrik::webrtc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SessionDescriptionParse, RefusesWhatIsNotSdpWithMedia) {
  struct Case {
    std::string text;
    const char* cause;
  };
  const Case cases[] = {
      {"", "the description does not begin with its \"v=\" line"},
      {"hello", "the description does not begin with its \"v=\" line"},
      {"\r\nv=0\r\n", "the description does not begin with its \"v=\" line"},
      {"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", "the description has no media section"},
  };
  for (const auto& c : cases) {
    auto parsed = SessionDescription::parse(SdpType::kOffer, c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().text(), std::string("invalid SDP: ") + c.cause);
  }
  auto offer = SessionDescription::parse(SdpType::kOffer, testing::kDataChannelOffer);
  ASSERT_TRUE(offer.has_value()) << offer.error().text();
  EXPECT_EQ(offer->type, SdpType::kOffer);
  EXPECT_EQ(offer->sdp, testing::kDataChannelOffer);
}

// Records the events; the gathering signal is also sent on a channel so a test can await it.
class RecordingHandler : public PeerConnectionHandler {
 public:
  RecordingHandler() {
    auto [tx, rx] = async::channel<GatheringState>(16);
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }
  void on_gathering_state(GatheringState state) override {
    (void)tx_->try_send(state);
    std::lock_guard lock(mu);
    gathering.push_back(state);
  }
  void on_connection_state(ConnectionState state) override {
    std::lock_guard lock(mu);
    connection.push_back(state);
  }
  void on_data_channel(DataChannelPtr) override { ++channels; }

  // Waits up to `limit` for the gathering to complete.
  async::Task<bool> gathered(std::chrono::milliseconds limit) {
    auto until = async::Clock::now() + limit;
    for (;;) {
      auto got = co_await async::timeout_at(until, rx_->recv());
      if (!got || !*got)
        co_return false;
      if (**got == GatheringState::kComplete)
        co_return true;
    }
  }

  std::mutex mu;
  std::vector<GatheringState> gathering;
  std::vector<ConnectionState> connection;
  std::atomic<int> channels{0};

 private:
  std::optional<async::Sender<GatheringState>> tx_;
  std::optional<async::Receiver<GatheringState>> rx_;
};

class PeerConnectionTest : public ::testing::Test {
 protected:
  template <class T>
  T run(async::Task<T> task) {
    return rt_.block_on(std::move(task));
  }

  PeerConnectionPtr create(std::shared_ptr<RecordingHandler> handler, Configuration config = {}) {
    auto pc = run(PeerConnection::create(std::move(config), std::move(handler)));
    EXPECT_TRUE(pc.has_value()) << pc.error().text();
    return pc ? *pc : nullptr;
  }

  static SessionDescription offer() {
    return *SessionDescription::parse(SdpType::kOffer, testing::kDataChannelOffer);
  }

  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 2}};
};

// The answering side's whole road: remote offer, answer, local answer, gathering; the local
// description is an answer for the offer's data channel section. Closing is idempotent and
// leaves no description.
TEST_F(PeerConnectionTest, AnswersADataChannelOffer) {
  auto handler = std::make_shared<RecordingHandler>();
  Configuration config;
  config.max_message_size = 1 << 20;
  auto pc = create(handler, config);
  ASSERT_TRUE(pc);
  auto set = run(pc->set_remote_description(offer()));
  ASSERT_TRUE(set.has_value()) << set.error().text();
  EXPECT_FALSE(pc->local_description().has_value());
  auto answer = run(pc->create_answer());
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->type, SdpType::kAnswer);
  auto local = run(pc->set_local_description(*answer));
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_TRUE(run(handler->gathered(10s)));
  EXPECT_EQ(pc->gathering_state(), GatheringState::kComplete);
  auto described = pc->local_description();
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->type, SdpType::kAnswer);
  EXPECT_THAT(described->sdp, StartsWith("v=0"));
  EXPECT_THAT(described->sdp, HasSubstr("m=application"));
  EXPECT_THAT(described->sdp, HasSubstr("webrtc-datachannel"));
  EXPECT_THAT(described->sdp, HasSubstr("a=mid:0"));
  run(pc->close());
  run(pc->close());
  EXPECT_FALSE(pc->local_description().has_value());
  EXPECT_FALSE(run(pc->create_answer()).has_value());
  EXPECT_EQ(handler->channels, 0);
}

// An answer cannot be made before an offer was set, and the error is the stack's own.
TEST_F(PeerConnectionTest, OperationsOutOfOrderFailWithTheStacksText) {
  auto pc = create(std::make_shared<RecordingHandler>());
  ASSERT_TRUE(pc);
  auto answer = run(pc->create_answer());
  ASSERT_FALSE(answer.has_value());
  EXPECT_FALSE(answer.error().text().empty());
  SessionDescription as_answer{SdpType::kAnswer, offer().sdp};
  EXPECT_FALSE(run(pc->set_local_description(as_answer)).has_value());
}

// Dropping a connection without close() stops it too, on the dropping thread.
TEST_F(PeerConnectionTest, DroppingAConnectionStopsIt) {
  for (int i = 0; i < 3; ++i) {
    auto pc = create(std::make_shared<RecordingHandler>());
    ASSERT_TRUE(pc);
    EXPECT_TRUE(run(pc->set_remote_description(offer())).has_value());
  }
}

// ---- In a network namespace of the test's own, with a veth pair (the stack ignores loopback):
// v0 holds 10.99.7.1 and fd00:99::1, v1 holds 10.99.7.2, where a socket stands for a STUN server.

constexpr const char* kInNetns = "OMBRIK_WEBRTC_TEST_IN_NETNS";

// Runs the current test again in a new network namespace, with kInNetns set, and checks that it
// passed.
void rerun_in_own_netns() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kInNetns) + "=1 unshare --net '" + self +
                              "' --gtest_filter=" + test->test_suite_name() + "." + test->name();
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
}

// Of every STUN entry the stack takes the first with an IPv4 address (entries before it that
// are another scheme, an IPv6 host or a name without an address are passed over), and it
// gathers on IPv4 addresses only.
TEST(PeerConnectionNetns, StunEntriesInOrderAndIPv4CandidatesOnly) {
  if (std::getenv(kInNetns) == nullptr) {
    if (::geteuid() != 0)
      GTEST_SKIP() << "needs root for a network namespace";
    if (std::system("command -v ip >/dev/null && command -v unshare >/dev/null") != 0)
      GTEST_SKIP() << "needs ip and unshare";
    rerun_in_own_netns();
    return;
  }
  const char* setup =
      "ip link set lo up && ip link add v0 type veth peer name v1 && "
      "ip addr add 10.99.7.1/24 dev v0 && ip addr add 10.99.7.2/24 dev v1 && "
      "ip -6 addr add fd00:99::1/64 dev v0 nodad && ip link set v0 up && ip link set v1 up";
  ASSERT_EQ(std::system(setup), 0);
  const int stun = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(stun, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(3478);
  ::inet_pton(AF_INET, "10.99.7.2", &at.sin_addr);
  ASSERT_EQ(::bind(stun, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);

  async::Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  Configuration config;
  // A name that no resolver answers here (the namespace reaches no network), then a TURN URL
  // and an IPv6 host: all are passed over.
  config.ice_servers = {
      IceServer{
          {"stun:nothing.invalid:3478", "turn:10.99.7.2:3478", "stun:[fd00:99::2]:3478"}, {}, {}},
      IceServer{{"stun:10.99.7.2:3478"}, {}, {}}};
  EXPECT_EQ(choose_stun_server(config.ice_servers), "stun://10.99.7.2:3478");
  auto handler = std::make_shared<RecordingHandler>();
  auto pc = rt.block_on(PeerConnection::create(config, handler));
  ASSERT_TRUE(pc.has_value()) << pc.error().text();
  auto offer = *SessionDescription::parse(SdpType::kOffer, testing::kDataChannelOffer);
  ASSERT_TRUE(rt.block_on((*pc)->set_remote_description(offer)).has_value());
  auto answer = rt.block_on((*pc)->create_answer());
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  ASSERT_TRUE(rt.block_on((*pc)->set_local_description(*answer)).has_value());

  // A binding request (type 0x0001) reaches the IPv4 server.
  std::uint8_t request[1500];
  pollfd waiting{stun, POLLIN, 0};
  ASSERT_EQ(::poll(&waiting, 1, 10'000), 1) << "no STUN request reached 10.99.7.2";
  const auto got = ::recv(stun, request, sizeof request, 0);
  ASSERT_GE(got, 20);
  EXPECT_EQ(request[0], 0x00);
  EXPECT_EQ(request[1], 0x01);

  // The host candidates reach the description together (awaited, then a little longer for any
  // late one), and none is IPv6.
  auto candidates = [&] {
    std::vector<std::string> out;
    auto local = (*pc)->local_description();
    std::istringstream lines(local ? local->sdp : std::string());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("a=candidate:"))
        out.push_back(line);
    }
    return out;
  };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (candidates().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);
  const auto gathered = candidates();
  int ipv4 = 0;
  for (const auto& line : gathered) {
    EXPECT_THAT(line, Not(HasSubstr("fd00"))) << "an IPv6 candidate";
    ipv4 += line.find(" 10.99.7.") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(ipv4, 1) << "no IPv4 candidate";
  rt.block_on((*pc)->close());
  ::close(stun);
}

}  // namespace
}  // namespace ombrik::webrtc
