// The recovery pass, run at start-up when the previous run stopped uncleanly, the machine may
// have gone down since, and that run did not sync its files: a complete entry may then name
// data or outboard files whose last writes never reached the disk. The pass reads none of them.
// It turns every complete entry whose data or outboard lies in a per-hash file into a partial
// entry of known size, with a sizes file and no bitfield, so that the file store checks it
// against its files the next time it loads it. Entries held wholly in the database stay as they
// are; entries with external data are not the store's to check.
#pragma once

#include <cstdint>
#include <vector>

#include "ovra-blobs/store/fs/meta/errors.hpp"
#include "ovra-blobs/store/fs/meta/file_names.hpp"
#include "ovra-blobs/store/fs/meta/tables.hpp"

namespace ovra_blobs {

struct RecoveryCounts {
  std::uint64_t demoted = 0;   // complete entries made partial
  std::uint64_t partial = 0;   // partial entries seen
  std::uint64_t external = 0;  // entries with external data, left alone
  std::uint64_t removed = 0;   // entries that could not be read, removed
};

// Walks "blobs-0" in key order within the start-up transaction: removes the bitfield file of
// every partial entry; demotes owned complete entries (writing the data or outboard file from an
// inline row where the other part is owned, then the sizes file with the size in the slot of the
// last chunk group, removing the bitfield file and both inline rows); removes, with a warning,
// an entry whose state does not decode or whose inline row is missing. Every file written is
// synced, and the data folder too, before it returns, so the start-up commit that drops the
// inline rows never precedes the files that replace them. Table failures are Storage; file
// failures Other with the context "writing data", "writing outboard", "creating sizes", "writing
// sizes", "removing a bitfield" or "syncing the data folder".
ActorResult<RecoveryCounts> recover_entries(BlobTables& tables, const StorePaths& paths);

// Info "{demoted} complete and {partial} partial entries are checked against their files when
// next loaded"; a warning for a non-zero external count, and one for removed entries.
void log_recovery_counts(const RecoveryCounts& counts);

// A copy of the row of `hash` in an inline table; Inconsistent "inline part missing for {hash}"
// when there is none.
ActorResult<std::vector<std::uint8_t>> inline_part_get(const InlineTable& table, const Hash& hash);

}  // namespace ovra_blobs
