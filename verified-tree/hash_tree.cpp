#include "verified-tree/hash_tree.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/base/error.hpp"

namespace verified_tree {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint32_t level_of(std::uint64_t s) {
  return static_cast<std::uint32_t>(std::countr_one(s));
}

// The parent of group-level node s, in the unbounded numbering.
std::uint64_t parent_of(std::uint64_t s) {
  const std::uint64_t span = std::uint64_t{1} << level_of(s);
  return (s & (span << 1)) != 0 ? s - span : s + span;
}

// The post-order computation, with the leaf hashes from `leaf_hash` (called in data order).
template <class LeafHash>
IoResult<Hash> fill_outboard(const HashTree& tree, std::span<std::uint8_t> outboard,
                             const HashMode& mode, LeafHash&& leaf_hash) {
  boost::container::small_vector<Hash, 10> stack;
  PostOrderItems walk(tree);
  while (auto item = post_order_items_next(walk)) {
    if (const auto* leaf = std::get_if<TreeLeaf>(&*item)) {
      IoResult<Hash> hash = leaf_hash(*leaf);
      if (!hash)
        return std::unexpected(hash.error());
      stack.push_back(*hash);
      continue;
    }
    const auto& parent = std::get<TreeParent>(*item);
    if (stack.size() < 2)
      ombrik::fatal("outboard: parent without two children");
    const Hash right = stack.back();
    stack.pop_back();
    const Hash left = stack.back();
    stack.pop_back();
    if (auto index = outboard_pair_offset(tree, parent.node)) {
      if (*index >= outboard.size() / 64)
        ombrik::fatal("outboard: buffer too short for the tree");
      std::memcpy(outboard.data() + *index * 64, left.data(), 32);
      std::memcpy(outboard.data() + *index * 64 + 32, right.data(), 32);
    }
    stack.push_back(parent_hash(mode, left, right, parent.is_root));
  }
  if (stack.size() != 1)
    ombrik::fatal("outboard: walk did not end with one root");
  return stack.front();
}

}  // namespace

std::uint64_t chunk_group_bytes(const HashTree& tree) {
  return tree.chunk_group_log > 53 ? kMax : kChunkBytes << tree.chunk_group_log;
}

std::uint64_t HashTree::groups() const {
  const std::uint64_t g = chunk_group_bytes(*this);
  const std::uint64_t n = size / g + (size % g != 0 ? 1 : 0);
  return std::max<std::uint64_t>(n, 1);
}

std::uint64_t HashTree::filled_size() const {
  const std::uint64_t g = groups();
  const std::uint64_t n = g / 2 + g % 2;
  return 2 * n - 1;
}

std::uint64_t HashTree::right_descendant(std::uint64_t s) const {
  const std::uint64_t filled = filled_size();
  std::uint64_t r = s + (std::uint64_t{1} << (level_of(s) - 1));
  while (r >= filled) {
    const std::uint32_t level = level_of(r);
    if (level == 0)
      ombrik::fatal("hash tree: no right descendant of a node inside the tree");
    r -= std::uint64_t{1} << (level - 1);
  }
  return r;
}

std::uint64_t HashTree::root() const {
  const std::uint64_t g = groups();
  const std::uint64_t n = g / 2 + g % 2;
  return std::bit_ceil(n) - 1;
}

Hash chunk_group_hash(const HashMode& mode, ChunkNum start_chunk,
                      std::span<const std::uint8_t> bytes, bool is_root) {
  if (is_root)
    return blake3::hash(bytes, mode.blake3_mode());
  return blake3::subtree_chaining_value(bytes, start_chunk.value, mode.blake3_mode());
}

Hash parent_hash(const HashMode& mode, const Hash& left, const Hash& right, bool is_root) {
  return is_root ? blake3::parent_root_hash(left, right, mode.blake3_mode())
                 : blake3::parent_chaining_value(left, right, mode.blake3_mode());
}

std::optional<std::uint64_t> outboard_pair_offset(const HashTree& tree, TreeNode node) {
  const std::uint32_t g = tree.chunk_group_log;
  if (g >= 64)
    return std::nullopt;
  const std::uint64_t low = (std::uint64_t{1} << g) - 1;
  const std::uint64_t x = node.value;
  if ((x & low) != low)
    return std::nullopt;
  const std::uint64_t s = g == 0 ? x : x >> g;
  const std::uint64_t filled = tree.filled_size();
  if (s >= filled)
    return std::nullopt;
  const std::uint32_t ls = level_of(s);
  if (ls == 0) {
    // A node over two groups is stored only when its right group holds a byte.
    if (x + 1 >= (std::uint64_t{1} << 54) || (x + 1) * kChunkBytes >= tree.size) {
      return std::nullopt;
    }
  }
  std::uint64_t span = std::uint64_t{1} << ls;
  const std::uint64_t left = s + 1 - span;
  // Ancestors inside the tree precede the node in pre-order.
  std::uint64_t count = 0;
  std::uint64_t p = s;
  while (span < filled) {
    const std::uint64_t pspan = span * 2;
    p = (p & pspan) != 0 ? p - span : p + span;
    if (p < filled)
      ++count;
    span = pspan;
  }
  // So do the complete subtrees to its left, which hold left - popcount(left) parents.
  return left - static_cast<std::uint64_t>(std::popcount(left)) + count;
}

std::pair<Hash, Hash> split_hash_pair(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 64)
    ombrik::fatal("hash pair record shorter than 64 bytes");
  std::pair<Hash, Hash> out;
  std::memcpy(out.first.data(), bytes.data(), 32);
  std::memcpy(out.second.data(), bytes.data() + 32, 32);
  return out;
}

HashPair hash_pair_copy(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 64)
    ombrik::fatal("hash pair record shorter than 64 bytes");
  HashPair pair;
  std::memcpy(pair.data(), bytes.data(), 64);
  return pair;
}

PostOrderNodes::PostOrderNodes(const HashTree& tree)
    : tree_(tree),
      filled_(tree.filled_size()),
      root_level_(level_of(tree.root())),
      current_(tree.root()) {}

void PostOrderNodes::go_up() {
  std::uint64_t p = current_;
  for (;;) {
    if (level_of(p) >= root_level_) {
      state_ = State::kDone;
      return;
    }
    p = parent_of(p);
    if (p < filled_)
      break;
  }
  state_ = current_ < p ? State::kFromLeft : State::kFromRight;
  current_ = p;
}

std::optional<TreeNode> post_order_nodes_next(PostOrderNodes& walk) {
  using State = PostOrderNodes::State;
  for (;;) {
    switch (walk.state_) {
      case State::kDone:
        return std::nullopt;
      case State::kFromParent:
        if (level_of(walk.current_) > 0) {
          walk.current_ -= std::uint64_t{1} << (level_of(walk.current_) - 1);
          continue;
        }
        [[fallthrough]];
      case State::kFromRight: {
        const TreeNode out{walk.current_};
        walk.go_up();
        return out;
      }
      case State::kFromLeft:
        walk.current_ = walk.tree_.right_descendant(walk.current_);
        walk.state_ = State::kFromParent;
        continue;
    }
  }
}

PostOrderItems post_order_items_new(const HashTree& tree) {
  return PostOrderItems(tree);
}

std::optional<TreeItem> post_order_items_next(PostOrderItems& walk) {
  if (!walk.pending_.empty()) {
    TreeItem item = walk.pending_.back();
    walk.pending_.pop_back();
    return item;
  }
  const std::optional<TreeNode> s = post_order_nodes_next(walk.nodes_);
  if (!s)
    return std::nullopt;
  const HashTree& tree = walk.tree_;
  const bool is_root = s->value == tree.root();
  const TreeNode x = tree.chunk_node(s->value);
  if (s->value % 2 == 1)
    return TreeParent{x, is_root, true, true, {}};
  const ChunkNum start = x.chunk_range_start(), mid = x.mid();
  const std::uint64_t start_bytes = start.to_bytes();
  const std::uint64_t mid_bytes = mid.to_bytes();
  if (mid_bytes >= tree.size) {
    return TreeLeaf{start, std::min(mid_bytes, tree.size) - start_bytes, is_root, {}};
  }
  const std::uint64_t end_bytes = std::min(x.chunk_range_end().to_bytes(), tree.size);
  walk.pending_.push_back(TreeParent{x, is_root, true, true, {}});
  walk.pending_.push_back(TreeLeaf{mid, end_bytes - mid_bytes, false, {}});
  return TreeLeaf{start, mid_bytes - start_bytes, false, {}};
}

IoResult<Hash> outboard_fill(ByteSource& data, const HashTree& tree,
                             std::span<std::uint8_t> outboard, const HashMode& mode) {
  std::vector<std::uint8_t> buffer(std::min(chunk_group_bytes(tree), tree.size));
  return fill_outboard(tree, outboard, mode, [&](const TreeLeaf& leaf) -> IoResult<Hash> {
    auto bytes = std::span(buffer).first(leaf.size);
    if (auto read = read_exact(data, bytes); !read)
      return std::unexpected(read.error());
    return chunk_group_hash(mode, leaf.start_chunk, bytes, leaf.is_root);
  });
}

namespace {

// The tree over the groups [first, first + n) of a blob, taken down to subtrees of at most
// `unit` groups: `leaf(first, n, pairs, is_root)` gives the hash of each such subtree and writes
// its own pairs from `pairs`; the parents above them are joined here and their pairs written.
// An outboard lists the pairs in pre-order, so a subtree of n groups holds n - 1 pairs right
// after its parent's: the left one's first, then the right one's.
template <class Leaf>
Hash merge_groups(const HashMode& mode, std::uint64_t first, std::uint64_t n, std::uint64_t unit,
                  std::uint8_t* pairs, bool is_root, Leaf& leaf) {
  if (n <= unit)
    return leaf(first, n, pairs, is_root);
  const std::uint64_t left = std::bit_floor(n - 1);
  const Hash l = merge_groups(mode, first, left, unit, pairs + 64, false, leaf);
  const Hash r = merge_groups(mode, first + left, n - left, unit, pairs + 64 * left, false, leaf);
  std::memcpy(pairs, l.data(), 32);
  std::memcpy(pairs + 32, r.data(), 32);
  return parent_hash(mode, l, r, is_root);
}

// Groups hashed side by side in one call, and joined level by level: up to 256 groups of at most
// 4 MiB together.
constexpr std::uint64_t kBatchGroups = 256;
constexpr std::uint64_t kBatchBytes = 4 << 20;

// Joins the chaining values of a complete subtree of 2^k groups level by level, many parents
// side by side, writing its 2^k - 1 pairs from `pairs`; `cvs` is used up. In pre-order, the
// node whose leftmost group is a (counted within the subtree) at level L has a - popcount(a)
// pairs of complete subtrees to its left and k - L ancestors before it.
Hash join_levels(std::span<Hash> cvs, std::uint8_t* pairs, bool is_root) {
  const auto k = static_cast<std::uint32_t>(std::countr_zero(cvs.size()));
  std::array<Hash, kBatchGroups / 2> next;
  std::size_t count = cvs.size();
  for (std::uint32_t level = 1; level <= k; ++level) {
    for (std::size_t j = 0; j < count / 2; ++j) {
      const std::uint64_t a = std::uint64_t{j} << level;
      const std::uint64_t at = a - static_cast<std::uint64_t>(std::popcount(a)) + (k - level);
      std::memcpy(pairs + 64 * at, cvs[2 * j].data(), 32);
      std::memcpy(pairs + 64 * at + 32, cvs[2 * j + 1].data(), 32);
    }
    if (level == k && is_root)
      return blake3::parent_root_hash(cvs[0], cvs[1]);
    blake3::parent_chaining_values(cvs.first(count), std::span(next).first(count / 2));
    count /= 2;
    std::copy_n(next.begin(), count, cvs.begin());
  }
  return cvs[0];
}

// Up to this many groups, not above 4 MiB, are hashed and joined as one batch.
std::uint64_t batch_groups_of(const HashTree& tree) {
  const std::uint64_t group_bytes = chunk_group_bytes(tree);
  return std::clamp<std::uint64_t>(kBatchBytes / std::min(group_bytes, kBatchBytes), 1,
                                   kBatchGroups);
}

// A leaf of merge_groups for a tree of more than one group: takes the chaining values of the
// groups [first, first + n) from `hashes` and joins them, writing their n - 1 pairs. The first
// failure is kept in `error`; nothing more is asked of `hashes` after it.
class GroupJoin {
 public:
  GroupJoin(const GroupHashes& hashes, std::optional<IoError>& error)
      : hashes_(hashes), error_(error) {}

  // Only called by merge_groups with n <= batch_groups_of(tree), never for the root.
  Hash operator()(std::uint64_t first, std::uint64_t n, std::uint8_t* pairs, bool is_root) {
    if (error_)
      return Hash{};
    std::array<Hash, kBatchGroups> cvs;
    if (auto got = hashes_(first, std::span(cvs).first(n)); !got) {
      error_ = got.error();
      return Hash{};
    }
    if (n == 1)
      return cvs[0];
    if (std::has_single_bit(n))
      return join_levels(std::span(cvs).first(n), pairs, is_root);
    auto one = [&](std::uint64_t g, std::uint64_t, std::uint8_t*, bool) { return cvs[g - first]; };
    return merge_groups(HashMode::plain(), first, n, 1, pairs, is_root, one);
  }

 private:
  const GroupHashes& hashes_;
  std::optional<IoError>& error_;
};

}  // namespace

IoResult<Hash> outboard_join(const HashTree& tree, std::span<std::uint8_t> outboard,
                             blake3::ThreadPool* pool, const GroupHashes& group_hashes) {
  const std::uint64_t groups = tree.groups();
  if (groups < 2)
    ombrik::fatal("outboard_join: a tree of one group has no parents to join");
  if (outboard.size() < tree.outboard_size())
    ombrik::fatal("outboard: buffer too short for the tree");
  const std::uint64_t batch = batch_groups_of(tree);
  // Pieces of whole batches, about eight a thread so that a loaded machine shares them out
  // evenly; each hashes its groups and joins its own parents.
  const std::uint64_t piece_groups =
      pool == nullptr
          ? groups
          : std::max(batch,
                     std::bit_floor(std::max<std::uint64_t>(1, groups / (8 * pool->size()))));
  if (pool == nullptr || pool->size() == 1 || groups <= piece_groups) {
    std::optional<IoError> error;
    GroupJoin join(group_hashes, error);
    const Hash root =
        merge_groups(HashMode::plain(), 0, groups, batch, outboard.data(), true, join);
    if (error)
      return std::unexpected(*error);
    return root;
  }
  struct Piece {
    std::uint64_t first, n;
    std::uint8_t* pairs;
    Hash hash;
    std::optional<IoError> error;
  };
  std::vector<Piece> pieces;
  auto collect = [&](std::uint64_t first, std::uint64_t n, std::uint8_t* pairs, bool) {
    pieces.push_back(Piece{first, n, pairs, {}, std::nullopt});
    return Hash{};
  };
  // The pairs this walk writes over empty hashes are written again below.
  (void)merge_groups(HashMode::plain(), 0, groups, piece_groups, outboard.data(), true, collect);
  std::atomic<bool> failed{false};
  pool->run(pieces.size(), [&](std::size_t i) {
    if (failed.load(std::memory_order_relaxed))
      return;
    Piece& p = pieces[i];
    GroupJoin join(group_hashes, p.error);
    p.hash = merge_groups(HashMode::plain(), p.first, p.n, batch, p.pairs, false, join);
    if (p.error)
      failed.store(true, std::memory_order_relaxed);
  });
  // Pieces skipped after a failure have no error of their own; the one that failed has.
  for (const Piece& p : pieces) {
    if (p.error)
      return std::unexpected(*p.error);
  }
  std::size_t next = 0;
  auto joined = [&](std::uint64_t, std::uint64_t, std::uint8_t*, bool) {
    return pieces[next++].hash;
  };
  return merge_groups(HashMode::plain(), 0, groups, piece_groups, outboard.data(), true, joined);
}

namespace {

MemOutboard in_memory(std::span<const std::uint8_t> data, std::uint8_t chunk_group_log,
                      blake3::ThreadPool* pool) {
  MemOutboard out;
  out.tree = HashTree{data.size(), chunk_group_log};
  out.data.assign(out.tree.outboard_size(), 0);
  if (out.tree.groups() == 1) {
    out.root = blake3::hash(data);
    return out;
  }
  const std::uint64_t group_bytes = chunk_group_bytes(out.tree);
  const std::uint64_t group_chunks = std::uint64_t{1} << chunk_group_log;
  const GroupHashes hashes = [&](std::uint64_t first, std::span<Hash> cvs) -> IoResult<void> {
    const std::uint64_t from = first * group_bytes;
    const auto bytes =
        data.subspan(from, std::min<std::uint64_t>(cvs.size() * group_bytes, data.size() - from));
    blake3::subtree_chaining_values(bytes, first * group_chunks, group_chunks, cvs);
    return {};
  };
  auto root = outboard_join(out.tree, out.data, pool, hashes);
  if (!root)
    ombrik::fatal("outboard of data in memory failed: " + root.error().text());
  out.root = *root;
  return out;
}

}  // namespace

MemOutboard outboard_compute_in_memory(std::span<const std::uint8_t> data,
                                       std::uint8_t chunk_group_log) {
  return in_memory(data, chunk_group_log, nullptr);
}

MemOutboard outboard_compute_in_memory(std::span<const std::uint8_t> data,
                                       std::uint8_t chunk_group_log, blake3::ThreadPool& pool) {
  return in_memory(data, chunk_group_log, &pool);
}

}  // namespace verified_tree
