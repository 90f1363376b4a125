#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/tests/store_fixture.hpp"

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
    EXPECT_FALSE(fs::exists(fs::current_path() / "out" / "relative"));
  }
}

}  // namespace
}  // namespace ovra_blobs::testing
