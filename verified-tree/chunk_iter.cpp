/*
 * Walks a hash tree depth first and yields, one call at a time, the parents and data pieces that a
 * chunk request meets. Each step pops a node, cuts the request at the node's middle and stacks the
 * requested sides. Lowest-level parents queue their leaves apart from that stack. The owned form
 * runs the same walk over ranges it holds itself.
 */
#include "verified-tree/chunk_iter.hpp"

#include <algorithm>
#include <bit>

namespace verified_tree {
namespace {

std::uint32_t level_of(std::uint64_t s) {
  return static_cast<std::uint32_t>(std::countr_one(s));
}

}  // namespace

ChunkIter::ChunkIter(const HashTree& tree, ChunkRangesRef ranges, std::uint8_t min_level)
    : tree_(tree), min_level_(min_level), root_(tree.root()) {
  if (!ranges.is_empty())
    stack_.push_back({root_, ranges});
}

ChunkIter chunk_iter_init(const HashTree& tree, ChunkRangesRef ranges, std::uint8_t min_level) {
  return ChunkIter(tree, ranges, min_level);
}

std::optional<TreeItem> chunk_iter_next(ChunkIter& walk) {
  // Leaves of the parent just returned go out before another node is popped; otherwise a different
  // subtree would come between them.
  if (!walk.pending_.empty()) {
    TreeItem item = walk.pending_.back();
    walk.pending_.pop_back();
    return item;
  }
  if (walk.stack_.empty())
    return std::nullopt;
  const ChunkIter::Entry entry = walk.stack_.back();
  walk.stack_.pop_back();
  const std::uint64_t s = entry.node;
  const ChunkRangesRef r = entry.ranges;
  const HashTree& tree = walk.tree_;
  const TreeNode x = tree.chunk_node(s);
  const bool is_root = s == walk.root_;
  const ChunkNum start = x.chunk_range_start(), mid = x.mid();
  const std::uint64_t start_bytes = start.to_bytes();
  const std::uint64_t mid_bytes = mid.to_bytes();
  const std::uint64_t end_bytes = std::min(x.chunk_range_end().to_bytes(), tree.size);

  // A node below the minimum level that is requested whole travels as one piece.
  if (r.is_all() && x.level() < walk.min_level_) {
    return TreeLeaf{start, end_bytes - start_bytes, is_root, r};
  }
  if (s % 2 == 1) {
    auto [left, right] = chunk_ranges_split(r, start, mid);
    // Right is pushed first, so left ends on top and its whole subtree is walked before the right
    // side.
    if (!right.is_empty())
      walk.stack_.push_back({tree.right_descendant(s), right});
    if (!left.is_empty()) {
      // The left child of 7 (three trailing one bits) is 7 - 4 = 3, then 3 - 2 = 1, then 1 - 1 =
      // 0. An odd s has at least one such bit, so the shift count cannot go below zero.
      walk.stack_.push_back({s - (std::uint64_t{1} << (level_of(s) - 1)), left});
    }
    return TreeParent{x, is_root, !left.is_empty(), !right.is_empty(), r};
  }
  if (mid_bytes < tree.size) {
    auto [left, right] = chunk_ranges_split(r, start, mid);
    if (!right.is_empty())
      walk.pending_.push_back(TreeLeaf{mid, end_bytes - mid_bytes, false, right});
    if (!left.is_empty())
      walk.pending_.push_back(TreeLeaf{start, mid_bytes - start_bytes, false, left});
    return TreeParent{x, is_root, !left.is_empty(), !right.is_empty(), r};
  }
  // The right half holds no byte: the node is its left group alone.
  return TreeLeaf{start, end_bytes - start_bytes, is_root, r};
}

// ranges_ is declared before walk_, so it is already filled when walk_ takes a view of it.
// Swapping the two members would break that.
ChunkIterState::ChunkIterState(std::uint64_t size, std::uint8_t min_level, ChunkRanges ranges)
    : ranges_(std::move(ranges)), walk_(HashTree{size, 0}, ranges_.view(), min_level) {}

std::unique_ptr<ChunkIterState> chunk_iter_new(std::uint64_t size, std::uint8_t min_level,
                                               ChunkRanges ranges) {
  return std::make_unique<ChunkIterState>(size, min_level, std::move(ranges));
}

std::optional<TreeItem> chunk_iter_next_owned(ChunkIterState& walk) {
  return chunk_iter_next(walk.walk_);
}

void chunk_iter_state_drop(std::unique_ptr<ChunkIterState>) {}

}  // namespace verified_tree
