/*
 * Checks how page buffers are recycled and shared: buffers are filled with a known byte, then
 * released or kept, and later buffers or copies are read back. One test looks at the contents
 * after reuse, the other at separate storage, alignment and the count of holders.
 */
#include "kelm/tree_store/page_store/page_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace kelm {
namespace {

bool all_zero(std::span<const uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

// Buffers are recycled once their last holder goes: a zeroed buffer must never show a former
// page's bytes, whatever its size.
TEST(PageBuffer, ZeroedBuffersNeverShowRecycledBytes) {
  for (size_t size : {size_t{4096}, size_t{8192}, size_t{512}, size_t{16384}}) {
    SCOPED_TRACE(size);
    for (int round = 0; round < 3; ++round) {
      std::vector<PageBuffer> dirty;
      for (int i = 0; i < 600; ++i) {
        dirty.push_back(PageBuffer::uninitialized(size));
        std::memset(dirty.back().mutable_bytes().data(), 0xA5, size);
      }
      // Drops the last holder of 600 filled buffers, so the zeroed requests below can be given
      // that same memory.
      dirty.clear();
      for (int i = 0; i < 600; ++i) {
        PageBuffer b = PageBuffer::zeroed(size);
        ASSERT_EQ(b.size(), size);
        ASSERT_TRUE(all_zero(b.bytes()));
      }
    }
  }
}

TEST(PageBuffer, CopiesShareAndBuffersStayApart) {
  std::vector<PageBuffer> live;
  for (int i = 0; i < 1200; ++i) {  // more than one 2 MiB arena of pages
    live.push_back(PageBuffer::uninitialized(4096));
    std::memset(live.back().mutable_bytes().data(), i & 0xFF, 4096);
  }
  // Read back only once all 1200 are filled: a buffer overlapping an earlier one would have
  // overwritten its bytes. Buffer 300 holds 300 & 0xFF = 44.
  for (int i = 0; i < 1200; ++i) {
    auto bytes = live[i].bytes();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(bytes.data()) % 16, 0u);
    ASSERT_TRUE(std::all_of(bytes.begin(), bytes.end(),
                            [i](uint8_t b) { return b == static_cast<uint8_t>(i & 0xFF); }));
  }
  PageBuffer copy = live[7];
  EXPECT_TRUE(copy.same_buffer(live[7]));
  EXPECT_FALSE(copy.same_buffer(live[8]));
  EXPECT_EQ(live[7].holders(), 2);
  // The copy alone now keeps the storage alive: holders fall from 2 to 1 and the bytes still read
  // 7.
  live.clear();
  EXPECT_EQ(copy.holders(), 1);
  EXPECT_EQ(copy.bytes()[100], 7);
}

}  // namespace
}  // namespace kelm
