#include "kelm/tree_store/key_types.hpp"

#include <algorithm>

namespace kelm {

namespace {

uint64_t read_u64_padded(Bytes bytes, size_t offset) noexcept {
  uint8_t buf[8] = {};
  if (offset < bytes.size()) {
    std::memcpy(buf, bytes.data() + offset, std::min<size_t>(8, bytes.size() - offset));
  }
  uint64_t value;
  std::memcpy(&value, buf, 8);
  return value;
}

uint32_t read_u32_padded(Bytes bytes, size_t offset) noexcept {
  return static_cast<uint32_t>(read_u64_padded(bytes.first(std::min(bytes.size(), offset + 4)),
                                               offset));
}

// The place of an allocator-state key's kind in the order.
int allocator_rank(Bytes key) noexcept {
  if (key.empty()) return -1;
  const auto kind = static_cast<uint8_t>(key[0]);
  if (kind <= 2) return 0;
  if (kind <= 5) return kind - 2;
  return kind;
}

}  // namespace

std::strong_ordering compare_bytes(Bytes a, Bytes b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c <=> 0;
  }
  return a.size() <=> b.size();
}

std::strong_ordering compare_txn_id_with_pagination(Bytes a, Bytes b) noexcept {
  const auto first = read_u64_padded(a, 0) <=> read_u64_padded(b, 0);
  if (first != 0) return first;
  const auto second = read_u64_padded(a, 8) <=> read_u64_padded(b, 8);
  if (second != 0) return second;
  return a.size() <=> b.size();
}

std::strong_ordering compare_allocator_state_key(Bytes a, Bytes b) noexcept {
  const int ra = allocator_rank(a);
  const int rb = allocator_rank(b);
  if (ra != rb) return ra <=> rb;
  if (ra == 1) return read_u32_padded(a, 1) <=> read_u32_padded(b, 1);
  return std::strong_ordering::equal;
}

Bytes separator_key_str(Bytes left, Bytes right) noexcept {
  const size_t n = std::min(left.size(), right.size());
  size_t i = n + 1;
  for (size_t p = 0; p < n; ++p) {
    if (left[p] != right[p]) {
      i = p + 1;
      break;
    }
  }
  while (i < right.size() && (static_cast<uint8_t>(right[i]) & 0xC0) == 0x80) ++i;
  if (i < right.size() && i < left.size()) return right.first(i);
  return left;
}

}  // namespace kelm
