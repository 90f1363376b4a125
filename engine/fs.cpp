#include "engine/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/base/error.hpp"
#include "platform/base/unicode.hpp"

namespace ombrik::engine {

namespace {

using Kind = FsError::Kind;

std::unexpected<FsError> refuse(Kind kind, std::string text) {
  return std::unexpected(FsError{kind, std::move(text)});
}

// A file-system error as the peer reads it: its kind, and the system's text.
FsError fs_error(int err) {
  switch (err) {
    case EXDEV:
      // RESOLVE_BENEATH refused a lookup that would leave the handle.
      return {Kind::kPermissionDenied, "path outside the share"};
    case ENOENT:
    case ENOTDIR:
      return {Kind::kNotFound, errno_text(err)};
    case EACCES:
    case EPERM:
      return {Kind::kPermissionDenied, errno_text(err)};
    default:
      return {Kind::kOther, errno_text(err)};
  }
}

// Opens `path` (relative, "/"-separated, "." for the handle itself) beneath `dir`.
FsResult<UniqueFd> open_beneath(int dir, const std::string& path, std::uint64_t flags,
                                std::uint64_t extra_resolve = 0) {
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | extra_resolve;
  const char* name = path.empty() ? "." : path.c_str();
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0)
      return UniqueFd(static_cast<int>(fd));
    int err = errno;
    // The kernel asks for a retry when a rename raced with the lookup.
    if ((err == EAGAIN || err == EINTR) && attempt < 16)
      continue;
    return std::unexpected(fs_error(err));
  }
}

FsResult<struct ::stat> fstat_fd(int fd) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected(fs_error(errno));
  return st;
}

// The components of a checked relative path, "." and empty ones left out.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      auto part = path.substr(start, i - start);
      if (!part.empty() && part != ".")
        out.push_back(part);
      start = i + 1;
    }
  }
  return out;
}

// A checked relative path as the kernel reads it beneath a handle: "/"-separated.
std::string native_path(std::string_view path) {
  std::string out;
  for (auto part : components(path)) {
    if (!out.empty())
      out += '/';
    out += part;
  }
  return out;
}

bool is_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F)
      return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F)
        return true;
    }
  }
  return false;
}

bool valid_name(std::string_view name) {
  return !name.empty() && name[0] != '.' && unicode::is_valid_utf8(name);
}

// Describes `lookup` beneath `dir` (links followed while they stay beneath it) as `name`.
FsResult<proto::Entry> describe(int dir, const std::string& lookup, std::string name) {
  auto fd = open_beneath(dir, lookup, O_PATH);
  if (!fd)
    return std::unexpected(fd.error());
  auto st = fstat_fd(fd->get());
  if (!st)
    return std::unexpected(st.error());
  proto::Entry entry;
  entry.name = std::move(name);
  if (S_ISDIR(st->st_mode)) {
    entry.is_dir = true;
  } else if (S_ISREG(st->st_mode)) {
    entry.is_dir = false;
  } else {
    return refuse(Kind::kPermissionDenied, "special file refused");
  }
  entry.version.size = static_cast<std::uint64_t>(st->st_size);
  entry.version.mtime_ns = mtime_ns(*st);
  return entry;
}

// Reads the names of an open folder; `fd` is consumed. Calls `each(dir_fd, name, is_dir)` for
// every visible name, `is_dir` telling whether the entry itself (not a link) is a folder.
template <class Each>
FsResult<> read_folder(UniqueFd fd, Each&& each) {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr)
    return std::unexpected(fs_error(errno));
  fd.release();
  int dfd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0)
        return std::unexpected(fs_error(err));
      return {};
    }
    std::string_view name(ent->d_name);
    if (!valid_name(name))
      continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct ::stat st {};
      is_dir = ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (!each(dfd, name, is_dir))
      break;
  }
  ::closedir(dir);
  return {};
}

// Opens `native` beneath `dir` for reading. What was opened is looked at, since a name may have
// been swapped since it was checked: a folder is refused with `folder`, anything else that is not
// a regular file with `special`.
FsResult<OpenFile> open_reading(int dir, const std::string& native, const FsError& folder,
                                const FsError& special) {
  // Non-blocking, so that a pipe swapped in after a check cannot hold the open.
  auto fd = open_beneath(dir, native, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd)
    return std::unexpected(fd.error());
  auto st = fstat_fd(fd->get());
  if (!st)
    return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode))
    return std::unexpected(folder);
  if (!S_ISREG(st->st_mode))
    return std::unexpected(special);
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0)
    ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  OpenFile out;
  out.size = static_cast<std::uint64_t>(st->st_size);
  out.mtime_ns = mtime_ns(*st);
  out.fd = std::move(*fd);
  return out;
}

}  // namespace

std::uint64_t mtime_ns(const struct ::stat& st) {
  if (st.st_mtim.tv_sec < 0)
    return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

FsResult<ShareRootPtr> open_share_root(std::string_view path) {
  if (path.size() >= kAlbumPrefix.size() && path.starts_with(kAlbumPrefix)) {
    return refuse(Kind::kNotFound, "photo library unavailable");
  }
  std::string text(path);
  int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(fs_error(errno));
  return std::make_shared<const ShareRoot>(UniqueFd(fd));
}

FsResult<std::string> check_relative_path(std::string_view path) {
  // The kernel refuses longer lookups itself; a longer text can only be padding (".", "//"),
  // which would otherwise reach the logs and the activity feed whole.
  if (path.size() >= PATH_MAX)
    return refuse(Kind::kOther, errno_text(ENAMETOOLONG));
  if (is_control(path))
    return refuse(Kind::kPermissionDenied, "invalid path");
  if (path.find(':') != std::string_view::npos)
    return refuse(Kind::kPermissionDenied, "invalid path");
  // A leading separator is a root (and two of them a network share's prefix).
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
    return refuse(Kind::kPermissionDenied, "path outside the share");
  }
  auto parts = components(path);
  for (auto part : parts) {
    if (part == "..")
      return refuse(Kind::kPermissionDenied, "path outside the share");
  }
  for (auto part : parts) {
    if (part[0] == '.')
      return refuse(Kind::kNotFound, "not found");
  }
  return std::string(path);
}

FsResult<std::string> canonical_relative_path(std::string_view path) {
  auto checked = check_relative_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  return native_path(*checked);
}

FsResult<std::vector<proto::Entry>> list_folder(const ShareRoot& root, std::string_view path) {
  auto checked = check_relative_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  auto folder = open_beneath(root.fd(), native_path(path), O_RDONLY | O_DIRECTORY);
  if (!folder)
    return std::unexpected(folder.error());
  std::vector<proto::Entry> entries;
  auto read = read_folder(std::move(*folder), [&](int dir, std::string_view name, bool) {
    auto entry = describe(dir, std::string(name), std::string(name));
    if (entry)
      entries.push_back(std::move(*entry));
    return true;
  });
  if (!read)
    return std::unexpected(read.error());
  std::stable_sort(entries.begin(), entries.end(),
                   [](const proto::Entry& a, const proto::Entry& b) {
                     if (a.is_dir != b.is_dir)
                       return a.is_dir;
                     return a.name < b.name;
                   });
  return entries;
}

FsResult<proto::Entry> stat_entry(const ShareRoot& root, std::string_view path) {
  auto checked = check_relative_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  auto parts = components(path);
  std::string name = parts.empty() ? std::string() : std::string(parts.back());
  return describe(root.fd(), native_path(path), std::move(name));
}

FsResult<OpenFile> open_for_read(const ShareRoot& root, std::string_view path) {
  auto checked = check_relative_path(path);
  if (!checked)
    return std::unexpected(checked.error());
  std::string native = native_path(path);
  {
    auto probe = open_beneath(root.fd(), native, O_PATH);
    if (!probe)
      return std::unexpected(probe.error());
    auto st = fstat_fd(probe->get());
    if (!st)
      return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode))
      return refuse(Kind::kPermissionDenied, "not a regular file");
  }
  const FsError not_regular{Kind::kPermissionDenied, "not a regular file"};
  return open_reading(root.fd(), native, not_regular, not_regular);
}

FsResult<proto::Version> file_version(int fd) {
  auto st = fstat_fd(fd);
  if (!st)
    return std::unexpected(st.error());
  return proto::Version{static_cast<std::uint64_t>(st->st_size), mtime_ns(*st)};
}

FsResult<WalkResult> walk_share(const ShareRoot& root, std::string_view start,
                                std::string_view query, std::size_t limit,
                                std::chrono::steady_clock::time_point deadline) {
  std::string wanted = unicode::to_upper(query);
  auto checked = check_relative_path(start);
  if (!checked)
    return std::unexpected(checked.error());
  if (limit == 0)
    limit = 1;

  // Folders below the start are opened beneath the start's own handle without following any
  // link: a folder swapped for a link after it was seen is skipped, not entered.
  auto start_fd = open_beneath(root.fd(), native_path(start), O_RDONLY | O_DIRECTORY);

  WalkResult result;
  std::vector<std::string> stack{std::string()};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    if (deadline < std::chrono::steady_clock::now()) {
      result.complete = false;
      return result;
    }
    if (!start_fd)
      continue;
    auto fd = open_beneath(start_fd->get(), folder, O_RDONLY | O_DIRECTORY,
                           folder.empty() ? 0 : RESOLVE_NO_SYMLINKS);
    if (!fd)
      continue;
    bool full = false;
    (void)read_folder(std::move(*fd), [&](int dir, std::string_view name, bool is_dir) {
      std::string child = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
      if (is_dir)
        stack.push_back(child);
      if (unicode::to_upper(name).find(wanted) != std::string::npos) {
        auto entry = describe(dir, std::string(name), child);
        if (entry) {
          result.entries.push_back(std::move(*entry));
          if (result.entries.size() >= limit) {
            full = true;
            return false;
          }
        }
      }
      return true;
    });
    if (full) {
      result.complete = false;
      return result;
    }
  }
  std::stable_sort(result.entries.begin(), result.entries.end(),
                   [](const proto::Entry& a, const proto::Entry& b) { return a.name < b.name; });
  result.complete = true;
  return result;
}

FsResult<OpenFile> local_file(const ShareRoot& root, std::string_view path) {
  auto entry = stat_entry(root, path);
  if (!entry)
    return std::unexpected(entry.error());
  if (entry->is_dir)
    return refuse(Kind::kOther, "not a file");
  return open_reading(root.fd(), native_path(path), {Kind::kOther, "not a file"},
                      {Kind::kPermissionDenied, "special file refused"});
}

FsResult<OpenFile> locate_share_file(std::string_view share_path, std::string_view path) {
  auto root = open_share_root(share_path);
  if (!root)
    return std::unexpected(root.error());
  return local_file(**root, path);
}

}  // namespace ombrik::engine
