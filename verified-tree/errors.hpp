// The errors of verified decoding and encoding, and their conversions to I/O errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "verified-tree/io.hpp"
#include "verified-tree/tree_node.hpp"

namespace verified_tree {

class RangeDecodeError {
 public:
  enum class Kind : std::uint8_t {
    kParentNotFound,      // the stream ended inside or before a parent's hash pair
    kLeafNotFound,        // the stream ended inside or before a leaf's data
    kParentHashMismatch,  // a hash pair does not hash to the value above it
    kLeafHashMismatch,    // leaf data does not hash to the value above it
    kIo,                  // reading failed
  };

  static RangeDecodeError parent_not_found(TreeNode node) {
    return {Kind::kParentNotFound, node.value};
  }
  static RangeDecodeError leaf_not_found(ChunkNum chunk) {
    return {Kind::kLeafNotFound, chunk.value};
  }
  static RangeDecodeError parent_hash_mismatch(TreeNode node) {
    return {Kind::kParentHashMismatch, node.value};
  }
  static RangeDecodeError leaf_hash_mismatch(ChunkNum chunk) {
    return {Kind::kLeafHashMismatch, chunk.value};
  }
  static RangeDecodeError io(IoError error) { return RangeDecodeError(std::move(error)); }

  Kind kind() const noexcept { return kind_; }
  // The node of the parent kinds.
  TreeNode node() const noexcept { return {value_}; }
  // The chunk of the leaf kinds.
  ChunkNum chunk() const noexcept { return {value_}; }
  // The I/O error of kIo, else null.
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }

  // The variant name and its payload's debug text: "LeafHashMismatch(ChunkNum(3))".
  std::string text() const;

  friend bool operator==(const RangeDecodeError& a, const RangeDecodeError& b) = default;

 private:
  RangeDecodeError(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}
  explicit RangeDecodeError(IoError error) : kind_(Kind::kIo), io_(std::move(error)) {}

  Kind kind_;
  std::uint64_t value_ = 0;
  std::optional<IoError> io_;
};

class RangeEncodeError {
 public:
  enum class Kind : std::uint8_t {
    kParentHashMismatch,  // a stored pair does not hash to the value above it
    kLeafHashMismatch,    // stored data does not hash to the value above it
    kParentWrite,         // writing a parent failed
    kLeafWrite,           // writing a leaf failed
    kSizeMismatch,        // the data is not of the size the tree says
    kIo,                  // reading the data or the outboard failed
  };

  static RangeEncodeError parent_hash_mismatch(TreeNode node) {
    return {Kind::kParentHashMismatch, node.value};
  }
  static RangeEncodeError leaf_hash_mismatch(ChunkNum chunk) {
    return {Kind::kLeafHashMismatch, chunk.value};
  }
  static RangeEncodeError parent_write(TreeNode node) { return {Kind::kParentWrite, node.value}; }
  static RangeEncodeError leaf_write(ChunkNum chunk) { return {Kind::kLeafWrite, chunk.value}; }
  static RangeEncodeError size_mismatch() { return {Kind::kSizeMismatch, 0}; }
  static RangeEncodeError io(IoError error) { return RangeEncodeError(std::move(error)); }

  Kind kind() const noexcept { return kind_; }
  TreeNode node() const noexcept { return {value_}; }
  ChunkNum chunk() const noexcept { return {value_}; }
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }

  // "ParentHashMismatch(TreeNode(7))", "SizeMismatch", "Io(...)".
  std::string text() const;

  friend bool operator==(const RangeEncodeError& a, const RangeEncodeError& b) = default;

 private:
  RangeEncodeError(Kind kind, std::uint64_t value) : kind_(kind), value_(value) {}
  explicit RangeEncodeError(IoError error) : kind_(Kind::kIo), io_(std::move(error)) {}

  Kind kind_;
  std::uint64_t value_ = 0;
  std::optional<IoError> io_;
};

// The I/O error (kInvalidData) "outboard returned no hash pair for node " + the node's number.
IoError missing_pair_error(TreeNode node);

// kUnexpectedEof becomes ParentNotFound(node) (LeafNotFound(chunk)); anything else stays Io.
RangeDecodeError io_error_to_parent_not_found(IoError error, TreeNode node);
RangeDecodeError io_error_to_leaf_not_found(IoError error, ChunkNum chunk);

// For callers that speak I/O errors: the mismatches become kInvalidData ("parent hash mismatch
// (level L, block N)", "leaf hash mismatch (offset O)"), the not-found kinds kUnexpectedEof
// carrying the decode error, and Io its own error.
IoError range_decode_error_to_io(const RangeDecodeError& error);

}  // namespace verified_tree
