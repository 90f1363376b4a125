// The process the crash tests start: it opens a store folder as the program would, does what
// its scenario says (crash_scenarios.hpp) and then shuts the store down or kills itself.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ovra-blobs/store/fs/tests/crash_scenarios.hpp"

using namespace ovra_blobs;
using namespace ovra_blobs::testing;

namespace {

[[noreturn]] void die() {
  std::fflush(nullptr);
  ::raise(SIGKILL);
  ::_exit(99);
}

// Imports `ranges` of the crash blob, then keeps an observer on it (its worker stays busy, so
// its bitfield is not written back) and kills itself.
[[noreturn]] void import_and_die(StoreDir& s, const verified_tree::ChunkRanges& ranges) {
  if (!import_ranges(s.store(), crash_blob(), ranges))
    ::_exit(1);
  auto observer = s.store().blobs_observe(crash_hash());
  auto work = [&]() -> Task<bool> { co_return (co_await observer.next()).has_value(); };
  if (!run(work()))
    ::_exit(1);
  // The partial entry is in the database before the kill: the import's record reaches the
  // metadata actor on its own time, which a loaded machine can stretch past the kill.
  if (!run(s.store().sync_db()))
    ::_exit(1);
  die();
}

// The writes of the batches-kill scenario: the first waits until the rest of the stream is
// queued behind it, the second makes the database durable and kills the process.
struct BatchGate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool rest_queued = false;
};

void gate_batches(StoreDir& s, BatchGate& gate) {
  s.options().hooks.write_batch_step = [&s, &gate](const Bitfield&) {
    std::unique_lock lock(gate.mu);
    if (++gate.started == 1) {
      gate.cv.notify_all();
      if (!gate.cv.wait_for(lock, std::chrono::minutes(1), [&] { return gate.rest_queued; }))
        ::_exit(4);
      return;
    }
    lock.unlock();
    if (!run(s.store().sync_db()))
      ::_exit(5);
    die();
  };
}

// Sends the first group and its closing parent, waits until their batch is being written, then
// queues the rest of the stream behind it; the second batch's write ends the process.
[[noreturn]] void import_across_batches(StoreDir& s, BatchGate& gate) {
  auto items = crash_items();
  const std::size_t close = first_group_end(items);
  auto handle =
      run(s.store().blobs_import_verified(crash_hash(), crash_blob().size(), items.size()));
  if (!handle)
    ::_exit(1);
  auto send = [&](std::size_t from, std::size_t to) -> Task<bool> {
    for (std::size_t i = from; i < to; ++i)
      if (!co_await handle->items.send(std::move(items[i])))
        co_return false;
    co_return true;
  };
  if (!run(send(0, close + 1)))
    ::_exit(1);
  {
    std::unique_lock lock(gate.mu);
    if (!gate.cv.wait_for(lock, std::chrono::minutes(1), [&] { return gate.started > 0; }))
      ::_exit(6);
  }
  if (!run(send(close + 1, items.size())))
    ::_exit(1);
  {
    std::lock_guard lock(gate.mu);
    gate.rest_queued = true;
  }
  gate.cv.notify_all();
  std::this_thread::sleep_for(std::chrono::minutes(1));
  ::_exit(7);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s root scenario [file]\n", argv[0]);
    return 2;
  }
  const std::string scenario = argv[2];
  StoreDir s(argv[1]);
  if (scenario.starts_with("finish-")) {
    const std::string step = scenario.substr(7);
    s.options().hooks.finish_import_step = [step](std::string_view at) {
      if (at == step)
        die();
    };
  }
  BatchGate gate;
  if (scenario == "batches-kill")
    gate_batches(s, gate);
  if (auto failed = s.open()) {
    std::fprintf(stderr, "open failed: %s\n", failed->c_str());
    return 1;
  }
  if (scenario == "partial-shutdown") {
    if (!import_ranges(s.store(), crash_blob(), first_half()))
      return 1;
    s.shutdown();
    return 0;
  }
  if (scenario == "partial-kill")
    import_and_die(s, first_half());
  if (scenario == "almost-kill")
    import_and_die(s, all_but_last());
  if (scenario == "batches-kill")
    import_across_batches(s, gate);
  if (scenario.starts_with("finish-") && argc == 4) {
    auto tag = import_path(s.store(), argv[3], ImportMode::Copy);
    std::fprintf(stderr, "the import ended: %s\n", tag ? "Done" : tag.error().text().c_str());
    return 3;
  }
  return 2;
}
