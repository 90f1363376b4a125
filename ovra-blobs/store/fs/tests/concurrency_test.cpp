// Many clients at once: imports of one blob by every route racing with its observers, and more
// distinct blobs in flight than the store keeps per-hash workers for.
#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/tests/store_fixture.hpp"
#include "platform/async/task_set.hpp"

namespace ovra_blobs::testing {
namespace {

namespace vt = verified_tree;
using ombrik::async::TaskSet;

// Each task answers "" when it did what it should, else what went wrong.
using Outcomes = std::vector<std::string>;

// Races many clients on one real store and then checks that what it lists, reports and keeps on
// disk agrees with what was imported. Each client is a coroutine spawned into a TaskSet that
// returns an empty string or a text naming its route and failure. join() waits for all of them and
// collects those texts. Only then do the tests wait for the store to go idle and look at its
// folders, since files may still be moving before that.
Outcomes join(TaskSet<std::string>& tasks) {
  auto work = [&]() -> Task<Outcomes> {
    Outcomes out;
    auto all = co_await tasks.join_all();
    // A task without a result still adds an entry, so it fails the test instead of vanishing from
    // the count.
    for (auto& r : all)
      out.push_back(r ? *r : std::string("task did not finish"));
    co_return out;
  };
  return run(work());
}

// Store is taken by value so that the coroutine's frame holds its own handle. Only neighbouring
// items are compared: each update must differ from the one before. Returning at the first complete
// bitfield drops the stream.
Task<std::string> observe_until_complete(Store store, Hash hash, std::uint64_t size) {
  auto stream = store.blobs_observe(hash);
  std::optional<Bitfield> last;
  while (auto item = co_await stream.next()) {
    if (!*item)
      co_return "observe: " + item->error().text();
    if (last && **item == *last)
      co_return "observe: the same bitfield twice";
    last = **item;
    if (last->is_complete())
      co_return last->size == size ? "" : "observe: complete with the wrong size";
  }
  co_return "observe: the stream ended before the blob was complete";
}

Task<std::string> import_bytes_task(Store store, std::vector<std::uint8_t> data) {
  const Hash hash = Hash::of(data);
  auto stream = store.blobs_import_bytes(SharedBytes::copy_of(data));
  auto tag = co_await stream.finish();
  if (!tag)
    co_return "bytes: " + tag.error().text();
  co_return tag->hash() == hash ? "" : "bytes: wrong hash";
}

Task<std::string> import_stream_task(Store store, std::vector<std::uint8_t> data) {
  const Hash hash = Hash::of(data);
  auto handle = co_await store.blobs_import_byte_stream();
  if (!handle)
    co_return "stream: " + handle.error().text();
  auto [done_tx, done_rx] = ombrik::async::oneshot<bool>();
  // Batches are sent by a task of their own while this one reads the progress. Its end is awaited
  // before either result is returned, so no sender outlives the task that started it.
  runtime().spawn(send_batches(std::move(handle->updates), std::move(data), {7000, 33333, 1}, true,
                               std::move(done_tx)));
  auto tag = co_await handle->progress.finish();
  (void)co_await done_rx.recv();
  if (!tag)
    co_return "stream: " + tag.error().text();
  co_return tag->hash() == hash ? "" : "stream: wrong hash";
}

Task<std::string> import_verified_task(Store store, std::vector<std::uint8_t> data,
                                       vt::ChunkRanges ranges) {
  auto items = verified_items(data, ranges);
  auto handle = co_await store.blobs_import_verified(Hash::of(data), data.size());
  if (!handle)
    co_return "verified: " + handle.error().text();
  for (auto& item : items) {
    // A failed send only stops the loop; the reason is taken from finish() below.
    if (auto sent = co_await handle->items.send(std::move(item)); !sent)
      break;
  }
  auto done = co_await handle->finish();
  co_return done ? "" : "verified: " + done.error().text();
}

std::vector<Hash> listed_hashes(Store& store) {
  auto stream = store.blobs_list_hashes();
  auto work = [&]() -> Task<std::vector<Hash>> {
    std::vector<Hash> out;
    while (auto item = co_await stream.next()) {
      // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine cannot
      // contain.
      EXPECT_TRUE(*item) << item->error().text();
      if (*item)
        out.push_back(**item);
    }
    co_return out;
  };
  return run(work());
}

// Six observers start first, then three rounds of four verified, one bytes and one stream import:
// 24 tasks on one hash.
TEST(Concurrency, OneBlobByEveryRouteWhileObserved) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  const auto data = make_data(300000, 51);
  const Hash hash = Hash::of(data);
  // Rounded up: 300000 bytes are 292 full chunks and a short one, so 293.
  const std::uint64_t last_chunk = (data.size() + 1023) / 1024;
  // The first three parts cover the blob without overlap; the fourth overlaps them all, so the
  // same chunks arrive from several imports.
  const std::vector<vt::ChunkRanges> parts = {chunks({0, 16}), chunks({16, 64}),
                                              chunks({64, last_chunk}), vt::ChunkRanges::all()};
  TaskSet<std::string> tasks(runtime().executor());
  for (int i = 0; i < 6; ++i)
    tasks.spawn(observe_until_complete(s.store(), hash, data.size()));
  for (int round = 0; round < 3; ++round) {
    for (const auto& ranges : parts)
      tasks.spawn(import_verified_task(s.store(), data, ranges));
    tasks.spawn(import_bytes_task(s.store(), data));
    tasks.spawn(import_stream_task(s.store(), data));
  }
  for (const auto& outcome : join(tasks))
    EXPECT_EQ(outcome, "");
  wait_idle(s.store());

  // Eighteen imports must leave a single entry beside the empty hash.
  EXPECT_EQ(listed_hashes(s.store()), (std::vector<Hash>{Hash::empty(), hash}));
  EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::Complete{data.size()}});
  // The outboard of 19 groups is small enough for the metadata.
  EXPECT_EQ(folder_names(s.data_dir()), (std::vector<std::string>{hash.to_hex() + ".data"}));
  EXPECT_TRUE(folder_names(s.temp_dir()).empty());
  EXPECT_TRUE(read_file(s.data_file(hash)) == data);
  s.shutdown();
  // After the reopen the answers must come from what was stored, not from memory.
  s.open_or_fail();
  EXPECT_EQ(first_bitfield(s.store(), hash), Bitfield::complete(data.size()));
  auto exported = export_path(s.store(), hash, dir.path() / "out");
  ASSERT_TRUE(exported) << exported.error().text();
  EXPECT_TRUE(read_file(dir.path() / "out") == data);
}

TEST(Concurrency, MoreBlobsInFlightThanWorkers) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  // Small ones stay in the metadata, every fourth is big enough for a data file; each is
  // imported twice, once observed.
  constexpr int kBlobs = 1100;
  std::vector<std::vector<std::uint8_t>> blobs;
  // Multiples of 4 get 20000 bytes, the others 101 to 1199.
  for (int i = 0; i < kBlobs; ++i)
    blobs.push_back(make_data(i % 4 == 0 ? 20000 : 100 + i, 1000 + i));
  TaskSet<std::string> tasks(runtime().executor());
  for (const auto& blob : blobs) {
    tasks.spawn(import_bytes_task(s.store(), blob));
    tasks.spawn(import_verified_task(s.store(), blob, vt::ChunkRanges::all()));
  }
  // Every tenth blob is observed, 110 in all, on top of 2200 imports.
  for (int i = 0; i < kBlobs; i += 10)
    tasks.spawn(observe_until_complete(s.store(), Hash::of(blobs[i]), blobs[i].size()));
  for (const auto& outcome : join(tasks))
    EXPECT_EQ(outcome, "");
  wait_idle(s.store());

  auto listed = listed_hashes(s.store());
  std::vector<Hash> want{Hash::empty()};
  for (const auto& blob : blobs)
    want.push_back(Hash::of(blob));
  // The listing and the blobs come in different orders, so both are sorted. Duplicates stay, so a
  // hash listed twice would fail the comparison.
  std::sort(listed.begin(), listed.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  const auto files = folder_names(s.data_dir());
  // 1100 / 4 = 275 large blobs, one data file each and no outboard file.
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kBlobs / 4));
  for (const auto& name : files)
    EXPECT_TRUE(name.ends_with(".data")) << name;
  EXPECT_TRUE(folder_names(s.temp_dir()).empty());
  // A step of 97 picks 12 blobs, of which 0, 388 and 776 are large, so both kinds are sampled.
  for (int i = 0; i < kBlobs; i += 97)
    EXPECT_EQ(status(s.store(), Hash::of(blobs[i])),
              BlobStatus{BlobStatus::Complete{blobs[i].size()}});
}

}  // namespace
}  // namespace ovra_blobs::testing
