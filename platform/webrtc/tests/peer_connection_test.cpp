#include "platform/webrtc/peer_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/webrtc/tests/offer.hpp"

namespace ombrik::webrtc {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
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

}  // namespace
}  // namespace ombrik::webrtc
