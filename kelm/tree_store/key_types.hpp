// Key and value types of the trees: each has an optional fixed width, and each key type a total
// order over its stored bytes. Every tree operation takes them as template arguments.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace kelm {

using Bytes = std::span<const std::byte>;

inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

// Bytewise over the common length, then the shorter first.
std::strong_ordering compare_bytes(Bytes a, Bytes b) noexcept;

// Two little-endian u64, transaction id first, then pagination index. Keys of another length
// (only a damaged file holds them) still compare, by the bytes they have.
std::strong_ordering compare_txn_id_with_pagination(Bytes a, Bytes b) noexcept;

// Kind codes 0 to 2 rank lowest and are equal among themselves, then kind 3 by the u32 region
// number in bytes 1-4, then kind 4, then kind 5. Keys only a damaged file holds (empty, a kind
// above 5) still get a place in the order: empty first, kinds above 5 last.
std::strong_ordering compare_allocator_state_key(Bytes a, Bytes b) noexcept;

// The separator stored between `left` and `right` (left < right) of a text-keyed tree: the
// shortest prefix of `right` that is greater than `left`, cut after a whole UTF-8 character,
// when it is shorter than both keys; otherwise `left`. The result views one of the arguments.
Bytes separator_key_str(Bytes left, Bytes right) noexcept;

// Byte strings: variable width, bytewise order, separators are whole keys.
struct BytesKey {
  static constexpr std::optional<uint32_t> fixed_width{};
  static constexpr bool shortened_separator = false;
  static std::strong_ordering compare(Bytes a, Bytes b) noexcept { return compare_bytes(a, b); }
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
  static std::strong_ordering compare(Bytes a, Bytes b) noexcept {
    if constexpr (N % 8 == 0) {
      for (uint32_t i = 0; i < N; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data() + i, 8);
        std::memcpy(&y, b.data() + i, 8);
        if (x != y) return __builtin_bswap64(x) <=> __builtin_bswap64(y);
      }
      return std::strong_ordering::equal;
    } else {
      return std::memcmp(a.data(), b.data(), N) <=> 0;
    }
  }
};

// The 16-byte keys of the freed-page lists.
struct TransactionIdWithPaginationKey {
  static constexpr std::optional<uint32_t> fixed_width{16};
  static constexpr bool shortened_separator = false;
  static std::strong_ordering compare(Bytes a, Bytes b) noexcept {
    return compare_txn_id_with_pagination(a, b);
  }
};

// The 5-byte keys of the allocator-state table.
struct AllocatorStateKeyOrder {
  static constexpr std::optional<uint32_t> fixed_width{5};
  static constexpr bool shortened_separator = false;
  static std::strong_ordering compare(Bytes a, Bytes b) noexcept {
    return compare_allocator_state_key(a, b);
  }
};

// 8-byte ids (savepoint and transaction ids): the u64 little-endian value.
struct U64Key {
  static constexpr std::optional<uint32_t> fixed_width{8};
  static constexpr bool shortened_separator = false;
  static std::strong_ordering compare(Bytes a, Bytes b) noexcept {
    uint64_t x, y;
    std::memcpy(&x, a.data(), 8);
    std::memcpy(&y, b.data(), 8);
    return x <=> y;
  }
};

// The empty key of a single-row table: every pair of keys is equal.
struct UnitKey {
  static constexpr std::optional<uint32_t> fixed_width{0};
  static constexpr bool shortened_separator = false;
  static std::strong_ordering compare(Bytes, Bytes) noexcept {
    return std::strong_ordering::equal;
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
