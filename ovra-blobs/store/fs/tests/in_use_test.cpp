// Deletions against work in progress on the same hash: a deletion of a hash that a worker has in
// use (an observer keeps it, an import or a download writes its files) takes neither its entry
// nor its files, and one that comes once the hash is idle again takes both. Every import
// answers only what the store then holds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ovra-blobs/store/fs/tests/store_fixture.hpp"
#include "platform/async/time.hpp"

namespace ovra_blobs::testing {
namespace {

using namespace std::chrono_literals;
namespace vt = verified_tree;

// An observation of `hash` that stays open while the object lives, keeping the hash's worker.
class Observer {
 public:
  Observer(Store& store, const Hash& hash) : stream_(store.blobs_observe(hash)) {
    auto first = run(stream_.next());
    EXPECT_TRUE(first && *first) << "no first bitfield";
  }

 private:
  BitfieldStream stream_;
};

// The ways content gets into the store, as the table's routes.
enum class Route { Bytes, Path, Verified };

const char* route_name(Route route) {
  switch (route) {
    case Route::Bytes:
      return "bytes";
    case Route::Path:
      return "path";
    case Route::Verified:
      return "verified";
  }
  return "?";
}

// Puts `data` into the store by `route`, holding `tag` for it; "" or what failed.
std::string put(StoreDir& s, Route route, const std::vector<std::uint8_t>& data,
                const fs::path& source, std::optional<TempTag>& tag) {
  const Hash hash = Hash::of(data);
  switch (route) {
    case Route::Bytes: {
      auto got = import_bytes(s.store(), data);
      if (!got)
        return got.error().text();
      tag.emplace(std::move(*got));
      return "";
    }
    case Route::Path: {
      write_file(source, data);
      auto got = import_path(s.store(), source, ImportMode::Copy);
      if (!got)
        return got.error().text();
      tag.emplace(std::move(*got));
      return "";
    }
    case Route::Verified: {
      auto temp = run(s.store().temp_tag_create(0, HashAndFormat::raw(hash)));
      if (!temp)
        return temp.error().text();
      tag.emplace(std::move(*temp));
      auto done = import_ranges(s.store(), data, vt::ChunkRanges::all());
      return done ? "" : done.error().text();
    }
  }
  return "no route";
}

BlobStatus complete(const std::vector<std::uint8_t>& data) {
  return BlobStatus{BlobStatus::Complete{data.size()}};
}

class DeleteInUse : public ::testing::TestWithParam<Route> {};

// A forced deletion while an observer keeps the worker, then the same content again by each
// route: the import stores it, entry and data file; once nobody uses the hash a deletion takes
// both.
TEST_P(DeleteInUse, AnObservedBlobKeepsItsEntryAndFiles) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  const auto data = make_data(200000, 81);
  const Hash hash = Hash::of(data);
  ASSERT_TRUE(import_bytes(s.store(), data));
  std::optional<TempTag> tag;
  {
    Observer observer(s.store(), hash);
    ASSERT_TRUE(run(s.store().blobs_delete_forced({hash})));
    ASSERT_TRUE(run(s.store().sync_db()));
    EXPECT_EQ(status(s.store(), hash), complete(data));
    EXPECT_EQ(put(s, GetParam(), data, dir.path() / "source", tag), "");
    EXPECT_EQ(status(s.store(), hash), complete(data));
    EXPECT_TRUE(read_file(s.data_file(hash)) == data);
  }
  tag.reset();
  wait_idle(s.store());
  EXPECT_EQ(status(s.store(), hash), complete(data));
  EXPECT_TRUE(read_file(s.data_file(hash)) == data);
  ASSERT_TRUE(run(s.store().blobs_delete_forced({hash})));
  ASSERT_TRUE(run(s.store().sync_db()));
  EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::NotFound{}});
  EXPECT_FALSE(fs::exists(s.data_file(hash)));
  // Stored again from nothing by the same route.
  EXPECT_EQ(put(s, GetParam(), data, dir.path() / "source", tag), "");
  EXPECT_EQ(status(s.store(), hash), complete(data));
  EXPECT_TRUE(read_file(s.data_file(hash)) == data);
}

INSTANTIATE_TEST_SUITE_P(Routes, DeleteInUse,
                         ::testing::Values(Route::Bytes, Route::Path, Route::Verified),
                         [](const auto& info) { return std::string(route_name(info.param)); });

// The collector runs all the time while the same content is imported and downloaded over and
// over, each round holding a temporary tag while it looks: whatever the collector deleted in
// between, every round ends with the blob complete and its data file in place. The first rounds
// keep an observer open on the blob; the last run with nothing else on the hash.
TEST(DeleteInUse, TheCollectorAgainstImportsAndDownloadsOfTheSameContent) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  std::atomic<int> runs{0};
  ProtectCallback count = [&runs](std::unordered_set<Hash>&) -> Task<ProtectVerdict> {
    ++runs;
    co_return ProtectVerdict::Continue;
  };
  s.options().collector = CollectorOptions{1ms, count};
  s.open_or_fail();
  const auto data = make_data(150000, 82);
  const Hash hash = Hash::of(data);
  const Route routes[] = {Route::Bytes, Route::Verified, Route::Path};
  std::optional<Observer> observer;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Route route = routes[round % 3];
    std::optional<TempTag> tag;
    ASSERT_EQ(put(s, route, data, dir.path() / "source", tag), "") << route_name(route);
    EXPECT_EQ(status(s.store(), hash), complete(data)) << route_name(route);
    EXPECT_TRUE(read_file(s.data_file(hash)) == data) << route_name(route);
    if (round == 0)
      observer.emplace(s.store(), hash);
    if (round == 30)
      observer.reset();
    tag.reset();
    // Let the collector see the blob untagged.
    const int seen = runs.load();
    ASSERT_TRUE(eventually([&] { return runs.load() > seen + 1; }));
  }
  // Nothing holds the blob any more: the collector takes it, entry and files.
  wait_idle(s.store());
  ASSERT_TRUE(eventually([&] {
    return status(s.store(), hash) == BlobStatus{BlobStatus::NotFound{}} &&
           !fs::exists(s.data_file(hash));
  }));
}

}  // namespace
}  // namespace ovra_blobs::testing
