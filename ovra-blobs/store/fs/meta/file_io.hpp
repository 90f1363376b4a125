// Positioned file access for the store's per-hash and temporary files: whole buffers read and
// written at an offset (pread and pwrite, interrupted calls retried), syncs, the rename that
// replaces its target, and removal. Linux lets files be renamed and removed while open, so no
// sharing modes are needed. A folder is synced with ombrik::sync_folder. Every failure is an I/O
// error whose kind follows the system error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "ovra-blobs/store/fs/meta/errors.hpp"
#include "platform/base/unique_fd.hpp"

namespace ovra_blobs {

class File {
 public:
  // No file.
  File() = default;

  // For reading and writing, created when missing (mode 0644 less the umask), never truncated.
  static IoResult<File> open_rw_create(const std::filesystem::path& path);
  // For writing, created when missing, emptied when it exists.
  static IoResult<File> create_truncate(const std::filesystem::path& path);
  // An existing file for reading and writing (kNotFound when it is missing).
  static IoResult<File> open_rw(const std::filesystem::path& path);
  // An existing file for reading.
  static IoResult<File> open_read(const std::filesystem::path& path);
  // A descriptor of its own on the file open as `fd`.
  static IoResult<File> duplicate(int fd);

  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Up to out.size() bytes at `offset`: 0 at or past the end.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // Exactly out.size() bytes at `offset` (nothing for an empty buffer, at any offset); a file
  // that ends first gives kUnexpectedEof "failed to fill whole buffer".
  IoResult<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // All of `bytes` at `offset`, the file growing as needed; a write that takes no byte gives
  // kWriteZero "failed to write whole buffer", an end past 2^63 - 1 kInvalidInput.
  IoResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
  // The whole file from offset 0.
  IoResult<std::vector<std::uint8_t>> read_all() const;

  IoResult<std::uint64_t> len() const;
  IoResult<void> set_len(std::uint64_t length) const;
  // fdatasync: the contents and the length reach stable storage.
  IoResult<void> sync_data() const;

 private:
  explicit File(ombrik::UniqueFd fd) : fd_(std::move(fd)) {}
  static IoResult<File> open_with(const std::filesystem::path& path, int flags);
  ombrik::UniqueFd fd_;
};

// rename(2): `from` takes the place of `to`, replacing a file there; across file systems the
// error is kCrossesDevices.
IoResult<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the file; true when it was there, false when it did not exist (no error).
IoResult<bool> remove_file_if_exists(const std::filesystem::path& path);
// syncfs(2) on the file system holding `folder`: every file written there reaches stable
// storage.
IoResult<void> sync_file_system(const std::filesystem::path& folder);

}  // namespace ovra_blobs
