/*
 * Runs a store in a temporary folder through imports and exports and checks what ends up on disk.
 * Each test opens a StoreDir, imports generated bytes under a temp tag and exports them by hash.
 * The first also closes and reopens the store on the same folder; the other two repeat their
 * checks over three sizes and both export modes. The sync test reads a process-wide list of
 * recorded syncs, so it has to clear that list before each export it measures.
 */
#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/tests/store_fixture.hpp"
#include "ovra-blobs/store/fs/tests/sync_spy.hpp"

namespace ovra_blobs::testing {
namespace {

TEST(Store, OpensAnEmptyFolderAndKeepsABlob) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  EXPECT_TRUE(fs::is_directory(s.data_dir()));
  EXPECT_TRUE(fs::is_directory(s.temp_dir()));
  EXPECT_TRUE(fs::exists(s.db()));
  const auto data = make_data(100000);
  auto tag = import_bytes(s.store(), data);
  ASSERT_TRUE(tag) << tag.error().text();
  EXPECT_EQ(tag->hash(), Hash::of(data));
  wait_idle(s.store());
  EXPECT_TRUE(folder_names(s.temp_dir()).empty());
  auto exported = export_path(s.store(), tag->hash(), dir.path() / "out");
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(read_file(dir.path() / "out"), data);
  // Copied out because the block below moves the tag away and ends it: after the reopen the blob
  // has to be found by its hash alone.
  const Hash hash = tag->hash();
  { auto dropped = std::move(*tag); }
  s.close();
  s.open_or_fail();
  auto again = export_path(s.store(), hash, dir.path() / "again");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(read_file(dir.path() / "again"), data);
}

// Export targets: the name the caller gives, absolute only, written whole by a rename so that a
// link there is replaced and what it pointed at is left alone; for every data layout.
TEST(Store, ExportTargetsAreReplacedNeverWrittenThrough) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  const fs::path victim = dir.path() / "victim";
  const std::vector<std::uint8_t> kept(100, 0x42);
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{100000}}) {
    SCOPED_TRACE(size);
    const auto data = make_data(size, static_cast<std::uint32_t>(size) + 3);
    auto tag = import_bytes(s.store(), data);
    ASSERT_TRUE(tag) << tag.error().text();
    for (const ExportMode mode : {ExportMode::Copy, ExportMode::TryReference}) {
      write_file(victim, kept);
      const fs::path target = dir.path() / "out" / "link";
      fs::create_directories(target.parent_path());
      // Removes the link itself, not the victim, and accepts a missing name. Each pass needs it
      // because the export before left a regular file here, and create_symlink fails on an
      // existing path.
      fs::remove(target);
      fs::create_symlink(victim, target);
      auto exported = export_path(s.store(), tag->hash(), target, mode);
      ASSERT_TRUE(exported) << exported.error().text();
      EXPECT_FALSE(fs::is_symlink(target));
      EXPECT_TRUE(read_file(target) == data);
      EXPECT_TRUE(read_file(victim) == kept);
      // Nothing is left beside the target.
      EXPECT_EQ(folder_names(target.parent_path()), (std::vector<std::string>{"link"}));
    }
    auto relative = export_path(s.store(), tag->hash(), "out/relative");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text(), "path is not absolute");
    // A relative path would resolve against the working directory of the process, so that is where
    // a stray file would show.
    EXPECT_FALSE(fs::exists(fs::current_path() / "out" / "relative"));
  }
}

// An exported file is the caller's to keep: for every data layout and mode, the file is synced
// under its temporary name before the rename puts it in place, and its folder after.
TEST(Store, ExportsAreSyncedBeforeAndAfterTheirRename) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  const fs::path folder = dir.path() / "kept";
  fs::create_directories(folder);
  // The recorded paths come from /proc/self/fd, which gives resolved names, so a temporary folder
  // reached through a link would not match otherwise.
  const std::string canonical = fs::canonical(folder).string();
  for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{100000}}) {
    const auto data = make_data(size, static_cast<std::uint32_t>(size) + 5);
    auto tag = import_bytes(s.store(), data);
    ASSERT_TRUE(tag) << tag.error().text();
    for (const ExportMode mode : {ExportMode::Copy, ExportMode::TryReference}) {
      SCOPED_TRACE(std::to_string(size) + (mode == ExportMode::Copy ? " copy" : " reference"));
      clear_recorded_syncs();
      auto exported = export_path(s.store(), tag->hash(), folder / "file", mode);
      ASSERT_TRUE(exported) << exported.error().text();
      EXPECT_TRUE(read_file(folder / "file") == data);
      const auto syncs = recorded_syncs();
      std::optional<std::size_t> file_synced, folder_synced;
      for (std::size_t i = 0; i < syncs.size(); ++i) {
        const std::string& path = syncs[i].path;
        // The descriptor's name is read at the moment of the sync, so a .tmp name shows that the
        // rename had not happened yet. A folder sync counts only after such an entry: the list
        // [temp file, folder] sets 0 and 1, while [folder, temp file] leaves folder_synced empty.
        if (path.starts_with(canonical + "/.file.") && path.ends_with(".tmp"))
          file_synced = i;
        if (path == canonical && file_synced)
          folder_synced = i;
      }
      EXPECT_TRUE(file_synced) << "the exported file was not synced before its rename";
      EXPECT_TRUE(folder_synced) << "its folder was not synced after the rename";
    }
  }
}

}  // namespace
}  // namespace ovra_blobs::testing
