/*
 * Defines fsync and fdatasync for the test binary and sends both through shim. That asks
 * before_sync, under the state lock, whether the call is to fail, to pass, or to pass and then
 * kill the process. A SyncRecorder holds no data itself: its methods read and change the one
 * shared State, which its constructor and destructor clear.
 */
#include "platform/base/tests/sync_shim.hpp"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace ombrik::testing {
namespace {

// The mutex guards all the other fields, since syncs may come from other threads than the
// recorder's. An empty kill_after_in means no kill is asked for.
struct State {
  std::mutex mutex;
  bool recording = false;
  std::vector<std::filesystem::path> synced;
  std::map<std::filesystem::path, int> failures;
  std::filesystem::path kill_after_in;
};

State& state() {
  static State* s = new State();  // never destroyed: syncs may come until the process ends
  return *s;
}

std::filesystem::path path_of(int fd) {
  std::error_code ec;
  // If the link cannot be read the path is empty, and the call is still recorded under that empty
  // path.
  auto path = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec ? std::filesystem::path() : path;
}

using SyncCall = int (*)(int);

// The folder of a synced file; an unnamed file (O_TMPFILE) reads as "{dir}/#{inode} (deleted)".
std::filesystem::path folder_of(const std::filesystem::path& path) {
  // For "/d/#12 (deleted)" this gives "/d", so an unnamed file counts as lying in its folder.
  return path.parent_path();
}

struct Verdict {
  int fail_with = 0;  // 0: pass the call on
  bool kill_after = false;
};

// Records the call and says what becomes of it.
Verdict before_sync(int fd) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.recording)
    return {};
  auto path = path_of(fd);
  s.synced.push_back(path);
  Verdict verdict;
  if (auto failure = s.failures.find(path); failure != s.failures.end())
    verdict.fail_with = failure->second;
  verdict.kill_after = !s.kill_after_in.empty() && folder_of(path) == s.kill_after_in;
  return verdict;
}

int shim(int fd, const char* name) {
  // Reading the link and looking up the symbol can change errno, so the caller's value is kept and
  // put back before the real call.
  const int saved = errno;
  const Verdict verdict = before_sync(fd);
  if (verdict.fail_with != 0) {
    errno = verdict.fail_with;
    return -1;
  }
  static std::mutex resolve;
  static std::map<std::string, SyncCall> real;
  SyncCall call;
  {
    std::lock_guard lock(resolve);
    auto& slot = real[name];
    // RTLD_NEXT finds the definition after this binary's own; a plain lookup could find the shim
    // again and recurse without end. The result is kept for each name.
    if (slot == nullptr)
      slot = reinterpret_cast<SyncCall>(::dlsym(RTLD_NEXT, name));
    call = slot;
  }
  errno = saved;
  // Both locks are released by now, so a slow sync does not hold up other threads.
  const int result = call(fd);
  if (verdict.kill_after)
    ::raise(SIGKILL);
  return result;
}

}  // namespace

SyncRecorder::SyncRecorder() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.recording = true;
  s.synced.clear();
  s.failures.clear();
  s.kill_after_in.clear();
}

SyncRecorder::~SyncRecorder() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.recording = false;
  s.synced.clear();
  s.failures.clear();
  s.kill_after_in.clear();
}

std::vector<std::filesystem::path> SyncRecorder::synced() const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.synced;
}

std::vector<std::filesystem::path> SyncRecorder::synced_within(
    const std::filesystem::path& dir) const {
  std::vector<std::filesystem::path> out;
  for (const auto& path : synced()) {
    // The comparison is by text only: within "/a", "/a/b" gives "b" and "/a" gives ".", both kept,
    // while "/c" gives "../c" and is dropped. So `dir` must be spelled as the kernel spells it,
    // with symbolic links resolved.
    auto rel = path.lexically_relative(dir);
    if (!rel.empty() && *rel.begin() != "..")
      out.push_back(path);
  }
  return out;
}

void SyncRecorder::kill_after_sync_in(const std::filesystem::path& dir) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.kill_after_in = dir;
}

void SyncRecorder::fail_syncs_of(const std::filesystem::path& path, int errno_value) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A later call for the same path replaces the value; 0 lets its syncs pass again.
  s.failures[path] = errno_value;
}

}  // namespace ombrik::testing

// The C library's names, taken over for the whole test binary.
extern "C" int fsync(int fd) {
  return ombrik::testing::shim(fd, "fsync");
}

extern "C" int fdatasync(int fd) {
  return ombrik::testing::shim(fd, "fdatasync");
}
