// Key and value types of the trees: each has an optional fixed width, and each key type an order
// over its stored bytes. Every tree operation takes them as template arguments.
//
// A key type K provides fixed_width, shortened_separator (whether a leaf split hands up the
// shortest separating text prefix instead of the whole key) and compare(a, b, damaged), which
// sets `damaged` when a key can only come from a damaged file (its place in the order is then
// meaningless and the operation reports Corrupted).
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "kelm/tree_store/page_store/key_orders.hpp"

namespace kelm {

using Bytes = std::span<const uint8_t>;

inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The separator stored between `left` and `right` (left < right) of a text-keyed tree: the
// shortest prefix of `right` that is greater than `left`, cut after a whole UTF-8 character,
// when it is shorter than both keys; otherwise `left`. The result views one of the arguments.
Bytes separator_key_str(Bytes left, Bytes right) noexcept;

// Bytewise over the common length, then the shorter first.
inline std::weak_ordering compare_bytes(Bytes a, Bytes b) noexcept {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n > 0) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0)
      return c <=> 0;
  }
  return a.size() <=> b.size();
}

// Byte strings: variable width, bytewise order, separators are whole keys.
struct BytesKey {
  static constexpr std::optional<uint32_t> fixed_width{};
  static constexpr bool shortened_separator = false;
  static std::weak_ordering compare(Bytes a, Bytes b, bool&) noexcept {
    return compare_bytes(a, b);
  }
};

// Text (table names and the like): as BytesKey, with shortened separators.
struct TextKey : BytesKey {
  static constexpr bool shortened_separator = true;
};

// Fixed-width byte strings (hashes): bytewise order.
template <uint32_t N>
struct FixedBytesKey {
  static constexpr std::optional<uint32_t> fixed_width{N};
  static constexpr bool shortened_separator = false;
  static std::weak_ordering compare(Bytes a, Bytes b, bool&) noexcept {
    if constexpr (N % 8 == 0) {
      for (uint32_t i = 0; i < N; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y)
          return __builtin_bswap64(x) <=> __builtin_bswap64(y);
      }
      return std::weak_ordering::equivalent;
    } else {
      return std::memcmp(a.data(), b.data(), N) <=> 0;
    }
  }
};

// Adapts one of the database's own key orders, which refuse keys of the wrong shape.
template <auto Order, uint32_t Width>
struct CheckedOrderKey {
  static constexpr std::optional<uint32_t> fixed_width{Width};
  static constexpr bool shortened_separator = false;
  static std::weak_ordering compare(Bytes a, Bytes b, bool& damaged) noexcept {
    auto order = Order(a, b);
    if (!order) {
      damaged = true;
      return std::weak_ordering::equivalent;
    }
    return *order;
  }
};

// The 16-byte keys of the freed-page tables (kelm::TransactionIdWithPagination).
using TxnIdWithPaginationKey = CheckedOrderKey<&compare_txn_id_with_pagination, 16>;
// The 5-byte keys of the allocator-state table (kelm::AllocatorStateKey).
using AllocatorStateTreeKey = CheckedOrderKey<&compare_allocator_state_key, 5>;
// 8-byte ids (savepoint and transaction ids): the u64 little-endian value.
using U64Key = CheckedOrderKey<&compare_u64_key, 8>;

// The empty key of a single-row table: every pair of keys is equal.
struct UnitKey {
  static constexpr std::optional<uint32_t> fixed_width{0};
  static constexpr bool shortened_separator = false;
  static std::weak_ordering compare(Bytes, Bytes, bool&) noexcept {
    return std::weak_ordering::equivalent;
  }
};

struct VariableValue {
  static constexpr std::optional<uint32_t> fixed_width{};
};

template <uint32_t N>
struct FixedValue {
  static constexpr std::optional<uint32_t> fixed_width{N};
};

// The fixed widths of one table's keys and values, as the page accessors take them.
struct TreeLayout {
  std::optional<uint32_t> fixed_key_size;
  std::optional<uint32_t> fixed_value_size;
};

template <class K, class V>
inline constexpr TreeLayout tree_layout_of{K::fixed_width, V::fixed_width};

}  // namespace kelm
