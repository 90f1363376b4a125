#include "platform/base/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/fd_io.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik {
namespace {

Result<> write_all(int fd, std::span<const std::uint8_t> data) {
  auto written = write_full(fd, data);
  if (!written)
    return std::unexpected(Error::from_errno("write failed", written.error()));
  if (*written < data.size())
    return fail("failed to write whole buffer");
  return {};
}

}  // namespace

Result<> sync_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(Error::from_errno("cannot open " + dir.string(), errno));
  if (::fsync(fd.get()) != 0)
    return std::unexpected(Error::from_errno("cannot sync " + dir.string(), errno));
  return {};
}

Result<> save_state_file(const std::filesystem::path& path, std::string_view temp_name,
                         std::span<const std::uint8_t> contents, StateFileOptions options) {
  const auto dir = path.parent_path();
  const auto temp = dir / std::string(temp_name);
  const mode_t mode = options.secret ? 0600 : 0644;

  auto failed = [&](std::string what, int err) -> Result<> {
    ::unlink(temp.c_str());
    return std::unexpected(Error::from_errno(std::move(what), err));
  };

  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0)
    return std::unexpected(Error::from_errno("cannot create " + temp.string(), errno));
  // An old temporary file keeps its mode through O_CREAT; a secret must not inherit a looser one.
  if (options.secret && ::fchmod(fd.get(), 0600) != 0)
    return failed("cannot protect " + temp.string(), errno);
  if (auto written = write_all(fd.get(), contents); !written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error().context("cannot write " + temp.string()));
  }
  if (::fsync(fd.get()) != 0)
    return failed("cannot sync " + temp.string(), errno);
  if (::close(fd.release()) != 0)
    return failed("cannot close " + temp.string(), errno);
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return failed("cannot replace " + path.string(), errno);
  return sync_folder(dir);
}

}  // namespace ombrik
