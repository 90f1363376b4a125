/*
 * Checks that Watch pairs a value with a version that grows by one per write, and that
 * changed(seen) waits until the version has moved past seen. The first test uses the cell without
 * a runtime; the others run observers and writers as tasks. Observers loop, passing the version
 * they last saw to the next changed() call, so writes made between two waits are merged but not
 * missed.
 */
#include "platform/async/watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/tests/test_util.hpp"
#include "platform/async/time.hpp"

namespace ombrik::async {
namespace {

using namespace std::chrono_literals;
using testing::settle;

TEST(WatchTest, EveryWriteAdvancesTheVersion) {
  Watch<std::string> cell("initial");
  EXPECT_EQ(cell.version(), 0u);
  EXPECT_EQ(*cell.read(), "initial");
  EXPECT_EQ(cell.replace("loading"), "initial");
  EXPECT_EQ(cell.version(), 1u);
  cell.modify([](std::string& s) { s += "!"; });
  EXPECT_EQ(cell.version(), 2u);
  EXPECT_EQ(*cell.read(), "loading!");
  { auto w = cell.write(); }  // a write that changes nothing still counts
  EXPECT_EQ(cell.version(), 3u);
}

TEST(WatchTest, WaitersWakeOnChangeAndSeeTheNewValue) {
  Runtime rt(testing::small_runtime());
  rt.block_on([]() -> Task<> {
    Watch<int> cell(0);
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<int> observers(ex);
    for (int i = 0; i < 3; ++i) {
      observers.spawn([](Watch<int>& c) -> Task<int> {
        // The version is read before the value. A write landing in between makes changed(seen)
        // return at once; in the opposite order it could be missed.
        std::uint64_t seen = c.version();
        while (*c.read() < 2)
          seen = co_await c.changed(seen);
        co_return *c.read();
      }(cell));
    }
    co_await settle();
    EXPECT_FALSE(observers.try_join_next().has_value());  // nothing changed yet
    cell.replace(1);
    // Observers may wake for 1, for 2 or once for both, so they loop until the value reaches 2.
    cell.replace(2);
    for (auto& r : co_await observers.join_all())
      EXPECT_EQ(r.value_or(-1), 2);
  }());
}

TEST(WatchTest, ChangedReturnsAtOnceForAnOldVersionAndMergesChanges) {
  Runtime rt(testing::small_runtime());
  rt.block_on([]() -> Task<> {
    Watch<int> cell(0);
    cell.replace(1);
    cell.replace(2);
    cell.replace(3);
    EXPECT_EQ(co_await cell.changed(0), 3u);  // three changes, one wake, the latest version
    auto waited = co_await timeout(2ms, cell.changed(3));
    EXPECT_FALSE(waited.has_value());  // no change: the wait is cancelled, nothing leaks
    cell.replace(4);
    // Also shows that the wait cancelled above does not disturb a later one.
    EXPECT_EQ(co_await cell.changed(3), 4u);
  }());
}

// Writers on several threads: no update is lost and waiters always reach the last version.
TEST(WatchTest, ConcurrentWritersAndObservers) {
  constexpr int kWriters = 4;
  constexpr int kEach = 500;
  Runtime rt(testing::small_runtime());
  rt.block_on([]() -> Task<> {
    Watch<int> cell(0);
    auto ex = co_await boost::asio::this_coro::executor;
    // Declared after cell, so it is destroyed first: its tasks hold references to the cell.
    TaskSet<> tasks(ex);
    auto observer = [](Watch<int>& c) -> Task<> {
      std::uint64_t seen = 0;
      // Each increment is one write, so version 4 * 500 = 2000 means that the value is 2000 too.
      while (seen < kWriters * kEach)
        seen = co_await c.changed(seen);
      EXPECT_EQ(*c.read(), kWriters * kEach);
    };
    tasks.spawn(observer(cell));
    for (int w = 0; w < kWriters; ++w) {
      tasks.spawn([](Watch<int>& c) -> Task<> {
        for (int i = 0; i < kEach; ++i) {
          c.modify([](int& v) { ++v; });
          if (i % 16 == 0)
            co_await yield_now();
        }
      }(cell));
    }
    for (auto& r : co_await tasks.join_all())
      EXPECT_TRUE(r.has_value());
    EXPECT_EQ(cell.version(), std::uint64_t{kWriters * kEach});
  }());
}

}  // namespace
}  // namespace ombrik::async
