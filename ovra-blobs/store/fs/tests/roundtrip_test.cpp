// Content in and out of a real store folder: every way of importing, at the sizes where the
// layout changes, checked against b3sum, the files the store keeps (the outboard against a plain
// walk of the tree), and the exports before and after a reopen.
#include <gtest/gtest.h>

#include "ovra-blobs/api/rules.hpp"
#include "ovra-blobs/store/fs/tests/store_fixture.hpp"

namespace ovra_blobs::testing {
namespace {

enum class Way { Bytes, Stream, PathCopy, PathReference };

const char* way_name(Way way) {
  switch (way) {
    case Way::Bytes:
      return "Bytes";
    case Way::Stream:
      return "Stream";
    case Way::PathCopy:
      return "PathCopy";
    case Way::PathReference:
      return "PathReference";
  }
  return "?";
}

// Whether the store holds the whole blob verifiably: its verified export ends with Done.
bool verifies(Store& store, const Hash& hash) {
  auto items = export_verified(store, hash, verified_tree::ChunkRanges::all());
  if (hash == Hash::empty())
    return items.size() == 1;
  return !items.empty() && std::holds_alternative<VerifiedExportItem::Done>(items.back().value);
}

// The data of every leaf of a whole verified export, in order.
std::vector<std::uint8_t> verified_content(Store& store, const Hash& hash) {
  std::vector<std::uint8_t> out;
  for (const auto& item : export_verified(store, hash, verified_tree::ChunkRanges::all())) {
    if (const auto* leaf = std::get_if<VerifiedExportItem::Leaf>(&item.value)) {
      EXPECT_EQ(leaf->offset, out.size());
      out.insert(out.end(), leaf->data.span().begin(), leaf->data.span().end());
    }
  }
  return out;
}

class RoundTrip : public ::testing::TestWithParam<std::tuple<std::size_t, Way>> {};

TEST_P(RoundTrip, ImportsExportsAndReopens) {
  const auto [size, way] = GetParam();
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  const auto data = make_data(size, static_cast<std::uint32_t>(size) + 7);
  const fs::path source = dir.path() / "source";
  write_file(source, data);
  const std::string reference = b3sum(source);
  ASSERT_EQ(reference.size(), 64u) << "b3sum is needed as the outside reference";

  IoResult<TempTag> tag(std::unexpect, IoError(IoErrorKind::kOther, "not run"));
  switch (way) {
    case Way::Bytes:
      tag = import_bytes(s.store(), data);
      break;
    case Way::Stream:
      tag = import_stream(s.store(), data, {1000, 7, 65537, (1 << 20) + 3});
      break;
    case Way::PathCopy:
      tag = import_path(s.store(), source, ImportMode::Copy);
      break;
    case Way::PathReference:
      tag = import_path(s.store(), source, ImportMode::TryReference);
      break;
  }
  ASSERT_TRUE(tag) << tag.error().text();
  const Hash hash = tag->hash();
  EXPECT_EQ(hash.to_hex(), reference);
  wait_idle(s.store());
  EXPECT_TRUE(folder_names(s.temp_dir()).empty());

  // The layout: inline rows up to 16384 bytes of data or outboard, files above; the user's file
  // itself for a large reference import where the file system cannot clone, and a clone of it
  // (a data file of the store's own) where it can.
  const bool clones = folder_clones(dir.path());
  const bool external = way == Way::PathReference && size > 16384 && !clones;
  const std::uint64_t outboard = verified_tree::HashTree{size, 4}.outboard_size();
  EXPECT_EQ(fs::exists(s.data_file(hash)), size > 16384 && !external);
  EXPECT_EQ(fs::exists(s.outboard_file(hash)), outboard > 16384);
  EXPECT_FALSE(fs::exists(s.sizes_file(hash)));
  if (outboard > 16384) {
    // The outboard file byte for byte as one thread's post-order walk writes it.
    const verified_tree::HashTree tree{size, 4};
    std::vector<std::uint8_t> walked(outboard, 0);
    verified_tree::MemSource from(data);
    auto root = verified_tree::outboard_fill(from, tree, walked, verified_tree::HashMode::plain());
    ASSERT_TRUE(root);
    EXPECT_EQ(Hash(*root), hash);
    EXPECT_TRUE(read_file(s.outboard_file(hash)) == walked);
  }
  if (size == 0) {
    EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::NotFound{}});
  } else {
    EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::Complete{size}});
  }

  ASSERT_TRUE(verifies(s.store(), hash));
  if (way == Way::PathReference && clones && size > 0) {
    // The store's clone does not follow later edits of the user's file.
    std::fstream edit(source, std::ios::in | std::ios::out | std::ios::binary);
    edit.put(static_cast<char>(data[0] ^ 0x55));
    edit.close();
    EXPECT_TRUE(verifies(s.store(), hash));
    write_file(source, data);
  }
  if (size <= (1 << 20)) {
    EXPECT_EQ(verified_content(s.store(), hash), data);
  }
  const fs::path copy = dir.path() / "out" / "copy";
  auto exported = export_path(s.store(), hash, copy);
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_EQ(*exported, size);
  EXPECT_TRUE(read_file(copy) == data);

  // A reference export, then an edit of the exported file: the store's copy still verifies.
  const fs::path referenced = dir.path() / "out" / "referenced";
  auto by_reference = export_path(s.store(), hash, referenced, ExportMode::TryReference);
  ASSERT_TRUE(by_reference) << by_reference.error().text();
  if (size > 0) {
    std::fstream edit(referenced, std::ios::in | std::ios::out | std::ios::binary);
    edit.seekp(static_cast<std::streamoff>(size / 2));
    edit.put(static_cast<char>(data[size / 2] ^ 0x55));
  }
  EXPECT_TRUE(verifies(s.store(), hash));

  { auto dropped = std::move(*tag); }
  s.close();
  s.open_or_fail();
  const fs::path again = dir.path() / "out" / "again";
  auto reopened = export_path(s.store(), hash, again);
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_TRUE(read_file(again) == data);
  EXPECT_TRUE(verifies(s.store(), hash));
}

// The progress of a large path import, whose groups are hashed on several threads at once: it
// keeps the stream's rules (outboard offsets never go back, none past the size) and ends with
// the blob's hash.
TEST(RoundTripProgress, ALargePathImportReportsInOrder) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  const std::size_t size = (50 << 20) + 5;
  const auto data = make_data(size, 11);
  const fs::path source = dir.path() / "source";
  write_file(source, data);
  const std::string reference = b3sum(source);
  for (const ImportMode mode : {ImportMode::Copy, ImportMode::TryReference}) {
    SCOPED_TRACE(mode == ImportMode::Copy ? "copy" : "reference");
    const auto items = import_items(s.store().blobs_import_path(source, mode));
    ASSERT_FALSE(items.empty());
    api::proto::rules::AddProgressRules rules;
    std::uint64_t last = 0;
    for (const auto& item : items) {
      auto step = rules.step(item);
      ASSERT_TRUE(step) << step.error().text();
      if (const auto* p = std::get_if<ImportItem::OutboardProgress>(&item.value)) {
        EXPECT_GE(p->offset, last);
        last = p->offset;
      }
    }
    const auto* done = std::get_if<ImportItem::Done>(&items.back().value);
    ASSERT_NE(done, nullptr) << items.back().debug();
    EXPECT_EQ(done->tag.hash().to_hex(), reference);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, RoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 16384, 16385, 4210688, 4210689,
                                                              50 << 20),
                                            ::testing::Values(Way::Bytes, Way::Stream,
                                                              Way::PathCopy, Way::PathReference)),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "_" +
                                  way_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace ovra_blobs::testing
