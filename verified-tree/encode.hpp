// The verified encoding of chunk ranges of a blob, produced from its data and outboard.
//
// The byte stream: the blob's size (8 bytes, little-endian), then the items of the pre-order
// walk over the chunk-level tree of that size with minimum level 4, over the request cut by
// ranges_prefix_for_size: each parent as its 64-byte hash pair, each leaf as its bytes. There
// are no lengths, tags or trailer; the receiver derives every item from the size and the
// request. A wholly requested 16-chunk group travels as one piece whose parents are the pairs
// of the outboard (g = 4); a group requested in part is split down to single chunks, with the
// parents below the group level computed from the data.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "verified-tree/chunk_ranges.hpp"
#include "verified-tree/errors.hpp"
#include "verified-tree/hash_tree.hpp"
#include "verified-tree/io.hpp"

namespace verified_tree {

struct StreamSize {
  std::uint64_t size = 0;
};
struct StreamParent {
  TreeNode node;
  HashPair pair{};
};
// `data` views the bytes being encoded: for the encoder's items, until the sink returns; for
// encode_group_subtree's, as long as the bytes passed to it.
struct StreamLeaf {
  std::uint64_t offset = 0;  // byte offset of the first data byte
  std::span<const std::uint8_t> data;
};
struct StreamDone {};
struct StreamError {
  RangeEncodeError error;
};
// In order: one Size, any Parents and Leafs, then one Done or one Error.
using StreamItem = std::variant<StreamSize, StreamParent, StreamLeaf, StreamDone, StreamError>;

// Hashes `bytes`, the subtree from chunk `start_chunk` (a whole chunk group, or the blob's
// shorter last run), and appends in pre-order the items that carry `ranges` of it: a parent for
// every node whose part of the request is not empty and either not whole or at `min_level` or
// above, and, when `emit_data`, a 1024-byte (or shorter last) leaf for every requested chunk.
// Returns the hash of the bytes (the root hash when is_root).
Hash encode_group_subtree(ChunkNum start_chunk, std::span<const std::uint8_t> bytes, bool is_root,
                          ChunkRangesRef ranges, std::uint8_t min_level, bool emit_data,
                          std::vector<StreamItem>& out, const HashMode& mode = HashMode::plain());

// The 64 bytes at `offset` of an outboard, retrying interrupted reads. An outboard that ends
// before them gives 64 zero bytes (which then fail the hash check), other read errors pass.
IoResult<HashPair> outboard_load_pair(ReadAt& outboard, std::uint64_t offset);

using StreamSink = std::function<void(const StreamItem&)>;

// Encodes `ranges` of a stored blob of `tree.size` bytes whose hash is `root`, given its data
// and its outboard (laid out for `tree`), checking every pair and every piece of data against
// the hashes above it on the way: the stream never carries a byte that does not verify. Hands
// each item to `sink`; the last is Done, or Error with the first failure: a missing pair (Io
// with missing_pair_error), stored pairs or data that do not match (ParentHashMismatch,
// LeafHashMismatch), or a read error (Io).
void encode_verified(const HashTree& tree, const Hash& root, ReadAt& data, ReadAt& outboard,
                     ChunkRangesRef ranges, const StreamSink& sink);

// Appends the wire form of `item` (nothing for Done and Error).
void append_stream_item(const StreamItem& item, std::vector<std::uint8_t>& out);

// The whole byte stream for `ranges` of `data`, whose outboard (g = 4 or any) is `outboard`;
// SizeMismatch when the outboard is for another size.
std::expected<std::vector<std::uint8_t>, RangeEncodeError> encode_to_bytes(
    std::span<const std::uint8_t> data, const MemOutboard& outboard, ChunkRangesRef ranges);

}  // namespace verified_tree
