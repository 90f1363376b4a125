// Work that must end whatever the load: imports that fill the store's blocking pool, and the
// store's shutdown with commands and imports still queued. A case that hangs fails after its
// limit and ends the process, since a hung store cannot be closed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "ovra-blobs/store/fs/entity_manager.hpp"
#include "ovra-blobs/store/fs/tests/store_fixture.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/time.hpp"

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

// Imports still hashing when the last client goes: their hand-offs outnumber the room of the
// store actor's internal channel, and the store still ends, each import's progress stream with
// it.
TEST(Hangs, ShutdownWithMoreImportsHandingOffThanTheActorTakes) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.options().blocking_threads = 1;
  s.open_or_fail();
  constexpr int kImports = 300;
  std::vector<ombrik::async::Receiver<ImportItem>> progress;
  for (int i = 0; i < kImports; ++i) {
    auto [tx, rx] = ombrik::async::channel<ImportItem>(kReplyCapacity);
    api::proto::Command command = api::proto::ImportBytesMsg{
        ImportBytes{SharedBytes(make_data(100000, 900 + i))}, std::move(tx), Span::current()};
    ASSERT_TRUE(run(s.store().rpc(std::move(command))));
    progress.push_back(std::move(rx));
  }
  within(60s, "the store's shutdown", [&] { s.close(); });
  within(60s, "the end of the progress streams", [&] {
    for (auto& rx : progress) {
      auto drain = [&]() -> Task<> {
        while (co_await rx.recv()) {
        }
      };
      run(drain());
    }
  });
  s.open_or_fail();
  EXPECT_TRUE(folder_names(s.temp_dir()).empty());
}

// A worker that began its idle stop hands its inbox to the manager in a notice; while that
// notice waits, commands fill the inbox, which nobody reads any more. Stopping every worker
// still ends.
TEST(Hangs, StoppingWorkersWhoseStopNoticeWaits) {
  TempDir dir;
  auto options = options_new(dir.path() / "blobs");
  auto [db_tx, db_rx] = ombrik::async::channel<MetaCommand>(16);
  auto [internal_tx, internal_rx] = ombrik::async::channel<StoreInternalCommand>(16);
  auto [bell_tx, bell_rx] = ombrik::async::channel<std::monostate>(1);
  auto [protect, deletes] = delete_set_new(options.paths());
  auto context = std::make_shared<const StoreContextData>(StoreContextData{
      options, std::move(db_tx), InternalSender(std::move(internal_tx), bell_tx), protect});
  EntityManager manager(context, runtime().executor(), bell_tx);
  const Hash hash = Hash::of("stopping");
  auto nothing = [](EntityAccess) -> Task<> { co_return; };
  auto work = [&]() -> Task<> {
    auto worker = co_await manager.send_to_entity(hash, nothing);
    EXPECT_TRUE(worker.has_value());
    if (worker)
      ombrik::async::spawn(runtime().executor(), std::move(*worker));
    // The worker ran the command, found itself idle and sent its stop notice.
    while (manager.notices().size() == 0)
      co_await ombrik::async::sleep(1ms);
    for (int i = 0; i < 40; ++i)
      (void)co_await manager.send_to_entity(hash, nothing);
    co_await manager.stop_all();
  };
  within(30s, "stop_all", [&] { run(work()); });
}

}  // namespace
}  // namespace ovra_blobs::testing
