#include "platform/webrtc/channel_events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"

namespace ombrik::webrtc {
namespace {

using namespace std::chrono_literals;
using Kind = ChannelEvent::Kind;

class ChannelEventsTest : public ::testing::Test {
 protected:
  ChannelEvent next(ChannelEvents& events) { return rt_.block_on(events.next()); }

  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
};

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v = 7) {
  return std::vector<std::uint8_t>(n, v);
}

// A message longer than the limit loses its bytes; one at the limit keeps them; the budget
// counts the messages still waiting, and reading one gives its bytes back.
TEST_F(ChannelEventsTest, MessagesBeyondTheLimitOrTheBudgetAreDropped) {
  ChannelEvents events(100);
  auto exact = bytes(100);
  auto big = bytes(101);
  auto small = bytes(10, 1);
  events.push_message(big.data(), big.size(), false);
  events.push_message(exact.data(), exact.size(), true);
  events.push_message(small.data(), small.size(), false);  // the budget is spent

  auto e = next(events);
  EXPECT_EQ(e.kind, Kind::kMessage);
  EXPECT_TRUE(e.dropped);
  EXPECT_TRUE(e.data.empty());
  EXPECT_EQ(e.size, 101u);

  e = next(events);
  EXPECT_FALSE(e.dropped);
  EXPECT_TRUE(e.text);
  EXPECT_EQ(e.data, exact);

  e = next(events);
  EXPECT_TRUE(e.dropped);
  EXPECT_EQ(e.size, 10u);

  events.push_message(small.data(), small.size(), false);  // room again
  e = next(events);
  EXPECT_FALSE(e.dropped);
  EXPECT_EQ(e.data, small);
}

TEST_F(ChannelEventsTest, EmptyMessagesAndNoLimit) {
  ChannelEvents events(0);
  auto big = bytes(1 << 20);
  events.push_message(nullptr, 0, true);
  events.push_message(big.data(), big.size(), false);
  events.push_message(big.data(), big.size(), false);
  auto e = next(events);
  EXPECT_EQ(e.kind, Kind::kMessage);
  EXPECT_FALSE(e.dropped);
  EXPECT_TRUE(e.data.empty());
  EXPECT_EQ(next(events).data.size(), big.size());
  EXPECT_EQ(next(events).data.size(), big.size());
}

// The end comes after what was queued, then again on every read; nothing is queued after it.
TEST_F(ChannelEventsTest, EndFollowsTheQueuedEvents) {
  ChannelEvents events(16);
  events.push(Kind::kOther);
  events.push(Kind::kClose);
  events.end();
  events.push(Kind::kOther);
  auto m = bytes(3);
  events.push_message(m.data(), m.size(), false);
  EXPECT_EQ(next(events).kind, Kind::kOther);
  EXPECT_EQ(next(events).kind, Kind::kClose);
  EXPECT_EQ(next(events).kind, Kind::kEnd);
  EXPECT_EQ(next(events).kind, Kind::kEnd);
}

// A full queue drops what comes (the pusher never waits), and its bytes leave the budget.
TEST_F(ChannelEventsTest, AFullQueueDropsWithoutWaiting) {
  ChannelEvents events(100, 2);
  auto m = bytes(40);
  events.push_message(m.data(), m.size(), false);
  events.push(Kind::kOther);
  events.push_message(m.data(), m.size(), false);  // no room: dropped, budget unchanged
  EXPECT_EQ(next(events).data.size(), 40u);
  EXPECT_EQ(next(events).kind, Kind::kOther);
  events.push_message(bytes(60).data(), 60, false);
  auto e = next(events);
  EXPECT_FALSE(e.dropped);
  EXPECT_EQ(e.data.size(), 60u);
}

// Events pushed from another thread wake a waiting reader; a reader cancelled by a timeout loses
// nothing.
TEST_F(ChannelEventsTest, WakesAReaderAndSurvivesCancellation) {
  ChannelEvents events(100);
  auto timed = rt_.block_on(async::timeout(20ms, events.next()));
  EXPECT_FALSE(timed.has_value());
  std::thread pusher([&] {
    std::this_thread::sleep_for(20ms);
    auto m = bytes(5, 9);
    events.push_message(m.data(), m.size(), false);
  });
  auto e = next(events);
  pusher.join();
  EXPECT_EQ(e.data, bytes(5, 9));
}

}  // namespace
}  // namespace ombrik::webrtc
