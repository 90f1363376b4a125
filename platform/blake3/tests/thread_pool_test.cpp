/*
 * Checks that run() calls each index exactly once and returns only after the last call, for empty,
 * single and large jobs, for two callers at once, and in a pool without workers.
 */
#include "platform/blake3/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace blake3 {
namespace {

TEST(ThreadPool, RunsEveryIndexOnceAcrossJobsAndCallers) {
  ThreadPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  for (std::size_t count : {0, 1, 3, 1000}) {
    // A counter per index catches both a missed and a repeated call.
    std::vector<std::atomic<int>> hits(count);
    pool.run(count, [&](std::size_t i) { hits[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_EQ(hits[i].load(), 1) << i;
  }
  // Two callers at once: their jobs run one after the other, each complete on return.
  std::atomic<int> total{0};
  auto caller = [&] {
    for (int round = 0; round < 50; ++round) {
      std::atomic<int> mine{0};
      pool.run(64, [&](std::size_t) { mine.fetch_add(1); });
      EXPECT_EQ(mine.load(), 64);
      total.fetch_add(mine.load());
    }
  };
  std::thread a(caller), b(caller);
  a.join();
  b.join();
  EXPECT_EQ(total.load(), 2 * 50 * 64);
}

TEST(ThreadPool, SingleThreadPoolRunsOnTheCaller) {
  ThreadPool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  const auto me = std::this_thread::get_id();
  // A plain int is enough, since every call is expected on this thread.
  int calls = 0;
  pool.run(5, [&](std::size_t) {
    EXPECT_EQ(std::this_thread::get_id(), me);
    ++calls;
  });
  EXPECT_EQ(calls, 5);
}

}  // namespace
}  // namespace blake3
