// The batch writes into an in-memory partial blob (PartialMemStorage, storage.hpp) and its two
// conversions: to the complete blob once its bitfield is complete, or to the files of a partial
// blob. Both conversions consume the storage and block (run them on the blocking pool).
#pragma once

#include <span>
#include <variant>

#include "ovra-blobs/api/proto.hpp"
#include "ovra-blobs/store/fs/per_hash_files.hpp"

namespace ovra_blobs {

// partial_mem_write_batch: writes the batch's items for a blob of the reported `size`: each leaf
// at its offset into the data (the size record takes a leaf at or past its offset, with `size`),
// each parent's pair at 64 x its pre-order index into the outboard (parents without an index
// are skipped). The first write failure is returned; earlier items stay written.
IoResult<void> partial_mem_write_batch(PartialMemStorage& storage, std::uint64_t size,
                                       std::span<const ImportVerifiedItem> items);

// persist_complete: the complete blob of a storage whose bitfield is complete. Protects the
// hash's Data and Outboard in the delete set first; data above inline_data_limit goes to a new
// data file (synced with sync_files), else stays in memory; an outboard above
// inline_outboard_limit to a new outboard file, else in memory, or none for one chunk group.
IoResult<CompletedFiles> persist_complete(PartialMemStorage storage, const HashFiles& files);

// persist_partial_to_files: protects all four parts of the hash, creates the data, outboard and
// sizes files (never truncated), writes the written ranges of both buffers at their offsets and
// the size record's size in slot offset / 16384 of the sizes file, syncs the three with
// sync_files. The bitfield file is not written here.
IoResult<PartialFileStorage> persist_partial_to_files(PartialMemStorage storage,
                                                      const HashFiles& files);

}  // namespace ovra_blobs
