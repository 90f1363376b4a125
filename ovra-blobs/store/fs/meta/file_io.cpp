/*
 * Wraps Linux descriptor calls so that a failed one comes back as a value built from errno. The
 * functions that open by path go through one helper, which yields a File owning its descriptor;
 * reads and writes then name their offset, so they neither use nor move a file position.
 * Whole-buffer transfers loop over partial ones until the buffer is done or an error ends them.
 * Offsets are unsigned 64-bit numbers here but signed in off_t, so they are checked against the
 * largest off_t before the cast.
 */
#include "ovra-blobs/store/fs/meta/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace ovra_blobs {

namespace {

// Must be called right after the failing call, since a later library call may overwrite errno.
IoError last_error() {
  return IoError::from_errno(errno);
}

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// Compares by subtraction because offset + length could wrap. With offset = kMaxOffset - 10, a
// length of 10 passes and 11 does not; the first test keeps the subtraction from going below zero.
bool range_ok(std::uint64_t offset, std::size_t length) {
  return offset <= kMaxOffset && length <= kMaxOffset - offset;
}

IoError past_end() {
  return IoError(IoErrorKind::kInvalidInput, "offset past the largest file size");
}

}  // namespace

IoResult<File> File::open_with(const std::filesystem::path& path, int flags) {
  // The mode counts only when O_CREAT is among the flags. O_CLOEXEC is set in the same call, so no
  // program started from another thread can inherit the descriptor in between.
  ombrik::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
  if (!fd.valid())
    return std::unexpected(last_error());
  return File(std::move(fd));
}

IoResult<File> File::open_rw_create(const std::filesystem::path& path) {
  return open_with(path, O_RDWR | O_CREAT);
}

IoResult<File> File::create_truncate(const std::filesystem::path& path) {
  return open_with(path, O_WRONLY | O_CREAT | O_TRUNC);
}

IoResult<File> File::open_rw(const std::filesystem::path& path) {
  return open_with(path, O_RDWR);
}

IoResult<File> File::open_read(const std::filesystem::path& path) {
  return open_with(path, O_RDONLY);
}

IoResult<File> File::duplicate(int fd) {
  // The copy gets the lowest free number and is closed on its own, so the caller keeps `fd`. Both
  // share one open file description, and with it the access mode.
  ombrik::UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid())
    return std::unexpected(last_error());
  return File(std::move(copy));
}

IoResult<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (out.empty())
    return std::size_t{0};
  // No file reaches this far, so it counts as the end; the cast to off_t would otherwise give a
  // negative offset.
  if (offset > kMaxOffset)
    return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_.get(), out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0)
      return static_cast<std::size_t>(n);
    if (errno != EINTR)
      return std::unexpected(last_error());
  }
}

IoResult<void> File::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = read_at(offset + done, out.subspan(done));
    if (!n)
      return std::unexpected(n.error());
    // Zero here means the end of the file, as the span passed to read_at is never empty inside the
    // loop.
    if (*n == 0)
      return std::unexpected(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer"));
    done += *n;
  }
  return {};
}

IoResult<void> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
  // The whole range is checked before the first byte is written, so a refused request leaves the
  // file as it was.
  if (!range_ok(offset, bytes.size()))
    return std::unexpected(past_end());
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(last_error());
    }
    // Without this case a write that makes no progress would loop forever.
    if (n == 0)
      return std::unexpected(IoError(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<std::vector<std::uint8_t>> File::read_all() const {
  auto length = len();
  if (!length)
    return std::unexpected(length.error());
  // The length is just a first guess; the loop reads until the end is met. For a steady file of
  // 100 bytes: 100 are read, the buffer grows to 4196, the next read gives 0 and the result is cut
  // back to 100.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(*length));
  std::size_t done = 0;
  for (;;) {
    // Also covers an empty file. A full buffer would hand read_at an empty span, whose 0 would
    // pass for the end of the file.
    if (done == out.size())
      out.resize(out.size() + 4096);  // the file may have grown
    auto n = read_at(done, std::span(out).subspan(done));
    if (!n)
      return std::unexpected(n.error());
    if (*n == 0)
      break;
    done += *n;
  }
  out.resize(done);
  return out;
}

IoResult<std::uint64_t> File::len() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0)
    return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<void> File::set_len(std::uint64_t length) const {
  // Shorter lengths cut the file; longer ones extend it with bytes that read as zero.
  if (length > kMaxOffset)
    return std::unexpected(past_end());
  for (;;) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(length)) == 0)
      return {};
    if (errno != EINTR)
      return std::unexpected(last_error());
  }
}

IoResult<void> File::sync_data() const {
  for (;;) {
    if (::fdatasync(fd_.get()) == 0)
      return {};
    if (errno != EINTR)
      return std::unexpected(last_error());
  }
}

IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(last_error());
  return {};
}

IoResult<bool> remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0)
    return true;
  // A missing file counts as success, so removal can be repeated after an interrupted run.
  if (errno == ENOENT)
    return false;
  return std::unexpected(last_error());
}

IoResult<void> sync_file_system(const std::filesystem::path& folder) {
  // syncfs takes a descriptor to find the file system; a read-only one on the folder is enough.
  ombrik::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return std::unexpected(last_error());
  if (::syncfs(fd.get()) != 0)
    return std::unexpected(last_error());
  return {};
}

}  // namespace ovra_blobs
