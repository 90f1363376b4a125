// Answering a guest's WebRTC offers: the limit of peer connections per share connection, also
// under offers answered at the same time, refused descriptions, and the closing of the list.
#include "engine/rtc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "engine/session.hpp"
#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/time.hpp"
#include "platform/webrtc/tests/offer.hpp"

namespace ombrik::engine {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::run;
using ::testing::StartsWith;

// A registered peer connection that records when it is closed.
class FakePeer final : public RtcPeerConnection {
 public:
  FakePeer(int id, std::shared_ptr<std::vector<int>> closed)
      : id_(id), closed_(std::move(closed)) {}
  async::Task<> close() override {
    closed_->push_back(id_);
    co_return;
  }

 private:
  int id_;
  std::shared_ptr<std::vector<int>> closed_;
};

class Rtc : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_file(dir_ / "share" / "a.txt", "alpha");
    auto context = std::make_shared<SessionContext>();
    context->root = *open_share_root((dir_ / "share").string());
    context->activity = std::make_shared<Activity>();
    context->browse = true;
    context->download = true;
    context_ = context;
    options_.gathering_wait = 2s;
  }

  std::size_t registered() {
    return run([](RtcConnectionsPtr c) -> async::Task<std::size_t> {
      auto list = co_await c->list.lock();
      co_return list->size();
    }(connections_));
  }

  Result<std::string> answer(std::string sdp) {
    return run(answer_offer(std::move(sdp), context_, connections_, options_));
  }

  testing::TempDir dir_;
  SessionContextPtr context_;
  RtcConnectionsPtr connections_ = std::make_shared<RtcConnections>();
  RtcOptions options_;
};

// With eight peer connections registered (working or not), the next offer is refused before any
// peer connection is made; close_peer_connections then closes them in order and empties the list.
// A new share connection's list starts again from zero.
TEST_F(Rtc, TheNinthOfferIsRefused) {
  auto closed = std::make_shared<std::vector<int>>();
  run([](RtcConnectionsPtr c, std::shared_ptr<std::vector<int>> closed) -> async::Task<> {
    auto list = co_await c->list.lock();
    for (int i = 0; i < 8; ++i)
      list->push_back(std::make_shared<FakePeer>(i, closed));
  }(connections_, closed));
  auto refused = answer(std::string(webrtc::testing::kDataChannelOffer));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), kTooManyPeerConnections);
  EXPECT_EQ(registered(), 8u);
  EXPECT_EQ(connections_->answering, 0u);

  run(close_peer_connections(connections_));
  EXPECT_EQ(*closed, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(registered(), 0u);
  connections_ = std::make_shared<RtcConnections>();
  auto answered = answer(std::string(webrtc::testing::kDataChannelOffer));
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  EXPECT_EQ(registered(), 1u);
  run(close_peer_connections(connections_));
}

// Once its share connection closed the list, an offer is refused, whether it arrives after the
// close or was being answered while the close ran: no peer connection outlives the list.
TEST_F(Rtc, NoPeerConnectionJoinsAClosedList) {
  run(close_peer_connections(connections_));
  auto late = answer(std::string(webrtc::testing::kDataChannelOffer));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().text(), kShareConnectionClosed);
  EXPECT_EQ(registered(), 0u);

  // An offer in the middle of its answer when the list closes.
  connections_ = std::make_shared<RtcConnections>();
  auto raced = run([](SessionContextPtr context, RtcConnectionsPtr connections,
                      RtcOptions options) -> async::Task<Result<std::string>> {
    async::TaskSet<Result<std::string>> offers(co_await boost::asio::this_coro::executor);
    offers.spawn(answer_offer(std::string(webrtc::testing::kDataChannelOffer), context, connections,
                              options));
    // The answer holds its place from its first step until it registers.
    while (connections->answering == 0)
      co_await async::sleep(1ms);
    co_await close_peer_connections(connections);
    auto joined = co_await offers.join_all();
    co_return joined.at(0) ? std::move(*joined.at(0)) : fail(joined.at(0).error().text());
  }(context_, connections_, options_));
  ASSERT_FALSE(raced.has_value());
  EXPECT_EQ(raced.error().text(), kShareConnectionClosed);
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(connections_->answering, 0u);
}

// An offer that is not SDP with a data channel section fails with the stack's text and leaves
// the count as it was, its place given back.
TEST_F(Rtc, InvalidOffersLeaveTheCountUnchanged) {
  const std::string offers[] = {
      "",
      "not a description",
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n",
  };
  for (const auto& sdp : offers) {
    auto refused = answer(sdp);
    ASSERT_FALSE(refused.has_value()) << sdp;
    EXPECT_THAT(refused.error().text(), StartsWith("invalid SDP: ")) << sdp;
    EXPECT_EQ(registered(), 0u);
    EXPECT_EQ(connections_->answering, 0u);
  }
}

// The answer is a complete description for the offer's data channel section, and its peer
// connection joins the list.
TEST_F(Rtc, AnAnswerRegistersItsPeerConnection) {
  auto answered = answer(std::string(webrtc::testing::kDataChannelOffer));
  ASSERT_TRUE(answered.has_value()) << answered.error().text();
  EXPECT_THAT(*answered, StartsWith("v=0"));
  EXPECT_THAT(*answered, HasSubstr("m=application"));
  EXPECT_THAT(*answered, HasSubstr("a=fingerprint:"));
  EXPECT_EQ(registered(), 1u);
  run(close_peer_connections(connections_));
  EXPECT_EQ(registered(), 0u);
}

// Nine offers answered at the same time give exactly eight answers: each holds its place from
// the limit check until it joins the list.
TEST_F(Rtc, ConcurrentOffersKeepTheLimit) {
  std::vector<Result<std::string>> results =
      run([](SessionContextPtr context, RtcConnectionsPtr connections,
             RtcOptions options) -> async::Task<std::vector<Result<std::string>>> {
        async::TaskSet<Result<std::string>> offers(co_await boost::asio::this_coro::executor);
        for (int i = 0; i < 9; ++i)
          offers.spawn(answer_offer(std::string(webrtc::testing::kDataChannelOffer), context,
                                    connections, options));
        std::vector<Result<std::string>> out;
        for (auto& joined : co_await offers.join_all())
          out.push_back(joined ? std::move(*joined) : fail(joined.error().text()));
        co_return out;
      }(context_, connections_, options_));
  ASSERT_EQ(results.size(), 9u);
  int answers = 0;
  for (const auto& r : results) {
    if (r) {
      ++answers;
    } else {
      EXPECT_EQ(r.error().text(), kTooManyPeerConnections);
    }
  }
  EXPECT_EQ(answers, 8);
  EXPECT_EQ(registered(), 8u);
  EXPECT_EQ(connections_->answering, 0u);
  run(close_peer_connections(connections_));
}

}  // namespace
}  // namespace ombrik::engine
