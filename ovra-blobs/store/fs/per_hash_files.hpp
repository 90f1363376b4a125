// The files of one blob in the data folder and the file procedures over them: reading the
// current size from a sizes file, loading a partial blob (its bitfield read back, or rebuilt from
// its outboard and data), persisting a partial blob's bitfield, turning a partial blob's files
// into a complete blob, and opening a complete blob. Every call blocks: run it on the blocking
// pool. Log events: target ovra_blobs::store::fs::verified_file.
//
//   <hex>.data        the blob's bytes at their offsets (sparse while partial)
//   <hex>.outboard4   the 64-byte hash pairs in pre-order, at 64 x their index
//   <hex>.sizes4      partial only: u64 LE slots, one per chunk group; slot k holds the size that
//                     came with the latest leaf written in group k; the last whole slot is the
//                     current size
//   <hex>.bitfield    partial only, while nobody works on the blob: BLAKE3 of the rest, then the
//                     bitfield's u64 list (size, boundaries); emptied by every load
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "ovra-blobs/api/bitfield.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/store/fs/meta/delete_set.hpp"
#include "ovra-blobs/store/fs/meta/entry_state.hpp"
#include "ovra-blobs/store/fs/meta/tables.hpp"
#include "ovra-blobs/store/fs/options.hpp"
#include "ovra-blobs/store/fs/storage.hpp"

namespace ovra_blobs {

// What the file procedures of one hash need: the hash, the options and the delete set's
// protect side. Everything referred to must outlive the call.
struct HashFiles {
  const Hash& hash;
  const StoreOptions& options;
  const DeleteProtect& protect;
};

// The last whole u64 slot of the sizes file (0 for a file shorter than 8 bytes).
IoResult<std::uint64_t> read_sizes_file_size(const File& sizes);

// Opens (creating when missing, never truncating) the data, outboard and sizes files, then reads
// the bitfield file back (which empties it, synced with sync_files). When that fails for any
// reason ("File marked dirty", "File too short", "Hash mismatch", a missing file, ...) the
// bitfield is rebuilt from what verifies against the hash: the size from the sizes file (0
// when it cannot be read), the ranges from valid_ranges. Fails only when a file cannot be
// opened or the bitfield file cannot be emptied.
IoResult<PartialFileStorage> load_partial_entry(const Hash& hash, const StoreOptions& options);

// The chunk ranges of a blob of `size` bytes whose data and outboard hash up to `root`, walking
// the tree with 16-chunk groups: a pair that is missing or does not verify ends the walk below
// its node, data that ends early counts as absent; other read errors are collected and the walk
// goes on.
struct ValidRanges {
  verified_tree::ChunkRanges ranges;
  std::vector<IoError> errors;
};
ValidRanges valid_ranges(const Hash& root, std::uint64_t size, const ByteStore& data,
                         const ByteStore& outboard);

// Syncs the three files (with sync_files) and writes the bitfield file (not synced): the file
// half of persisting a partial blob.
IoResult<void> sync_and_write_bitfield(const PartialFileStorage& state,
                                       const std::filesystem::path& bitfield_path, bool sync);

// The complete blob that a partial blob's files make, with the EntryState that records it. Data
// larger than inline_data_limit stays in its file (synced with sync_files), else it is read
// into memory; likewise the outboard with inline_outboard_limit, or none for a blob of one chunk
// group. Files that end before `size` bytes (or the outboard's length) fail with kUnexpectedEof
// "failed to fill whole buffer": the blob stays partial. Files the new state no longer uses stay
// until it is recorded: remove_leftover_files then.
struct CompletedFiles {
  CompleteStorage storage;
  EntryState state;
};
IoResult<CompletedFiles> partial_files_to_complete(const PartialFileStorage& state,
                                                   std::uint64_t size, const HashFiles& files);

// Removes the files of a complete blob of `size` bytes that were its partial files and that its
// recorded state does not use: sizes and bitfield, and the data and outboard files where their
// size puts them inline (or the blob needs no outboard). A missing file is no failure, any other
// failure a warning "failed to remove leftover file {}: {}". Call it once the complete state is
// committed. Blocks.
void remove_leftover_files(const Hash& hash, std::uint64_t size, const StoreOptions& options);

// Opens the complete blob that `state` describes: inline bytes as they are, Owned files
// read-only, External data through open_external_data.
IoResult<CompleteStorage> open_complete_entry(const Hash& hash, const EntryState::Complete& state,
                                              const StoreOptions& options);

// The first of `paths` that opens read-only (each failure logged at debug level "failed to open
// external data file {}: {}"); when none does, the first error not of kind kNotFound, else the
// last one; kOther "no external data path" for an empty list.
IoResult<File> open_external_data(const std::vector<std::filesystem::path>& paths);

// Removes the per-hash files of the data folder that no stored state uses, left by a run that
// stopped between moving files into place and committing their entry, or between a commit and
// the deletions it queued: every file of a hash without an entry; of a complete entry its sizes
// and bitfield files, and its data or outboard file where that is not Owned. Files of partial
// entries, of entries that do not decode and names of other forms are left alone. Each removal
// is logged at info level, "removed stray file {}". Blocks.
void remove_stray_files(const ReadBlobTables& snapshot, const StorePaths& paths);

}  // namespace ovra_blobs
