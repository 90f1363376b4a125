// The branch pages a snapshot's readers share: what was remembered is found, by every thread,
// and a full table simply remembers no more.
#include "kelm/tree_store/snapshot_pages.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelm {
namespace {

ReadOnlyPage page_at(uint32_t index) {
  PageBuffer bytes = PageBuffer::zeroed(64);
  bytes.mutable_bytes()[0] = static_cast<uint8_t>(index);
  return ReadOnlyPage{PageNumber{index % 7, index, 0}, std::move(bytes)};
}

TEST(SnapshotPages, ThreadsFindWhatAnyOfThemRemembered) {
  SnapshotPages shared(1024);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&shared, t] {
      for (uint32_t i = 0; i < 400; ++i) {
        const uint32_t index = (i * 8 + static_cast<uint32_t>(t)) % 600;
        if (const ReadOnlyPage* known = shared.find(PageNumber{index % 7, index, 0})) {
          ASSERT_EQ(known->memory()[0], static_cast<uint8_t>(index));
        } else {
          shared.remember(page_at(index));
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  size_t found = 0;
  for (uint32_t index = 0; index < 600; ++index) {
    if (const ReadOnlyPage* known = shared.find(PageNumber{index % 7, index, 0})) {
      EXPECT_EQ(known->number, (PageNumber{index % 7, index, 0}));
      EXPECT_EQ(known->memory()[0], static_cast<uint8_t>(index));
      ++found;
    }
  }
  // Collisions past the probe limit may leave a few out; most are there.
  EXPECT_GT(found, 500u);
  EXPECT_EQ(shared.find(PageNumber{0, 601, 0}), nullptr);
}

TEST(SnapshotPages, AFullTableRemembersNoMore) {
  SnapshotPages shared(16);
  for (uint32_t index = 0; index < 100; ++index) {
    shared.remember(page_at(index));
  }
  size_t found = 0;
  for (uint32_t index = 0; index < 100; ++index) {
    found += shared.find(PageNumber{index % 7, index, 0}) != nullptr;
  }
  EXPECT_LE(found, 16u);
  EXPECT_GT(found, 0u);
}

}  // namespace
}  // namespace kelm
