// The outboard computation of an import: one pass over the data, front to back, that yields the
// blob's hash (the root of its tree) and its outboard, in memory or in a new temp file. Chunk
// groups are hashed many at a time and, for large data, on every processor at once. Data that is
// all there, with an outboard of at most 64 MiB, has its parents joined by the threads that
// hashed their groups; otherwise the pairs are combined in post-order and written at their
// pre-order places. The same pass can also copy the data to a file, on a few threads.
#pragma once

#include <cstdint>
#include <functional>

#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/store/fs/meta/import_entry.hpp"
#include "ovra-blobs/store/fs/options.hpp"
#include "ovra-blobs/store/fs/storage.hpp"

namespace ovra_blobs {

struct OutboardWatch {
  // Before the chunk group at byte `offset` is read; an error (the consumer went away) stops
  // the computation with it.
  std::function<IoResult<void>(std::uint64_t offset)> group;
  // Blocks until the data holds its first `end` bytes, or fails (a copy still writing them
  // failed). Empty when all the data is there from the start.
  std::function<IoResult<void>(std::uint64_t end)> available;
};

struct ComputedOutboard {
  Hash hash;
  ImportOutboard outboard;
};

// Reads `size` bytes of `data` and computes the hash and the outboard: in memory when
// (groups - 1) x 64 bytes are at most inline_outboard_limit, else in a new temp file ("Creating
// outboard file in {}" at trace level; the file is closed, not synced). Data shorter than `size`
// fails with kUnexpectedEof "failed to fill whole buffer"; a failure removes the outboard's temp
// file. Blocks.
IoResult<ComputedOutboard> compute_outboard_blocking(const ByteStore& data, std::uint64_t size,
                                                     const StoreOptions& options,
                                                     const OutboardWatch& watch);

// The same over the first `size` bytes of `source`, each piece of which is also written at its
// offset into `copy` before it is hashed: a copy of a file and its outboard in one pass, on every
// processor for large files, the outboard that of the bytes written. A source shorter than `size`
// fails as above, the copy then incomplete. The watch's `group` calls see the copy's progress;
// `available` must be empty. Blocks.
IoResult<ComputedOutboard> copy_and_compute_outboard_blocking(const File& source, const File& copy,
                                                              std::uint64_t size,
                                                              const StoreOptions& options,
                                                              const OutboardWatch& watch);

}  // namespace ovra_blobs
