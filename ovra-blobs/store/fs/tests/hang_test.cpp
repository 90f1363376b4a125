// Work that must end whatever the load: imports that fill the store's blocking pool, and the
// store's shutdown with commands and imports still queued. A case that hangs fails after its
// limit and ends the process, since a hung store cannot be closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "ovra-blobs/store/fs/tests/store_fixture.hpp"
#include "platform/async/task_set.hpp"

namespace ovra_blobs::testing {
namespace {

using namespace std::chrono_literals;
using ombrik::async::TaskSet;

// Runs `work` on a thread of its own; when it has not returned after `limit`, reports `what` and
// ends the process.
template <class F>
auto within(std::chrono::seconds limit, const char* what, F work) {
  auto future = std::async(std::launch::async, std::move(work));
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end within %lld s\n", what,
                 static_cast<long long>(limit.count()));
    ADD_FAILURE() << what << " hung";
    std::fflush(stderr);
    std::_Exit(1);
  }
  return future.get();
}

Task<std::string> import_copy_task(Store store, fs::path path, Hash want) {
  auto stream = store.blobs_import_path(path, ImportMode::Copy);
  auto tag = co_await stream.finish();
  if (!tag)
    co_return tag.error().text();
  co_return tag->hash() == want ? "" : "wrong hash";
}

// A Copy import copies and hashes on the blocking pool; with every pool thread taken by imports
// each one still ends.
TEST(Hangs, CopyImportsThatFillTheBlockingPool) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.options().blocking_threads = 2;
  s.options().clone_files = false;
  s.open_or_fail();
  constexpr int kImports = 200;
  std::vector<fs::path> paths;
  std::vector<Hash> hashes;
  for (int i = 0; i < kImports; ++i) {
    const auto data = make_data(40000 + 1000 * (i % 7), 700 + i);
    paths.push_back(dir.path() / ("source-" + std::to_string(i)));
    write_file(paths.back(), data);
    hashes.push_back(Hash::of(data));
  }
  auto outcomes = within(60s, "200 Copy imports", [&] {
    TaskSet<std::string> tasks(runtime().executor());
    for (int i = 0; i < kImports; ++i)
      tasks.spawn(import_copy_task(s.store(), paths[i], hashes[i]));
    return run(tasks.join_all());
  });
  for (auto& outcome : outcomes)
    EXPECT_EQ(outcome ? *outcome : std::string("task did not finish"), "");
  wait_idle(s.store());
  for (int i = 0; i < kImports; i += 13)
    EXPECT_TRUE(read_file(s.data_file(hashes[i])) == read_file(paths[i]));
  EXPECT_TRUE(folder_names(s.temp_dir()).empty());
}

}  // namespace
}  // namespace ovra_blobs::testing
