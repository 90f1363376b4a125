/*
 * Keeps a mutex-guarded list of sync calls: fsync and fdatasync append to it through record, then
 * enter the kernel, and tests copy or clear it.
 */
#include "ovra-blobs/store/fs/tests/sync_spy.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <mutex>

namespace ovra_blobs::testing {
namespace {

std::mutex g_mutex;
std::vector<SyncCall> g_calls;

void record(int fd, bool data_only) {
  std::array<char, 4096> target{};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminator, so its count sets the length; when it fails, the sync is recorded
  // with an empty path.
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  std::lock_guard lock(g_mutex);
  g_calls.push_back(SyncCall{
      n > 0 ? std::string(target.data(), static_cast<std::size_t>(n)) : std::string(), data_only});
}

}  // namespace

std::vector<SyncCall> recorded_syncs() {
  std::lock_guard lock(g_mutex);
  return g_calls;
}

void clear_recorded_syncs() {
  std::lock_guard lock(g_mutex);
  g_calls.clear();
}

}  // namespace ovra_blobs::testing

extern "C" int fsync(int fd) {
  ovra_blobs::testing::record(fd, false);
  // The raw system call, since calling fsync here would only call this function again.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  ovra_blobs::testing::record(fd, true);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
