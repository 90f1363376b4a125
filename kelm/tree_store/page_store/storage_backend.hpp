// The interface through which the database reaches its file: positioned byte I/O, the file's
// length, syncing, and byte-range locks over a 64-bit lock space that need not exist in the file.
// Implementations other than the file backend (memory, fault injection) plug in here.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "kelm/tree_store/page_store/store_error.hpp"

namespace kelm {

// One end of a lock range.
struct Bound {
  enum class Kind : uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  uint64_t value = 0;  // ignored when unbounded

  static constexpr Bound included(uint64_t v) { return Bound{Kind::Included, v}; }
  static constexpr Bound excluded(uint64_t v) { return Bound{Kind::Excluded, v}; }
  static constexpr Bound unbounded() { return Bound{Kind::Unbounded, 0}; }

  constexpr bool operator==(const Bound& o) const {
    return kind == o.kind && (kind == Kind::Unbounded || value == o.value);
  }
};

// A range of the lock space. Two ranges are the same only when both bounds are equal.
struct LockRange {
  Bound start;
  Bound end;

  static constexpr LockRange whole_file() {
    return LockRange{Bound::unbounded(), Bound::unbounded()};
  }
  // Start unbounded or included 0, end unbounded.
  constexpr bool is_whole_file() const {
    return (start.kind == Bound::Kind::Unbounded ||
            (start.kind == Bound::Kind::Included && start.value == 0)) &&
           end.kind == Bound::Kind::Unbounded;
  }
  constexpr bool operator==(const LockRange&) const = default;
};

// The bytes the backend keeps for its own coordination; callers may not lock them.
inline constexpr uint64_t kBackendReservedStart = 0x4000000000000380;
inline constexpr uint64_t kBackendReservedEnd = 0x4000000000000400;
// Serialises a whole-file try-lock retry with lock probes, across processes.
inline constexpr uint64_t kLockTransitionByte = 0x4000000000000381;

// A lock range as bytes [offset, offset + length).
struct LockSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t end() const { return offset + length; }
  bool operator==(const LockSpan&) const = default;
};

// Start included s gives s, excluded s gives s + 1, unbounded 0; end included e gives e + 1,
// excluded e gives e, unbounded 2^64 - 1. An empty or unrepresentable range is an invalid-input
// error "empty or unrepresentable lock range".
IoResult<LockSpan> lock_span(const LockRange& range);

// True when a range that is not the whole file touches [kBackendReservedStart,
// kBackendReservedEnd).
bool overlaps_backend_reserved(const LockRange& range);

// All operations may be called from many threads at once.
class StorageBackend {
 public:
  virtual ~StorageBackend() = default;

  // A description for logs and debugging.
  virtual std::string debug_description() const = 0;

  // The current length of the file.
  virtual IoResult<uint64_t> len() = 0;
  // Fills all of `out` from `offset`; a file that ends first fails with an unexpected-end-of-
  // file error "failed to fill whole buffer".
  virtual IoResult<> read(uint64_t offset, std::span<uint8_t> out) = 0;
  virtual IoResult<> set_len(uint64_t length) = 0;
  // Flushes written data to stable storage.
  virtual IoResult<> sync_data() = 0;
  // Writes all of `data` at `offset`.
  virtual IoResult<> write(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Writes `parts` one after the other from `offset`, as one write where the backend can; by
  // default one write per part.
  virtual IoResult<> write_vectored(uint64_t offset,
                                    std::span<const std::span<const uint8_t>> parts) {
    for (const auto& part : parts) {
      if (auto written = write(offset, part); !written) {
        return written;
      }
      offset += part.size();
    }
    return {};
  }
  // Flushes the folder that holds the file, so that a newly created file's name survives a
  // power cut. A backend without a folder has nothing to do.
  virtual IoResult<> sync_directory() { return {}; }
  // Releases every lock this backend holds. Called once, by the cached file's close.
  virtual BackendResult<> close() { return {}; }

  // Non-blocking locks: true when acquired, false when another holder has part of the range.
  virtual BackendResult<bool> try_lock_exclusive(const LockRange&) {
    return std::unexpected(BackendError::unsupported());
  }
  virtual BackendResult<bool> try_lock_shared(const LockRange&) {
    return std::unexpected(BackendError::unsupported());
  }
  // Blocking locks.
  virtual BackendResult<> lock_exclusive(const LockRange&) {
    return std::unexpected(BackendError::unsupported());
  }
  virtual BackendResult<> lock_shared(const LockRange&) {
    return std::unexpected(BackendError::unsupported());
  }
  // Releases a lock taken by one of the four above, given by the same range.
  virtual BackendResult<> unlock(const LockRange&) {
    return std::unexpected(BackendError::unsupported());
  }
  // True when anybody, this backend included, holds a lock on some byte of the range.
  virtual BackendResult<bool> is_range_locked(const LockRange&) {
    return std::unexpected(BackendError::unsupported());
  }
};

}  // namespace kelm
