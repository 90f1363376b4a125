#include "kelm/tree_store/storage_locks.hpp"

namespace kelm {

StoreResult<void> storage_lock(CachedFile& storage, const LockRange& range) {
  return storage.with_backend(
      [&](StorageBackend& backend) { return backend.lock_exclusive(range); });
}

StoreResult<bool> storage_try_lock_exclusive(CachedFile& storage, const LockRange& range) {
  return storage.with_backend(
      [&](StorageBackend& backend) { return backend.try_lock_exclusive(range); });
}

StoreResult<bool> storage_try_lock_shared(CachedFile& storage, const LockRange& range) {
  return storage.with_backend(
      [&](StorageBackend& backend) { return backend.try_lock_shared(range); });
}

StoreResult<bool> storage_probe(CachedFile& storage, const LockRange& range) {
  // The backend's range test takes the transition byte around its momentary exclusive lock; a
  // try-lock and unlock of our own here would not, and could make another process's whole-file
  // try-lock fail.
  return storage.with_backend(
      [&](StorageBackend& backend) { return backend.is_range_locked(range); });
}

StoreResult<bool> storage_probe(CachedFile& storage, uint64_t start, uint64_t end) {
  return storage_probe(storage, LockRange{Bound::included(start), Bound::excluded(end)});
}

StoreResult<std::optional<uint64_t>> lock_probe_lowest_held(CachedFile& storage, uint64_t lo,
                                                            uint64_t hi) {
  if (hi < lo)
    return std::nullopt;
  // Ids [a, b] are the bytes [base + a, base + b + 1); every probe checks the storage first.
  auto probe = [&](uint64_t a, uint64_t b) {
    return storage_probe(storage, kTransactionLockBase + a, kTransactionLockBase + b + 1);
  };
  auto first = probe(lo, lo);
  if (!first)
    return std::unexpected(std::move(first.error()));
  if (*first)
    return lo;
  if (lo == hi)
    return std::nullopt;
  auto rest = probe(lo + 1, hi);
  if (!rest)
    return std::unexpected(std::move(rest.error()));
  if (!*rest)
    return std::nullopt;
  ++lo;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto held = probe(lo, mid);
    if (!held)
      return std::unexpected(std::move(held.error()));
    if (*held) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

}  // namespace kelm
