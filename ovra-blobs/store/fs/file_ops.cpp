/*
 * Clones, copies and flushes files with direct Linux calls and hands failures back as IoError. The
 * main path is clone_or_copy_file: it tries a clone through clone_file_of_size and, where that
 * yields false, truncates the target and copies block by block, through kernel_copy until the
 * kernel declines and through a buffer from then on. The overloads that take a source path open it
 * and pass it to those that take an open File.
 */
#include "ovra-blobs/store/fs/file_ops.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ovra_blobs {

namespace {

// Reads errno, so it must run before another call can overwrite it.
IoError errno_error() {
  return IoError::from_errno(errno);
}

IoError short_source() {
  return IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer");
}

// Errors after which copy_file_range will not work between these two files at all.
bool kernel_copy_unsupported(int error) {
  return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL ||
         error == EBADF;
}

// Copies [offset, offset + length) with copy_file_range; false when the kernel cannot copy
// between the files (nothing was copied by this call then).
IoResult<bool> kernel_copy(const File& source, const File& target, std::uint64_t offset,
                           std::uint64_t length) {
  std::uint64_t done = 0;
  while (done < length) {
    // The kernel advances the two offsets it is given, so both are rebuilt from `done` on each
    // turn; the files' own positions do not move.
    loff_t in = static_cast<loff_t>(offset + done);
    loff_t out = in;
    const ssize_t n = ::copy_file_range(source.fd(), &in, target.fd(), &out,
                                        static_cast<std::size_t>(length - done), 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Falling back is possible only while nothing of this range has been copied; after a partial
      // copy the same codes are reported as errors.
      if (done == 0 && kernel_copy_unsupported(errno))
        return false;
      return std::unexpected(errno_error());
    }
    // Zero means the source ended inside the requested range; without this test the loop would
    // never finish.
    if (n == 0)
      return std::unexpected(short_source());
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

bool path_is_absolute(const std::filesystem::path& path) {
  const auto& text = path.native();
  return !text.empty() && text.front() == '/';
}

std::string_view clone_or_copy_debug(CloneOrCopy outcome) {
  return outcome == CloneOrCopy::Reflinked ? "Reflinked" : "Copied";
}

void advise_sequential(const File& file) {
  (void)::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void preallocate(const File& file, std::uint64_t size) {
  // fallocate rejects a length of zero, hence the test.
  if (size > 0)
    (void)::fallocate(file.fd(), 0, 0, static_cast<off_t>(size));
}

IoResult<bool> clone_file(const std::filesystem::path& source,
                          const std::filesystem::path& target) {
  auto from = File::open_read(source);
  if (!from)
    return std::unexpected(from.error());
  return clone_file(*from, target);
}

bool clone_file(const File& source, const std::filesystem::path& target) {
  // O_EXCL makes the open fail on an existing target, so the unlink below removes a file that this
  // call created.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const bool cloned = ::ioctl(fd, FICLONE, source.fd()) == 0;
  ::close(fd);
  if (!cloned)
    (void)::unlink(target.c_str());
  return cloned;
}

IoResult<bool> clone_file_of_size(std::uint64_t size, const File& source,
                                  const std::filesystem::path& target) {
  if (!clone_file(source, target))
    return false;
  // A clone of a source that grew since its size was read holds the new bytes too.
  if (auto file = File::open_rw(target); file) {
    auto length = file->len();
    // With a `size` of 1000, a clone of 1200 bytes is cut to 1000, while one of 800 is unlinked
    // and reported as a short source.
    if (length && *length > size) {
      if (auto cut = file->set_len(size); !cut)
        return std::unexpected(cut.error());
    } else if (length && *length < size) {
      (void)::unlink(target.c_str());
      return std::unexpected(short_source());
    }
  }
  return true;
}

IoResult<CloneOrCopy> clone_or_copy_file(std::uint64_t size, const std::filesystem::path& source,
                                         const std::filesystem::path& target, bool try_clone,
                                         const CopyObserver& observer) {
  auto from = File::open_read(source);
  if (!from)
    return std::unexpected(from.error());
  return clone_or_copy_file(size, *from, target, try_clone, observer);
}

IoResult<CloneOrCopy> clone_or_copy_file(std::uint64_t size, const File& source,
                                         const std::filesystem::path& target, bool try_clone,
                                         const CopyObserver& observer) {
  // A clone that yields false falls through to the copy, while an error ends the call. An existing
  // target also yields false, and create_truncate then empties it.
  if (try_clone) {
    auto cloned = clone_file_of_size(size, source, target);
    if (!cloned)
      return std::unexpected(cloned.error());
    if (*cloned) {
      if (observer.copied)
        observer.copied(size);
      return CloneOrCopy::Reflinked;
    }
  }
  const File* from = &source;
  auto to = File::create_truncate(target);
  if (!to)
    return std::unexpected(to.error());
  advise_sequential(*from);
  bool use_kernel = true;
  std::vector<std::uint8_t> buffer;
  for (std::uint64_t offset = 0; offset < size;) {
    // For a size of 2621440 bytes (2.5 MiB), `n` is 1048576 twice and then 524288, and `copied`
    // reports 1048576, 2097152 and 2621440.
    const std::uint64_t n = std::min(kCopyBlock, size - offset);
    if (observer.block_start) {
      if (auto go_on = observer.block_start(offset); !go_on)
        return std::unexpected(go_on.error());
    }
    if (use_kernel) {
      auto copied = kernel_copy(*from, *to, offset, n);
      if (!copied)
        return std::unexpected(copied.error());
      // Once false this stays false, so later blocks skip the kernel. The current block, of which
      // nothing was copied, goes through the buffer below.
      use_kernel = *copied;
    }
    if (!use_kernel) {
      buffer.resize(static_cast<std::size_t>(kCopyBlock));
      const auto block = std::span(buffer).first(static_cast<std::size_t>(n));
      if (auto read = from->read_exact_at(offset, block); !read)
        return std::unexpected(read.error());
      if (auto written = to->write_all_at(offset, block); !written)
        return std::unexpected(written.error());
    }
    offset += n;
    if (observer.copied)
      observer.copied(offset);
  }
  return CloneOrCopy::Copied;
}

IoResult<void> sync_file_at_path(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(errno_error());
  if ((st.st_mode & S_IWUSR) == 0) {
    // The mask keeps the permission and special bits and drops the file type: 0444 becomes 0644.
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0)
      return std::unexpected(errno_error());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(errno_error());
  int rc;
  do {
    rc = ::fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  // Saved first, because close may change errno.
  const int error = errno;
  ::close(fd);
  if (rc != 0)
    return std::unexpected(IoError::from_errno(error));
  return {};
}

}  // namespace ovra_blobs
