// The decoder of a verified stream: reads the items that a request of chunk ranges brings and
// checks each one against the blob's root hash before handing it on.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "verified-tree/chunk_iter.hpp"
#include "verified-tree/chunk_ranges.hpp"
#include "verified-tree/errors.hpp"
#include "verified-tree/hash_tree.hpp"
#include "verified-tree/io.hpp"
#include "verified-tree/small_vector.hpp"

namespace verified_tree {

// A verified parent: its node and hash pair.
struct VerifiedParent {
  TreeNode node;
  HashPair pair{};
};
// Verified data: the blob's bytes from `offset` on.
struct VerifiedLeaf {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> data;
};
using VerifiedItem = std::variant<VerifiedParent, VerifiedLeaf>;

// Walks the request (cut to the size) over the chunk-level tree of the size the stream states,
// with minimum level 4, keeping a stack of the hashes the coming items must produce; the first
// is the root. Each item is checked before it is handed on, so everything handed on belongs to
// the blob with that root; after an error nothing more is read.
//
// The size in the stream is the sender's claim. A false size still lets every item before the
// last chunk verify, so it is proven only once a verified leaf holds the blob's last byte:
// callers must not store or act on it before verified_size() gives it (and a request that does
// not reach the last chunk never proves it).
class VerifiedRangeDecoder {
 public:
  // Reads the 8-byte little-endian size from `source` (an early end is Io with kUnexpectedEof),
  // then decodes `ranges` of the blob whose hash is `root`.
  static std::expected<VerifiedRangeDecoder, RangeDecodeError> read_size(const Hash& root,
                                                                         ChunkRanges ranges,
                                                                         ByteSource& source);
  // For a caller that read the size itself.
  VerifiedRangeDecoder(const Hash& root, ChunkRanges ranges, std::uint64_t unverified_size);

  // The size the sender claimed; not proven (see above).
  std::uint64_t unverified_size() const { return size_; }
  // The size, once a verified leaf holding the last byte has proven it.
  std::optional<std::uint64_t> verified_size() const {
    return size_proven_ ? std::optional(size_) : std::nullopt;
  }

  // Reads and checks the next item from `source`. None once the walk is done (the source is
  // then at the first byte after the stream) or after an error. A stream that ends inside or
  // before an item gives ParentNotFound or LeafNotFound for it; other read errors give Io.
  std::optional<std::expected<VerifiedItem, RangeDecodeError>> next(ByteSource& source);

  // For callers that read the stream themselves: what the next item is, or none when done.
  struct Want {
    bool is_parent = false;
    TreeNode node;           // of a parent
    ChunkNum start_chunk;    // of a leaf
    std::size_t length = 0;  // bytes to read: 64 for a parent
  };
  std::optional<Want> want();
  // Checks the bytes of the item want() described and hands it on; fewer or more bytes than its
  // length give ParentNotFound or LeafNotFound.
  std::expected<VerifiedItem, RangeDecodeError> accept(std::span<const std::uint8_t> bytes);
  // The same for bytes the caller gives away: a leaf keeps them as its data, uncopied.
  std::expected<VerifiedItem, RangeDecodeError> accept(std::vector<std::uint8_t>&& bytes);
  // Checks the bytes of the item want() described where the caller keeps them, copying none:
  // a parent comes back, a verified leaf as none (its bytes stay the caller's, at the offset
  // want() gave). Fails as accept() does.
  std::expected<std::optional<VerifiedParent>, RangeDecodeError> check(
      std::span<const std::uint8_t> bytes);
  // Ends the walk after the caller failed to read the item want() described.
  void abandon() { failed_ = true; }

 private:
  // Checks `bytes` as the pending item; a leaf's data is `owned` when it holds them already.
  std::expected<VerifiedItem, RangeDecodeError> take(std::span<const std::uint8_t> bytes,
                                                     std::vector<std::uint8_t> owned);

  std::uint64_t size_;
  bool size_proven_ = false;
  bool failed_ = false;
  // Boxed so that the decoder can move while the walk's views point into its ranges.
  std::unique_ptr<ChunkIterState> walk_;
  // The item want() described and accept() will check.
  std::optional<TreeItem> pending_;
  // The hashes the coming items must produce, the next on top.
  boost::container::small_vector<Hash, 10> expected_;
};

}  // namespace verified_tree
