// The file work of path imports and exports, as Linux offers it: the absolute-path test, a
// copy-on-write clone (ioctl FICLONE, on btrfs and XFS), the copy of a file's first bytes in
// blocks (copy_file_range, else a read and write loop), and the flush of a file named by its
// path. Every call blocks: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "ovra-blobs/store/fs/meta/file_io.hpp"

namespace ovra_blobs {

// A leading "/": drive letters and network shares are not absolute here.
bool path_is_absolute(const std::filesystem::path& path);

enum class CloneOrCopy : std::uint8_t { Reflinked, Copied };
// "Reflinked" or "Copied".
std::string_view clone_or_copy_debug(CloneOrCopy outcome);

// Blocks of 1 MiB: the unit of every copy and of its progress.
inline constexpr std::uint64_t kCopyBlock = 1 << 20;

// Watches a copy: `block_start` before each block with the block's offset (an error, such as a
// consumer that went away, stops the copy with it); `copied` after each block with the offset up
// to which the target holds the data.
struct CopyObserver {
  std::function<IoResult<void>(std::uint64_t offset)> block_start;
  std::function<void(std::uint64_t end)> copied;
};

// Makes `target`, which must not exist, a copy-on-write clone of the whole `source`. False, and
// no target, when the file system cannot clone (or the target exists); an error only when the
// source cannot be opened.
IoResult<bool> clone_file(const std::filesystem::path& source, const std::filesystem::path& target);
// The same from a source the caller opened.
bool clone_file(const File& source, const std::filesystem::path& target);
// A clone of the first `size` bytes of `source` in `target`, which must not exist: the clone is
// cut to `size` where the source grew since its size was read. False, and no target, when the
// file system cannot clone; a clone shorter than `size` is removed and fails with kUnexpectedEof
// "failed to fill whole buffer".
IoResult<bool> clone_file_of_size(std::uint64_t size, const File& source,
                                  const std::filesystem::path& target);

// Copies the first `size` bytes of `source` to `target` (created or emptied): a clone first when
// `try_clone`, else blocks of 1 MiB through copy_file_range, or through a buffer where the
// kernel cannot copy between the two. A source shorter than `size` fails with kUnexpectedEof
// "failed to fill whole buffer"; one that grew is copied up to `size`. The source is read with
// POSIX_FADV_SEQUENTIAL. The target is not synced.
IoResult<CloneOrCopy> clone_or_copy_file(std::uint64_t size, const std::filesystem::path& source,
                                         const std::filesystem::path& target, bool try_clone,
                                         const CopyObserver& observer);
// The same from a source the caller opened.
IoResult<CloneOrCopy> clone_or_copy_file(std::uint64_t size, const File& source,
                                         const std::filesystem::path& target, bool try_clone,
                                         const CopyObserver& observer);

// sync_file_at_path: makes the file at `path` writable by its owner when it is not (chmod u+w,
// which stays), opens it for writing without creating or truncating it and fdatasyncs it.
IoResult<void> sync_file_at_path(const std::filesystem::path& path);

// posix_fadvise(POSIX_FADV_SEQUENTIAL) over the whole file; a refusal is ignored.
void advise_sequential(const File& file);

// Reserves the file's first `size` bytes on disk (fallocate, the size set, nothing written);
// a file system that cannot is left to allocate as the file is written.
void preallocate(const File& file, std::uint64_t size);

}  // namespace ovra_blobs
