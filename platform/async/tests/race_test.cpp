#include "platform/async/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/run_on.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/tests/test_util.hpp"
#include "platform/async/time.hpp"

namespace ombrik::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::settle;

// A task that only ends by cancellation.
Task<int> forever() {
  auto [tx, rx] = channel<int>(1);
  co_return (co_await rx.recv()).value_or(-1);
}

class RaceTest : public ::testing::Test {
 protected:
  Runtime rt_{testing::small_runtime()};
};

TEST_F(RaceTest, FirstToFinishWinsAndTheLoserIsCancelled) {
  rt_.block_on([]() -> Task<> {
    {
      auto r = co_await race(forever(), sleep(1ms));
      EXPECT_EQ(r.winner, 1u);
      EXPECT_FALSE(r.first.has_value());
      EXPECT_TRUE(r.second.has_value());
    }
    {
      auto r = co_await race([]() -> Task<int> { co_return 7; }(), forever());
      EXPECT_EQ(r.winner, 0u);
      EXPECT_EQ(r.first, 7);
      EXPECT_FALSE(r.second.has_value());
    }
  }());
}

// The race returns only after the loser has ended, so a loser may use the caller's locals.
TEST_F(RaceTest, WaitsForTheLoserToUnwind) {
  rt_.block_on([]() -> Task<> {
    bool loser_done = false;
    auto loser = [](bool& done) -> Task<int> {
      struct Mark {
        bool& d;
        ~Mark() { d = true; }
      } mark{done};
      co_return co_await forever();
    };
    (void)co_await race(loser(loser_done), sleep(1ms));
    EXPECT_TRUE(loser_done);
  }());
}

// "Already received", for a receive racing a timer: recv() takes a value out of the channel
// only at the moment it returns it. Whichever side wins, every value sent is seen exactly once:
// in the race's result (even when the timer won) or, if the receive was cancelled first, still
// in the channel.
TEST_F(RaceTest, ReceiveRacingATimerNeverLosesOrRepeatsAValue) {
  constexpr int kValues = 1500;
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<int>(4);
    auto ex = co_await boost::asio::this_coro::executor;
    spawn(ex, [](Sender<int> t) -> Task<> {
      for (int i = 0; i < kValues; ++i) {
        co_await t.send(i);
        if (i % 7 == 0)
          co_await yield_now();
      }
    }(std::move(tx)));
    std::vector<int> got;
    int timer_won_with_value = 0;
    for (;;) {
      // Expired at once: the timer is always ready to win.
      auto r = co_await race(rx.recv(), sleep(0ms));
      if (r.first) {
        if (!*r.first)
          break;  // channel ended
        got.push_back(**r.first);
        if (r.winner == 1)
          ++timer_won_with_value;
      }
    }
    CO_ASSERT(got.size() == kValues);
    for (int i = 0; i < kValues; ++i)
      EXPECT_EQ(got[i], i);
    // Not asserted (scheduling decides): how often the timer won while the value was taken.
    ::testing::Test::RecordProperty("timer_won_with_value", timer_won_with_value);
  }());
}

TEST_F(RaceTest, CancelledReceiveLeavesALaterValueInTheChannel) {
  rt_.block_on([]() -> Task<> {
    auto [tx, rx] = channel<int>(1);
    for (int i = 0; i < 20; ++i) {
      auto r = co_await race(rx.recv(), sleep(0ms));
      if (r.first) {
        ADD_FAILURE() << "nothing was sent yet";
        co_return;
      }
      EXPECT_TRUE(tx.try_send(i));
      EXPECT_EQ(co_await rx.recv(), i);
    }
  }());
}

// Two receives each with a value queued before the race: each value comes back in the result
// or stays in its channel, never both and never neither.
TEST_F(RaceTest, BothBranchesReadyKeepsBothValues) {
  rt_.block_on([]() -> Task<> {
    for (int i = 0; i < 50; ++i) {
      auto [tx_a, rx_a] = channel<int>(1);
      auto [tx_b, rx_b] = channel<int>(1);
      (void)tx_a.try_send(1);
      (void)tx_b.try_send(2);
      auto r = co_await race(rx_a.recv(), rx_b.recv());
      EXPECT_EQ(r.first.has_value(), !rx_a.try_recv().has_value());
      EXPECT_EQ(r.second.has_value(), !rx_b.try_recv().has_value());
      if (r.first) {
        EXPECT_EQ(*r.first, 1);
      }
      if (r.second) {
        EXPECT_EQ(*r.second, 2);
      }
      EXPECT_TRUE(r.winner == 0 ? r.first.has_value() : r.second.has_value());
    }
  }());
}

// Cancelling the task that races cancels both branches at once.
TEST_F(RaceTest, CancellingTheCallerCancelsBothBranches) {
  rt_.block_on([]() -> Task<> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    TaskSet<> set(ex);  // destroyed first: its task refers to rx
    set.spawn([](Receiver<int>& r) -> Task<> { (void)co_await race(r.recv(), sleep(1h)); }(rx));
    co_await settle();
    set.abort_all();
    auto done = co_await set.join_next();
    CO_ASSERT(done && !done->has_value());
    EXPECT_TRUE(done->error().is_cancelled());
    // The cancelled receive took nothing.
    EXPECT_TRUE(tx.try_send(5));
    EXPECT_EQ(rx.try_recv().value_or(0), 5);
  }());
}

TEST_F(RaceTest, TimeoutGivesTheValueOrElapsed) {
  rt_.block_on([]() -> Task<> {
    auto slow = co_await timeout(1ms, forever());
    CO_ASSERT(!slow);
    EXPECT_EQ(slow.error().text(), "deadline has elapsed");

    auto fast = co_await timeout(1h, []() -> Task<int> { co_return 3; }());
    EXPECT_EQ(fast.value_or(0), 3);

    auto [tx, rx] = oneshot<int>();
    (void)tx.send(9);
    auto at = co_await timeout_at(Clock::now() + 1h, rx.recv());
    CO_ASSERT(at.has_value());
    EXPECT_EQ(*at, 9);

    auto done = co_await timeout(1h, sleep(0ms));
    EXPECT_TRUE(done.has_value());

    // A deadline in the past still lets a ready operation through, or reports Elapsed; it
    // never loses the value.
    auto [tx2, rx2] = oneshot<int>();
    (void)tx2.send(4);
    auto past = co_await timeout_at(Clock::now() - 1s, rx2.recv());
    EXPECT_TRUE(past ? *past == 4 : rx2.try_recv().value_or(0) == 4);
  }());
}

TEST_F(RaceTest, SleepWaitsAtLeastItsDuration) {
  rt_.block_on([]() -> Task<> {
    auto start = Clock::now();
    co_await sleep(3ms);
    EXPECT_GE(Clock::now() - start, 3ms);
    start = Clock::now();
    co_await sleep_until(start + 2ms);
    EXPECT_GE(Clock::now(), start + 2ms);
  }());
}

// A task run on another strand: its value comes back, and cancelling the caller cancels it
// there.
TEST_F(RaceTest, RunOnAnotherStrandGivesTheValueAndTakesTheCancellation) {
  rt_.block_on([]() -> Task<> {
    auto other = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    auto seven = [other]() -> Task<int> {
      EXPECT_TRUE(other.running_in_this_thread());
      co_return 7;
    };
    auto value = co_await run_on(other, seven());
    EXPECT_EQ(value, 7);
    auto r = co_await race(run_on(other, forever()), sleep(1ms));
    EXPECT_EQ(r.winner, 1u);
    EXPECT_FALSE(r.first.has_value());
  }());
}

// The task on the other strand ends at about the moment the race cancels it, from another
// thread, many times over: the cancellation must never reach a task that has already gone
// (the sanitizer build catches a late delivery).
TEST_F(RaceTest, CancellationCrossingAnEndingTaskOnAnotherStrand) {
  rt_.block_on([]() -> Task<> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 400; ++i) {
      auto other = boost::asio::make_strand(ex);
      auto task_time = std::chrono::microseconds(i % 40);
      auto timer_time = std::chrono::microseconds(40 - i % 40);
      auto r = co_await race(run_on(other, sleep(task_time)), sleep(timer_time));
      EXPECT_TRUE(r.first || r.second);
    }
  }());
}

}  // namespace
}  // namespace ombrik::async
