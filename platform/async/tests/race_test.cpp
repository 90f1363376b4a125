#include "platform/async/race.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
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

// Where a timeout runs: in a task of the runtime, on its strand (the timer beside the task), or
// on the runtime's executor itself, which is no strand (the race of the task and a sleep).
enum class Where { kTaskStrand, kNoStrand };

class TimeoutTest : public RaceTest, public ::testing::WithParamInterface<Where> {
 protected:
  // Runs `body` where the parameter says, from a task of the runtime.
  void run(std::function<Task<>()> body) {
    rt_.block_on([](Runtime& rt, Where where, std::function<Task<>()> b) -> Task<> {
      EXPECT_TRUE(detail::is_strand(co_await boost::asio::this_coro::executor));
      if (where == Where::kTaskStrand) {
        co_await b();
      } else {
        co_await run_on(rt.executor(), [](std::function<Task<>()> b2) -> Task<> {
          EXPECT_FALSE(detail::is_strand(co_await boost::asio::this_coro::executor));
          co_await b2();
        }(std::move(b)));
      }
    }(rt_, GetParam(), std::move(body)));
  }
};

INSTANTIATE_TEST_SUITE_P(Executors, TimeoutTest,
                         ::testing::Values(Where::kTaskStrand, Where::kNoStrand));

TEST_P(TimeoutTest, GivesTheValueOrElapsed) {
  run([]() -> Task<> {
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
    auto void_slow = co_await timeout(1ms, sleep(1h));
    EXPECT_FALSE(void_slow.has_value());

    // A deadline in the past still lets a ready operation through, or reports Elapsed; it
    // never loses the value.
    auto [tx2, rx2] = oneshot<int>();
    (void)tx2.send(4);
    auto past = co_await timeout_at(Clock::now() - 1s, rx2.recv());
    EXPECT_TRUE(past ? *past == 4 : rx2.try_recv().value_or(0) == 4);
  });
}

// At the deadline the task is cancelled and has unwound before the timeout returns, so it may
// use the caller's locals; what else the task throws reaches the caller.
TEST_P(TimeoutTest, AwaitsTheTaskItCancelsAndPassesOnItsFailure) {
  run([]() -> Task<> {
    bool unwound = false;
    auto slow = [](bool& done) -> Task<int> {
      struct Mark {
        bool& d;
        ~Mark() { d = true; }
      } mark{done};
      co_return co_await forever();
    };
    auto r = co_await timeout(1ms, slow(unwound));
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(unwound);

    bool threw = false;
    try {
      (void)co_await timeout(1h, []() -> Task<int> {
        co_await yield_now();
        throw std::runtime_error("broken");
      }());
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "broken";
    }
    EXPECT_TRUE(threw);
  });
}

// A deadline that comes at about the moment each value arrives: every value sent is read
// exactly once and in order, by a timeout that returns it or by a later one.
TEST_P(TimeoutTest, DeadlineMeetingTheValueNeverLosesOrRepeatsIt) {
  constexpr int kValues = 1500;
  run([]() -> Task<> {
    auto [tx, rx] = channel<int>(4);
    spawn(co_await boost::asio::this_coro::executor, [](Sender<int> t) -> Task<> {
      for (int i = 0; i < kValues; ++i) {
        co_await t.send(i);
        if (i % 5 == 0)
          co_await sleep(std::chrono::microseconds(i % 30));
      }
    }(std::move(tx)));
    std::vector<int> got;
    int elapsed = 0;
    for (int i = 0;; ++i) {
      auto r = co_await timeout_at(Clock::now() + std::chrono::microseconds(i % 20), rx.recv());
      if (!r) {
        ++elapsed;
        continue;
      }
      if (!*r)
        break;  // channel ended
      got.push_back(**r);
    }
    CO_ASSERT(got.size() == kValues);
    for (int i = 0; i < kValues; ++i)
      EXPECT_EQ(got[i], i);
    ::testing::Test::RecordProperty("elapsed", elapsed);
  });
}

// Cancelling the task that waits in a timeout cancels what it bounds: the receive takes
// nothing, the timeout ends with operation_aborted, not Elapsed, and its timer goes with it.
TEST_F(RaceTest, CancellingTheCallerOfATimeoutCancelsTheTask) {
  rt_.block_on([]() -> Task<> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    bool elapsed = false;
    TaskSet<> set(ex);  // destroyed first: its task refers to rx and elapsed
    set.spawn([](Receiver<int>& r, bool& e) -> Task<> {
      auto got = co_await timeout(1h, r.recv());
      e = !got.has_value();
    }(rx, elapsed));
    co_await settle();
    auto start = Clock::now();
    set.abort_all();
    auto done = co_await set.join_next();
    CO_ASSERT(done && !done->has_value());
    EXPECT_TRUE(done->error().is_cancelled());
    EXPECT_FALSE(elapsed);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_TRUE(tx.try_send(5));
    EXPECT_EQ(rx.try_recv().value_or(0), 5);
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
