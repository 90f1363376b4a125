// The cached file over an in-memory backend that counts and fails operations: cache hits, the
// shared byte budget, flushing, shrinking, and the latched I/O error.
#include "kelm/tree_store/page_store/cached_file.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kelm/tree_store/page_store/memory_backend.hpp"

namespace kelm {
namespace {

using Op = MemoryBackend::Op;
constexpr uint64_t kPage = 4096;

// A file of `pages` pages whose page i is filled with the byte i + 1.
std::vector<uint8_t> patterned(size_t pages) {
  std::vector<uint8_t> data(pages * kPage);
  for (size_t i = 0; i < data.size(); ++i) {
    // The value would wrap round the byte from page 255 on, but the tests use at most 64 pages. No
    // page is then filled with 0, so stored bytes can be told from fresh zeros.
    data[i] = static_cast<uint8_t>(i / kPage + 1);
  }
  return data;
}

// Holds one cached file at a time. mem_ points into the backend that file_ owns, so it is not
// valid past the next open. Through it a test counts operations and looks at stored bytes behind
// the caches.
class CachedFileTest : public ::testing::Test {
 protected:
  void open(uint64_t max_cache_bytes, size_t pages = 16) {
    auto backend = std::make_unique<MemoryBackend>(patterned(pages));
    // The pointer has to be taken before the move, which leaves backend null.
    mem_ = backend.get();
    file_ = std::make_unique<CachedFile>(std::move(backend), kPage, max_cache_bytes);
  }
  // Fails every write from now on.
  void fail_writes() {
    mem_->set_fault_hook([](Op op, uint64_t, uint64_t) -> std::optional<IoError> {
      if (op == Op::Write) {
        return IoError::from_errno(EIO);
      }
      return std::nullopt;
    });
  }
  uint8_t stored_byte(uint64_t offset) { return mem_->contents().at(offset); }

  MemoryBackend* mem_ = nullptr;
  std::unique_ptr<CachedFile> file_;
};

TEST_F(CachedFileTest, CleanPageIsReadOnce) {
  open(kDefaultCacheBytes);
  auto a = file_->read(kPage * 2, kPage, ReadHint::Clean);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes()[0], 3);
  auto b = file_->read(kPage * 2, kPage, ReadHint::Clean);
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->same_buffer(*b));
  EXPECT_EQ(mem_->calls(Op::Read), 1u);
  EXPECT_EQ(file_->read_cache_bytes(), kPage);
}

TEST_F(CachedFileTest, WriteTakesTheCachedBufferAndLendsItOnce) {
  open(kDefaultCacheBytes);
  ASSERT_TRUE(file_->read(kPage, kPage, ReadHint::Clean));
  {
    // The page goes back to the write buffer when it leaves this scope. Until then a read of it
    // with MayBeDirty would end the process.
    auto page = file_->write(kPage, kPage);
    ASSERT_TRUE(page);
    EXPECT_EQ(mem_->calls(Op::Read), 1u);  // no second read
    EXPECT_EQ(file_->read_cache_bytes(), 0u);
    EXPECT_EQ(file_->write_buffer_bytes(), kPage);
    page->memory_mut()[0] = 0xAB;
  }
  // The changed page is read back from the write buffer; the file is unchanged.
  auto dirty = file_->read(kPage, kPage, ReadHint::MayBeDirty);
  ASSERT_TRUE(dirty);
  EXPECT_EQ(dirty->bytes()[0], 0xAB);
  EXPECT_EQ(stored_byte(kPage), 2);
  // Lets go of the bytes; while they are held, the next write would have to hand out a copy.
  dirty = {};
  auto again = file_->write(kPage, kPage);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->memory()[0], 0xAB);
  EXPECT_EQ(again->memory()[1], 2);
  // Overwrite gives zeros only for pages in neither cache.
  auto fresh = file_->write(kPage * 5, kPage, true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->memory()[0], 0);
  EXPECT_EQ(mem_->calls(Op::Read), 1u);
}

TEST_F(CachedFileTest, APageLentOutTwiceOrReadWhileLentEndsTheProcess) {
  open(kDefaultCacheBytes);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both pages live to the end of the block, so the second request meets a page that is still lent
  // out. The statement runs in a child process, so file_ is unchanged here and the next check
  // starts with nothing lent out.
  EXPECT_DEATH(
      {
        auto page = file_->write(0, kPage);
        auto twice = file_->write(0, kPage);
      },
      "called `Option::unwrap\\(\\)` on a `None` value");
  EXPECT_DEATH(
      {
        auto page = file_->write(0, kPage);
        (void)file_->read(0, kPage, ReadHint::MayBeDirty);
      },
      "called `Option::unwrap\\(\\)` on a `None` value");
}

TEST_F(CachedFileTest, AWritablePageWhoseBytesAreStillHeldIsACopy) {
  // Bytes held from the read cache, and from the write buffer (read back while buffered).
  for (bool buffered : {false, true}) {
    SCOPED_TRACE(buffered ? "write buffer" : "read cache");
    open(kDefaultCacheBytes);
    if (buffered) {
      auto first = file_->write(kPage, kPage, true);
      ASSERT_TRUE(first);
      first->memory_mut()[0] = 1;
    } else {
      ASSERT_TRUE(file_->write_direct(kPage, std::vector<uint8_t>(kPage, 1)));
    }
    auto held = file_->read(kPage, kPage, buffered ? ReadHint::MayBeDirty : ReadHint::Clean);
    ASSERT_TRUE(held);
    {
      // A holder of the old bytes has to keep seeing them, so the writer gets a different buffer
      // with the same contents. The held page stays at 1, later reads see 2, and the flush has to
      // store the 2.
      auto page = file_->write(kPage, kPage);
      ASSERT_TRUE(page);
      EXPECT_FALSE(page->memory().data() == held->bytes().data());
      EXPECT_EQ(page->memory()[0], 1);
      page->memory_mut()[0] = 2;
    }
    EXPECT_EQ(held->bytes()[0], 1);
    auto now = file_->read(kPage, kPage, ReadHint::MayBeDirty);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->bytes()[0], 2);
    ASSERT_TRUE(file_->flush());
    auto stored = file_->read_direct(kPage, kPage);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)[0], 2);
  }
}

TEST_F(CachedFileTest, WriteBufferTakesAtMostHalfTheBudget) {
  // Half of 8 pages is 4, so the first four pages just fill the write buffer's share and nothing
  // is written to the file. Each goes back at the end of its turn, which leaves it open to
  // eviction when the fifth needs room.
  open(8 * kPage);
  for (uint64_t i = 0; i < 4; ++i) {
    auto page = file_->write(i * kPage, kPage, true);
    ASSERT_TRUE(page);
    page->memory_mut()[0] = static_cast<uint8_t>(0xF0 + i);
  }
  EXPECT_EQ(mem_->calls(Op::Write), 0u);
  EXPECT_EQ(file_->write_buffer_bytes(), 4 * kPage);
  {
    auto fifth = file_->write(4 * kPage, kPage, true);
    ASSERT_TRUE(fifth);
    // One earlier page went to the file before the fifth was handed out.
    EXPECT_EQ(mem_->calls(Op::Write), 1u);
    EXPECT_EQ(file_->write_buffer_bytes(), 4 * kPage);
  }
  // The test does not depend on which page is evicted: it looks at all four and counts. The marks
  // 0xF0 to 0xF3 cannot be mistaken for the original contents, which are 1 to 4 in these pages.
  int written = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    if (stored_byte(i * kPage) == 0xF0 + i) {
      ++written;
      // It is no longer buffered: reading goes to the file and finds the change.
      const uint64_t reads = mem_->calls(Op::Read);
      auto back = file_->read(i * kPage, kPage, ReadHint::MayBeDirty);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->bytes()[0], 0xF0 + i);
      EXPECT_EQ(mem_->calls(Op::Read), reads + 1);
    }
  }
  EXPECT_EQ(written, 1);
}

TEST_F(CachedFileTest, PagesLentOutAreNotEvicted) {
  // The write buffer's share is 2 pages here, and held keeps three lent out at once.
  open(4 * kPage);
  std::vector<WritablePage> held;
  for (uint64_t i = 0; i < 3; ++i) {
    auto page = file_->write(i * kPage, kPage, true);
    ASSERT_TRUE(page);
    held.push_back(std::move(*page));
  }
  // Nothing can be evicted: the buffer goes over its share rather than lose a lent-out page.
  EXPECT_EQ(mem_->calls(Op::Write), 0u);
  EXPECT_EQ(file_->write_buffer_bytes(), 3 * kPage);
  held.clear();
  ASSERT_TRUE(file_->flush());
  EXPECT_EQ(mem_->calls(Op::Write), 3u);
}

TEST_F(CachedFileTest, ReadCacheStaysWithinTheBudget) {
  open(4 * kPage);
  for (uint64_t i = 0; i < 12; ++i) {
    ASSERT_TRUE(file_->read(i * kPage, kPage, ReadHint::Clean));
    EXPECT_LE(file_->read_cache_bytes(), 4 * kPage) << i;
  }
  {
    // The read cache may already fill the budget, so it has to give up room for the page that
    // enters the write buffer.
    auto page = file_->write(12 * kPage, kPage, true);
    ASSERT_TRUE(page);
    EXPECT_LE(file_->read_cache_bytes() + file_->write_buffer_bytes(), 4 * kPage);
  }
}

TEST_F(CachedFileTest, FlushWritesEverythingAndSyncsOnce) {
  // Half of 6 pages is exactly the three written below, so none is evicted early and they are all
  // still buffered for the flush.
  open(6 * kPage);
  for (uint64_t i = 0; i < 3; ++i) {
    auto page = file_->write(i * kPage, kPage);
    ASSERT_TRUE(page);
    page->memory_mut()[1] = 0xEE;
  }
  file_->mark_committed_pages_buffered();
  ASSERT_TRUE(file_->flush());
  EXPECT_EQ(file_->write_buffer_bytes(), 0u);
  EXPECT_FALSE(file_->has_committed_pages_buffered());
  EXPECT_EQ(mem_->calls(Op::SyncData), 1u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored_byte(i * kPage + 1), 0xEE);
  }
  // The flushed pages moved to the read cache.
  EXPECT_EQ(file_->read_cache_bytes(), 3 * kPage);
  const uint64_t reads = mem_->calls(Op::Read);
  ASSERT_TRUE(file_->read(kPage, kPage, ReadHint::Clean));
  EXPECT_EQ(mem_->calls(Op::Read), reads);
}

TEST_F(CachedFileTest, CleanReadsFindCommittedPagesStillBuffered) {
  open(kDefaultCacheBytes);
  {
    auto page = file_->write(3 * kPage, kPage);
    ASSERT_TRUE(page);
    page->memory_mut()[0] = 0x77;
  }
  // After this mark a Clean read has to find 0x77 in the write buffer; going to the file would
  // give the old byte 4.
  file_->mark_committed_pages_buffered();
  const uint64_t reads = mem_->calls(Op::Read);
  auto clean = file_->read(3 * kPage, kPage, ReadHint::Clean);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->bytes()[0], 0x77);
  EXPECT_EQ(mem_->calls(Op::Read), reads);
  file_->discard_writes();
  EXPECT_EQ(file_->write_buffer_bytes(), 0u);
  EXPECT_FALSE(file_->has_committed_pages_buffered());
}

TEST_F(CachedFileTest, ShrinkingDropsPagesPastTheEnd) {
  open(kDefaultCacheBytes, 8);
  ASSERT_TRUE(file_->read(5 * kPage, kPage, ReadHint::Clean));
  // One entry covers both pages. The new end at 3 pages cuts through it, so the whole entry is
  // dropped although page 2 itself still fits.
  ASSERT_TRUE(file_->read(2 * kPage, 2 * kPage, ReadHint::Clean));  // pages 2 and 3
  ASSERT_TRUE(file_->read(0, kPage, ReadHint::Clean));
  ASSERT_TRUE(file_->write(6 * kPage, kPage));
  ASSERT_TRUE(file_->write(kPage, kPage));
  ASSERT_TRUE(file_->set_len(3 * kPage));
  EXPECT_EQ(mem_->contents().size(), 3 * kPage);
  EXPECT_EQ(file_->read_cache_bytes(), kPage);    // page 0 only
  EXPECT_EQ(file_->write_buffer_bytes(), kPage);  // page 1 only
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto page = file_->write(0, kPage);
        (void)file_->set_len(kPage);
      },
      "Cannot shrink with writable pages outstanding");
}

TEST_F(CachedFileTest, FirstIoErrorIsLatched) {
  open(kDefaultCacheBytes);
  ASSERT_TRUE(file_->read(0, kPage, ReadHint::Clean));
  {
    auto page = file_->write(kPage, kPage);
    ASSERT_TRUE(page);
  }
  fail_writes();
  auto flushed = file_->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().text(), "I/O error: Input/output error (os error 5)");
  // The backend works again from here, so the errors below come from the latched state and not
  // from a new failure.
  mem_->set_fault_hook(nullptr);

  const std::string previous =
      "Previous I/O error occurred. Please close and re-open the database.";
  EXPECT_EQ(file_->len().error().text(), previous);
  EXPECT_EQ(file_->sync().error().text(), previous);
  EXPECT_EQ(file_->read_direct(0, 10).error().text(), previous);
  EXPECT_EQ(file_->write_direct(0, std::vector<uint8_t>(3)).error().text(), previous);
  // Page 7 is in neither cache, so this read needs the file and is refused, unlike the reads of
  // pages 0 and 1 below.
  EXPECT_EQ(file_->read(7 * kPage, kPage, ReadHint::Clean).error().text(), previous);
  EXPECT_EQ(file_->check_io().error().kind(), StoreError::Kind::PreviousIo);
  // The caches still answer.
  EXPECT_TRUE(file_->read(0, kPage, ReadHint::Clean));
  EXPECT_TRUE(file_->read(kPage, kPage, ReadHint::MayBeDirty));
  // The page whose write failed is still buffered.
  EXPECT_EQ(file_->write_buffer_bytes(), kPage);

  // Closing succeeds in spite of the latched error. It empties both caches, and the closed error
  // then takes the place of the latched one, even for page 0, which was cached.
  ASSERT_TRUE(file_->close());
  EXPECT_EQ(file_->len().error().text(), "Database has been closed");
  EXPECT_EQ(file_->read(0, kPage, ReadHint::Clean).error().text(), "Database has been closed");
  EXPECT_EQ(file_->read_cache_bytes(), 0u);
  EXPECT_EQ(file_->write_buffer_bytes(), 0u);
}

TEST_F(CachedFileTest, EvictionFailureDuringAReadIsNotLatched) {
  // With a budget of 4 pages, the two written pages fill the write buffer's half and the two reads
  // fill the rest, so the next page of either kind needs room to be made.
  open(4 * kPage);
  for (uint64_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(file_->write(i * kPage, kPage));
  }
  file_->mark_committed_pages_buffered();
  ASSERT_TRUE(file_->read(8 * kPage, kPage, ReadHint::Clean));
  ASSERT_TRUE(file_->read(9 * kPage, kPage, ReadHint::Clean));
  fail_writes();
  // Over budget: the read tries to write a buffered page out, fails, and goes on.
  auto read = file_->read(10 * kPage, kPage, ReadHint::Clean);
  ASSERT_TRUE(read);
  EXPECT_GE(mem_->calls(Op::Write), 1u);
  EXPECT_TRUE(file_->check_io());
  // A page whose eviction failed stays buffered, since the buffer may hold the only copy of its
  // changes.
  EXPECT_EQ(file_->write_buffer_bytes(), 2 * kPage);
  // The same failure while taking a page to write (over the write buffer's half) is returned
  // and latched, and the page is not counted.
  auto write = file_->write(2 * kPage, kPage);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().kind(), StoreError::Kind::Io);
  EXPECT_EQ(file_->check_io().error().kind(), StoreError::Kind::PreviousIo);
  EXPECT_EQ(file_->write_buffer_bytes(), 2 * kPage);
}

TEST_F(CachedFileTest, InvalidateAndCancel) {
  open(kDefaultCacheBytes);
  ASSERT_TRUE(file_->read(0, kPage, ReadHint::Clean));
  file_->invalidate(0, kPage);
  EXPECT_EQ(file_->read_cache_bytes(), 0u);
  ASSERT_TRUE(file_->write(kPage, kPage));
  // Cancelling drops the page from the buffer, so the flush below finds nothing to write.
  file_->cancel_write(kPage);
  file_->cancel_write(2 * kPage);  // absent: nothing
  EXPECT_EQ(file_->write_buffer_bytes(), 0u);
  ASSERT_TRUE(file_->flush());
  EXPECT_EQ(mem_->calls(Op::Write), 0u);
  ASSERT_TRUE(file_->read(0, kPage, ReadHint::Clean));
  file_->clear_read_cache();
  EXPECT_EQ(file_->read_cache_bytes(), 0u);
}

TEST_F(CachedFileTest, ManyThreads) {
  // The budget of 32 pages is half the file, so the threads evict pages while others read. The 32
  // pages they write are twice the write buffer's share of 16, so some reach the file before the
  // final flush.
  open(32 * kPage, 64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([this, t] {
      for (int round = 0; round < 200; ++round) {
        const uint64_t page = static_cast<uint64_t>((t * 7 + round) % 64);
        auto read = file_->read(page * kPage, kPage, ReadHint::Clean);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->bytes()[100], page + 1);
      }
      // Each thread changes pages of its own.
      for (uint64_t i = 0; i < 4; ++i) {
        // Thread t takes pages 64 + 4t to 67 + 4t, so thread 7 has 92 to 95. The ranges must not
        // overlap, since a page lent out twice ends the process. They lie past the file's original
        // 64 pages, so the shared reads above do not meet them.
        const uint64_t page = 64 + static_cast<uint64_t>(t) * 4 + i;
        auto w = file_->write(page * kPage, kPage, true);
        ASSERT_TRUE(w);
        w->memory_mut()[0] = static_cast<uint8_t>(page);
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  ASSERT_TRUE(file_->flush());
  for (uint64_t page = 64; page < 96; ++page) {
    EXPECT_EQ(stored_byte(page * kPage), static_cast<uint8_t>(page));
  }
}

}  // namespace
}  // namespace kelm
