// The process the crash tests start: it opens a store folder as the program would, does what
// its scenario says (crash_scenarios.hpp) and then shuts the store down or kills itself.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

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
  if (scenario.starts_with("finish-") && argc == 4) {
    auto tag = import_path(s.store(), argv[3], ImportMode::Copy);
    std::fprintf(stderr, "the import ended: %s\n", tag ? "Done" : tag.error().text().c_str());
    return 3;
  }
  return 2;
}
