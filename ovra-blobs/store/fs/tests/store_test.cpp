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

}  // namespace
}  // namespace ovra_blobs::testing
