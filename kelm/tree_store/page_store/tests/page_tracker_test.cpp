// The page tracker: what it collects in each state, and the misuse that ends the process.
#include "kelm/tree_store/page_store/page_tracker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kelm {
namespace {

// Takes a PageTracker through its states: tracking when built with true, idle by default, and
// closed after close(), which hands back the collected pages. reset() leaves a tracking one idle
// and lets a closed one be closed again. What counts as misuse depends on the state: tracking
// refuses a duplicate insert or an absent remove, idle ignores both, and closed ends the process.
TEST(PageTrackerTest, CollectsInsertsAndRemoves) {
  PageTracker t(true);
  EXPECT_TRUE(t.is_empty());
  t.insert({0, 1, 0});
  t.insert({0, 2, 1});
  t.insert({1, 1, 0});
  t.remove({0, 2, 1});
  EXPECT_FALSE(t.is_empty());
  auto pages = t.close();
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, (PageSet{{0, 1, 0}, {1, 1, 0}}));
}

TEST(PageTrackerTest, IdleTrackerRecordsNothingAndClosesEmpty) {
  PageTracker t;
  t.insert({0, 1, 0});
  t.remove({0, 5, 0});  // absent, but idle trackers do not check
  EXPECT_TRUE(t.is_empty());
  auto pages = t.close();
  ASSERT_TRUE(pages);
  EXPECT_TRUE(pages->empty());
}

TEST(PageTrackerTest, ResetDropsCollectedPages) {
  PageTracker t(true);
  t.insert({0, 1, 0});
  t.reset();
  EXPECT_TRUE(t.is_empty());
  // This insert is ignored, so reset() has stopped the tracking as well as emptied the set.
  t.insert({0, 1, 0});
  EXPECT_TRUE(t.is_empty());
  // A closed tracker can be reset and closed again.
  ASSERT_TRUE(t.close());
  t.reset();
  ASSERT_TRUE(t.close());
}

TEST(PageTrackerTest, ConcurrentInserts) {
  PageTracker t(true);
  std::vector<std::thread> threads;
  for (uint32_t r = 0; r < 4; ++r) {
    threads.emplace_back([&t, r] {
      for (uint32_t i = 0; i < 500; ++i) {
        t.insert({r, i, 0});
      }
    });
  }
  // The joins must come before close(), since an insert after it would end the process.
  for (auto& th : threads) {
    th.join();
  }
  auto pages = t.close();
  ASSERT_TRUE(pages);
  // r keeps the pages of the four threads distinct, so a lost insert would bring the count below 4
  // * 500.
  EXPECT_EQ(pages->size(), 2000u);
}

TEST(PageTrackerDeathTest, MisuseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        PageTracker t(true);
        t.insert({0, 1, 0});
        t.insert({0, 1, 0});
      },
      "assertion failed: x.insert\\(page\\)");
  EXPECT_DEATH(
      {
        PageTracker t(true);
        t.remove({0, 1, 0});
      },
      "assertion failed: x.remove\\(&page\\)");
  EXPECT_DEATH(
      {
        PageTracker t;
        (void)t.close();
        t.insert({0, 1, 0});
      },
      "Page tracker is closed");
  EXPECT_DEATH(
      {
        PageTracker t;
        (void)t.close();
        (void)t.close();
      },
      "Page tracker is closed");
}

}  // namespace
}  // namespace kelm
