// The store's smaller parts on their own: in-memory sparse files, the sizes file, the valid
// ranges of a blob's files, the copy of a file with its progress, the copy that hashes what it
// writes, the flush by path, the temp
// folder's cleaning, the persisting of an in-memory partial blob, and a blob on files that
// cannot become complete.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "ovra-blobs/store/fs/file_ops.hpp"
#include "ovra-blobs/store/fs/outboard.hpp"
#include "ovra-blobs/store/fs/partial_mem_storage.hpp"
#include "ovra-blobs/store/fs/per_hash_files.hpp"
#include "ovra-blobs/store/fs/tests/store_fixture.hpp"
#include "ovra-blobs/store/fs/verified_file.hpp"
#include "platform/async/task_set.hpp"

namespace ovra_blobs::testing {
namespace {

namespace vt = verified_tree;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Parentheses matter in the body: braces would select the vector's element-list constructor rather
// than n copies of v.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t v) {
  return std::vector<std::uint8_t>(n, v);
}

// The steps build on one file, so each expected range list depends on the writes before it. Ranges
// are half-open byte offsets, sorted, and merged as soon as they touch or overlap.
TEST(SparseMemFile, WritesAndRecordsRanges) {
  SparseMemFile f;
  // Writing 4 bytes at 10 grows the file to 14 bytes. The gap before them reads as zeros but is
  // not recorded as written, which is what sets a hole apart from data.
  ASSERT_TRUE(f.write_all_at(10, bytes(4, 1)));
  EXPECT_EQ(f.bytes().size(), 14u);
  EXPECT_EQ(std::count(f.bytes().begin(), f.bytes().begin() + 10, 0), 10);
  EXPECT_EQ(f.ranges(), (Ranges{{10, 14}}));
  // Bytes 4 to 10 only touch the range starting at 10 and do not overlap it, yet the two become
  // one.
  ASSERT_TRUE(f.write_all_at(4, bytes(6, 2)));
  EXPECT_EQ(f.ranges(), (Ranges{{4, 14}}));
  // This ends at 2, and bytes 2 and 3 stay unwritten, so the list keeps two ranges.
  ASSERT_TRUE(f.write_all_at(0, bytes(2, 3)));
  EXPECT_EQ(f.ranges(), (Ranges{{0, 2}, {4, 14}}));
  // An empty write far past the end neither grows the file nor leaves an empty range behind.
  ASSERT_TRUE(f.write_all_at(1000, {}));
  EXPECT_EQ(f.bytes().size(), 14u);
  EXPECT_EQ(f.ranges(), (Ranges{{0, 2}, {4, 14}}));
  // Bytes 1 to 5 overlap the end of {0, 2} and the start of {4, 14}, so one write closes the hole
  // and joins both neighbours.
  ASSERT_TRUE(f.write_all_at(1, bytes(4, 4)));
  EXPECT_EQ(f.ranges(), (Ranges{{0, 14}}));
  // The end offset, UINT64_MAX - 1 + 4, does not fit in 64 bits. The write must be refused before
  // it changes anything, hence the length check afterwards.
  auto overflow = f.write_all_at(UINT64_MAX - 1, bytes(4, 5));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(f.bytes().size(), 14u);
}

TEST(SizesFile, TheLastWholeSlotIsTheSize) {
  TempDir dir;
  // Slots are 8 bytes and a torn tail is ignored. With 20 bytes, slots 0 and 1 are whole and the
  // last 4 bytes are not a slot, so the answer is slot 1's value, 2. With no whole slot the size
  // is 0 and not an error.
  const struct Case {
    std::size_t length;
    std::uint64_t want;
  } cases[] = {{0, 0}, {7, 0}, {8, 1}, {20, 2}, {23, 2}, {24, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> contents(c.length, 0);
    // Each whole slot holds its own number counted from 1, in its lowest byte first, so the value
    // read back tells which slot was used.
    for (std::size_t slot = 0; slot * 8 + 8 <= c.length; ++slot)
      contents[slot * 8] = static_cast<std::uint8_t>(slot + 1);
    write_file(dir.path() / "sizes", contents);
    auto file = File::open_read(dir.path() / "sizes");
    ASSERT_TRUE(file);
    auto size = read_sizes_file_size(*file);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, c.want);
  }
}

TEST(ValidRanges, WhatVerifiesAgainstTheHash) {
  // Five full groups of 16 chunks and a sixth of 100 bytes, which is a single chunk.
  const auto data = make_data(5 * 16384 + 100, 31);
  const auto outboard = vt::outboard_compute_in_memory(data, 4);
  const Hash hash = Hash::of(data);
  ByteStore whole_outboard(SharedBytes::copy_of(outboard.data));
  {
    ByteStore all(SharedBytes::copy_of(data));
    auto found = valid_ranges(hash, data.size(), all, whole_outboard);
    EXPECT_TRUE(found.errors.empty());
    // 6 * 16 - 15 is 81: 80 chunks in the five full groups plus the one short chunk at the end.
    EXPECT_EQ(found.ranges, chunks({0, 6 * 16 - 15}));
  }
  {
    // Group 2 damaged, the data cut inside the last group.
    auto damaged = data;
    // This byte lies in chunks 32 to 47. A group verifies as a whole, so one flipped bit costs all
    // 16 chunks and leaves its neighbours valid.
    damaged[2 * 16384 + 5] ^= 1;
    damaged.resize(5 * 16384 + 50);
    ByteStore part(SharedBytes::copy_of(damaged));
    auto found = valid_ranges(hash, data.size(), part, whole_outboard);
    // Data that mismatches or ends early is a missing range and not an error. Chunk 80 is missing
    // too, because only 50 of its 100 bytes are left.
    EXPECT_TRUE(found.errors.empty());
    EXPECT_EQ(found.ranges, chunks({0, 32, 48, 80}));
  }
  {
    // A single group whose data is short: nothing, and no error.
    const auto small = make_data(9000, 32);
    ByteStore short_data(SharedBytes::copy_of(std::span(small).first(8000)));
    // A blob of one group has no hash pairs, so an empty outboard is correct here and the data is
    // checked against the blob's hash directly.
    auto found = valid_ranges(Hash::of(small), small.size(), short_data, ByteStore(SharedBytes()));
    EXPECT_TRUE(found.errors.empty());
    EXPECT_TRUE(found.ranges.is_empty());
  }
}

TEST(CopyFile, ProgressAtBlockStartsAndTheSourceLength) {
  TempDir dir;
  const auto data = make_data(3000000, 33);
  write_file(dir.path() / "source", data);
  std::vector<std::uint64_t> offsets;
  CopyObserver observer{[&](std::uint64_t offset) -> IoResult<void> {
                          offsets.push_back(offset);
                          return {};
                        },
                        {}};
  auto copied =
      clone_or_copy_file(data.size(), dir.path() / "source", dir.path() / "copy", false, observer);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, CloneOrCopy::Copied);
  // Progress is reported at the start of each 1 MiB block. 3000000 bytes take blocks at 0, 1048576
  // and 2097152; the next would start at 3145728, past the end, and the total itself is not
  // reported.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 1 << 20, 2 << 20}));
  EXPECT_TRUE(read_file(dir.path() / "copy") == data);
  // A source that grew is copied up to the size; one that shrank fails.
  auto grown = clone_or_copy_file(1000, dir.path() / "source", dir.path() / "first", false, {});
  ASSERT_TRUE(grown);
  EXPECT_EQ(fs::file_size(dir.path() / "first"), 1000u);
  auto shrunk =
      clone_or_copy_file(data.size() + 1, dir.path() / "source", dir.path() / "more", false, {});
  // The size asked for is one byte more than the source has, so the last read meets the end of the
  // file.
  ASSERT_FALSE(shrunk);
  EXPECT_EQ(shrunk.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(shrunk.error().text(), "failed to fill whole buffer");
  // A consumer that went away stops the copy.
  CopyObserver gone{[](std::uint64_t) -> IoResult<void> {
                      return std::unexpected(IoError(IoErrorKind::kBrokenPipe, "gone"));
                    },
                    {}};
  auto stopped =
      clone_or_copy_file(data.size(), dir.path() / "source", dir.path() / "stopped", false, gone);
  // The callback refuses its first call, and its own error comes back as the result of the copy.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), IoErrorKind::kBrokenPipe);
}

// The pairs of a computed outboard, from memory or from its temp file.
std::vector<std::uint8_t> outboard_bytes(const ComputedOutboard& computed) {
  // Small outboards stay in memory and larger ones go to a temp file; callers compare the bytes
  // without caring which it was. The file is read while `computed` still holds its guard.
  if (const auto* mem = std::get_if<ImportOutboard::Mem>(&computed.outboard.value))
    return {mem->bytes.span().begin(), mem->bytes.span().end()};
  return read_file(std::get<ImportOutboard::TempFile>(computed.outboard.value).guard.path());
}

// One copy_and_compute_outboard_blocking of `size` bytes of `source` into `copy`, with the copy
// progress it reported.
struct CopyRun {
  IoResult<ComputedOutboard> computed;
  // Offsets in the order reported, including one that the callback then refused.
  std::vector<std::uint64_t> progress;
};
CopyRun copy_and_hash(const fs::path& source, const fs::path& copy, std::uint64_t size,
                      const StoreOptions& options,
                      std::optional<IoError> refuse_at_second = std::nullopt) {
  auto from = File::open_read(source);
  auto to = File::create_truncate(copy);
  if (!from || !to)
    ADD_FAILURE() << "cannot open the files";
  std::vector<std::uint64_t> progress;
  OutboardWatch watch{[&](std::uint64_t offset) -> IoResult<void> {
                        progress.push_back(offset);
                        // The offset is recorded before the check, so the first call passes and
                        // the second fails, with the copy already under way.
                        if (refuse_at_second && progress.size() == 2)
                          return std::unexpected(*refuse_at_second);
                        return {};
                      },
                      {}};
  auto computed = copy_and_compute_outboard_blocking(*from, *to, size, options, watch);
  // The callback holds a reference to `progress`, so the vector may be moved out only once the
  // copy has returned.
  return {std::move(computed), std::move(progress)};
}

TEST(CopyAndOutboard, TheCopyAndTheOutboardOfWhatItWrote) {
  TempDir dir;
  const StoreOptions options = options_new(dir.path() / "store");
  // No store is opened in this test, so nothing else makes the folder that temp outboards go to.
  fs::create_directories(options.temp_dir);
  const fs::path source = dir.path() / "source", copy = dir.path() / "copy";
  // One group, two groups, an outboard in memory on one thread, one in a file on the threads of
  // the copy.
  for (const std::size_t size : {10000ul, 20000ul, 3000000ul, (9ul << 20) + 123}) {
    SCOPED_TRACE(size);
    const auto data = make_data(size, static_cast<std::uint32_t>(size) + 3);
    write_file(source, data);
    auto run = copy_and_hash(source, copy, size, options);
    ASSERT_TRUE(run.computed) << run.computed.error().text();
    // The reference is computed from the source bytes in one pass. The 10000 byte case has no
    // pairs, 20000 bytes have one of 64 bytes, and the largest has 577 groups and so 576 pairs.
    const auto expected = vt::outboard_compute_in_memory(data, 4);
    EXPECT_EQ(run.computed->hash, Hash(expected.root));
    EXPECT_TRUE(outboard_bytes(*run.computed) == expected.data);
    EXPECT_TRUE(read_file(copy) == data);
    ASSERT_FALSE(run.progress.empty());
    EXPECT_EQ(run.progress.front(), 0u);
    // Offsets are block starts, so even the last one lies below the size. They may not go
    // backwards either, including when several threads work on the copy.
    EXPECT_LT(run.progress.back(), size);
    EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
  }

  const std::size_t size = 6 << 20;
  const auto data = make_data(size + 5000, 91);
  write_file(source, data);
  // A source that grew since its size was read is copied and hashed up to the size.
  {
    // This run lives in a block of its own so that its result, and an outboard temp file it may
    // hold, is gone before the checks below that the temp folder is empty.
    auto run = copy_and_hash(source, copy, size, options);
    ASSERT_TRUE(run.computed) << run.computed.error().text();
    const auto first = std::span(data).first(size);
    EXPECT_EQ(run.computed->hash, Hash(vt::outboard_compute_in_memory(first, 4).root));
    EXPECT_EQ(fs::file_size(copy), size);
  }
  // One that was cut short fails, and leaves no outboard file behind.
  for (const std::uint64_t claimed :
       {std::uint64_t{size} + 5001, std::uint64_t{size} + (3 << 20)}) {
    // The source has 6 MiB + 5000 bytes. The first claim is one byte too long, so only the very
    // end is missing; the second is short by nearly 3 MiB.
    auto run = copy_and_hash(source, copy, claimed, options);
    ASSERT_FALSE(run.computed);
    EXPECT_EQ(run.computed.error().kind(), IoErrorKind::kUnexpectedEof);
    EXPECT_EQ(run.computed.error().text(), "failed to fill whole buffer");
    EXPECT_TRUE(fs::is_empty(options.temp_dir));
  }
  // A consumer that went away stops the copy with its error.
  auto stopped = copy_and_hash(source, copy, size, options,
                               IoError(IoErrorKind::kBrokenPipe, "the consumer went away"));
  // The source is long enough here, so the only possible cause of the failure is the refused
  // progress call.
  ASSERT_FALSE(stopped.computed);
  EXPECT_EQ(stopped.computed.error().kind(), IoErrorKind::kBrokenPipe);
  EXPECT_TRUE(fs::is_empty(options.temp_dir));
}

TEST(FileOps, PathsAndFlushes) {
  EXPECT_TRUE(path_is_absolute("/home/me/file"));
  // Windows drive and share paths count as relative, since only a leading slash makes a path
  // absolute here.
  for (const char* relative : {"file", "./file", "C:\\Users\\me", "C:/file", "\\\\server\\share"})
    EXPECT_FALSE(path_is_absolute(relative)) << relative;
  TempDir dir;
  const fs::path file = dir.path() / "read-only";
  write_file(file, bytes(10, 1));
  ::chmod(file.c_str(), 0444);
  ASSERT_TRUE(sync_file_at_path(file));
  struct stat st;
  ::stat(file.c_str(), &st);
  // Flushing a read-only file succeeds and leaves the owner's write permission set, so the mode
  // changes as a side effect.
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_FALSE(sync_file_at_path(dir.path() / "missing"));
}

TEST(CleanTempDir, RemovesFilesAndLeavesFolders) {
  TempDir dir;
  fs::create_directories(dir.path() / "temp" / "folder");
  write_file(dir.path() / "temp" / "abc.temp", bytes(3, 1));
  write_file(dir.path() / "temp" / "other.name", bytes(3, 1));
  clean_temp_dir(dir.path() / "temp");
  // Files go whatever their extension; a folder is left in place.
  EXPECT_EQ(folder_names(dir.path() / "temp"), (std::vector<std::string>{"folder"}));
  // Capturing starts after the first cleaning, so the single warning belongs to the missing
  // folder, which is logged and not thrown.
  LogCapture log("ovra_blobs::store::fs", "warn");
  clean_temp_dir(dir.path() / "missing");
  EXPECT_EQ(log.matching("failed to read directory").size(), 1u);
}

TEST(PartialMemStorage, PersistsToFilesAndToACompleteBlob) {
  TempDir dir;
  StoreOptions options = options_new(dir.path());
  fs::create_directories(options.data_dir);
  auto [protect, deletes] = delete_set_new(options.paths());
  const auto data = make_data(100000, 34);
  const Hash hash = Hash::of(data);
  const HashFiles files{hash, options, protect};
  // The first group only: to files, with one sizes slot.
  {
    PartialMemStorage mem;
    auto items = verified_items(data, chunks({0, 16}));
    ASSERT_TRUE(partial_mem_write_batch(mem, data.size(), items));
    // The test sets the bitfield by hand; it has to name the same chunks as the batch just
    // written.
    mem.bitfield = Bitfield{data.size(), chunks({0, 16})};
    auto on_files = persist_partial_to_files(std::move(mem), files);
    ASSERT_TRUE(on_files) << on_files.error().text();
    const auto sizes = read_file(options.data_dir / (hash.to_hex() + ".sizes4"));
    ASSERT_EQ(sizes.size(), 8u);
    std::uint64_t size = 0;
    // The slot is little-endian, so it is rebuilt from the top byte down. 100000 is 0x0186A0: the
    // value goes from 0x01 to 0x0186 to 0x0186A0.
    for (int i = 7; i >= 0; --i)
      size = (size << 8) | sizes[i];
    EXPECT_EQ(size, data.size());
    // Persisting to files writes no bitfield file.
    EXPECT_FALSE(fs::exists(options.data_dir / (hash.to_hex() + ".bitfield")));
  }
  // A whole small blob: in memory, no file at all.
  {
    const auto small = make_data(10000, 35);
    const Hash small_hash = Hash::of(small);
    PartialMemStorage mem;
    auto items = verified_items(small, vt::ChunkRanges::all());
    ASSERT_TRUE(partial_mem_write_batch(mem, small.size(), items));
    mem.bitfield = Bitfield::complete(small.size());
    auto complete = persist_complete(std::move(mem), HashFiles{small_hash, options, protect});
    ASSERT_TRUE(complete);
    // 10000 bytes fit in one group: the data stays inline and there are no pairs to keep, hence an
    // outboard that is not needed.
    EXPECT_TRUE(complete->state.as_complete()->data_location.is_inline());
    EXPECT_TRUE(std::holds_alternative<OutboardLocation::NotNeeded>(
        complete->state.as_complete()->outboard_location.value));
    EXPECT_FALSE(fs::exists(options.data_dir / (small_hash.to_hex() + ".data")));
  }
}

TEST(PartialFileStorage, FilesThatComeUpShortKeepTheBlobPartial) {
  TempDir dir;
  StoreOptions options = options_new(dir.path());
  fs::create_directories(options.data_dir);
  auto [protect, deletes] = delete_set_new(options.paths());
  const auto data = make_data(10 * 16384, 36);
  const Hash hash = Hash::of(data);
  const HashFiles files{hash, options, protect};
  PartialMemStorage mem;
  auto items = verified_items(data, vt::ChunkRanges::all());
  ASSERT_TRUE(partial_mem_write_batch(mem, data.size(), items));
  mem.bitfield = Bitfield{data.size(), chunks({0, 16})};
  auto on_files = persist_partial_to_files(std::move(mem), files);
  ASSERT_TRUE(on_files) << on_files.error().text();
  // The bitfield says complete, but the outboard file ends in its first pair.
  on_files->bitfield = Bitfield::complete(data.size());
  // Ten groups need nine pairs, 576 bytes. Ten bytes do not hold even one pair of 64.
  fs::resize_file(options.data_dir / (hash.to_hex() + ".outboard4"), 10);
  // The batch is empty and its bitfield adds no ranges. The stored bitfield already says complete,
  // so the call still tries to finish the blob and meets the short outboard.
  auto outcome = write_partial_batch(VerifiedFileStorage{std::move(*on_files)}, {},
                                     Bitfield{data.size(), {}}, files);
  ASSERT_TRUE(outcome) << outcome.error().text();
  // The storage was moved into the call, so the failure travels inside a successful outcome along
  // with the storage. A plain error would lose the blob's open files.
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->kind(), IoErrorKind::kUnexpectedEof);
  const auto* partial = std::get_if<PartialFileStorage>(&outcome->storage.value);
  ASSERT_NE(partial, nullptr);
  EXPECT_FALSE(partial->bitfield.is_complete());
  // The bitfield handed back for recording must be incomplete as well, or the record would
  // contradict the partial storage.
  ASSERT_TRUE(outcome->record);
  EXPECT_FALSE(outcome->record->is_complete());
}

}  // namespace
}  // namespace ovra_blobs::testing

namespace ovra_blobs::testing {
namespace {

// A partial blob on files of `n` bytes, its sizes file saying n.
VerifiedFileStorage partial_on_files(const fs::path& dir, std::size_t n) {
  // The size is part of the file names, so blobs of different sizes can share one folder.
  const auto name = std::to_string(n);
  // The data file is exactly n bytes long; the reader test finds the end of the file by this
  // length.
  write_file(dir / (name + ".data"), bytes(n, 3));
  write_file(dir / (name + ".outboard"), {});
  std::vector<std::uint8_t> slot(8);
  for (int i = 0; i < 8; ++i)
    slot[i] = static_cast<std::uint8_t>(n >> (8 * i));
  write_file(dir / (name + ".sizes"), slot);
  // The files are opened only after all three are written, and for reading only.
  auto open = [&](const char* ext) { return share_file(*File::open_read(dir / (name + ext))); };
  return VerifiedFileStorage{
      PartialFileStorage{Bitfield{}, open(".data"), open(".outboard"), open(".sizes")}};
}

// The size a reader gets belongs to the files it gets, while writes replace the state between
// the two: a view of 100 bytes always comes with 100, one of 200 with 200.
TEST(VerifiedFileHandle, AReaderSizeAndFilesComeFromOneState) {
  TempDir dir;
  const auto small = partial_on_files(dir.path(), 100);
  const auto large = partial_on_files(dir.path(), 200);
  VerifiedFileHandle handle;
  // A state is in place before the readers start, so they have something to read from the first
  // round.
  run(handle.set_storage(small));
  std::atomic<bool> done{false};
  auto writer = [&]() -> Task<> {
    // Small is already set, so starting with large makes every step a real change of state.
    for (int i = 0; i < 4000; ++i)
      (void)co_await handle.set_storage(i % 2 == 0 ? large : small);
    done = true;
  };
  auto reader = [&]() -> Task<std::pair<int, int>> {
    int reads = 0, mismatched = 0;
    while (!done) {
      // A read that gives nothing is retried and not counted, which is why the read count is
      // checked at the end.
      auto got = co_await handle.reader_with_size();
      if (!got)
        continue;
      ++reads;
      std::array<std::uint8_t, 1> probe;
      // The byte at size - 1 must exist and the one at size must not. Size 100 with the 200 byte
      // file would read a byte at 100, and size 200 with the 100 byte file would read none at 199,
      // so either mix is caught.
      auto last = got->view.data.read_at(got->size - 1, probe);
      auto past = got->view.data.read_at(got->size, probe);
      if (!last || *last != 1 || !past || *past != 0)
        ++mismatched;
    }
    co_return std::pair(reads, mismatched);
  };
  // The reader coroutines use the captures of the lambda `reader`, so it and the variables it
  // refers to must outlive them; join_all below waits for both tasks.
  ombrik::async::TaskSet<std::pair<int, int>> readers(runtime().executor());
  readers.spawn(reader());
  readers.spawn(reader());
  // Both readers are spawned before this, so they run against the writes. It returns once the
  // writer has set `done`, which ends their loops.
  run(writer());
  auto outcomes = run(readers.join_all());
  for (auto& outcome : outcomes) {
    ASSERT_TRUE(outcome);
    // Without a single read, zero mismatches would prove nothing.
    EXPECT_GT(outcome->first, 0);
    EXPECT_EQ(outcome->second, 0) << "of " << outcome->first << " reads";
  }
}

}  // namespace
}  // namespace ovra_blobs::testing
