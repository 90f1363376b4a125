// Verified data between two stores, and the exact item streams of the verified and byte-range
// exports.
#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/tests/store_fixture.hpp"

namespace ovra_blobs::testing {
namespace {

namespace vt = verified_tree;
using Item = VerifiedExportItem;

// An item in a short text, for comparing streams: "size 10240", "parent 7", "leaf 9216+1024",
// "done", "error LeafHashMismatch(ChunkNum(0))".
std::string describe(const Item& item) {
  if (const auto* s = std::get_if<Item::Size>(&item.value))
    return "size " + std::to_string(s->size);
  if (const auto* p = std::get_if<Item::Parent>(&item.value))
    return "parent " + std::to_string(p->node.value);
  if (const auto* l = std::get_if<Item::Leaf>(&item.value))
    return "leaf " + std::to_string(l->offset) + "+" + std::to_string(l->data.size());
  if (const auto* e = std::get_if<Item::Error>(&item.value))
    return "error " + e->error.text();
  return "done";
}

std::vector<std::string> describe(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(describe(item));
  return out;
}

std::string describe(const RangeExportItem& item) {
  if (const auto* s = std::get_if<RangeExportItem::Size>(&item.value))
    return "size " + std::to_string(s->size);
  if (const auto* d = std::get_if<RangeExportItem::Data>(&item.value))
    return "data " + std::to_string(d->offset) + "+" + std::to_string(d->data.size());
  return "error " + std::get<RangeExportItem::Error>(item.value).error.text();
}

std::vector<std::string> describe(const std::vector<RangeExportItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(describe(item));
  return out;
}

struct TwoStores : ::testing::Test {
  TwoStores() : a(dir.path() / "a"), b(dir.path() / "b") {
    a.open_or_fail();
    b.open_or_fail();
  }
  Hash put(std::span<const std::uint8_t> data) {
    auto tag = import_bytes(a.store(), data);
    EXPECT_TRUE(tag) << tag.error().text();
    tags.push_back(std::move(*tag));
    return tags.back().hash();
  }

  TempDir dir;
  StoreDir a, b;
  std::vector<TempTag> tags;
};

TEST_F(TwoStores, VerifiedTransferInSteps) {
  // 320 chunk groups: the outboard (319 pairs) is a file on both sides.
  const std::uint64_t size = 320 * 16384 - 100;
  const auto data = make_data(size, 3);
  const Hash hash = put(data);
  const std::uint64_t last_group = (size - 1) / 16384 * 16;
  const struct Step {
    const char* name;
    vt::ChunkRanges ranges;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> missing;  // a byte range B lacks
  } steps[] = {
      {"groups 1 and 3", chunks({16, 32, 48, 64}), std::pair(0, 100)},
      {"the last group", chunks({last_group}), std::pair(16384 * 5, 16384 * 5 + 1)},
      {"the rest", chunks({0, 16, 32, 48, 64, last_group}), std::nullopt},
  };
  vt::ChunkRanges sent;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto moved = transfer(a.store(), b.store(), hash, step.ranges);
    ASSERT_TRUE(moved) << moved.error().text();
    sent |= step.ranges;
    EXPECT_EQ(first_bitfield(b.store(), hash), Bitfield::make(sent, size));
    // What was sent can be read back as bytes; what was not is a missing range.
    const std::uint64_t start = sent.boundaries()[0].value * 1024;
    auto present = export_ranges(b.store(), hash, ByteRanges::range(start, start + 1024));
    ASSERT_EQ(present.size(), 2u);
    EXPECT_EQ(describe(present[1]), "data " + std::to_string(start) + "+1024");
    if (step.missing) {
      auto absent = export_ranges(b.store(), hash,
                                  ByteRanges::range(step.missing->first, step.missing->second));
      ASSERT_EQ(absent.size(), 2u);
      EXPECT_TRUE(describe(absent[1]).starts_with("error missing range: ")) << describe(absent[1]);
    }
  }
  EXPECT_EQ(first_bitfield(b.store(), hash), Bitfield::complete(size));
  EXPECT_EQ(status(b.store(), hash), BlobStatus{BlobStatus::Complete{size}});
  wait_idle(a.store());
  wait_idle(b.store());
  EXPECT_EQ(read_file(b.outboard_file(hash)), read_file(a.outboard_file(hash)));
  EXPECT_EQ(describe(export_verified(b.store(), hash, vt::ChunkRanges::all())),
            describe(export_verified(a.store(), hash, vt::ChunkRanges::all())));
  auto exported = export_path(b.store(), hash, dir.path() / "from-b");
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_TRUE(read_file(dir.path() / "from-b") == data);
  EXPECT_FALSE(fs::exists(b.sizes_file(hash)));
  EXPECT_FALSE(fs::exists(b.bitfield_file(hash)));
}

TEST_F(TwoStores, ACompletedTransferKeepsOnlyTheFilesOfItsLayout) {
  const struct Case {
    std::uint64_t size;
    bool in_steps;  // the first group, then the rest; else all at once
    std::vector<std::string> suffixes;
  } cases[] = {
      {10000, false, {}},
      {20000, false, {".data"}},
      {20000, true, {".data"}},
      {300 * 16384, false, {".data", ".outboard4"}},
      {300 * 16384, true, {".data", ".outboard4"}},
  };
  std::uint32_t seed = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << (c.in_steps ? " in steps" : " at once"));
    const auto data = make_data(c.size, seed++);
    const Hash hash = put(data);
    const std::vector<vt::ChunkRanges> steps = c.in_steps
                                                   ? std::vector{chunks({0, 16}), chunks({16})}
                                                   : std::vector{vt::ChunkRanges::all()};
    for (const auto& ranges : steps) {
      auto moved = transfer(a.store(), b.store(), hash, ranges);
      ASSERT_TRUE(moved) << moved.error().text();
    }
    wait_idle(b.store());
    std::vector<std::string> want;
    for (const auto& suffix : c.suffixes)
      want.push_back(hash.to_hex() + suffix);
    std::vector<std::string> have;
    for (const auto& name : folder_names(b.data_dir()))
      if (name.starts_with(hash.to_hex()))
        have.push_back(name);
    EXPECT_EQ(have, want);
  }
}

TEST_F(TwoStores, VerifiedExportItemsFollowTheTree) {
  const struct Case {
    std::size_t size;
    vt::ChunkRanges ranges;
    std::vector<std::string> want;
  } cases[] = {
      {10240, chunks({100, 200}), {"size 10240", "parent 7", "parent 8", "leaf 9216+1024", "done"}},
      {16384, vt::ChunkRanges::all(), {"size 16384", "leaf 0+16384", "done"}},
      {16384,
       chunks({0, 1}),
       {"size 16384", "parent 7", "parent 3", "parent 1", "parent 0", "leaf 0+1024", "done"}},
      {65536,
       chunks({16}),
       {"size 65536", "parent 31", "parent 15", "leaf 16384+16384", "parent 47", "leaf 32768+16384",
        "leaf 49152+16384", "done"}},
      {100000, vt::ChunkRanges(), {"size 100000", "done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Hash hash = put(make_data(c.size, static_cast<std::uint32_t>(c.size)));
    EXPECT_EQ(describe(export_verified(a.store(), hash, c.ranges)), c.want);
  }
  // A whole blob of 1 MiB: one parent before each subtree, a leaf per chunk group.
  const Hash big = put(make_data(1 << 20, 9));
  auto items = export_verified(a.store(), big, vt::ChunkRanges::all());
  std::size_t parents = 0, leaves = 0;
  std::uint64_t next_leaf = 0;
  for (const auto& item : items) {
    if (std::holds_alternative<Item::Parent>(item.value))
      ++parents;
    if (const auto* leaf = std::get_if<Item::Leaf>(&item.value)) {
      EXPECT_EQ(leaf->offset, next_leaf);
      next_leaf += leaf->data.size();
      ++leaves;
    }
  }
  EXPECT_EQ(parents, 63u);
  EXPECT_EQ(leaves, 64u);
  EXPECT_EQ(describe(items.back()), "done");
  // Unknown to the store: one error item, no size.
  const auto unknown = export_verified(a.store(), Hash::of("not here"), vt::ChunkRanges::all());
  ASSERT_EQ(unknown.size(), 1u);
  const auto& error = std::get<Item::Error>(unknown[0].value).error;
  ASSERT_NE(error.io_error(), nullptr);
  EXPECT_EQ(error.io_error()->kind(), IoErrorKind::kNotFound);
}

TEST_F(TwoStores, ByteRangesInPiecesOfAKilobyte) {
  const Hash hash = put(make_data(10240, 4));
  const struct Case {
    ByteRanges ranges;
    std::vector<std::string> want;
  } cases[] = {
      {ByteRanges::range(100, 5000),
       {"size 10240", "data 100+1024", "data 1124+1024", "data 2148+1024", "data 3172+1024",
        "data 4196+804"}},
      {ByteRanges::from(8000),
       {"size 10240", "data 8000+1024", "data 9024+1024", "data 10048+192"}},
      {ByteRanges::range(20000, 30000), {"size 10240", "data 10240+0"}},
      {ByteRanges(), {"size 10240"}},
      {*ByteRanges::from_boundaries(std::vector<std::uint64_t>{0, 10, 2048, 2058}),
       {"size 10240", "data 0+10", "data 2048+10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ranges.debug());
    EXPECT_EQ(describe(export_ranges(a.store(), hash, c.ranges)), c.want);
  }
  const auto unknown = export_ranges(a.store(), Hash::of("not here"), ByteRanges::all());
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(std::get<RangeExportItem::Error>(unknown[0].value).error.kind(),
            IoErrorKind::kNotFound);
}

TEST_F(TwoStores, PartialEntriesRefuseWhatTheyLack) {
  const auto data = make_data(10240, 5);
  const Hash hash = put(data);
  ASSERT_TRUE(transfer(a.store(), b.store(), hash, chunks({0, 4})));
  EXPECT_EQ(first_bitfield(b.store(), hash), (Bitfield{10240, chunks({0, 4})}));
  EXPECT_EQ(status(b.store(), hash), BlobStatus{BlobStatus::Partial{std::nullopt}});
  auto items = describe(
      export_ranges(b.store(), hash,
                    *ByteRanges::from_boundaries(std::vector<std::uint64_t>{0, 4096, 5000, 5100})));
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[4], "data 3072+1024");
  EXPECT_EQ(items[5],
            "error missing range: {4..5}, present: Bitfield { size: 10240, ranges: {0..4} }");
  // The requested bytes 1000..1030 touch chunk 1, which is missing after only chunk 0 came.
  const Hash other = put(make_data(10240, 6));
  ASSERT_TRUE(transfer(a.store(), b.store(), other, chunks({0, 1})));
  auto touched = describe(export_ranges(b.store(), other, ByteRanges::range(1000, 1030)));
  ASSERT_EQ(touched.size(), 2u);
  EXPECT_TRUE(touched[1].starts_with("error missing range: {0..2}")) << touched[1];
  // Exporting a partial entry to a path is refused.
  auto exported = export_path(b.store(), other, dir.path() / "partial");
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().text(), "cannot export partial entry");
}

TEST_F(TwoStores, ImportOfVerifiedDataChecksTheSizeAtTheEnd) {
  const auto data = make_data(40000, 7);
  const Hash hash = put(data);
  auto items = export_verified(a.store(), hash, vt::ChunkRanges::all());
  // The same items with a size whose last chunk (38) a leaf reaches without ending at it.
  auto answer = import_items(b.store(), hash, 39000, items);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "inner error: Error::Io: invalid size");
  // An empty stream is a success that writes nothing.
  auto empty = [&]() -> Task<RequestResult<void>> {
    auto handle = co_await b.store().blobs_import_verified(Hash::of("nothing"), 100);
    if (!handle)
      co_return std::unexpected(handle.error());
    co_return co_await handle->finish();
  };
  EXPECT_TRUE(run(empty()));
  EXPECT_EQ(status(b.store(), Hash::of("nothing")), BlobStatus{BlobStatus::NotFound{}});
}

// Whole groups (parents, then their leaves) that wait in the channel are written together:
// what is stored is what writing each group alone stores, also when a bad leaf (one whose end
// overflows) stops the import part-way and the groups closed before it stay.
TEST_F(TwoStores, ImportOfQueuedVerifiedGroupsStoresEachWholeGroup) {
  const std::uint64_t size = 12 * 16384 + 500;
  const auto is_leaf = [](const ImportVerifiedItem& item) {
    return std::holds_alternative<ImportVerifiedItem::Leaf>(item.value);
  };
  // The tree has the same shape for every case: its stream gives the positions.
  const auto shape = verified_items(make_data(size, 20), vt::ChunkRanges::all());
  std::size_t first_close = 0;  // the first parent after a leaf
  while (first_close == 0 || is_leaf(shape[first_close]) || !is_leaf(shape[first_close - 1]))
    ++first_close;
  const struct Case {
    const char* name;
    std::optional<std::size_t> bad_before;  // where the bad leaf goes, none: no bad leaf
  } cases[] = {
      {"the whole stream", std::nullopt},
      {"bad leaf first", 0},
      {"bad leaf inside the first group", first_close - 1},
      {"bad leaf where the first group closes", first_close},
      {"bad leaf after the first group closed", first_close + 1},
      {"bad leaf before the last leaf", shape.size() - 1},
  };
  std::uint32_t seed = 21;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = make_data(size, seed++);
    const Hash hash = Hash::of(data);
    auto items = verified_items(data, vt::ChunkRanges::all());
    ASSERT_EQ(items.size(), shape.size());
    // Stored: the leaves of the groups a parent closed before the bad leaf came.
    vt::ChunkRanges expected = vt::ChunkRanges::all();
    if (c.bad_before) {
      std::size_t closed = 0;
      for (std::size_t i = 1; i < *c.bad_before; ++i)
        if (!is_leaf(items[i]) && is_leaf(items[i - 1]))
          closed = i;
      vt::ChunkRanges covered;
      for (std::size_t i = 0; i < closed; ++i)
        if (const auto* leaf = std::get_if<ImportVerifiedItem::Leaf>(&items[i].value))
          covered |= chunk_ranges_of_bytes(leaf->offset, leaf->data.size());
      expected = Bitfield::make(std::move(covered), size).ranges;
      const ImportVerifiedItem bad{
          ImportVerifiedItem::Leaf{UINT64_MAX - 100, SharedBytes::copy_of(data)}};
      items.insert(items.begin() + static_cast<std::ptrdiff_t>(*c.bad_before), bad);
    }
    // Room for every item: they all wait in the channel while the store writes.
    auto work = [&]() -> Task<RequestResult<void>> {
      auto handle = co_await b.store().blobs_import_verified(hash, size, items.size());
      if (!handle)
        co_return std::unexpected(handle.error());
      for (auto& item : items) {
        if (auto sent = co_await handle->items.send(std::move(item)); !sent)
          break;
      }
      co_return co_await handle->finish();
    };
    auto answer = run(work());
    if (c.bad_before) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text(), "inner error: Error::Io: invalid size");
    } else {
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(status(b.store(), hash), BlobStatus{BlobStatus::Complete{size}});
    }
    EXPECT_EQ(first_bitfield(b.store(), hash).ranges, expected);
  }
}

// An import that completes a blob waits for the commit that records it, and for nothing more:
// with write batches that would stay open for two minutes, an import of bytes and a verified
// transfer that completes the copy each end at once, and what they recorded is committed.
TEST(Transfer, ACompletingImportIsAnsweredAtItsCommitNotAtTheBatchTime) {
  TempDir dir;
  StoreDir a(dir.path() / "a"), b(dir.path() / "b");
  for (StoreDir* s : {&a, &b}) {
    s->options().write_batch_time = std::chrono::minutes(2);
    s->open_or_fail();
  }
  const auto start = std::chrono::steady_clock::now();
  const auto data = make_data(40 * 16384 + 7, 5);
  auto tag = import_bytes(a.store(), data);
  ASSERT_TRUE(tag) << tag.error().text();
  auto moved = transfer(a.store(), b.store(), tag->hash(), vt::ChunkRanges::all());
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  // A read batch sees only committed state: both stores hold the blob as complete.
  EXPECT_EQ(status(a.store(), tag->hash()), BlobStatus{BlobStatus::Complete{data.size()}});
  EXPECT_EQ(status(b.store(), tag->hash()), BlobStatus{BlobStatus::Complete{data.size()}});
}

}  // namespace
}  // namespace ovra_blobs::testing
