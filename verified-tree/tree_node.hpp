// Chunk numbers and tree node numbers: the coordinates of a blob's hash tree.
#pragma once

#include <bit>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>

namespace verified_tree {

inline constexpr std::uint64_t kChunkBytes = 1024;

// The index of a 1024-byte chunk of a blob.
struct ChunkNum {
  std::uint64_t value = 0;

  // The number of chunks of a blob of `size` bytes: ceil(size / 1024).
  static constexpr ChunkNum chunks(std::uint64_t size) {
    return {size / kChunkBytes + (size % kChunkBytes != 0 ? 1 : 0)};
  }
  // The byte offset of the chunk, saturating at the largest u64 past chunk 2^54 - 1.
  constexpr std::uint64_t to_bytes() const {
    return value > (std::numeric_limits<std::uint64_t>::max() >> 10)
               ? std::numeric_limits<std::uint64_t>::max()
               : value * kChunkBytes;
  }

  friend constexpr auto operator<=>(ChunkNum, ChunkNum) = default;
};

// A node of the tree in in-order numbering over chunk pairs: leaves (level 0) are even and cover
// two chunks; node x of level L (trailing one bits) covers the 2^(L+1) chunks from
// x + 1 - 2^L, and its right half begins at chunk x + 1.
struct TreeNode {
  std::uint64_t value = 0;

  constexpr std::uint32_t level() const {
    return static_cast<std::uint32_t>(std::countr_one(value));
  }
  // The first chunk under the node.
  constexpr ChunkNum chunk_range_start() const {
    return {value + 1 - (std::uint64_t{1} << level())};
  }
  // Where the right half begins.
  constexpr ChunkNum mid() const { return {value + 1}; }
  // One past the last chunk under the node.
  constexpr ChunkNum chunk_range_end() const { return {value + 1 + (std::uint64_t{1} << level())}; }
  // Children of a node of level 1 or more.
  constexpr TreeNode left_child() const { return {value - (std::uint64_t{1} << (level() - 1))}; }
  constexpr TreeNode right_child() const { return {value + (std::uint64_t{1} << (level() - 1))}; }
  constexpr TreeNode parent() const {
    const std::uint64_t span = std::uint64_t{1} << level();
    return {(value & (span << 1)) != 0 ? value - span : value + span};
  }

  friend constexpr auto operator<=>(TreeNode, TreeNode) = default;
};

// "ChunkNum(5)".
std::string chunk_num_debug(ChunkNum chunk);
// "TreeNode(5)"; in the alternate form "TreeNode::Leaf(4)" or "TreeNode::Branch(5, level=1)".
std::string tree_node_debug(TreeNode node, bool alternate = false);
// "5".
std::string tree_node_display(TreeNode node);

}  // namespace verified_tree
