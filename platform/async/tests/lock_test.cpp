#include "platform/async/lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/tests/test_util.hpp"
#include "platform/async/time.hpp"

namespace ombrik::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::settle;

class LockTest : public ::testing::Test {
 protected:
  Runtime rt_{testing::small_runtime()};
};

// Tasks on several threads increment a plain int inside the lock, suspending in the middle.
TEST_F(LockTest, MutexExcludesAcrossThreads) {
  rt_.block_on([]() -> Task<> {
    Mutex<int> counter(0);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<> tasks(ex);
    for (int t = 0; t < 8; ++t) {
      tasks.spawn([](Mutex<int>& m, std::atomic<int>& in, std::atomic<bool>& bad) -> Task<> {
        for (int i = 0; i < 200; ++i) {
          auto g = co_await m.lock();
          if (in.fetch_add(1) != 0)
            bad = true;
          int v = *g;
          if (i % 5 == 0)
            co_await yield_now();  // held across a suspension
          *g = v + 1;
          in.fetch_sub(1);
        }
      }(counter, inside, overlap));
    }
    (void)co_await tasks.join_all();
    EXPECT_FALSE(overlap);
    EXPECT_EQ(*counter.try_lock().value(), 8 * 200);
  }());
}

// Waiters get the lock in the order they asked for it.
TEST_F(LockTest, MutexIsFirstComeFirstServed) {
  rt_.block_on([]() -> Task<> {
    Mutex<std::vector<int>> order;
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<> tasks(ex);
    {
      auto held = co_await order.lock();
      for (int i = 0; i < 5; ++i) {
        tasks.spawn([](Mutex<std::vector<int>>& m, int id) -> Task<> {
          auto g = co_await m.lock();
          g->push_back(id);
        }(order, i));
        CO_ASSERT(co_await eventually([&] { return order.waiting() == std::size_t(i + 1); }));
      }
      EXPECT_FALSE(order.try_lock().has_value());  // held, and others wait
    }
    (void)co_await tasks.join_all();
    EXPECT_EQ(*order.try_lock().value(), (std::vector<int>{0, 1, 2, 3, 4}));
  }());
}

// A waiter that gives up leaves the queue; a grant racing with the cancellation is never lost:
// after many such races the lock is still free.
TEST_F(LockTest, CancelledMutexWaitersNeitherBlockNorLeakTheLock) {
  rt_.block_on([]() -> Task<> {
    Mutex<> m;
    {
      auto held = co_await m.lock();
      auto gave_up = co_await timeout(1ms, m.lock());
      EXPECT_FALSE(gave_up.has_value());
      EXPECT_EQ(m.waiting(), 0u);
    }
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<> tasks(ex);
    tasks.spawn([](Mutex<>& mu) -> Task<> {
      for (int i = 0; i < 300; ++i) {
        auto g = co_await mu.lock();
        co_await yield_now();
      }
    }(m));
    tasks.spawn([](Mutex<>& mu) -> Task<> {
      for (int i = 0; i < 300; ++i)
        (void)co_await timeout(0ms, mu.lock());
    }(m));
    (void)co_await tasks.join_all();
    EXPECT_TRUE(m.try_lock().has_value());
    EXPECT_EQ(m.waiting(), 0u);
  }());
}

TEST_F(LockTest, ReadersShareWritersExclude) {
  rt_.block_on([]() -> Task<> {
    RwLock<int> lock(1);
    {
      auto r1 = co_await lock.read();
      auto r2 = lock.try_read();
      CO_ASSERT(r2.has_value());
      EXPECT_EQ(**r2 + *r1, 2);
      EXPECT_FALSE(lock.try_write().has_value());
    }
    {
      auto w = co_await lock.write();
      *w = 5;
      EXPECT_FALSE(lock.try_read().has_value());
      EXPECT_FALSE(lock.try_write().has_value());
    }
    EXPECT_EQ(**lock.try_read(), 5);
  }());
}

// A waiting writer holds back readers that come after it: writers are not starved, and order
// of arrival is kept.
TEST_F(LockTest, RwLockWaitingWriterGoesBeforeLaterReaders) {
  rt_.block_on([]() -> Task<> {
    RwLock<std::vector<std::string>> lock;
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<> tasks(ex);
    {
      auto first_reader = co_await lock.read();
      tasks.spawn([](RwLock<std::vector<std::string>>& l) -> Task<> {
        auto w = co_await l.write();
        w->push_back("writer");
      }(lock));
      CO_ASSERT(co_await eventually([&] { return lock.waiting() == 1; }));
      EXPECT_FALSE(lock.try_read().has_value());  // would overtake the writer
      tasks.spawn([](RwLock<std::vector<std::string>>& l) -> Task<> {
        auto r = co_await l.read();
        EXPECT_EQ(*r, std::vector<std::string>{"writer"});
      }(lock));
      CO_ASSERT(co_await eventually([&] { return lock.waiting() == 2; }));
    }
    for (auto& r : co_await tasks.join_all())
      EXPECT_TRUE(r.has_value());
  }());
}

// When the writer at the head of the queue gives up, the readers behind it join the readers
// that hold the lock.
TEST_F(LockTest, RwLockCancelledWriterLetsWaitingReadersIn) {
  rt_.block_on([]() -> Task<> {
    RwLock<> lock;
    auto ex = co_await boost::asio::this_coro::executor;
    auto holder = co_await lock.read();
    TaskSet<std::string> tasks(ex);
    tasks.spawn([](RwLock<>& l) -> Task<std::string> {
      co_return (co_await timeout(20ms, l.write())) ? "writer got in" : "writer gave up";
    }(lock));
    CO_ASSERT(co_await eventually([&] { return lock.waiting() == 1; }));
    tasks.spawn([](RwLock<>& l) -> Task<std::string> {
      auto r = co_await l.read();
      co_return "reader got in";
    }(lock));
    // Both end while `holder` still holds its read lock.
    std::vector<std::string> outcomes;
    for (auto& r : co_await tasks.join_all())
      outcomes.push_back(r.value_or("cancelled"));
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"reader got in", "writer gave up"}));
  }());
}

// Readers and writers on several threads: a writer is always alone, readers may share.
TEST_F(LockTest, RwLockInvariantUnderLoad) {
  rt_.block_on([]() -> Task<> {
    struct Counts {
      std::atomic<int> readers{0};
      std::atomic<int> writers{0};
      std::atomic<bool> broken{false};
    };
    RwLock<int> lock(0);
    Counts counts;
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<> tasks(ex);
    for (int t = 0; t < 6; ++t) {
      tasks.spawn([](RwLock<int>& l, Counts& c, bool writer) -> Task<> {
        for (int i = 0; i < 150; ++i) {
          if (writer) {
            auto w = co_await l.write();
            if (c.writers.fetch_add(1) != 0 || c.readers.load() != 0)
              c.broken = true;
            ++*w;
            co_await yield_now();
            c.writers.fetch_sub(1);
          } else {
            auto r = co_await l.read();
            c.readers.fetch_add(1);
            if (c.writers.load() != 0)
              c.broken = true;
            co_await yield_now();
            c.readers.fetch_sub(1);
          }
        }
      }(lock, counts, t % 3 == 0));
    }
    (void)co_await tasks.join_all();
    EXPECT_FALSE(counts.broken);
    EXPECT_EQ(**lock.try_read(), 2 * 150);
  }());
}

}  // namespace
}  // namespace ombrik::async
