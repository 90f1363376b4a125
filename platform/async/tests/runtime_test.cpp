/*
 * Exercises Runtime and TaskSet on real threads: where blocking work runs, how threads are named,
 * what block_on hands back, what shutdown cancels and how a set returns its results. Each test
 * builds its own Runtime and drives coroutines through block_on. Tasks may run on several workers,
 * so flags and counters they share are atomics held by shared_ptr. Tests poll with eventually()
 * for a condition that must come true, and call settle() to give tasks time to reach their waiting
 * point.
 */
#include "platform/async/runtime.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/tests/test_util.hpp"

namespace ombrik::async {
namespace {

using testing::eventually;
using testing::settle;

std::string thread_name() {
  // Linux thread names take at most 15 characters and a terminator, so 16 bytes hold each one.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Sets its flag when destroyed: shows that a task's frame was unwound.
struct Unwound {
  // Shared with the test, so the flag can still be read after the frame is gone.
  std::shared_ptr<std::atomic<bool>> flag;
  ~Unwound() {
    if (flag)
      *flag = true;
  }
};

TEST(RuntimeTest, BlockingWorkRunsOnThePoolAndReportsFailures) {
  Runtime rt(testing::small_runtime());
  rt.block_on([]() -> Task<> {
    // rfind with position 0 tries only the start of the string, so a result of 0 means "begins
    // with this prefix".
    EXPECT_EQ(thread_name().rfind("ombrik-rt-", 0), 0u);
    auto name = co_await spawn_blocking([] { return thread_name(); });
    CO_ASSERT(name.has_value());
    EXPECT_EQ(name->rfind("ombrik-block-", 0), 0u) << *name;

    auto failed = co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    // The exception thrown on the pool arrives as an error value, with what() appended to "task
    // failed: ".
    CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().kind, JoinError::Kind::kFailed);
    EXPECT_EQ(failed.error().text(), "task failed: disk gone");

    int side = 0;
    // Capturing a local by reference works because this coroutine stays suspended, with its frame
    // alive, until the work has finished.
    auto done = co_await spawn_blocking([&side] { side = 7; });
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(side, 7);
  }());
}

// With one worker thread, blocking work that waits for a task would deadlock if it ran on the
// worker: it must run on the pool while the waiting task holds no thread.
TEST(RuntimeTest, BlockingWorkDoesNotHoldAWorker) {
  Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  rt.block_on([]() -> Task<> {
    auto released = std::make_shared<std::promise<void>>();
    auto wait = [f = released->get_future().share()] {
      // The wait is bounded: if the only worker were held, this would give false after five
      // seconds and the test would fail instead of hanging.
      return f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    };
    auto ex = co_await boost::asio::this_coro::executor;
    // The promise is a parameter, not a capture: parameters are kept in the coroutine's frame,
    // while the temporary lambda and its captures die at the end of this statement.
    spawn(ex, [](std::shared_ptr<std::promise<void>> p) -> Task<> {
      co_await settle();
      p->set_value();
    }(released));
    auto waited = co_await spawn_blocking(std::move(wait));
    EXPECT_TRUE(waited.value_or(false));
  }());
}

TEST(RuntimeTest, NamesThreadsAsAsked) {
  Runtime rt({.worker_threads = 2,
              .blocking_threads = 1,
              .worker_name = [](std::size_t i) { return "store-" + std::to_string(7 + i); },
              .blocking_name = [](std::size_t) { return std::string("store-io"); }});
  auto [worker, blocking] = rt.block_on([]() -> Task<std::pair<std::string, std::string>> {
    auto b = co_await spawn_blocking([] { return thread_name(); });
    // Either worker may resume the task after the await, so both store-7 (index 0) and store-8
    // (index 1) are accepted below.
    co_return std::pair{thread_name(), b.value_or("")};
  }());
  EXPECT_TRUE(worker == "store-7" || worker == "store-8") << worker;
  EXPECT_EQ(blocking, "store-io");
}

TEST(RuntimeTest, BlockOnReturnsValuesAndRethrows) {
  Runtime rt(testing::small_runtime());
  EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 42; }()), 42);
  EXPECT_THROW(rt.block_on([]() -> Task<> {
    throw std::logic_error("bug");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen while
    // the argument is built, and block_on would not be tested.
    co_return;
  }()),
               std::logic_error);
}

// Shutdown cancels a task stuck waiting, lets queued blocking work finish, and drops tasks
// spawned afterwards; nothing leaks (the sanitizer build checks).
TEST(RuntimeTest, ShutdownCancelsTasksAndFinishesBlockingWork) {
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto blocking_ran = std::make_shared<std::atomic<int>>(0);
  // tx lives outside the runtime's scope, so the receive cannot end through a closed channel, and
  // the receiver's destruction can be checked afterwards.
  auto [tx, rx] = channel<int>(1);
  {
    Runtime rt(testing::small_runtime());
    // Waits forever on a channel whose sender the test keeps.
    rt.spawn([](Receiver<int> r, std::shared_ptr<std::atomic<bool>> flag) -> Task<> {
      Unwound guard{flag};
      (void)co_await r.recv();
      ADD_FAILURE() << "the receive should have been cancelled";
    }(std::move(rx), unwound));
    // Hands work to the pool, then is cancelled while waiting for it.
    rt.spawn([](std::shared_ptr<std::atomic<int>> ran) -> Task<> {
      for (int i = 0; i < 3; ++i) {
        auto work = [ran] {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          // Counted after the sleep, so only finished work shows. The closure owns its share of
          // the counter and does not depend on the task's frame.
          ++*ran;
        };
        (void)co_await spawn_blocking(std::move(work));
      }
    }(blocking_ran));
    rt.block_on(settle());
    rt.shutdown();
    // Read without polling: shutdown() must not return before the cancelled frame has unwound.
    EXPECT_TRUE(*unwound);
    // Timing decides how many of the three items were handed over before the shutdown, so only the
    // first is required.
    EXPECT_GE(*blocking_ran, 1);
    rt.spawn([]() -> Task<> {
      ADD_FAILURE() << "a task spawned after shutdown ran";
      co_return;
    }());
  }
  EXPECT_TRUE(tx.is_closed());  // the cancelled task's receiver was destroyed
}

TEST(TaskSetTest, JoinNextCollectsInCompletionOrderThenReportsEmpty) {
  Runtime rt(testing::small_runtime());
  rt.block_on([]() -> Task<> {
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<int> set(ex);
    // One gate per task lets the test choose which task finishes next.
    std::vector<OneshotSender<int>> gates;
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = oneshot<int>();
      gates.push_back(std::move(tx));
      set.spawn([](OneshotReceiver<int> r) -> Task<int> {
        co_return (co_await r.recv()).value();
      }(std::move(rx)));
    }
    EXPECT_EQ(set.size(), 3u);
    EXPECT_FALSE(set.try_join_next().has_value());
    // Differs from the spawn order 0, 1, 2, so receiving 20, 0, 10 shows that results follow
    // completion. Each result is joined before the next gate opens.
    for (int i : {2, 0, 1}) {
      (void)gates[i].send(i * 10);
      auto r = co_await set.join_next();
      CO_ASSERT(r && r->has_value());
      EXPECT_EQ(**r, i * 10);
    }
    EXPECT_TRUE(set.empty());
    // On an empty set join_next() gives no value instead of waiting.
    EXPECT_FALSE((co_await set.join_next()).has_value());
  }());
}

TEST(TaskSetTest, DrainWaitsForEveryTask) {
  Runtime rt(testing::small_runtime());
  rt.block_on([]() -> Task<> {
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<> set(ex);
    auto count = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 20; ++i) {
      set.spawn([](std::shared_ptr<std::atomic<int>> c, int n) -> Task<> {
        // Zero to three yields, so the tasks end at different moments: n = 4 does not yield, n = 7
        // yields three times.
        for (int k = 0; k < n % 4; ++k)
          co_await yield_now();
        ++*c;
      }(count, i));
    }
    set.spawn([]() -> Task<> {
      throw std::runtime_error("boom");
      co_return;
    }());
    auto all = co_await set.join_all();
    EXPECT_EQ(*count, 20);
    // The task that throws also yields a result: 20 + 1 = 21.
    EXPECT_EQ(all.size(), 21u);
    int failed = 0;
    for (auto& r : all) {
      if (!r) {
        ++failed;
        EXPECT_EQ(r.error().text(), "task failed: boom");
      }
    }
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(set.empty());
  }());
}

TEST(TaskSetTest, AbortCancelsRunningTasksAndKeepsFinishedResults) {
  Runtime rt(testing::small_runtime());
  rt.block_on([]() -> Task<> {
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<int> set(ex);
    auto [tx, rx] = channel<int>(1);  // never written: the waiting tasks only end by abort
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    set.spawn([]() -> Task<int> { co_return 1; }());
    // This poll takes the value 1 out of the set, so it is not among the results counted at the
    // end.
    CO_ASSERT(co_await eventually([&] { return set.try_join_next().has_value(); }));
    // Finished before the abort: its value stays in the set.
    auto returned = std::make_shared<std::atomic<bool>>(false);
    set.spawn([](std::shared_ptr<std::atomic<bool>> flag) -> Task<int> {
      *flag = true;
      co_return 2;
    }(returned));
    // Polls the flag, not try_join_next(), which would remove the result that has to survive the
    // abort. The flag rises just before co_return; settle() below leaves time for the result to be
    // stored.
    CO_ASSERT(co_await eventually([&] { return returned->load(); }));
    auto [keep_tx, keep_rx] = channel<int>(1);  // the test keeps the receiver
    set.spawn([](Sender<int> keep, std::shared_ptr<std::atomic<bool>> flag) -> Task<int> {
      Unwound guard{flag};
      co_await keep.closed();
      co_return 3;
    }(keep_tx, unwound));
    set.spawn([](Receiver<int> r) -> Task<int> {
      co_return (co_await r.recv()).value_or(-1);
    }(std::move(rx)));
    co_await settle();
    set.abort_all();
    auto all = co_await set.join_all();
    // The kept value 2 and the two cancelled waiters.
    EXPECT_EQ(all.size(), 3u);
    int cancelled = 0, values = 0;
    for (auto& r : all) {
      if (r) {
        EXPECT_EQ(*r, 2);
        ++values;
      } else {
        EXPECT_TRUE(r.error().is_cancelled()) << r.error().text();
        EXPECT_EQ(r.error().text(), "task was cancelled");
        ++cancelled;
      }
    }
    EXPECT_EQ(values, 1);
    EXPECT_EQ(cancelled, 2);
    EXPECT_TRUE(*unwound);
  }());
}

TEST(TaskSetTest, DestroyingTheSetAbortsItsTasks) {
  Runtime rt(testing::small_runtime());
  rt.block_on([]() -> Task<> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = channel<int>(1);
    auto unwound = std::make_shared<std::atomic<bool>>(false);
    {
      TaskSet<> set(ex);
      set.spawn([](Receiver<int> r, std::shared_ptr<std::atomic<bool>> flag) -> Task<> {
        Unwound guard{flag};
        (void)co_await r.recv();
      }(std::move(rx), unwound));
      co_await settle();
    }
    // Polled because a destructor cannot await: the aborted task may unwind after the set is gone.
    EXPECT_TRUE(co_await eventually([&] { return unwound->load(); }));
    // The receiver is a parameter of the task's frame: it goes last, just after the guard.
    EXPECT_TRUE(co_await eventually([&] { return tx.is_closed(); }));
  }());
}

// A set over a strand runs its tasks one at a time, even on a runtime with several threads.
TEST(TaskSetTest, SetOnAStrandNeverRunsTwoTasksAtOnce) {
  Runtime rt(testing::small_runtime());
  rt.block_on([](Executor runtime_ex) -> Task<> {
    // The strand is built over the runtime's multi-threaded executor, so only the strand keeps the
    // tasks apart.
    TaskSet<> set(boost::asio::make_strand(runtime_ex));
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto overlap = std::make_shared<std::atomic<bool>>(false);
    for (int i = 0; i < 8; ++i) {
      set.spawn([](std::shared_ptr<std::atomic<int>> in,
                   std::shared_ptr<std::atomic<bool>> bad) -> Task<> {
        for (int k = 0; k < 50; ++k) {
          // fetch_add returns the count before the addition: 0 when this task is alone, 1 or more
          // when another is inside.
          if (in->fetch_add(1) != 0)
            *bad = true;
          // Busy for a moment without suspending: another thread would overlap here.
          for (int spin = 0; spin < 2000; ++spin)
            (void)in->load(std::memory_order_relaxed);
          in->fetch_sub(1);
          // Yields only after leaving the counted section, so a switch between tasks on the strand
          // is not taken for an overlap.
          co_await yield_now();
        }
      }(inside, overlap));
    }
    (void)co_await set.join_all();
    EXPECT_FALSE(*overlap);
  }(rt.executor()));
}

}  // namespace
}  // namespace ombrik::async
