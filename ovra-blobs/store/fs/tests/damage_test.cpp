// Damaged files: a flipped byte in the data or the outboard of a complete blob stops its
// verified export exactly there, every fault of a partial blob's bitfield file leads to the
// bitfield being rebuilt from what verifies, and files shorter than a saved bitfield says keep
// the blob partial.
#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/meta/bitfield_file.hpp"
#include "ovra-blobs/store/fs/tests/crash_scenarios.hpp"
#include "verified-tree/hash_tree.hpp"

namespace ovra_blobs::testing {
namespace {

namespace vt = verified_tree;

void flip_byte(const fs::path& path, std::uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  const char c = static_cast<char>(f.get());
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x01));
}

TEST(Damage, AFlippedByteStopsTheVerifiedExportWhereItIs) {
  // 320 groups: data and outboard are both files.
  const auto data = make_data(320 * 16384, 21);
  const Hash hash = Hash::of(data);
  const vt::HashTree tree{data.size(), 4};
  // The node over groups 6 and 7 (chunks 96 to 127).
  const vt::TreeNode node{96 + 16 - 1};
  const struct Case {
    const char* name;
    bool in_outboard;
    std::string error;
    std::size_t leaves_before;
  } cases[] = {
      {"data of group 7", false, "LeafHashMismatch(ChunkNum(112))", 7},
      {"pair of node 111", true, "ParentHashMismatch(TreeNode(111))", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StoreDir s(dir.path() / "blobs");
    s.open_or_fail();
    ASSERT_TRUE(import_bytes(s.store(), data));
    wait_idle(s.store());
    if (c.in_outboard)
      flip_byte(s.outboard_file(hash), *vt::outboard_pair_offset(tree, node) * 64 + 40);
    else
      flip_byte(s.data_file(hash), 7 * 16384 + 1000);
    auto items = export_verified(s.store(), hash, vt::ChunkRanges::all());
    ASSERT_FALSE(items.empty());
    std::size_t leaves = 0;
    for (const auto& item : items) {
      if (const auto* leaf = std::get_if<VerifiedExportItem::Leaf>(&item.value)) {
        ++leaves;
        // Every piece that went out is the blob's own.
        EXPECT_TRUE(std::equal(leaf->data.span().begin(), leaf->data.span().end(),
                               data.begin() + static_cast<std::ptrdiff_t>(leaf->offset)));
      }
    }
    EXPECT_EQ(leaves, c.leaves_before);
    const auto* error = std::get_if<VerifiedExportItem::Error>(&items.back().value);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->error.text(), c.error);
    // Requests that do not touch the damage are still served.
    auto head = export_verified(s.store(), hash, chunks({0, 16}));
    EXPECT_TRUE(std::holds_alternative<VerifiedExportItem::Done>(head.back().value));
  }
}

TEST(Damage, EveryBitfieldFaultLeadsToARebuild) {
  const auto& data = crash_blob();
  const Hash hash = crash_hash();
  const struct Case {
    const char* fault;
    std::function<void(const fs::path&)> damage;
  } cases[] = {
      {"File marked dirty", [](const fs::path& p) { fs::resize_file(p, 0); }},
      {"File too short", [](const fs::path& p) { fs::resize_file(p, 10); }},
      {"Hash mismatch", [](const fs::path& p) { flip_byte(p, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    StoreDir s(dir.path() / "blobs");
    s.open_or_fail();
    ASSERT_TRUE(import_ranges(s.store(), data, first_half()));
    s.shutdown();
    ASSERT_GT(fs::file_size(s.bitfield_file(hash)), 32u);
    c.damage(s.bitfield_file(hash));
    LogCapture log("ovra_blobs::store::fs::verified_file", "trace");
    s.open_or_fail();
    EXPECT_EQ(first_bitfield(s.store(), hash), (Bitfield{data.size(), first_half()}));
    EXPECT_EQ(log.matching(c.fault).size(), 1u);
    EXPECT_EQ(log.matching("reconstructing bitfield from outboard").size(), 1u);
  }
}

TEST(Damage, FilesShorterThanTheSavedBitfieldKeepTheBlobPartial) {
  const auto& data = crash_blob();
  const Hash hash = crash_hash();
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  ASSERT_TRUE(import_ranges(s.store(), data, first_half()));
  s.shutdown();
  // The saved bitfield claims the whole blob, and the outboard ends after five pairs.
  ASSERT_TRUE(write_bitfield_file(s.bitfield_file(hash), Bitfield::complete(data.size())));
  fs::resize_file(s.outboard_file(hash), 5 * 64);
  LogCapture log("ovra_blobs::store::fs", "warn");
  s.open_or_fail();
  const Bitfield found = first_bitfield(s.store(), hash);
  EXPECT_EQ(found.size, data.size());
  EXPECT_FALSE(found.is_complete());
  EXPECT_TRUE((found.ranges - first_half()).is_empty()) << found.debug();
  EXPECT_EQ(log.matching("shorter than its bitfield says").size(), 1u);
  EXPECT_TRUE(std::holds_alternative<BlobStatus::Partial>(status(s.store(), hash).value));
  // Sent again whole, the blob completes and exports as it was.
  ASSERT_TRUE(import_ranges(s.store(), data, verified_tree::ChunkRanges::all()));
  EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::Complete{data.size()}});
  auto exported = export_path(s.store(), hash, dir.path() / "out");
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_TRUE(read_file(dir.path() / "out") == data);
}

}  // namespace
}  // namespace ovra_blobs::testing
