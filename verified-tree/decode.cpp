/*
 * Checks a stream of tree parents and data pieces against a root hash, one item at a time. The
 * walk says which item comes next, while a stack holds the hashes still owed: each parent that
 * matches supplies those of its requested children. Callers either alternate want() and accept()
 * with bytes they fetched, or let next() read from a source. The size at the head of the stream is
 * only a claim until a leaf ending there has matched. One failed item ends the decoding.
 */
#include "verified-tree/decode.hpp"

#include "platform/base/error.hpp"

namespace verified_tree {

std::expected<VerifiedRangeDecoder, RangeDecodeError> VerifiedRangeDecoder::read_size(
    const Hash& root, ChunkRanges ranges, ByteSource& source) {
  std::uint8_t bytes[8];
  if (auto read = read_exact(source, bytes); !read) {
    return std::unexpected(RangeDecodeError::io(read.error()));
  }
  // The size is little-endian, so the loop starts at the last byte: 00 04 followed by six zeros
  // gives 4, then 4 * 256 + 0 = 1024.
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i)
    size = (size << 8) | bytes[i];
  return VerifiedRangeDecoder(root, std::move(ranges), size);
}

VerifiedRangeDecoder::VerifiedRangeDecoder(const Hash& root, ChunkRanges ranges,
                                           std::uint64_t unverified_size)
    : size_(unverified_size) {
  ranges_prefix_for_size_owned(ranges, size_);
  walk_ = chunk_iter_new(size_, 4, std::move(ranges));
  expected_.push_back(root);
}

// Repeated calls return the same item until it is taken. None means either that the walk is done
// or that an earlier item failed.
std::optional<VerifiedRangeDecoder::Want> VerifiedRangeDecoder::want() {
  if (failed_)
    return std::nullopt;
  if (!pending_) {
    pending_ = chunk_iter_next_owned(*walk_);
    if (!pending_)
      return std::nullopt;
  }
  if (const auto* parent = std::get_if<TreeParent>(&*pending_)) {
    return Want{true, parent->node, {}, 64};
  }
  const auto& leaf = std::get<TreeLeaf>(*pending_);
  // Leaves are at most 16 chunks, so the length fits any size_t.
  return Want{false, {}, leaf.start_chunk, static_cast<std::size_t>(leaf.size)};
}

std::expected<VerifiedItem, RangeDecodeError> VerifiedRangeDecoder::accept(
    std::span<const std::uint8_t> bytes) {
  return take(bytes, {});
}

std::expected<VerifiedItem, RangeDecodeError> VerifiedRangeDecoder::accept(
    std::vector<std::uint8_t>&& bytes) {
  // Moving a vector hands over its buffer, so this view still points at the same bytes inside
  // take().
  const std::span<const std::uint8_t> view(bytes);
  return take(view, std::move(bytes));
}

std::expected<VerifiedItem, RangeDecodeError> VerifiedRangeDecoder::take(
    std::span<const std::uint8_t> bytes, std::vector<std::uint8_t> owned) {
  if (!pending_ || failed_)
    ombrik::fatal("verified decoder: an item was taken without want()");
  const auto* pending_leaf = std::get_if<TreeLeaf>(&*pending_);
  // Read now, because check() clears pending_.
  const std::uint64_t offset = pending_leaf != nullptr ? pending_leaf->start_chunk.to_bytes() : 0;
  auto checked = check(bytes);
  if (!checked)
    return std::unexpected(std::move(checked.error()));
  if (*checked)
    return VerifiedItem(**checked);
  // Borrowed bytes arrive with an empty `owned` and are copied only after they matched; moved-in
  // bytes already have the right size.
  if (owned.size() != bytes.size())
    owned.assign(bytes.begin(), bytes.end());
  return VerifiedLeaf{offset, std::move(owned)};
}

std::expected<std::optional<VerifiedParent>, RangeDecodeError> VerifiedRangeDecoder::check(
    std::span<const std::uint8_t> bytes) {
  if (!pending_ || failed_)
    ombrik::fatal("verified decoder: an item was checked without want()");
  const TreeItem item = *pending_;
  pending_.reset();
  // Set up front so that every early return below leaves the decoder failed; only a match clears
  // it.
  failed_ = true;
  if (expected_.empty())
    ombrik::fatal("verified decoder: walk ran past its expected hashes");
  const Hash want = expected_.back();
  expected_.pop_back();
  if (const auto* parent = std::get_if<TreeParent>(&item)) {
    if (bytes.size() != 64) {
      return std::unexpected(RangeDecodeError::parent_not_found(parent->node));
    }
    auto [left, right] = split_hash_pair(bytes);
    // The children go on the stack before the check; after a mismatch nothing reads them.
    if (parent->right)
      expected_.push_back(right);
    // Left goes on last because the walk visits it first. A side not requested gets no entry,
    // which keeps this stack in step with the walk.
    if (parent->left)
      expected_.push_back(left);
    if (parent_hash(left, right, parent->is_root) != want) {
      return std::unexpected(RangeDecodeError::parent_hash_mismatch(parent->node));
    }
    failed_ = false;
    return VerifiedParent{parent->node, hash_pair_copy(bytes)};
  }
  const auto& leaf = std::get<TreeLeaf>(item);
  if (bytes.size() != leaf.size) {
    return std::unexpected(RangeDecodeError::leaf_not_found(leaf.start_chunk));
  }
  if (chunk_group_hash(leaf.start_chunk, bytes, leaf.is_root) != want) {
    return std::unexpected(RangeDecodeError::leaf_hash_mismatch(leaf.start_chunk));
  }
  failed_ = false;
  if (leaf.start_chunk.to_bytes() + leaf.size == size_)
    size_proven_ = true;
  return std::optional<VerifiedParent>();
}

std::optional<std::expected<VerifiedItem, RangeDecodeError>> VerifiedRangeDecoder::next(
    ByteSource& source) {
  const std::optional<Want> w = want();
  if (!w)
    return std::nullopt;
  std::vector<std::uint8_t> buffer(w->length);
  if (auto read = read_exact(source, buffer); !read) {
    // A short read may have consumed part of the item, so decoding cannot resume. Later calls
    // return none, just as at a normal end.
    failed_ = true;
    pending_.reset();
    return std::unexpected(w->is_parent ? io_error_to_parent_not_found(read.error(), w->node)
                                        : io_error_to_leaf_not_found(read.error(), w->start_chunk));
  }
  const std::span<const std::uint8_t> bytes(buffer);
  return take(bytes, std::move(buffer));
}

}  // namespace verified_tree
