// The garbage collector: one task, started by load_store when the options hold a collector,
// that removes every blob nothing protects. Between runs it holds the store only weakly, so it
// never keeps it open. A run marks (the hashes of temporary tags and tags, and the children of
// the hash sequences among them), lets the protect callback add to the live set or call the run
// off, then sweeps: it lists every blob and deletes, in batches of 100, those not live. Log
// events: target ovra_blobs::store::gc.
#pragma once

#include <unordered_set>

#include "ovra-blobs/api/store.hpp"
#include "ovra-blobs/store/fs/options.hpp"

namespace ovra_blobs {

// run_gc: waits `interval` before every run; a failed run is logged ("error during gc run: {}")
// and the next one comes an interval later. Ends only when the store is gone ("gc: store
// dropped, stopping").
ombrik::async::Task<> run_gc(WeakStore store, CollectorOptions options);

// gc_run_once: clears the store's protected set, marks, asks `protect`, sweeps and syncs. A hash
// sequence that cannot be read whole cancels the sweep of the run (its children might otherwise
// be deleted): the run then deletes nothing and succeeds.
ombrik::async::Task<IoResult<void>> gc_run_once(const Store& store, std::unordered_set<Hash>& live,
                                                const ProtectCallback& protect);

}  // namespace ovra_blobs
