// File access inside a share, confined to the share's folder.
//
// A share's folder is opened once as a handle (ShareRoot); every later lookup, listing,
// description, open and walk is made beneath that handle with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS), so symbolic links are followed only while they stay inside, and a link
// swapped in after a check cannot lead out. Hidden entries (names beginning with ".") cannot be
// named and never appear. All calls block: asynchronous callers run them on the blocking pool.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/expected.hpp"
#include "platform/base/unique_fd.hpp"
#include "proto/response.hpp"

namespace ombrik::engine {

// A failure of a file access: its kind and the English text that the peer receives.
struct FsError {
  enum class Kind { kPermissionDenied, kNotFound, kOther };
  Kind kind = Kind::kOther;
  std::string text;
  bool operator==(const FsError&) const = default;
};

template <class T = void>
using FsResult = std::expected<T, FsError>;

// The opened folder of one share. Immutable; shared by every session of a connection.
class ShareRoot {
 public:
  explicit ShareRoot(UniqueFd folder) : folder_(std::move(folder)) {}
  // The folder handle beneath which every lookup is made.
  int fd() const noexcept { return folder_.get(); }

 private:
  UniqueFd folder_;
};

using ShareRootPtr = std::shared_ptr<const ShareRoot>;

// A file opened for reading, with the size and modification time it had when opened.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};

struct WalkResult {
  std::vector<proto::Entry> entries;  // names are paths relative to the walk's start folder
  bool complete = false;              // false when the limit or the deadline stopped the walk
};

// The prefix of share paths that name a photo-library album.
inline constexpr std::string_view kAlbumPrefix = "photos:";

// Opens the folder `path` (the share's `path`): the only open not made beneath a share handle.
// A path beginning with "photos:" names an album: no photo library is available, so it fails
// with not found "photo library unavailable".
FsResult<ShareRootPtr> open_share_root(std::string_view path);

// Accepts a relative path sent by a peer, unchanged, or refuses it: a control character or ":"
// gives "invalid path"; a leading separator or ".." gives "path outside the share"; a component
// beginning with "." gives not found "not found". "/" and "\" both separate components. A text
// of PATH_MAX bytes or more gives other "File name too long", before any other check.
FsResult<std::string> check_relative_path(std::string_view path);

// check_relative_path, then the path in one spelling: its components joined by "/", "." and
// empty ones left out ("a/./b", "a//b" and "a\b" all give "a/b"). Two paths that name one file
// through check_relative_path give the same text.
FsResult<std::string> canonical_relative_path(std::string_view path);

// The entries of the folder `path` (file names): folders first, then files, each by the bytes of
// their names. Hidden names, names that are not UTF-8 and entries that cannot be described (a
// link leading out of the folder, say) are left out.
FsResult<std::vector<proto::Entry>> list_folder(const ShareRoot& root, std::string_view path);

// One entry, named by the last component of `path` (the empty name for the root).
FsResult<proto::Entry> stat_entry(const ShareRoot& root, std::string_view path);

// Opens the regular file `path` for reading; anything else is "not a regular file".
FsResult<OpenFile> open_for_read(const ShareRoot& root, std::string_view path);

// The current version (length, modification time) of an open file.
FsResult<proto::Version> file_version(int fd);

// Depth-first search of the folder `start` for names whose upper-case form contains the
// upper-case `query` (an empty query matches everything); links to folders are not entered.
// Stops with complete = false, unsorted, when `limit` (at least 1) results are found or when the
// deadline passed (checked once per folder); otherwise sorts by path and sets complete.
FsResult<WalkResult> walk_share(const ShareRoot& root, std::string_view start,
                                std::string_view query, std::size_t limit,
                                std::chrono::steady_clock::time_point deadline);

// The regular file `path` of a share opened for reading, for hashing it: the open file itself
// is handed out, never a path that a later open would resolve again outside the share's handle.
// Refused as stat_entry refuses, and a folder as other "not a file".
FsResult<OpenFile> local_file(const ShareRoot& root, std::string_view path);

// local_file on a root opened from `share_path` (the share's `path`); the file's version is the
// size and modification time it had when opened.
FsResult<OpenFile> locate_share_file(std::string_view share_path, std::string_view path);

// Nanoseconds since 1970 of a modification time, 0 when it lies before 1970.
std::uint64_t mtime_ns(const struct ::stat& st);

}  // namespace ombrik::engine
