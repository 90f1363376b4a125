/*
 * Reads and writes a file by offset through Linux system calls and manages byte-range locks on the
 * same descriptor. A public lock call goes through try_lock or lock to raw_try_lock or raw_lock,
 * which check this backend's own records in locked_ranges_ under mutex_ before asking the system
 * through the os_ methods. Giving a range back wakes threads waiting on released_. If byte-range
 * locks turn out to be unsupported, a whole-file request moves to flock, and whole_file_locked_
 * tells unlock and close about it. Probes by is_range_locked take real locks for a moment, so they
 * and the whole-file retry in try_lock take turns on the transition byte.
 */
#include "kelm/tree_store/page_store/file_backend.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <optional>
#include <vector>

namespace kelm {

namespace {

constexpr uint64_t kLinuxLockSpaceEnd = uint64_t{1} << 63;  // first offset no lock can reach
// One byte, included at both ends. It is locked exclusively around a probe and around a whole-file
// retry, which keeps the two apart.
constexpr LockRange kTransitionRange{Bound::included(kLockTransitionByte),
                                     Bound::included(kLockTransitionByte)};

// Reads errno at the moment of the call, so it has to come directly after the failed system call,
// before anything else can overwrite the value.
std::unexpected<IoError> errno_error() {
  return std::unexpected(IoError::from_errno(errno));
}

// A lock error as the backend reports it: unsupported kinds lose their detail.
BackendError backend_error(const IoError& error) {
  if (error.kind() == IoErrorKind::Unsupported) {
    return BackendError::unsupported();
  }
  return BackendError::io(error);
}

std::unexpected<BackendError> backend_failure(const IoError& error) {
  return std::unexpected(backend_error(error));
}

// Turns a span into the system's form: offset 100 with length 50 becomes l_start 100 and l_len 50,
// which covers bytes 100 to 149.
IoResult<struct flock> to_flock(const LockSpan& span, short type) {
  if (span.offset >= kLinuxLockSpaceEnd) {
    return std::unexpected(
        IoError(IoErrorKind::InvalidInput, "lock range starts beyond the system's lock space"));
  }
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(span.offset);
  // Length 0 reaches to the end of the lock space, which ends at 2^63 - 1.
  fl.l_len = span.end() > kLinuxLockSpaceEnd ? 0 : static_cast<off_t>(span.length);
  // Open-file-description locks require a zero pid. Any other value fails with EINVAL, which
  // lock_errno_error would report as missing lock support.
  fl.l_pid = 0;
  return fl;
}

// An fcntl lock failure: EINVAL means the kernel does not know open-file-description locks.
IoError lock_errno_error(int code) {
  if (code == EINVAL) {
    return IoError::from_errno(code, IoErrorKind::Unsupported);
  }
  return IoError::from_errno(code);
}

// Takes, converts or releases a lock, depending on `type`. False means that a non-waiting request
// met a conflicting lock; other failures come back as errors, and a signal merely restarts the
// call.
IoResult<bool> set_lock(int fd, const LockSpan& span, short type, bool wait) {
  auto fl = to_flock(span, type);
  if (!fl) {
    return std::unexpected(fl.error());
  }
  while (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &*fl) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (!wait && (errno == EAGAIN || errno == EACCES)) {
      return false;
    }
    return std::unexpected(lock_errno_error(errno));
  }
  return true;
}

std::string bound_text(const Bound& b) {
  switch (b.kind) {
    case Bound::Kind::Included:
      return fmt::format("Included({})", b.value);
    case Bound::Kind::Excluded:
      return fmt::format("Excluded({})", b.value);
    case Bound::Kind::Unbounded:
      break;
  }
  return "Unbounded";
}

}  // namespace

IoResult<bool> file_try_lock_range(int fd, bool exclusive, const LockRange& range) {
  auto span = lock_span(range);
  if (!span) {
    return std::unexpected(span.error());
  }
  return set_lock(fd, *span, exclusive ? F_WRLCK : F_RDLCK, false);
}

IoResult<> file_unlock_range(int fd, const LockRange& range) {
  auto span = lock_span(range);
  if (!span) {
    return std::unexpected(span.error());
  }
  auto done = set_lock(fd, *span, F_UNLCK, false);
  if (!done) {
    return std::unexpected(done.error());
  }
  return {};
}

FileBackend::FileBackend(int fd, std::filesystem::path directory)
    : fd_(fd), directory_(std::move(directory)) {}

FileBackend::~FileBackend() {
  ::close(fd_);
}

IoResult<std::unique_ptr<FileBackend>> FileBackend::open(const std::filesystem::path& path) {
  std::error_code failed;
  // Made absolute because the parent of a bare name such as "data.db" is empty, and sync_directory
  // takes an empty folder to mean there is nothing to flush. Doing it before the open means a
  // failure here leaves no descriptor behind.
  const std::filesystem::path absolute = std::filesystem::absolute(path, failed);
  if (failed) {
    return std::unexpected(IoError::from_errno(failed.value()));
  }
  // O_CLOEXEC matters for the locks too: they belong to the open file description, so a descriptor
  // inherited by an executed program would keep them alive after this one is closed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return errno_error();
  }
  return std::make_unique<FileBackend>(fd, absolute.parent_path());
}

// With one range held the text looks like "FileBackend { whole_file_locked: false, locked_ranges:
// {(Included(0), Excluded(10))}, file: 3 }". The mutex covers the walk over the ranges but not the
// flag, which is atomic.
std::string FileBackend::debug_description() const {
  std::string ranges;
  {
    std::lock_guard lock(mutex_);
    for (const auto& held : locked_ranges_) {
      if (!ranges.empty()) {
        ranges += ", ";
      }
      ranges += fmt::format("({}, {})", bound_text(held.range.start), bound_text(held.range.end));
    }
  }
  return fmt::format("FileBackend {{ whole_file_locked: {}, locked_ranges: {{{}}}, file: {} }}",
                     whole_file_locked_.load(), ranges, fd_);
}

IoResult<uint64_t> FileBackend::len() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) {
    return errno_error();
  }
  return static_cast<uint64_t>(st.st_size);
}

// Fills `out` completely or fails; after a failure its front may already hold data. pread may
// return fewer bytes than asked, so the loop continues behind what has arrived.
IoResult<> FileBackend::read(uint64_t offset, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error();
    }
    // Zero bytes with room left in `out` means the file ends before the requested range does.
    if (n == 0) {
      return std::unexpected(IoError(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<> FileBackend::set_len(uint64_t length) {
  // A larger length would turn negative in the cast to off_t, so it is refused here as too big for
  // a file.
  if (length > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(IoError::from_errno(EFBIG));
  }
  if (ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    return errno_error();
  }
  return {};
}

IoResult<> FileBackend::sync_data() {
  if (fdatasync(fd_) != 0) {
    return errno_error();
  }
  return {};
}

// Repeats pwrite until the whole of `data` is accepted. The write is not atomic: when a later
// round fails, the bytes of earlier rounds are already in the file.
IoResult<> FileBackend::write(uint64_t offset, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n =
        pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error();
    }
    if (n == 0) {
      return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Writes the parts back to back from `offset`. `pending` is a window of at most IOV_MAX entries,
// the most one pwritev accepts, and is refilled from `parts` as entries are finished.
IoResult<> FileBackend::write_vectored(uint64_t offset,
                                       std::span<const std::span<const uint8_t>> parts) {
  std::vector<iovec> pending;
  pending.reserve(std::min<size_t>(parts.size(), IOV_MAX));
  size_t next = 0;  // the first part not yet in `pending`
  while (next < parts.size() || !pending.empty()) {
    while (next < parts.size() && pending.size() < IOV_MAX) {
      // iovec has no const form; pwritev only reads through the pointer, so the cast changes
      // nothing in the caller's data.
      pending.push_back(iovec{const_cast<uint8_t*>(parts[next].data()), parts[next].size()});
      ++next;
    }
    const ssize_t n =
        pwritev(fd_, pending.data(), static_cast<int>(pending.size()), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno_error();
    }
    if (n == 0) {
      return std::unexpected(IoError(IoErrorKind::WriteZero, "failed to write whole buffer"));
    }
    offset += static_cast<uint64_t>(n);
    // Drop what was written; a part written in part stays, shortened.
    size_t done = static_cast<size_t>(n);
    // Take parts of 100, 50 and 30 bytes with 120 written: the first is dropped, leaving `done` at
    // 20, and the second becomes its last 30 bytes. The next call then starts 120 bytes further on
    // with 30 and 30.
    size_t whole = 0;
    while (whole < pending.size() && done >= pending[whole].iov_len) {
      done -= pending[whole].iov_len;
      ++whole;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(whole));
    if (done > 0) {
      pending.front().iov_base = static_cast<uint8_t*>(pending.front().iov_base) + done;
      pending.front().iov_len -= done;
    }
  }
  return {};
}

// Syncing a file does not by itself make its entry in the folder durable; after a file is created,
// that takes an fsync of the folder.
IoResult<> FileBackend::sync_directory() {
  if (directory_.empty()) {
    return {};
  }
  const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return errno_error();
  }
  const int synced = fsync(dir);
  // Saved before the close, which may set errno itself.
  const int code = errno;
  ::close(dir);
  if (synced != 0) {
    return std::unexpected(IoError::from_errno(code));
  }
  return {};
}

IoResult<bool> FileBackend::os_try_lock(const LockRange& range, bool exclusive) {
  return file_try_lock_range(fd_, exclusive, range);
}

// Waits until the system grants the lock. A waiting set_lock never answers false, so its value
// carries nothing to pass on.
IoResult<> FileBackend::os_lock(const LockRange& range, bool exclusive) {
  auto span = lock_span(range);
  if (!span) {
    return std::unexpected(span.error());
  }
  auto done = set_lock(fd_, *span, exclusive ? F_WRLCK : F_RDLCK, true);
  if (!done) {
    return std::unexpected(done.error());
  }
  return {};
}

// Takes a span, not a range, because unlock_uncovered_locked may release pieces that match no
// range a caller ever locked.
IoResult<> FileBackend::os_unlock(LockSpan span) {
  auto done = set_lock(fd_, span, F_UNLCK, false);
  if (!done) {
    return std::unexpected(done.error());
  }
  return {};
}

// A blocking call returns true or an error. Like the range locks, flock belongs to the open file
// description, so a second open of the file conflicts with it.
IoResult<bool> FileBackend::os_whole_file_lock(bool exclusive, bool blocking) {
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | (blocking ? 0 : LOCK_NB);
  while (flock(fd_, op) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (!blocking && errno == EWOULDBLOCK) {
      return false;
    }
    return errno_error();
  }
  return true;
}

IoResult<> FileBackend::os_whole_file_unlock() {
  if (flock(fd_, LOCK_UN) != 0) {
    return errno_error();
  }
  return {};
}

// Two shared locks may overlap; any other overlap is a conflict, whichever thread took the held
// one. A range held shared therefore has to be released before it is requested exclusively.
bool FileBackend::conflicts_locked(const LockSpan& span, bool exclusive,
                                   bool own_transition) const {
  for (const auto& held : locked_ranges_) {
    if (own_transition && held.range == kTransitionRange)
      continue;
    // Ends are exclusive: a held span of 0 to 10 does not touch one that starts at 10, since 10 <
    // 10 is false.
    const bool overlap = held.span.offset < span.end() && span.offset < held.span.end();
    if (overlap && (exclusive || held.exclusive)) {
      return true;
    }
  }
  return false;
}

IoResult<bool> FileBackend::raw_try_lock(const LockRange& range, bool exclusive,
                                         bool own_transition) {
  auto span = lock_span(range);
  if (!span) {
    return std::unexpected(span.error());
  }
  // Held through the system call, which does not wait, so that checking, locking and recording
  // form one step for other threads.
  std::lock_guard lock(mutex_);
  if (conflicts_locked(*span, exclusive, own_transition)) {
    return false;
  }
  auto acquired = os_try_lock(range, exclusive);
  if (!acquired || !*acquired) {
    return acquired;
  }
  // Only a shared range can get here while already recorded. It keeps its single entry, so one
  // unlock gives it back however often it was taken.
  const bool recorded = std::any_of(locked_ranges_.begin(), locked_ranges_.end(),
                                    [&](const Held& h) { return h.range == range; });
  if (!recorded) {
    locked_ranges_.push_back(Held{range, *span, exclusive});
  }
  return true;
}

IoResult<> FileBackend::raw_lock(const LockRange& range, bool exclusive) {
  auto span = lock_span(range);
  if (!span) {
    return std::unexpected(span.error());
  }
  bool added = false;
  {
    std::unique_lock lock(mutex_);
    // Another thread of this process holds a conflicting range: wait for it, as a second
    // holder would wait on the system's lock.
    released_.wait(lock, [&] { return !conflicts_locked(*span, exclusive); });
    const bool recorded = std::any_of(locked_ranges_.begin(), locked_ranges_.end(),
                                      [&](const Held& h) { return h.range == range; });
    if (!recorded) {
      // Recorded before the wait below, so that no other thread of this backend takes it too.
      locked_ranges_.push_back(Held{range, *span, exclusive});
      added = true;
    }
  }
  // The mutex is free during this wait, so other threads can still lock and unlock ranges. The
  // entry made above already keeps conflicting requests out.
  auto done = os_lock(range, exclusive);
  // Forgets the range only if this call recorded it, since an older entry stands for a lock still
  // held. Threads that were waiting because of the entry have to check again.
  if (!done && added) {
    std::lock_guard lock(mutex_);
    std::erase_if(locked_ranges_, [&](const Held& h) { return h.range == range; });
    released_.notify_all();
  }
  return done;
}

// `except` is the entry being given up. It is still in the list and would otherwise count as
// covering its own span; null means the span has no entry.
IoResult<> FileBackend::unlock_uncovered_locked(const LockSpan& span, const Held* except) {
  // The system merges this backend's overlapping shared ranges: give back only what no other
  // recorded range still covers.
  std::vector<LockSpan> uncovered{span};
  for (const auto& held : locked_ranges_) {
    if (&held == except) {
      continue;
    }
    // Cuts the held span out of each remaining piece. Releasing 0 to 100 while 20 to 30 and 50 to
    // 60 are held leaves 0 to 20 and 30 to 100 after the first, then 0 to 20, 30 to 50 and 60 to
    // 100.
    std::vector<LockSpan> rest;
    for (const auto& p : uncovered) {
      if (held.span.end() <= p.offset || p.end() <= held.span.offset) {
        rest.push_back(p);
        continue;
      }
      if (p.offset < held.span.offset) {
        rest.push_back(LockSpan{p.offset, held.span.offset - p.offset});
      }
      if (held.span.end() < p.end()) {
        rest.push_back(LockSpan{held.span.end(), p.end() - held.span.end()});
      }
    }
    uncovered = std::move(rest);
  }
  for (const auto& p : uncovered) {
    // Stops at the first failure; pieces released before it stay released.
    auto done = os_unlock(p);
    if (!done) {
      return done;
    }
  }
  return {};
}

IoResult<> FileBackend::raw_unlock(const LockRange& range) {
  auto span = lock_span(range);
  if (!span) {
    return std::unexpected(span.error());
  }
  std::lock_guard lock(mutex_);
  auto it = std::find_if(locked_ranges_.begin(), locked_ranges_.end(),
                         [&](const Held& h) { return h.range == range; });
  // The entry is erased only after the system has let go, so a failed unlock leaves the range
  // recorded and the call can be repeated.
  auto done = unlock_uncovered_locked(*span, it == locked_ranges_.end() ? nullptr : &*it);
  if (!done) {
    return done;
  }
  if (it != locked_ranges_.end()) {
    locked_ranges_.erase(it);
    released_.notify_all();
  }
  return {};
}

BackendResult<bool> FileBackend::try_lock(const LockRange& range, bool exclusive) {
  if (overlaps_backend_reserved(range)) {
    return std::unexpected(BackendError::io(
        IoError(IoErrorKind::InvalidInput, "lock range overlaps backend-reserved bytes")));
  }
  IoResult<bool> result = raw_try_lock(range, exclusive);
  // Only a refusal is retried, not an error. Taking the transition byte may wait for a probe or
  // another retry to finish, so even this non-blocking call can pause here.
  if (result && !*result && range.is_whole_file()) {
    // Whole file refused: retry once while holding the transition byte, so that a concurrent
    // probe's momentary lock cannot be what refused it.
    auto transition = raw_lock(kTransitionRange, true);
    if (!transition) {
      result = std::unexpected(transition.error());
    } else {
      auto retry = raw_try_lock(range, exclusive, /*own_transition=*/true);
      auto released = raw_unlock(kTransitionRange);
      if (!released) {
        result = std::unexpected(released.error());
        // An error must not leave the caller holding a lock it was not told about, so a range won
        // by the retry is given back. If that fails as well, its error replaces the first.
        if (retry && *retry) {
          auto undo = raw_unlock(range);
          if (!undo) {
            result = std::unexpected(undo.error());
          }
        }
      } else {
        result = retry;
      }
    }
  }
  if (!result) {
    // Only the whole file can fall back, because flock knows no ranges; a smaller range reports
    // unsupported. Nothing was recorded in `locked_ranges_`, so the flag is the sole trace of this
    // lock.
    if (result.error().kind() == IoErrorKind::Unsupported && range.is_whole_file()) {
      auto acquired = os_whole_file_lock(exclusive, false);
      if (!acquired) {
        return backend_failure(acquired.error());
      }
      if (*acquired) {
        whole_file_locked_.store(true);
      }
      return *acquired;
    }
    return backend_failure(result.error());
  }
  return *result;
}

BackendResult<> FileBackend::lock(const LockRange& range, bool exclusive) {
  if (overlaps_backend_reserved(range)) {
    return std::unexpected(BackendError::io(
        IoError(IoErrorKind::InvalidInput, "lock range overlaps backend-reserved bytes")));
  }
  // No transition byte is needed here: a waiting lock simply outlasts a probe's short one.
  auto done = raw_lock(range, exclusive);
  if (!done) {
    if (done.error().kind() == IoErrorKind::Unsupported && range.is_whole_file()) {
      auto acquired = os_whole_file_lock(exclusive, true);
      if (!acquired) {
        return backend_failure(acquired.error());
      }
      whole_file_locked_.store(true);
      return {};
    }
    return backend_failure(done.error());
  }
  return {};
}

BackendResult<bool> FileBackend::try_lock_exclusive(const LockRange& range) {
  return try_lock(range, true);
}

BackendResult<bool> FileBackend::try_lock_shared(const LockRange& range) {
  return try_lock(range, false);
}

BackendResult<> FileBackend::lock_exclusive(const LockRange& range) {
  return lock(range, true);
}

BackendResult<> FileBackend::lock_shared(const LockRange& range) {
  return lock(range, false);
}

BackendResult<> FileBackend::unlock(const LockRange& range) {
  // The flag alone does not decide: if the whole file is also recorded as a range lock, that one
  // is released first and the flock stays for a later call.
  if (range.is_whole_file() && whole_file_locked_.load()) {
    bool recorded;
    {
      std::lock_guard lock(mutex_);
      recorded = std::any_of(locked_ranges_.begin(), locked_ranges_.end(),
                             [&](const Held& h) { return h.range == range; });
    }
    if (!recorded) {
      auto done = os_whole_file_unlock();
      if (!done) {
        return backend_failure(done.error());
      }
      // Cleared only after success, so that unlock or close can try again after a failure.
      whole_file_locked_.store(false);
      return {};
    }
  }
  auto done = raw_unlock(range);
  if (!done) {
    return backend_failure(done.error());
  }
  return {};
}

// Answers by trying to take the range exclusively, so shared holders count, and so do locks
// recorded by this backend itself. A range won by the probe is released at once.
BackendResult<bool> FileBackend::is_range_locked(const LockRange& range) {
  if (overlaps_backend_reserved(range)) {
    return std::unexpected(BackendError::io(
        IoError(IoErrorKind::InvalidInput, "lock range overlaps backend-reserved bytes")));
  }
  auto transition = raw_lock(kTransitionRange, true);
  if (!transition) {
    return backend_failure(transition.error());
  }
  // The first error wins, but the transition byte is given back in any case; keeping it would
  // block later probes and whole-file retries.
  std::optional<IoError> first;
  auto acquired = raw_try_lock(range, true);
  if (!acquired) {
    first = acquired.error();
  } else if (*acquired) {
    auto released = raw_unlock(range);
    if (!released) {
      first = released.error();
    }
  }
  auto released = raw_unlock(kTransitionRange);
  if (!released && !first) {
    first = released.error();
  }
  if (first) {
    return backend_failure(*first);
  }
  // An error in the probe has already returned through `first`, so `acquired` holds a value here.
  return !*acquired;
}

// Releases the locks but leaves the descriptor open; the destructor closes that. One failed
// release does not stop the others, and a range error is reported ahead of a whole-file one.
BackendResult<> FileBackend::close() {
  std::optional<IoError> first;
  {
    std::lock_guard lock(mutex_);
    for (const auto& held : locked_ranges_) {
      // Full spans are released without looking for overlaps, since no range is meant to stay.
      // Bytes covered twice are just unlocked twice.
      auto done = os_unlock(held.span);
      if (!done && !first) {
        first = done.error();
      }
    }
    // Entries go even when their release failed, so waiting threads stop seeing a conflict inside
    // this backend.
    locked_ranges_.clear();
    released_.notify_all();
  }
  std::optional<IoError> whole;
  if (whole_file_locked_.load()) {
    auto done = os_whole_file_unlock();
    if (done) {
      whole_file_locked_.store(false);
    } else {
      whole = done.error();
    }
  }
  if (first) {
    return backend_failure(*first);
  }
  if (whole) {
    return backend_failure(*whole);
  }
  return {};
}

// Returns a copy made under the mutex; other threads may change the held ranges as soon as it is
// returned.
std::vector<LockRange> FileBackend::locked_ranges() const {
  std::lock_guard lock(mutex_);
  std::vector<LockRange> out;
  for (const auto& held : locked_ranges_) {
    out.push_back(held.range);
  }
  return out;
}

}  // namespace kelm
