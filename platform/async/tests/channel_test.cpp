#include "platform/async/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/tests/test_util.hpp"

namespace ombrik::async {
namespace {

using testing::eventually;
using testing::settle;

class ChannelTest : public ::testing::Test {
 protected:
  Runtime rt_{testing::small_runtime()};
};

TEST_F(ChannelTest, TrySendTellsFullFromClosed) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<std::string>(2);
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    auto full = tx.try_send("c");
    CO_ASSERT(!full);
    EXPECT_EQ(full.error().reason, SendFailure::kFull);
    EXPECT_EQ(full.error().value, "c");

    EXPECT_EQ(co_await rx.recv(), "a");
    EXPECT_TRUE(tx.try_send("c"));  // room again
    EXPECT_EQ(co_await rx.recv(), "b");
    EXPECT_EQ(co_await rx.recv(), "c");

    { auto gone = std::move(rx); }
    auto closed = tx.try_send("d");
    CO_ASSERT(!closed);
    EXPECT_EQ(closed.error().reason, SendFailure::kClosed);
    EXPECT_EQ(closed.error().value, "d");
    EXPECT_TRUE(tx.is_closed());
  }());
}

// Every way the channel can end, seen from the receiver.
TEST_F(ChannelTest, ReceiverSeesEndOnlyAfterLastSenderAndBufferedValues) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<int>(4);
    auto tx2 = tx;               // a second sender keeps it open
    auto weak = tx.downgrade();  // a weak one does not
    co_await tx.send(1);
    { auto drop = std::move(tx); }
    EXPECT_TRUE(weak.upgrade().has_value());
    co_await tx2.send(2);
    { auto drop = std::move(tx2); }
    EXPECT_FALSE(weak.upgrade().has_value());
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
  }());
}

TEST_F(ChannelTest, WaitingReceiverWakesWhenLastSenderGoesOnAnotherTask) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<int>(1);
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, [](Sender<int> t) -> Task<> {
      co_await settle();
      (void)t;  // dropped here, on another task
    }(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST_F(ChannelTest, SendFailsOnceReceiverGoneAndGivesValueBack) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<std::string>(1);
    co_await tx.send("queued");
    // A sender waiting for room learns that the receiver went.
    auto ex = co_await boost::asio::this_coro::executor;
    auto [done_tx, done_rx] = oneshot<std::string>();
    spawn(ex, [](Sender<std::string> t, OneshotSender<std::string> done) -> Task<> {
      auto r = co_await t.send("waiting");
      (void)done.send(r ? std::string("sent") : r.error().value);
    }(tx, std::move(done_tx)));
    co_await settle();
    EXPECT_EQ(done_rx.try_recv().error(), TryRecvError::kEmpty);  // still waiting for room
    { auto gone = std::move(rx); }
    EXPECT_EQ(co_await done_rx.recv(), "waiting");

    auto again = co_await tx.send("late");
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().value, "late");
  }());
}

TEST_F(ChannelTest, ReceiverCloseRefusesNewValuesButKeepsQueuedOnes) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<int>(4);
    co_await tx.send(1);
    rx.close();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(co_await tx.send(2));
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);  // senders still exist, but nothing can come
  }());
}

TEST_F(ChannelTest, SenderClosedWaitsUntilReceiverGone) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<int>(1);
    auto ex = co_await boost::asio::this_coro::executor;
    auto seen = std::make_shared<std::atomic<bool>>(false);
    spawn(ex, [](Sender<int> t, std::shared_ptr<std::atomic<bool>> flag) -> Task<> {
      co_await t.closed();
      *flag = true;
    }(tx, seen));
    co_await tx.send(1);
    (void)co_await rx.recv();
    co_await settle();
    EXPECT_FALSE(*seen);  // the receiver is alive, reading or not
    { auto gone = std::move(rx); }
    EXPECT_TRUE(co_await eventually([&] { return seen->load(); }));
  }());
}

// Dropping the receiver destroys what it did not read, so replies inside queued commands close
// and their requesters wake.
TEST_F(ChannelTest, DroppedReceiverReleasesQueuedValues) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<OneshotSender<int>>(2);
    auto [reply, answer] = oneshot<int>();
    co_await tx.send(std::move(reply));
    { auto gone = std::move(rx); }
    EXPECT_EQ(co_await answer.recv(), std::nullopt);
  }());
}

// Many producers on several threads through a small buffer: nothing lost, nothing repeated,
// each producer's values in its order.
TEST_F(ChannelTest, ManyProducersKeepEachOrderAndLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<std::pair<int, int>>(8);
    auto ex = co_await boost::asio::this_coro::executor;
    for (int p = 0; p < kProducers; ++p) {
      spawn(ex, [](Sender<std::pair<int, int>> t, int id) -> Task<> {
        for (int i = 0; i < kEach; ++i) {
          if (i % 3 == 0) {
            co_await t.send({id, i});
          } else {
            // Mixed with try_send: a refused value is sent again with a wait.
            auto r = t.try_send({id, i});
            if (!r)
              co_await t.send(std::move(r.error().value));
          }
        }
      }(tx, p));
    }
    { auto drop = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
      next[v->first] = v->second + 1;
      ++total;
    }
    EXPECT_EQ(total, kProducers * kEach);
  }());
}

TEST_F(ChannelTest, OneshotDeliversOnceAndReportsADroppedSender) {
  rt_.block_on([]() -> Task<> {
    {
      auto [tx, rx] = oneshot<std::string>();
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
      EXPECT_TRUE(tx.send("answer"));
      EXPECT_EQ(tx.send("again").error(), "again");  // spent
      EXPECT_EQ(co_await rx.recv(), "answer");
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::kClosed);
    }
    {
      // A receiver already waiting wakes when the sender is dropped on another task.
      auto [tx, rx] = oneshot<int>();
      auto ex = co_await boost::asio::this_coro::executor;
      spawn(ex, [](OneshotSender<int> t) -> Task<> {
        co_await settle();
        (void)t;
      }(std::move(tx)));
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      auto [tx, rx] = oneshot<int>();
      rx.close();
      EXPECT_TRUE(tx.is_closed());
      EXPECT_EQ(tx.send(5).error(), 5);
    }
  }());
}

// Each task hands a value on to the next: every wake finds the woken task's strand idle, so a
// wake that ran the task on the spot would nest the whole chain on one stack.
TEST_F(ChannelTest, ALongChainOfHandOversStaysOffTheStack) {
  constexpr int kTasks = 50000;
  std::vector<OneshotSender<int>> senders;
  std::vector<OneshotReceiver<int>> receivers;
  for (int i = 0; i <= kTasks; ++i) {
    auto [tx, rx] = oneshot<int>();
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  auto step = [](OneshotReceiver<int> rx, OneshotSender<int> tx) -> Task<> {
    auto value = co_await rx.recv();
    (void)tx.send(value ? *value + 1 : -1);
  };
  for (int i = 0; i < kTasks; ++i)
    rt_.spawn(step(std::move(receivers[i]), std::move(senders[i + 1])));
  auto start = [](OneshotSender<int> first, OneshotReceiver<int> last) -> Task<int> {
    (void)first.send(0);
    auto value = co_await last.recv();
    co_return value ? *value : -1;
  };
  EXPECT_EQ(rt_.block_on(start(std::move(senders[0]), std::move(receivers[kTasks]))), kTasks);
}

TEST_F(ChannelTest, OneshotSenderLearnsThatTheRequesterLeft) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = oneshot<int>();
    auto ex = co_await boost::asio::this_coro::executor;
    auto [left_tx, left_rx] = oneshot<bool>();
    spawn(ex, [](OneshotSender<int> t, OneshotSender<bool> left) -> Task<> {
      co_await t.closed();
      (void)left.send(t.is_closed());
    }(std::move(tx), std::move(left_tx)));
    co_await settle();
    EXPECT_EQ(left_rx.try_recv().error(), TryRecvError::kEmpty);
    { auto gone = std::move(rx); }
    EXPECT_EQ(co_await left_rx.recv(), true);
  }());
}

}  // namespace
}  // namespace ombrik::async
