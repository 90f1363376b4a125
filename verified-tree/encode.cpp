/*
 * Sends the requested chunk ranges of a blob as a verified stream, proving stored pairs and data
 * before they go out. encode_verified walks the tree with a stack of expected hashes that starts
 * at the root: a parent pops its own and pushes its children's, a leaf pops one and compares.
 * Groups requested in part go through encode_group_subtree, which computes their inner parents
 * from the data. encode_to_bytes runs the same walk over memory and gathers the wire bytes.
 */
#include "verified-tree/encode.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "platform/base/error.hpp"
#include "verified-tree/chunk_iter.hpp"

namespace verified_tree {

// Recurses into both halves and joins their hashes on the way back, so one pass gives the items
// and the hash the caller compares. start_chunk must be a multiple of the run's span, or the node
// numbers come out wrong.
Hash encode_group_subtree(ChunkNum start_chunk, std::span<const std::uint8_t> bytes, bool is_root,
                          ChunkRangesRef ranges, std::uint8_t min_level, bool emit_data,
                          std::vector<StreamItem>& out, const HashMode& mode) {
  const std::uint64_t n = bytes.size();
  if (n <= kChunkBytes) {
    if (emit_data && !ranges.is_empty())
      out.push_back(StreamLeaf{start_chunk.to_bytes(), bytes});
    return chunk_group_hash(mode, start_chunk, bytes, is_root);
  }
  const std::uint64_t chunks = ChunkNum::chunks(n).value;
  const std::uint64_t span = std::bit_ceil(chunks);
  // Five chunks give span 8 and level 2. Half is then 4, so the left side takes four chunks and
  // the right one; from chunk 16 the node is 16 | 3 = 19.
  const auto level = static_cast<std::uint32_t>(std::countr_zero(span) - 1);
  // Nothing requested, or everything requested with no parent due below here: the items are
  // those of the plain recursion (none, or one leaf a chunk), hashed in one call.
  if (ranges.is_empty())
    return chunk_group_hash(mode, start_chunk, bytes, is_root);
  if (ranges.is_all() && level < min_level) {
    if (emit_data) {
      for (std::uint64_t pos = 0; pos < n; pos += kChunkBytes) {
        out.push_back(StreamLeaf{ChunkNum{start_chunk.value + pos / kChunkBytes}.to_bytes(),
                                 bytes.subspan(pos, std::min(kChunkBytes, n - pos))});
      }
    }
    return chunk_group_hash(mode, start_chunk, bytes, is_root);
  }
  const std::uint64_t half = span / 2;
  const TreeNode node{start_chunk.value | ((std::uint64_t{1} << level) - 1)};
  auto [left_ranges, right_ranges] =
      chunk_ranges_split(ranges, start_chunk, ChunkNum{start_chunk.value + half});
  // Pre-order puts a parent ahead of its children, but its pair is known only once both are
  // hashed, so an empty one holds the place. It is kept by index because the recursion may
  // reallocate out.
  std::optional<std::size_t> placeholder;
  if (!ranges.is_all() || level >= min_level) {
    placeholder = out.size();
    out.push_back(StreamParent{node, {}});
  }
  const Hash left = encode_group_subtree(start_chunk, bytes.first(half * kChunkBytes), false,
                                         left_ranges, min_level, emit_data, out, mode);
  const Hash right =
      encode_group_subtree(ChunkNum{start_chunk.value + half}, bytes.subspan(half * kChunkBytes),
                           false, right_ranges, min_level, emit_data, out, mode);
  if (placeholder) {
    auto& parent = std::get<StreamParent>(out[*placeholder]);
    std::memcpy(parent.pair.data(), left.data(), 32);
    std::memcpy(parent.pair.data() + 32, right.data(), 32);
  }
  return parent_hash(mode, left, right, is_root);
}

// Loops because one read may bring fewer bytes than asked. If the outboard ends midway, a fresh
// zero pair is returned, not the partly filled one.
IoResult<HashPair> outboard_load_pair(ReadAt& outboard, std::uint64_t offset) {
  HashPair pair{};
  std::size_t done = 0;
  while (done < pair.size()) {
    auto n = outboard.read_at(offset + done, std::span(pair).subspan(done));
    if (!n) {
      if (n.error().kind() == IoErrorKind::kInterrupted)
        continue;
      if (n.error().kind() == IoErrorKind::kUnexpectedEof)
        return HashPair{};
      return std::unexpected(n.error());
    }
    if (*n == 0)
      return HashPair{};
    done += *n;
  }
  return pair;
}

void encode_verified(const HashTree& tree, const Hash& root, ReadAt& data, ReadAt& outboard,
                     ChunkRangesRef ranges, const StreamSink& sink) {
  sink(StreamSize{tree.size});
  if (ranges.is_empty()) {
    sink(StreamDone{});
    return;
  }
  auto fail = [&](RangeEncodeError error) { sink(StreamError{std::move(error)}); };
  const ChunkRangesRef cut = ranges_prefix_for_size(ranges, tree.size);
  // The hashes the coming items must produce, the next on top.
  boost::container::small_vector<Hash, 10> expected{root};
  // Each item pops one hash, and a parent pushes one per child the walk will visit. Stack and walk
  // must stay in step, or items would be compared with the wrong hash.
  auto pop_expected = [&] {
    if (expected.empty())
      ombrik::fatal("verified encoding: walk ran past its expected hashes");
    Hash h = expected.back();
    expected.pop_back();
    return h;
  };
  // Holds the largest leaf, one group or the whole blob if smaller: with 16 KiB groups, a
  // 5000-byte blob needs 5000 bytes.
  std::vector<std::uint8_t> scratch(std::min(chunk_group_bytes(tree), tree.size));
  std::vector<StreamItem> items;
  ChunkIter walk(tree, cut, 0);
  while (auto item = chunk_iter_next(walk)) {
    if (const auto* parent = std::get_if<TreeParent>(&*item)) {
      const auto index = outboard_pair_offset(tree, parent->node);
      if (!index)
        return fail(RangeEncodeError::io(missing_pair_error(parent->node)));
      auto pair = outboard_load_pair(outboard, *index * 64);
      if (!pair)
        return fail(RangeEncodeError::io(pair.error()));
      auto [left, right] = split_hash_pair(*pair);
      if (parent_hash(left, right, parent->is_root) != pop_expected()) {
        return fail(RangeEncodeError::parent_hash_mismatch(parent->node));
      }
      // Right goes on first so that left, which the walk visits next, is on top. A child the walk
      // skips must not leave its hash here.
      if (parent->right)
        expected.push_back(right);
      if (parent->left)
        expected.push_back(left);
      sink(StreamParent{parent->node, *pair});
      continue;
    }
    const auto& leaf = std::get<TreeLeaf>(*item);
    const Hash want = pop_expected();
    const std::uint64_t offset = leaf.start_chunk.to_bytes();
    auto bytes = data.read_exact_at(offset, leaf.size, scratch);
    if (!bytes)
      return fail(RangeEncodeError::io(bytes.error()));
    if (leaf.ranges.is_all()) {
      if (chunk_group_hash(leaf.start_chunk, *bytes, leaf.is_root) != want) {
        return fail(RangeEncodeError::leaf_hash_mismatch(leaf.start_chunk));
      }
      sink(StreamLeaf{offset, *bytes});
      continue;
    }
    // A group requested in part: its items are checked as a whole before any goes out.
    items.clear();
    // A 16-chunk group has its top node at level 3, so with minimum level 4 a wholly requested
    // part inside it gets no parents, just its chunks.
    if (encode_group_subtree(leaf.start_chunk, *bytes, leaf.is_root, leaf.ranges, 4, true, items) !=
        want) {
      return fail(RangeEncodeError::leaf_hash_mismatch(leaf.start_chunk));
    }
    for (const StreamItem& i : items)
      sink(i);
  }
  sink(StreamDone{});
}

void append_stream_item(const StreamItem& item, std::vector<std::uint8_t>& out) {
  if (const auto* size = std::get_if<StreamSize>(&item)) {
    // Low byte first: size 0x0102 goes out as 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i)
      out.push_back(static_cast<std::uint8_t>(size->size >> (8 * i)));
  } else if (const auto* parent = std::get_if<StreamParent>(&item)) {
    out.insert(out.end(), parent->pair.begin(), parent->pair.end());
  } else if (const auto* leaf = std::get_if<StreamLeaf>(&item)) {
    out.insert(out.end(), leaf->data.begin(), leaf->data.end());
  }
}

std::expected<std::vector<std::uint8_t>, RangeEncodeError> encode_to_bytes(
    std::span<const std::uint8_t> data, const MemOutboard& outboard, ChunkRangesRef ranges) {
  if (data.size() != outboard.tree.size)
    return std::unexpected(RangeEncodeError::size_mismatch());
  MemReadAt data_reader(data);
  MemReadAt outboard_reader(outboard.data);
  std::vector<std::uint8_t> out;
  std::optional<RangeEncodeError> error;
  // encode_verified returns nothing, so a failure shows only as the StreamError given to the sink;
  // the bytes gathered before it are then dropped.
  encode_verified(outboard.tree, outboard.root, data_reader, outboard_reader, ranges,
                  [&](const StreamItem& item) {
                    if (const auto* e = std::get_if<StreamError>(&item))
                      error = e->error;
                    append_stream_item(item, out);
                  });
  if (error)
    return std::unexpected(*error);
  return out;
}

}  // namespace verified_tree
