// The stored header of one B-tree: its root page, the root page's checksum and its entry count.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kelm/tree_store/page_store/checksum.hpp"
#include "kelm/tree_store/page_store/page_number.hpp"

namespace kelm {

struct TreeHeader {
  static constexpr size_t kSerializedSize = 32;

  PageNumber root;
  Checksum checksum;
  uint64_t length = 0;  // number of entries

  // 32 bytes: the packed root (u64), the checksum (low half first), the length (u64).
  void to_bytes(std::span<uint8_t, kSerializedSize> out) const noexcept;
  std::array<uint8_t, kSerializedSize> to_bytes() const noexcept;
  // The inverse of to_bytes; the root's index is masked by its order.
  static TreeHeader from_bytes(std::span<const uint8_t, kSerializedSize> bytes) noexcept;

  bool operator==(const TreeHeader&) const = default;
};

// The kind byte of a multimap value stored as a sub-tree.
inline constexpr uint8_t kSubtreeValueKind = 3;

// The 33-byte value of a multimap key whose values live in a sub-tree: 3, then the header.
std::array<uint8_t, 1 + TreeHeader::kSerializedSize> encode_subtree_value(const TreeHeader& header);

}  // namespace kelm
