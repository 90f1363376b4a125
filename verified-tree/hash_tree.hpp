// The hash tree over a blob: its shape for a given size, the nodes whose hash pairs an outboard
// stores and where, the two hash operations, the post-order walk and the outboard computation.
//
// The root of the tree is the plain BLAKE3 hash of the blob's bytes; chunks are 1024 bytes and
// the outboard keeps the pairs of the parents at or above the level that joins two chunk groups
// of 2^g chunks (the blob store uses g = 4: groups of 16384 bytes).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "platform/blake3/blake3.hpp"
#include "verified-tree/chunk_ranges.hpp"
#include "verified-tree/io.hpp"
#include "verified-tree/small_vector.hpp"
#include "verified-tree/tree_node.hpp"

namespace verified_tree {

using Hash = blake3::Hash;
// A parent's record: the left child's hash, then the right child's.
using HashPair = std::array<std::uint8_t, 64>;

// The hashing mode of both hash operations: plain BLAKE3 (what every caller here uses) or keyed
// BLAKE3, which gives the same tree in BLAKE3's keyed mode.
class HashMode {
 public:
  static HashMode plain() { return HashMode(blake3::Mode::plain()); }
  static HashMode keyed(const blake3::Key& key) { return HashMode(blake3::Mode::keyed(key)); }
  bool is_keyed() const { return mode_.is_keyed(); }
  const blake3::Mode& blake3_mode() const { return mode_; }

 private:
  explicit HashMode(const blake3::Mode& mode) : mode_(mode) {}
  blake3::Mode mode_;
};

// The shape of one blob's tree. Group-level node numbers s (the node numbering divided by 2^g)
// map to chunk-level numbers (s << g) | (2^g - 1).
struct HashTree {
  std::uint64_t size = 0;  // bytes
  std::uint8_t chunk_group_log = 4;

  // ceil(size / 1024).
  ChunkNum chunks() const { return ChunkNum::chunks(size); }
  // max(1, ceil(size / group bytes)): a blob of 0 bytes has one empty group.
  std::uint64_t groups() const;
  // Every valid group-level node number is below this.
  std::uint64_t filled_size() const;
  // The group-level number of the root.
  std::uint64_t root() const;
  // (groups - 1) x 64 bytes.
  std::uint64_t outboard_size() const { return (groups() - 1) * 64; }
  // The right child of group-level node `s` (level 1 or more), replaced by its own left child
  // while it lies outside the tree: the tree leans left where its size is not a power of two.
  std::uint64_t right_descendant(std::uint64_t s) const;
  // The chunk-level node of group-level node `s`.
  TreeNode chunk_node(std::uint64_t s) const {
    return {(s << chunk_group_log) | ((std::uint64_t{1} << chunk_group_log) - 1)};
  }
};

// 1024 << g bytes (the largest u64 for g above 53).
std::uint64_t chunk_group_bytes(const HashTree& tree);

// One step of a walk over a tree. A Parent joins the two hashes below it; `left` and `right`
// say whether the request reaches into each half (both true in the post-order walk). `ranges`
// is the part of the request under the item (empty in the post-order walk), a view into the
// walk's request.
struct TreeParent {
  TreeNode node;
  bool is_root = false;
  bool left = true;
  bool right = true;
  ChunkRangesRef ranges;
};
// A run of `size` bytes from chunk `start_chunk`, hashed by chunk_group_hash.
struct TreeLeaf {
  ChunkNum start_chunk;
  std::uint64_t size = 0;
  bool is_root = false;
  ChunkRangesRef ranges;
};
using TreeItem = std::variant<TreeParent, TreeLeaf>;

// For is_root, the BLAKE3 hash of `bytes`; otherwise their BLAKE3 chaining value as the subtree
// that begins at chunk `start_chunk`, as a non-root node. `bytes` must be one subtree of the
// blob's tree: a power-of-two number of whole chunks starting at a multiple of that number, or
// the shorter run at the blob's end.
Hash chunk_group_hash(const HashMode& mode, ChunkNum start_chunk,
                      std::span<const std::uint8_t> bytes, bool is_root);
inline Hash chunk_group_hash(ChunkNum start_chunk, std::span<const std::uint8_t> bytes,
                             bool is_root) {
  return chunk_group_hash(HashMode::plain(), start_chunk, bytes, is_root);
}

// The parent node of two child chaining values: the root hash when is_root, else a non-root
// chaining value.
Hash parent_hash(const HashMode& mode, const Hash& left, const Hash& right, bool is_root);
inline Hash parent_hash(const Hash& left, const Hash& right, bool is_root) {
  return parent_hash(HashMode::plain(), left, right, is_root);
}

// The index of the node's pair in the tree's outboard (its byte offset is index x 64), found
// arithmetically. None for a node below the group level, a level-g node whose right half lies
// past the end, and a node outside the tree.
std::optional<std::uint64_t> outboard_pair_offset(const HashTree& tree, TreeNode node);

// The left and right hash of a 64-byte pair record; a shorter record ends the process.
std::pair<Hash, Hash> split_hash_pair(std::span<const std::uint8_t> bytes);
// The first 64 bytes of `bytes` as a pair; a shorter record ends the process.
HashPair hash_pair_copy(std::span<const std::uint8_t> bytes);

// The post-order walk over the group-level nodes of a tree: children before parents, the left
// subtree before the right one. Yields group-level numbers.
class PostOrderNodes {
 public:
  explicit PostOrderNodes(const HashTree& tree);

 private:
  friend std::optional<TreeNode> post_order_nodes_next(PostOrderNodes& walk);
  enum class State : std::uint8_t { kFromParent, kFromLeft, kFromRight, kDone };

  // Moves to the first parent of the current node that exists in the tree, or ends the walk.
  void go_up();

  HashTree tree_;
  std::uint64_t filled_;
  std::uint32_t root_level_;
  std::uint64_t current_;
  State state_ = State::kFromParent;
};
std::optional<TreeNode> post_order_nodes_next(PostOrderNodes& walk);

// The post-order walk over items used to compute outboards: for each pair of groups the left
// leaf, the right leaf, then their parent; every higher parent after its subtrees. A tree of
// one group yields a single root leaf.
class PostOrderItems {
 public:
  explicit PostOrderItems(const HashTree& tree) : tree_(tree), nodes_(tree) {}

 private:
  friend std::optional<TreeItem> post_order_items_next(PostOrderItems& walk);

  HashTree tree_;
  PostOrderNodes nodes_;
  // Items due before the next node: a node over two groups gives three items at once.
  boost::container::small_vector<TreeItem, 2> pending_;
};
PostOrderItems post_order_items_new(const HashTree& tree);
std::optional<TreeItem> post_order_items_next(PostOrderItems& walk);

// An outboard in memory: the pairs, the root hash and the tree's shape.
struct MemOutboard {
  std::vector<std::uint8_t> data;
  Hash root{};
  HashTree tree;
};

// Computes the outboard of the `tree.size` bytes that `data` yields into `outboard` (which
// must hold tree.outboard_size() bytes; fewer ends the process) and returns the root hash. Data
// that ends early is "failed to fill whole buffer" (kUnexpectedEof); other read errors pass.
IoResult<Hash> outboard_fill(ByteSource& data, const HashTree& tree,
                             std::span<std::uint8_t> outboard, const HashMode& mode);

// Fills `out` with the non-root chaining values of the groups [first_group, first_group +
// out.size()) of a tree, the first group beginning at chunk first_group x 2^g (see
// blake3::subtree_chaining_values).
using GroupHashes = std::function<IoResult<void>(std::uint64_t first_group, std::span<Hash> out)>;

// Computes the outboard of a tree of two groups or more into `outboard` (at least
// tree.outboard_size() bytes) and returns its root hash, from the group chaining values that
// `group_hashes` gives for runs of up to 256 groups. Each pair is written as its parent is
// joined. With a pool (not from a task running on it), whole subtrees are handed to its threads,
// which call `group_hashes` at the same time and join their subtrees' parents themselves; only
// the few parents above them are joined after. The first failure of `group_hashes` is returned
// and no further runs are asked for; the outboard is then incomplete.
IoResult<Hash> outboard_join(const HashTree& tree, std::span<std::uint8_t> outboard,
                             blake3::ThreadPool* pool, const GroupHashes& group_hashes);

// The outboard of `data` with groups of 2^chunk_group_log chunks, hashed in plain
// mode straight from memory. The pairs are written as the hashing reaches them, in one pass.
MemOutboard outboard_compute_in_memory(std::span<const std::uint8_t> data,
                                       std::uint8_t chunk_group_log);
// The same with every thread of `pool` (not from a task running on it): each thread hashes
// whole subtrees and joins their parents itself; only the few parents above them are joined
// after.
MemOutboard outboard_compute_in_memory(std::span<const std::uint8_t> data,
                                       std::uint8_t chunk_group_log, blake3::ThreadPool& pool);

}  // namespace verified_tree
