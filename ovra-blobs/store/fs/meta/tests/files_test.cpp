// Positioned file access, temporary-file guards, the bitfield file, per-hash file names, the
// delete set on its own, and the import record's debug form.
#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/meta/bitfield_file.hpp"
#include "ovra-blobs/store/fs/meta/import_entry.hpp"
#include "ovra-blobs/store/fs/meta/tests/meta_fixture.hpp"
#include "platform/blake3/blake3.hpp"

namespace ovra_blobs {
namespace {

using namespace ovra_blobs::testing;
using Bytes = std::vector<std::uint8_t>;

// Offsets are absolute and each check builds on the file left by the one before: eight bytes, four
// zeros and then "abcd".
TEST(PositionedAccess, WholeBuffersAtOffsets) {
  TempDir dir;
  const auto path = dir.path() / "f";
  auto file = File::open_rw_create(path);
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write_all_at(4, bytes_of("abcd")));
  // The length is given because the text starts with zero bytes; without it the string would end
  // at the first one and be empty.
  EXPECT_EQ(read_file(path), std::string("\0\0\0\0abcd", 8));
  Bytes out(3);
  ASSERT_TRUE(file->read_exact_at(5, out));
  EXPECT_EQ(out, bytes_of("bcd"));
  // Fewer bytes than asked for: an unexpected end; none asked for: fine anywhere.
  auto short_read = file->read_exact_at(6, out);
  // Only offsets 6 and 7 hold data, so a read of three bytes at 6 cannot be filled.
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(short_read.error().text(), "failed to fill whole buffer");
  EXPECT_TRUE(file->read_exact_at(1000, std::span<std::uint8_t>()));
  // Unlike read_exact_at, read_at reports the end of the file as a count of 0 and not as an error.
  EXPECT_EQ(file->read_at(100, out).value(), 0u);
  // The offset is 2^64 - 2, so adding the two bytes would wrap round to 0. The write is refused
  // before it changes anything, as the unchanged length of 8 shows.
  auto too_far = file->write_all_at(~std::uint64_t{0} - 1, bytes_of("xy"));
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error().kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(file->len().value(), 8u);
  ASSERT_TRUE(file->set_len(2));
  EXPECT_EQ(file->read_all().value(), (Bytes{0, 0}));
  EXPECT_TRUE(file->sync_data());
  // A file opened for reading only refuses writes with the system's error.
  auto reader = File::open_read(path);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(reader->write_all_at(0, bytes_of("z")));
  // open_rw does not create a missing file, which is what sets it apart from open_rw_create.
  EXPECT_EQ(File::open_rw(dir.path() / "missing").error().kind(), IoErrorKind::kNotFound);
}

// Codes with a kind of their own map to it; EIO stands for those that fall back to kOther.
TEST(PositionedAccess, ErrorKindsFollowTheSystemError) {
  struct Case {
    int code;
    IoErrorKind kind;
  };
  const Case cases[] = {{ENOENT, IoErrorKind::kNotFound},      {EINTR, IoErrorKind::kInterrupted},
                        {EINVAL, IoErrorKind::kInvalidInput},  {EBUSY, IoErrorKind::kResourceBusy},
                        {EXDEV, IoErrorKind::kCrossesDevices}, {EIO, IoErrorKind::kOther}};
  for (const Case& c : cases)
    EXPECT_EQ(IoError::from_errno(c.code).kind(), c.kind) << c.code;
}

TEST(PositionedAccess, RenameAndRemove) {
  TempDir dir;
  write_file(dir.path() / "a", "new");
  write_file(dir.path() / "b", "old");
  ASSERT_TRUE(rename_replace(dir.path() / "a", dir.path() / "b"));
  EXPECT_EQ(read_file(dir.path() / "b"), "new");
  // The value tells whether a file was there to remove, so a second removal succeeds with false. A
  // rename from a missing source, in contrast, is an error.
  EXPECT_EQ(remove_file_if_exists(dir.path() / "b").value(), true);
  EXPECT_EQ(remove_file_if_exists(dir.path() / "b").value(), false);
  EXPECT_EQ(rename_replace(dir.path() / "none", dir.path() / "c").error().kind(),
            IoErrorKind::kNotFound);
  EXPECT_TRUE(sync_file_system(dir.path()));
}

// The blocks below reuse one temporary path in turn, so each depends on the state in which the
// previous guard left it. The guard does not create the file: write_file does, and the guard only
// decides what happens to it at the end of the scope.
TEST(TempFileGuard, OwnsItsFileUntilPersisted) {
  TempDir dir;
  const StorePaths paths{dir.path() / "data", dir.path()};
  const auto temp = temp_file_path(paths);
  EXPECT_EQ(temp.parent_path(), dir.path());
  // A name is 32 characters followed by the five of ".temp".
  EXPECT_EQ(temp.filename().string().size(), 32u + 5u);
  EXPECT_TRUE(temp.filename().string().ends_with(".temp"));
  EXPECT_NE(temp_file_name(), temp_file_name());

  {  // released: removed
    TempFileGuard guard(temp);
    write_file(guard.path(), "x");
  }
  EXPECT_FALSE(fs::exists(temp));
  {  // persisted over an existing target: replaced, and nothing removed afterwards
    write_file(dir.path() / "target", "old");
    TempFileGuard guard(temp);
    write_file(guard.path(), "new");
    ASSERT_TRUE(std::move(guard).persist(dir.path() / "target"));
    // A successful persist empties the guard, so its destructor has no path left to remove.
    EXPECT_EQ(guard.debug(), "TempFileGuard(None)");
  }
  EXPECT_EQ(read_file(dir.path() / "target"), "new");
  {  // a failed rename: the temporary file is removed by the consumed guard
    TempFileGuard guard(temp);
    write_file(guard.path(), "x");
    // The rename fails because the target's folder does not exist.
    auto failed = std::move(guard).persist(dir.path() / "no such folder" / "t");
    EXPECT_FALSE(failed);
  }
  EXPECT_FALSE(fs::exists(temp));
  {  // deleted by someone else: nothing visible happens
    TempFileGuard guard(temp);
    write_file(guard.path(), "x");
    fs::remove(temp);
  }
  {  // taken: left alone
    TempFileGuard guard(temp);
    write_file(guard.path(), "kept");
    EXPECT_EQ(std::move(guard).take(), temp);
  }
  EXPECT_EQ(read_file(temp), "kept");
  // The statement runs in a child process, so its abort does not end this test. Once take() has
  // given the path away, asking the guard for it is a fatal error and not an empty path.
  EXPECT_DEATH(
      {
        TempFileGuard guard(temp);
        (void)std::move(guard).take();
        (void)guard.path();
      },
      "temp path already persisted");
}

// The file is a 32-byte BLAKE3 hash followed by the encoded list that it covers. Reading with true
// hands out the value and empties the file, and an empty file then reads as dirty until it is
// written again.
TEST(BitfieldFile, WriteReadAndMarkDirty) {
  TempDir dir;
  const auto path = dir.path() / "x.bitfield";
  const Bitfield value =
      Bitfield::make(*ChunkRanges::from_boundaries(std::vector<std::uint64_t>{0, 3, 9}), 100000);
  ASSERT_TRUE(write_bitfield_file(path, value));
  const std::string stored = read_file(path);
  // Has to hold before the list is cut out below, since an iterator 32 bytes past the start of a
  // shorter string would be invalid.
  ASSERT_GE(stored.size(), 32u);
  Bytes list(stored.begin() + 32, stored.end());
  Bytes expected_list;
  encode_u64_list(value, expected_list);
  EXPECT_EQ(list, expected_list);
  const auto hash = blake3::hash(list);
  EXPECT_EQ(stored.substr(0, 32), std::string(hash.begin(), hash.end()));

  EXPECT_EQ(read_bitfield_file(path, true).value(), value);
  // Taken: the file is now empty.
  auto second = read_bitfield_file(path, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ(second.error().text(), "File marked dirty");

  struct Bad {
    std::string contents;
    IoErrorKind kind;
    std::string text;
  };
  const auto empty_hash = blake3::hash({});
  // The cases fail at successive checks: five bytes cannot hold a hash, 40 bytes are a hash and
  // eight list bytes that do not match it, and a bare matching hash gets as far as the decoder,
  // whose error has kind kOther.
  const Bad bad[] = {
      {"short", IoErrorKind::kInvalidData, "File too short"},
      {std::string(40, 'z'), IoErrorKind::kInvalidData, "Hash mismatch"},
      // The hash of no bytes passes the check; an empty list does not decode.
      {std::string(empty_hash.begin(), empty_hash.end()), IoErrorKind::kOther,
       "unexpected end of input"},
  };
  for (const Bad& b : bad) {
    write_file(path, b.contents);
    auto got = read_bitfield_file(path, false);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().kind(), b.kind);
    EXPECT_EQ(got.error().text(), b.text);
    // A damaged file is emptied even though the read was asked not to mark it, so the next read
    // finds it dirty.
    EXPECT_EQ(read_file(path), "");
  }
  // A missing file is told apart from a dirty one by its kind.
  EXPECT_EQ(read_bitfield_file(dir.path() / "none", false).error().kind(), IoErrorKind::kNotFound);
}

TEST(FileNames, PerHashFiles) {
  const StorePaths paths = StorePaths::under("/r");
  const Hash h = Hash::empty();
  EXPECT_EQ(data_file_path(paths, h), "/r/data/" + h.to_hex() + ".data");
  EXPECT_EQ(outboard_file_path(paths, h), "/r/data/" + h.to_hex() + ".outboard4");
  EXPECT_EQ(sizes_file_path(paths, h), "/r/data/" + h.to_hex() + ".sizes4");
  EXPECT_EQ(bitfield_file_path(paths, h), "/r/data/" + h.to_hex() + ".bitfield");
  EXPECT_EQ(paths.temp_dir, "/r/temp");
}

// Both halves work on one shared queue: a batch adds files through the delete side, and the
// protect side takes them out again while the batch is still open.
TEST(DeleteSet, QueueProtectAndRelease) {
  TempDir dir;
  auto [protect, deletes] = delete_set_new(StorePaths{dir.path(), dir.path() / "temp"});
  const Hash a = Hash::of("a"), b = Hash::of("b");
  {
    auto batch = deletes.begin_batch();
    batch.queue(a, {FilePart::Sizes, FilePart::Data, FilePart::Sizes});
    // The cast makes a FilePart that stands for no file; queue() skips it, leaving only the
    // bitfield for b.
    const FilePart with_none[] = {FilePart::Bitfield, static_cast<FilePart>(kNoFilePart)};
    batch.queue(b, with_none);
    // Takes Data out of the queue. Outboard was not queued for a, so protecting it changes
    // nothing, and the repeated Sizes counts once.
    protect.protect(a, {FilePart::Data, FilePart::Outboard});
    std::vector<std::pair<Hash, FilePart>> want = {{a, FilePart::Sizes}, {b, FilePart::Bitfield}};
    // Which of the two hashes is smaller is not written down here, so the expected list is sorted
    // into the queue's order.
    std::sort(want.begin(), want.end());  // hashes ascending
    EXPECT_EQ(deletes.queued(), want);
  }  // released without a commit: emptied, nothing touched
  EXPECT_TRUE(deletes.queued().empty());
  write_file(sizes_file_path(deletes.paths(), a), "s");
  {
    auto batch = deletes.begin_batch();
    batch.queue(a, {FilePart::Sizes});
  }
  EXPECT_TRUE(fs::exists(sizes_file_path(deletes.paths(), a)));
  // A batch that queued nothing deletes nothing.
  deletes.begin_batch().delete_queued_files(true);
  // Also shows that the entry queued by the released batch did not carry over into this one.
  EXPECT_TRUE(fs::exists(sizes_file_path(deletes.paths(), a)));
}

TEST(ImportEntry, DebugForms) {
  TempDir dir;
  const auto bytes = SharedBytes::copy_of("twelve bytes");
  const auto outboard = SharedBytes::copy_of(std::string(64, 'p'));
  // In-memory parts print their length, 12 for the source and 64 for the outboard, and the
  // outboard its address as well, so the expected text is built from the same buffer.
  ImportEntry memory{Hash::of("twelve bytes"),
                     BlobFormat::Raw,
                     0,
                     {ImportDataSource::Memory{bytes}},
                     {ImportOutboard::Mem{outboard}}};
  EXPECT_EQ(memory.debug(),
            "ImportEntry { hash: " + memory.hash.debug() +
                ", format: Raw, scope: 0, source: Memory(12), outboard: Mem(size=64,addr=" +
                address_fingerprint(outboard.address()) + ") }");
  const auto temp = dir.path() / "x.temp";
  auto file = File::open_rw_create(temp);
  // The source owns both the guard and the open file. The file y.temp is never created, which its
  // guard tolerates when it is destroyed.
  ImportEntry temp_file{Hash::of("x"),
                        BlobFormat::HashSeq,
                        3,
                        {ImportDataSource::TempFile{TempFileGuard(temp), std::move(*file)}},
                        {ImportOutboard::TempFile{TempFileGuard(dir.path() / "y.temp")}}};
  EXPECT_EQ(temp_file.source.debug(), "TempFile(\"" + temp.string() + "\")");
  // A source file prints its path, an outboard file just the word.
  EXPECT_EQ(temp_file.outboard.debug(), "File");
  EXPECT_NE(temp_file.debug().find("format: HashSeq, scope: 3"), std::string::npos);
}

}  // namespace
}  // namespace ovra_blobs
