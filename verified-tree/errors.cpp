/*
 * Turns decode and encode errors into text and converts between them and I/O errors. The kind
 * decides whether the stored number is read as a node or a chunk. An early end of input becomes a
 * not-found error on the way in and kUnexpectedEof again on the way out.
 */
#include "verified-tree/errors.hpp"

namespace verified_tree {

std::string RangeDecodeError::text() const {
  switch (kind_) {
    case Kind::kParentNotFound:
      return "ParentNotFound(" + tree_node_debug(node()) + ")";
    case Kind::kLeafNotFound:
      return "LeafNotFound(" + chunk_num_debug(chunk()) + ")";
    case Kind::kParentHashMismatch:
      return "ParentHashMismatch(" + tree_node_debug(node()) + ")";
    case Kind::kLeafHashMismatch:
      return "LeafHashMismatch(" + chunk_num_debug(chunk()) + ")";
    case Kind::kIo:
      break;
  }
  // Only kIo leaves the switch, and only the constructor that fills io_ sets that kind, so the
  // optional holds a value here.
  return "Io(" + io_->text() + ")";
}

std::string RangeEncodeError::text() const {
  switch (kind_) {
    case Kind::kParentHashMismatch:
      return "ParentHashMismatch(" + tree_node_debug(node()) + ")";
    case Kind::kLeafHashMismatch:
      return "LeafHashMismatch(" + chunk_num_debug(chunk()) + ")";
    case Kind::kParentWrite:
      return "ParentWrite(" + tree_node_debug(node()) + ")";
    case Kind::kLeafWrite:
      return "LeafWrite(" + chunk_num_debug(chunk()) + ")";
    case Kind::kSizeMismatch:
      return "SizeMismatch";
    case Kind::kIo:
      break;
  }
  return "Io(" + io_->text() + ")";
}

IoError missing_pair_error(TreeNode node) {
  return IoError(IoErrorKind::kInvalidData,
                 "outboard returned no hash pair for node " + tree_node_display(node));
}

// Only an early end says that the item is missing; other failures say nothing about the stream's
// content and keep their own error.
RangeDecodeError io_error_to_parent_not_found(IoError error, TreeNode node) {
  if (error.kind() == IoErrorKind::kUnexpectedEof)
    return RangeDecodeError::parent_not_found(node);
  return RangeDecodeError::io(std::move(error));
}

RangeDecodeError io_error_to_leaf_not_found(IoError error, ChunkNum chunk) {
  if (error.kind() == IoErrorKind::kUnexpectedEof)
    return RangeDecodeError::leaf_not_found(chunk);
  return RangeDecodeError::io(std::move(error));
}

// Blocks are counted from one, so node 7 reads as block 8. A leaf is named by its byte offset:
// chunk 3 gives 3072.
IoError range_decode_error_to_io(const RangeDecodeError& error) {
  switch (error.kind()) {
    case RangeDecodeError::Kind::kParentHashMismatch:
      return IoError(IoErrorKind::kInvalidData,
                     "parent hash mismatch (level " + std::to_string(error.node().level()) +
                         ", block " + std::to_string(error.node().value + 1) + ")");
    case RangeDecodeError::Kind::kLeafHashMismatch:
      return IoError(IoErrorKind::kInvalidData, "leaf hash mismatch (offset " +
                                                    std::to_string(error.chunk().to_bytes()) + ")");
    case RangeDecodeError::Kind::kParentNotFound:
    case RangeDecodeError::Kind::kLeafNotFound:
      return io_error_of_decode_error(IoErrorKind::kUnexpectedEof, error);
    case RangeDecodeError::Kind::kIo:
      break;
  }
  // Reached only for kIo, where io_error() is not null; the caller gets a copy.
  return *error.io_error();
}

}  // namespace verified_tree
