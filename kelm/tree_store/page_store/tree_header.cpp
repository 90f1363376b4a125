/*
 * Converts a tree header to and from 32 fixed bytes: the root in 0 to 7, the checksum in 8 to 23,
 * the length in 24 to 31. The array form and the sub-tree value both write through the span form,
 * so from_bytes has to mirror that one writer.
 */
#include "kelm/tree_store/page_store/tree_header.hpp"

#include "kelm/tree_store/page_store/le.hpp"

namespace kelm {

void TreeHeader::to_bytes(std::span<uint8_t, kSerializedSize> out) const noexcept {
  le::store(out.data(), root.to_u64());
  checksum.to_bytes(out.subspan<8, 16>());
  le::store(out.data() + 24, length);
}

std::array<uint8_t, TreeHeader::kSerializedSize> TreeHeader::to_bytes() const noexcept {
  std::array<uint8_t, kSerializedSize> out{};
  to_bytes(std::span<uint8_t, kSerializedSize>(out));
  return out;
}

TreeHeader TreeHeader::from_bytes(std::span<const uint8_t, kSerializedSize> bytes) noexcept {
  return TreeHeader{page_number_from_u64(le::load<uint64_t>(bytes.data())),
                    Checksum::from_bytes(bytes.subspan<8, 16>()),
                    le::load<uint64_t>(bytes.data() + 24)};
}

std::array<uint8_t, 1 + TreeHeader::kSerializedSize> encode_subtree_value(
    const TreeHeader& header) {
  std::array<uint8_t, 1 + TreeHeader::kSerializedSize> out{};
  out[0] = kSubtreeValueKind;
  // The kind byte shifts the header to bytes 1 to 32 of the 33.
  header.to_bytes(std::span<uint8_t, TreeHeader::kSerializedSize>(out.data() + 1, 32));
  return out;
}

}  // namespace kelm
