// The flat set of page numbers against a plain set over many random changes (removals move
// entries back in the table, growth rehashes them).
#include "kelm/tree_store/page_store/flat_page_set.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace kelm {
namespace {

TEST(FlatPageSet, AgreesWithASetOverRandomChanges) {
  FlatPageSet set;
  std::set<uint64_t> model;
  std::mt19937_64 rng(5);
  for (int step = 0; step < 200000; ++step) {
    const PageNumber page{static_cast<uint32_t>(rng() % 3), static_cast<uint32_t>(rng() % 2000),
                          static_cast<uint8_t>(rng() % 3)};
    switch (rng() % 3) {
      case 0:
        ASSERT_EQ(set.insert(page), model.insert(page.to_u64()).second);
        break;
      case 1:
        ASSERT_EQ(set.erase(page), model.erase(page.to_u64()) == 1);
        break;
      default:
        ASSERT_EQ(set.contains(page), model.contains(page.to_u64()));
    }
    ASSERT_EQ(set.size(), model.size());
  }
  std::set<uint64_t> seen;
  set.for_each([&](PageNumber page) { seen.insert(page.to_u64()); });
  EXPECT_EQ(seen, model);
}

}  // namespace
}  // namespace kelm
