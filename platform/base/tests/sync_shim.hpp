// A test's view of the syncs its process makes. Linking the library "platform_base_sync_shim"
// into a test binary puts its own fsync and fdatasync in place of the C library's: each call is
// passed on to the real one, and, while a SyncRecorder lives, recorded by the path of the synced
// file (as the kernel names the descriptor) or failed on purpose.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace ombrik::testing {

class SyncRecorder {
 public:
  // Starts recording; one recorder at a time.
  SyncRecorder();
  ~SyncRecorder();
  SyncRecorder(const SyncRecorder&) = delete;
  SyncRecorder& operator=(const SyncRecorder&) = delete;

  // The paths synced since the recorder started, in call order, failed calls included.
  std::vector<std::filesystem::path> synced() const;
  // The synced paths that lie in `dir` or below it, in call order.
  std::vector<std::filesystem::path> synced_within(const std::filesystem::path& dir) const;

  // From now on every sync of `path` fails with `errno_value` without reaching the disk.
  void fail_syncs_of(const std::filesystem::path& path, int errno_value);

  // The first sync of a file directly in `dir` (named or not yet named) is passed on, then the
  // process kills itself with SIGKILL: a crash right after that sync, for a forked child.
  void kill_after_sync_in(const std::filesystem::path& dir);
};

}  // namespace ombrik::testing
