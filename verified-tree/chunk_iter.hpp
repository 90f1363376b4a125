// The pre-order walk over the parts of a tree that a request meets: which parents and which
// pieces of data a verified stream holds, in stream order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "verified-tree/chunk_ranges.hpp"
#include "verified-tree/hash_tree.hpp"
#include "verified-tree/small_vector.hpp"

namespace verified_tree {

// The walk in place over borrowed ranges: a parent, then everything on its left side, then
// everything on its right side. Parents come for nodes of level `min_level` or more, and for
// lower nodes that the request covers only in part; a lower node covered whole is one leaf. The
// request's boundary list must outlive the walk and the items' range views.
class ChunkIter {
 public:
  ChunkIter(const HashTree& tree, ChunkRangesRef ranges, std::uint8_t min_level);

 private:
  friend std::optional<TreeItem> chunk_iter_next(ChunkIter& walk);
  struct Entry {
    std::uint64_t node;  // group-level number
    ChunkRangesRef ranges;
  };

  HashTree tree_;
  std::uint8_t min_level_;
  std::uint64_t root_;
  // Nodes still to visit, the next on top.
  boost::container::small_vector<Entry, 8> stack_;
  // The two leaves under a lowest-level parent, due right after it (the next on top).
  boost::container::small_vector<TreeItem, 2> pending_;
};

ChunkIter chunk_iter_init(const HashTree& tree, ChunkRangesRef ranges, std::uint8_t min_level);
std::optional<TreeItem> chunk_iter_next(ChunkIter& walk);

// The walk over an owned copy of the ranges on the chunk-level tree (groups of one chunk) of a
// blob of `size` bytes. It stays where it was made, since its items point into its ranges.
class ChunkIterState {
 public:
  ChunkIterState(std::uint64_t size, std::uint8_t min_level, ChunkRanges ranges);
  ChunkIterState(const ChunkIterState&) = delete;
  ChunkIterState& operator=(const ChunkIterState&) = delete;

  const ChunkRanges& ranges() const { return ranges_; }

 private:
  friend std::optional<TreeItem> chunk_iter_next_owned(ChunkIterState& walk);
  ChunkRanges ranges_;
  ChunkIter walk_;
};

std::unique_ptr<ChunkIterState> chunk_iter_new(std::uint64_t size, std::uint8_t min_level,
                                               ChunkRanges ranges);
// The next item; its range view lives as long as the state.
std::optional<TreeItem> chunk_iter_next_owned(ChunkIterState& walk);
void chunk_iter_state_drop(std::unique_ptr<ChunkIterState> walk);

}  // namespace verified_tree
