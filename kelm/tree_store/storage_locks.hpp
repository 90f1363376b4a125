// The page store's lock calls on byte ranges of the database file, guarded by the storage's
// state, and the probe that finds the lowest transaction id whose lock byte another process
// holds. Ranges far above the file's end are ordinary: the lock space need not exist in the file.
#pragma once

#include <cstdint>
#include <optional>

#include "kelm/tree_store/page_store/cached_file.hpp"
#include "kelm/tree_store/page_store/storage_backend.hpp"
#include "kelm/tree_store/page_store/store_error.hpp"

namespace kelm {

// The lock byte of transaction id t is at kTransactionLockBase + t.
inline constexpr uint64_t kTransactionLockBase = kBackendReservedEnd;

// The guarded calls: a storage that failed answers PreviousIo (DatabaseClosed once closed)
// without calling the backend; a backend failure is converted into a storage error.
// storage_lock: waits for the range exclusively.
StoreResult<void> storage_lock(CachedFile& storage, const LockRange& range);
// storage_try_lock_exclusive / storage_try_lock_shared: whether the lock was taken at once.
StoreResult<bool> storage_try_lock_exclusive(CachedFile& storage, const LockRange& range);
StoreResult<bool> storage_try_lock_shared(CachedFile& storage, const LockRange& range);
// storage_probe: true when some byte of the range is held by anybody. The test holds the
// backend's transition byte while it tries the range, so a concurrent whole-file try-lock of
// another process, which retries under that byte, is never refused because of it.
StoreResult<bool> storage_probe(CachedFile& storage, const LockRange& range);
// The same for bytes [start, end).
StoreResult<bool> storage_probe(CachedFile& storage, uint64_t start, uint64_t end);

// lock_probe_lowest_held: the lowest transaction id t in [lo, hi] whose lock byte is held, none
// when no byte of the interval is (and at once when hi < lo). Binary search over runs of lock
// bytes: at most 2 + ceil(log2(hi - lo)) probes. The page store refuses ids above
// 0x3ffffffffffffbff before it gets here.
StoreResult<std::optional<uint64_t>> lock_probe_lowest_held(CachedFile& storage, uint64_t lo,
                                                            uint64_t hi);

}  // namespace kelm
