// The Linux file backend: positioned I/O, lock spans and reserved bytes, byte-range locks
// between two opens of one file, lock probes, close, and the whole-file fallback.
#include "kelm/tree_store/page_store/file_backend.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "kelm/tree_store/page_store/tests/test_util.hpp"

namespace kelm {
namespace {

// Exercises the file backend on real files in a temporary folder, often with two opens of one file
// competing for locks. The tests keep three outcomes of a lock attempt apart: true when granted,
// false on a conflict, and an error when the range cannot be locked at all. The backend also lists
// the ranges it holds, and that list has to agree with what the other open can still take. Two
// subclasses replace the os_ hooks to make a release or the range locks fail, which drives close()
// and the whole-file fallback.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The reserved bytes are the 128 offsets from 0x380 to 0x3ff above this value.
constexpr uint64_t kBase = uint64_t{1} << 62;

// Equal included bounds cover one byte; with an excluded end the same range would be empty and
// refused.
LockRange byte(uint64_t b) {
  return LockRange{Bound::included(b), Bound::included(b)};
}
// Half-open, so span(10, 20) covers bytes 10 to 19 and does not overlap span(20, 30).
LockRange span(uint64_t start, uint64_t end) {
  return LockRange{Bound::included(start), Bound::excluded(end)};
}

// The three ranges an exclusive open of the database takes: everything but the reserved bytes.
const LockRange kOpenRanges[] = {
    {Bound::included(kBase + 0x400), Bound::unbounded()},
    {Bound::excluded(kBase + 1), Bound::excluded(kBase + 0x380)},
    {Bound::unbounded(), Bound::included(kBase + 1)},
};

class FileBackendTest : public ::testing::Test {
 protected:
  // Each call opens the same path again. The lock tests need such opens to conflict although they
  // belong to one process, which locks owned by the process would not do.
  std::unique_ptr<FileBackend> open() {
    auto backend = FileBackend::open(dir_.path() / "blobs.db");
    EXPECT_TRUE(backend) << backend.error().text();
    return std::move(*backend);
  }

  // GoogleTest builds a new fixture for each test, so the first open() of a test finds an empty
  // file.
  testing::TempDir dir_;
};

TEST_F(FileBackendTest, PositionedReadsAndWrites) {
  auto f = open();
  ASSERT_EQ(f->len().value(), 0u);
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<uint8_t>(i * 7);
  }
  // Writing past the end extends the file to 100 + 10000 bytes and leaves a gap in front of the
  // data. File offset 1100 is then offset 1000 in the data.
  ASSERT_TRUE(f->write(100, data));
  ASSERT_TRUE(f->sync_data());
  EXPECT_EQ(f->len().value(), 10100u);
  std::vector<uint8_t> back(4096);
  ASSERT_TRUE(f->read(1100, back));
  EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + 1000));

  auto short_read = f->read(10000, back);  // 100 bytes before the end
  // A read has to fill the whole buffer. Here 4096 bytes are asked for and 100 remain, so it fails
  // instead of returning a short count.
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(short_read.error().text(), "failed to fill whole buffer");

  // Cutting the file to 50 bytes removes the data that began at 100, so the gap alone remains.
  ASSERT_TRUE(f->set_len(50));
  EXPECT_EQ(f->len().value(), 50u);
  std::vector<uint8_t> head(50);
  ASSERT_TRUE(f->read(0, head));
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[49], 0);  // the gap before offset 100 reads as zeros
}

// More parts than one system call takes, some of them empty, land one after the other.
TEST_F(FileBackendTest, VectoredWriteLandsEveryPartInOrder) {
  auto f = open();
  std::vector<std::vector<uint8_t>> parts;
  std::vector<uint8_t> expected;
  // Linux takes at most 1024 buffers in one call. Of the 2500 parts 357 are empty (indexes 3, 10,
  // 17 and so on), and the other 2143 still need at least three calls. Lengths vary from 1 to 61,
  // so a part lost or repeated between calls would shift what follows.
  for (size_t i = 0; i < 2500; ++i) {
    parts.emplace_back(i % 7 == 3 ? 0 : 1 + i % 61, static_cast<uint8_t>(i));
    expected.insert(expected.end(), parts.back().begin(), parts.back().end());
  }
  // The views point into parts, which must stay alive and unchanged until the write returns.
  std::vector<std::span<const uint8_t>> views(parts.begin(), parts.end());
  ASSERT_TRUE(f->write_vectored(4096, views));
  EXPECT_EQ(f->len().value(), 4096 + expected.size());
  std::vector<uint8_t> back(expected.size());
  ASSERT_TRUE(f->read(4096, back));
  EXPECT_EQ(back, expected);
}

// The folder synced is the one the file was opened in, named when it was opened.
TEST_F(FileBackendTest, SyncDirectoryFlushesTheFilesFolder) {
  const auto folder = dir_.path() / "data";
  std::filesystem::create_directory(folder);
  auto f = FileBackend::open(folder / "blobs.db");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_TRUE((*f)->sync_directory());
  // The open file survives the rename, but the remembered folder path no longer exists, so the
  // next sync fails with NotFound.
  std::filesystem::rename(folder, dir_.path() / "moved");
  auto gone = (*f)->sync_directory();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), IoErrorKind::NotFound);
}

TEST(LockSpanTest, Conversion) {
  struct Case {
    LockRange range;
    std::optional<LockSpan> span;  // none: refused
  };
  // A span is a start and a length. Excluded 3 to excluded 9 covers bytes 4 to 8, hence {4, 5}. An
  // excluded start at the maximum would overflow when moved up by one, and 0 to the maximum
  // inclusive would need a length of 2^64. An unbounded end gives the length up to the maximum
  // offset, so a start of 10 has length kMax - 10.
  const Case cases[] = {
      {byte(5), LockSpan{5, 1}},
      {{Bound::included(5), Bound::excluded(5)}, {}},
      {{Bound::included(6), Bound::excluded(5)}, {}},
      {{Bound::excluded(3), Bound::excluded(9)}, LockSpan{4, 5}},
      {{Bound::excluded(kMax), Bound::unbounded()}, {}},
      {{Bound::included(0), Bound::included(kMax)}, {}},
      {{Bound::included(10), Bound::unbounded()}, LockSpan{10, kMax - 10}},
      {LockRange::whole_file(), LockSpan{0, kMax}},
  };
  for (const auto& c : cases) {
    auto s = lock_span(c.range);
    if (!c.span) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "empty or unrepresentable lock range");
      EXPECT_EQ(s.error().kind(), IoErrorKind::InvalidInput);
    } else {
      ASSERT_TRUE(s);
      EXPECT_EQ(*s, *c.span);
    }
  }
}

TEST(LockSpanTest, ReservedBytes) {
  struct Case {
    LockRange range;
    bool reserved;
  };
  // Ranges may touch the reserved bytes: an excluded end at 0x380 stays clear, while 0x381 takes
  // in byte 0x380. A range from 0 without an end counts as the whole file and is exempt, but the
  // same range from 1 is not.
  const Case cases[] = {
      {byte(0x400000000000037f), false},
      {byte(0x4000000000000380), true},
      {byte(0x40000000000003ff), true},
      {{Bound::included(0x4000000000000400), Bound::unbounded()}, false},
      {{Bound::excluded(0x40000000000003ff), Bound::unbounded()}, false},
      {{Bound::included(0), Bound::excluded(0x4000000000000380)}, false},
      {{Bound::included(0), Bound::excluded(0x4000000000000381)}, true},
      {{Bound::unbounded(), Bound::included(kBase + 1)}, false},
      {{Bound::included(1), Bound::unbounded()}, true},
      {LockRange::whole_file(), false},
      {{Bound::included(0), Bound::unbounded()}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlaps_backend_reserved(c.range), c.reserved)
        << c.range.start.value << " " << c.range.end.value;
  }
}

TEST_F(FileBackendTest, LocksRefuseReservedBytesAndEmptyRanges) {
  auto f = open();
  EXPECT_TRUE(f->try_lock_exclusive(byte(0x400000000000037f)).value());
  auto reserved = f->try_lock_exclusive(byte(0x4000000000000380));
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().text(), "lock range overlaps backend-reserved bytes");
  EXPECT_EQ(reserved.error().kind(), BackendError::Kind::Io);
  // There is no .value() here or on the next line: the call itself must fail. A probe that
  // answered "not locked" for reserved bytes would be wrong.
  EXPECT_FALSE(f->lock_shared(byte(0x4000000000000390)));
  EXPECT_FALSE(f->is_range_locked(byte(0x4000000000000390)));
  EXPECT_TRUE(
      f->try_lock_exclusive({Bound::included(0x4000000000000400), Bound::unbounded()}).value());
  auto empty = f->try_lock_shared({Bound::included(5), Bound::excluded(5)});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "empty or unrepresentable lock range");
  // The two granted ranges are byte 0x37f and everything from 0x400; the refused requests left no
  // entry.
  EXPECT_EQ(f->locked_ranges().size(), 2u);
}

TEST_F(FileBackendTest, SecondOpenIsRefused) {
  auto first = open();
  for (const auto& r : kOpenRanges) {
    auto taken = first->try_lock_exclusive(r);
    ASSERT_TRUE(taken) << taken.error().text();
    EXPECT_TRUE(*taken);
  }
  EXPECT_EQ(first->locked_ranges().size(), 3u);

  auto second = open();
  for (const auto& r : kOpenRanges) {
    auto taken = second->try_lock_exclusive(r);
    ASSERT_TRUE(taken) << taken.error().text();
    // A conflict is a successful result holding false, so a caller can tell a busy file from a
    // failing one.
    EXPECT_FALSE(*taken);
    EXPECT_FALSE(second->try_lock_shared(r).value());
  }
  EXPECT_TRUE(second->locked_ranges().empty());
  EXPECT_FALSE(second->try_lock_exclusive(LockRange::whole_file()).value());
  EXPECT_TRUE(second->is_range_locked(byte(0)).value());

  // The locks go while both backends still exist, and the second open can then take the same three
  // ranges.
  ASSERT_TRUE(first->close());
  EXPECT_TRUE(first->locked_ranges().empty());
  for (const auto& r : kOpenRanges) {
    EXPECT_TRUE(second->try_lock_exclusive(r).value());
  }
}

TEST_F(FileBackendTest, SharedLocksShareExclusiveLocksDoNot) {
  auto a = open();
  auto b = open();
  // Both backends come to share bytes 15 to 19. An exclusive request for byte 19 or 25 then meets
  // the other backend's shared lock, while byte 30 is free because b's range ends just before it.
  EXPECT_TRUE(a->try_lock_shared(span(10, 20)).value());
  EXPECT_TRUE(b->try_lock_shared(span(15, 30)).value());
  EXPECT_FALSE(b->try_lock_exclusive(span(19, 20)).value());
  EXPECT_FALSE(a->try_lock_exclusive(span(25, 26)).value());
  EXPECT_TRUE(b->try_lock_exclusive(span(30, 31)).value());
  // Within one backend, an exclusive lock over its own shared range is refused as well.
  EXPECT_FALSE(a->try_lock_exclusive(span(12, 13)).value());
}

TEST_F(FileBackendTest, UnlockKeepsOverlappingRangesOfTheSameBackend) {
  auto a = open();
  auto b = open();
  // The ranges overlap in bytes 5 to 9. The system keeps no count per byte, so releasing all of 0
  // to 9 would also drop part of the second range; the release has to be confined to bytes 0 to 4.
  ASSERT_TRUE(a->lock_shared(span(0, 10)));
  ASSERT_TRUE(a->lock_shared(span(5, 15)));
  ASSERT_TRUE(a->unlock(span(0, 10)));
  EXPECT_TRUE(b->try_lock_exclusive(span(0, 5)).value());
  EXPECT_FALSE(b->try_lock_exclusive(span(7, 8)).value());
  ASSERT_TRUE(a->unlock(span(5, 15)));
  EXPECT_TRUE(b->try_lock_exclusive(span(7, 8)).value());
}

TEST_F(FileBackendTest, ProbeSeesOtherHoldersAndLeavesNothingLocked) {
  auto a = open();
  auto b = open();
  EXPECT_FALSE(a->is_range_locked(byte(100)).value());
  EXPECT_TRUE(a->locked_ranges().empty());
  EXPECT_TRUE(b->try_lock_exclusive(byte(100)).value());  // the probe left nothing behind

  ASSERT_TRUE(b->lock_shared(byte(200)));
  EXPECT_TRUE(a->is_range_locked(byte(200)).value());
  // One held byte is enough: 200 lies inside 150 to 249.
  EXPECT_TRUE(a->is_range_locked(span(150, 250)).value());

  // Its own locks count too, and the probe does not release them.
  ASSERT_TRUE(a->lock_exclusive(byte(300)));
  EXPECT_TRUE(a->is_range_locked(byte(300)).value());
  EXPECT_FALSE(b->try_lock_shared(byte(300)).value());
}

TEST_F(FileBackendTest, BlockingLockWaitsForTheHolder) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->lock_exclusive(byte(7)));
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    ASSERT_TRUE(b->lock_exclusive(byte(7)));
    acquired = true;
    // Both waiting threads want byte 7, so whichever gets it first must release it, or the other
    // would never return and its join would hang.
    ASSERT_TRUE(b->unlock(byte(7)));
  });
  std::thread same([&] {
    // A second thread of the holder's own backend waits as well.
    ASSERT_TRUE(a->lock_shared(span(5, 10)));
    ASSERT_TRUE(a->unlock(span(5, 10)));
  });
  // The sleep gives a lock that fails to block time to show itself. Threads that start slowly
  // cannot fail the check, because acquired stays false as long as the holder keeps byte 7.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);
  ASSERT_TRUE(a->unlock(byte(7)));
  same.join();
  other.join();
  EXPECT_TRUE(acquired);
}

// A backend whose first release fails.
class FailingUnlockBackend : public FileBackend {
 public:
  using FileBackend::FileBackend;
  // Counts calls, the failing one included, to show how far close() got.
  std::atomic<int> unlocks{0};

 protected:
  // The first call returns before reaching the base class, so the system goes on holding that
  // range.
  IoResult<> os_unlock(LockSpan s) override {
    if (unlocks++ == 0) {
      return std::unexpected(IoError::from_errno(EIO));
    }
    return FileBackend::os_unlock(s);
  }
};

TEST_F(FileBackendTest, CloseReleasesEveryRangeEvenAfterAFailure) {
  const auto path = dir_.path() / "blobs.db";
  FailingUnlockBackend a(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  auto b = open();
  ASSERT_TRUE(a.try_lock_exclusive(byte(1)).value());
  ASSERT_TRUE(a.try_lock_exclusive(byte(2)).value());
  // The release of byte 1 fails, byte 2 must still be tried, and the error returned is that first
  // failure: EIO, number 5 on Linux.
  auto closed = a.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Input/output error (os error 5)");
  EXPECT_TRUE(a.locked_ranges().empty());
  EXPECT_EQ(a.unlocks, 2);
  // Only the range whose release failed is still held by the system.
  EXPECT_EQ(b->try_lock_exclusive(byte(1)).value(), false);
  EXPECT_EQ(b->try_lock_exclusive(byte(2)).value(), true);
}

// A file system without byte-range locks.
class NoRangeLocksBackend : public FileBackend {
 public:
  using FileBackend::FileBackend;

 protected:
  // ENOLCK makes the backend turn to a whole-file lock when the requested range amounts to the
  // whole file.
  IoResult<bool> os_try_lock(const LockRange&, bool) override {
    return std::unexpected(IoError::from_errno(ENOLCK));
  }
  IoResult<> os_lock(const LockRange&, bool) override {
    return std::unexpected(IoError::from_errno(ENOLCK));
  }
};

TEST_F(FileBackendTest, WholeFileFallback) {
  const auto path = dir_.path() / "blobs.db";
  // Each call is a separate open of the same path, so the two backends compete. O_CREAT lets the
  // first call make the file.
  auto open_fd = [&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); };
  NoRangeLocksBackend a(open_fd());
  NoRangeLocksBackend b(open_fd());

  ASSERT_TRUE(a.lock_exclusive(LockRange::whole_file()));
  // The fallback lock is kept as a flag and does not appear among the ranges.
  EXPECT_TRUE(a.whole_file_locked());
  EXPECT_TRUE(a.locked_ranges().empty());
  EXPECT_FALSE(b.try_lock_exclusive(LockRange::whole_file()).value());
  EXPECT_FALSE(b.try_lock_shared({Bound::included(0), Bound::unbounded()}).value());

  // A whole-file lock would cover more than this one byte, so the request ends as Unsupported
  // instead of falling back.
  auto other = a.lock_exclusive(byte(5));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), BackendError::Kind::Unsupported);
  EXPECT_EQ(storage_error_from_io(other.error()).text(),
            "The storage backend does not support this operation");

  ASSERT_TRUE(a.unlock(LockRange::whole_file()));
  EXPECT_FALSE(a.whole_file_locked());
  EXPECT_TRUE(b.try_lock_shared(LockRange::whole_file()).value());
  EXPECT_TRUE(a.try_lock_shared(LockRange::whole_file()).value());
  // b shares the file too, so a cannot turn its shared hold into an exclusive one.
  EXPECT_FALSE(a.try_lock_exclusive(LockRange::whole_file()).value());
  ASSERT_TRUE(b.close());
  EXPECT_FALSE(b.whole_file_locked());
}

TEST_F(FileBackendTest, DebugDescription) {
  auto f = open();
  ASSERT_TRUE(f->try_lock_exclusive(span(3, 9)).value());
  // Bounds are printed as they were given, not as a start and a length. The comparison stops at
  // "file: " and leaves the rest open.
  EXPECT_TRUE(
      f->debug_description().starts_with("FileBackend { whole_file_locked: false, locked_ranges: "
                                         "{(Included(3), Excluded(9))}, file: "));
}

}  // namespace
}  // namespace kelm
