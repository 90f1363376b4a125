// A process of the restart tests: it opens the store in a folder as a run of the program would,
// with a boot identity and sync option it is given, does what its scenario says, and then either
// shuts the store down cleanly or is killed.
//
//   ovra_blobs_meta_child <root> <boot id, or - for none> <sync 0|1> <scenario>
//   populate           stores restart_entries() with their files, then is killed
//   populate-shutdown  the same, then shuts down cleanly and exits 0
//   start              starts the store, then is killed
//   die-before-commit  is killed after the start-up's recovery pass, before its commit
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "ovra-blobs/store/fs/meta/tests/restart_entries.hpp"

using namespace ovra_blobs;
using namespace ovra_blobs::testing;

namespace {

[[noreturn]] void die() {
  std::fflush(nullptr);
  ::raise(SIGKILL);
  ::_exit(99);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s root boot sync scenario\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string boot = argv[2];
  MetaOptions options;
  options.sync_files = std::strcmp(argv[3], "1") == 0;
  const std::string scenario = argv[4];
  MetaHooks hooks;
  if (scenario == "die-before-commit")
    hooks.before_startup_commit = [] { die(); };

  MetaStore store(root);
  auto failed = store.start(options, hooks, [boot]() -> std::optional<std::string> {
    if (boot == "-")
      return std::nullopt;
    return boot;
  });
  if (failed) {
    std::fprintf(stderr, "start-up failed: %s\n", failed->report().c_str());
    return 1;
  }
  if (scenario == "start" || scenario == "die-before-commit")
    die();
  for (const RestartEntry& e : restart_entries()) {
    const Hash h = restart_hash(e);
    if (!store.set(h, e.state)) {
      std::fprintf(stderr, "set %s failed\n", e.name);
      return 1;
    }
    for (FilePart part : e.files)
      write_file(part_file_path(store.paths(), h, part), file_part_name(part));
  }
  if (!store.sync())
    return 1;
  if (scenario == "populate")
    die();
  if (scenario != "populate-shutdown")
    return 2;
  if (!store.shutdown())
    return 1;
  return store.wait_end() ? 0 : 1;
}
