#include "platform/base/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/base/fd_io.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik {
namespace {

// The folders whose parent this process has synced (see sync_in_parent_once).
struct SyncedFolders {
  std::mutex mutex;
  std::set<std::filesystem::path> folders;
};

SyncedFolders& synced_folders() {
  static SyncedFolders* s = new SyncedFolders();  // never destroyed: saves may come until exit
  return *s;
}

// Syncs the parent of `dir` the first time this process saves into `dir`: the folder may be new,
// made by whoever needed it, and its own name is durable only once its parent is synced.
Result<> sync_in_parent_once(const std::filesystem::path& dir) {
  const auto folder = std::filesystem::absolute(dir.empty() ? "." : dir).lexically_normal();
  auto& synced = synced_folders();
  {
    std::lock_guard lock(synced.mutex);
    if (synced.folders.contains(folder))
      return {};
  }
  if (auto done = sync_folder(folder.parent_path()); !done)
    return done;
  std::lock_guard lock(synced.mutex);
  synced.folders.insert(folder);
  return {};
}

}  // namespace

Result<> sync_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return std::unexpected(Error::from_errno("cannot open " + dir.string(), err));
  }
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    return std::unexpected(Error::from_errno("cannot sync " + dir.string(), err));
  }
  return {};
}

StateFileResult save_state_file(const std::filesystem::path& path, std::string_view temp_name,
                                std::span<const std::uint8_t> contents, StateFileOptions) {
  const auto dir = path.parent_path();
  const auto temp = dir / std::string(temp_name);

  // The system's error as it gave it, with what was being done as its cause. Each errno is read
  // before its context is built, since building it may change errno.
  auto failed = [](Error error) -> StateFileResult {
    return std::unexpected(StateFileError(std::move(error), false));
  };
  // A failure while the temporary file is written: it goes, the old file stays.
  auto unwritten = [&](Error error) -> StateFileResult {
    ::unlink(temp.c_str());
    return failed(std::move(error));
  };

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    const int err = errno;
    return failed(Error::system(err, "creating " + temp.string()));
  }
  // An old temporary file keeps its mode through O_CREAT; the new file must not inherit a looser
  // one.
  if (::fchmod(fd.get(), 0600) != 0) {
    const int err = errno;
    return unwritten(Error::system(err, "protecting " + temp.string()));
  }
  auto written = write_full(fd.get(), contents);
  if (!written)
    return unwritten(Error::system(written.error(), "writing " + temp.string()));
  if (*written < contents.size())
    return unwritten(Error("failed to write whole buffer", Error("writing " + temp.string())));
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    return unwritten(Error::system(err, "syncing " + temp.string()));
  }
  if (::close(fd.release()) != 0) {
    const int err = errno;
    return unwritten(Error::system(err, "closing " + temp.string()));
  }
  // After a failed rename the temporary file is the only copy of the new content: it stays, and
  // the next save replaces it.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return failed(Error::system(err, "renaming " + temp.string() + " to " + path.string()));
  }
  auto synced = sync_folder(dir);
  if (synced)
    synced = sync_in_parent_once(dir);
  if (!synced) {
    return std::unexpected(StateFileError(
        synced.error().context(path.string() + " replaced, durability unknown"), true));
  }
  return {};
}

}  // namespace ombrik
