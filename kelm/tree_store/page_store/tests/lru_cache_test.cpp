// The page map of the cached file: lookups, replacement, removal and second-chance eviction,
// against a plain map over many random changes (removals move entries back in the table).
#include "kelm/tree_store/page_store/lru_cache.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace kelm {
namespace {

TEST(LruCache, AgreesWithAMapOverRandomChanges) {
  LruCache<int> cache;
  std::map<uint64_t, int> model;
  std::mt19937_64 rng(11);
  for (int step = 0; step < 200000; ++step) {
    // Few distinct offsets, so that probes collide, tables grow and removals shift entries.
    const uint64_t offset = (rng() % 3000) * 4096;
    const int value = static_cast<int>(rng() % 1000);
    switch (rng() % 4) {
      case 0:
      case 1: {
        auto old = cache.insert(offset, value);
        auto it = model.find(offset);
        ASSERT_EQ(old.has_value(), it != model.end());
        if (old) {
          ASSERT_EQ(*old, it->second);
        }
        model[offset] = value;
        break;
      }
      case 2: {
        auto removed = cache.remove(offset);
        auto it = model.find(offset);
        ASSERT_EQ(removed.has_value(), it != model.end());
        if (removed) {
          ASSERT_EQ(*removed, it->second);
          model.erase(it);
        }
        break;
      }
      default: {
        const auto* entry = cache.get(offset);
        auto it = model.find(offset);
        ASSERT_EQ(entry != nullptr, it != model.end());
        if (entry) {
          ASSERT_EQ(entry->value, it->second);
        }
      }
    }
    ASSERT_EQ(cache.size(), model.size());
  }
  std::map<uint64_t, int> seen;
  cache.for_each([&](uint64_t offset, auto& entry) { seen[offset] = entry.value; });
  EXPECT_EQ(seen, model);
  while (auto popped = cache.pop_lowest_priority()) {
    ASSERT_EQ(model.at(popped->first), popped->second);
    model.erase(popped->first);
  }
  EXPECT_TRUE(model.empty());
  EXPECT_EQ(cache.size(), 0u);
}

// The oldest entry goes first, unless it was read since it came round: then it gets one more
// round behind the others.
TEST(LruCache, EvictsTheOldestUnreadEntryFirst) {
  LruCache<int> cache;
  for (int i = 0; i < 4; ++i) {
    cache.insert(uint64_t(i) * 4096, i);
  }
  ASSERT_NE(cache.get(0), nullptr);
  EXPECT_EQ(cache.pop_lowest_priority()->second, 1);
  EXPECT_EQ(cache.pop_lowest_priority()->second, 2);
  EXPECT_EQ(cache.pop_lowest_priority()->second, 3);
  EXPECT_EQ(cache.pop_lowest_priority()->second, 0);
  EXPECT_FALSE(cache.pop_lowest_priority());
}

}  // namespace
}  // namespace kelm
