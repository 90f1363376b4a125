// The storage backend over a file on Linux: positioned reads and writes, fdatasync, and
// byte-range locks taken as open-file-description locks, so that two opens of one file conflict
// even inside one process. Where the file system has no byte-range locks, a whole-file lock
// falls back to flock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "kelm/tree_store/page_store/storage_backend.hpp"

namespace kelm {

// Raw primitives on a file descriptor; they record nothing. The range is converted by
// lock_span; lock-space offsets from 2^63 on do not exist on Linux, so an end beyond that
// reaches to the end of the lock space and a start there is refused as invalid input.
// Try-lock: true when locked, false when another open file description holds part of it.
IoResult<bool> file_try_lock_range(int fd, bool exclusive, const LockRange& range);
IoResult<> file_unlock_range(int fd, const LockRange& range);

class FileBackend : public StorageBackend {
 public:
  // Takes ownership of `fd`, open for reading and writing; no I/O. `directory`, the folder
  // holding the file, is what sync_directory flushes; without one it flushes nothing.
  explicit FileBackend(int fd, std::filesystem::path directory = {});
  ~FileBackend() override;

  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  // Opens `path` for reading and writing, creating it when missing; sync_directory then
  // flushes the folder that holds it.
  static IoResult<std::unique_ptr<FileBackend>> open(const std::filesystem::path& path);

  // "FileBackend { whole_file_locked: …, locked_ranges: […], file: … }".
  std::string debug_description() const override;

  IoResult<uint64_t> len() override;
  IoResult<> read(uint64_t offset, std::span<uint8_t> out) override;
  IoResult<> set_len(uint64_t length) override;
  IoResult<> sync_data() override;
  IoResult<> write(uint64_t offset, std::span<const uint8_t> data) override;
  // pwritev, as many parts at a time as the system takes.
  IoResult<> write_vectored(uint64_t offset,
                            std::span<const std::span<const uint8_t>> parts) override;
  IoResult<> sync_directory() override;
  BackendResult<> close() override;

  BackendResult<bool> try_lock_exclusive(const LockRange& range) override;
  BackendResult<bool> try_lock_shared(const LockRange& range) override;
  BackendResult<> lock_exclusive(const LockRange& range) override;
  BackendResult<> lock_shared(const LockRange& range) override;
  BackendResult<> unlock(const LockRange& range) override;
  BackendResult<bool> is_range_locked(const LockRange& range) override;

  // The ranges this backend holds, and whether it holds the whole-file fallback lock.
  std::vector<LockRange> locked_ranges() const;
  bool whole_file_locked() const { return whole_file_locked_.load(); }

 protected:
  // The system calls behind the locks; tests replace them to stand for other file systems.
  virtual IoResult<bool> os_try_lock(const LockRange& range, bool exclusive);
  virtual IoResult<> os_lock(const LockRange& range, bool exclusive);
  virtual IoResult<> os_unlock(LockSpan span);
  // The whole-file lock (flock); the non-blocking form answers false when it would block.
  virtual IoResult<bool> os_whole_file_lock(bool exclusive, bool blocking);
  virtual IoResult<> os_whole_file_unlock();

 private:
  // One range of `locked_ranges_`, with its span and mode for the conflict checks.
  struct Held {
    LockRange range;
    LockSpan span;
    bool exclusive;
  };

  // Conflicts with locks of this backend, which the system does not see: its locks all belong
  // to one open file description. `own_transition`: the transition byte is held by the caller
  // itself and does not count. Needs `mutex_`.
  bool conflicts_locked(const LockSpan& span, bool exclusive, bool own_transition = false) const;
  // The raw try-lock and blocking lock, recording the range; and the raw unlock, forgetting it.
  IoResult<bool> raw_try_lock(const LockRange& range, bool exclusive, bool own_transition = false);
  IoResult<> raw_lock(const LockRange& range, bool exclusive);
  IoResult<> raw_unlock(const LockRange& range);
  // Releases `span` except where other ranges of this backend still cover it. Needs `mutex_`.
  IoResult<> unlock_uncovered_locked(const LockSpan& span, const Held* except);
  BackendResult<bool> try_lock(const LockRange& range, bool exclusive);
  BackendResult<> lock(const LockRange& range, bool exclusive);

  // Set while the flock fallback holds the whole file.
  std::atomic<bool> whole_file_locked_{false};
  // Guards `locked_ranges_`; `released_` wakes blocking locks that wait for a range of this
  // backend to be given back.
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<Held> locked_ranges_;
  int fd_;                           // owned; closing it drops every lock still held
  std::filesystem::path directory_;  // the folder holding the file; empty when not known
};

}  // namespace kelm
