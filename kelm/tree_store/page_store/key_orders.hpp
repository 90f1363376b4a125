// The key orders of the database's own tables, over the keys' stored bytes. Only a damaged file
// holds a key of the wrong shape; comparing one gives Corrupted.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>

#include "kelm/tree_store/page_store/store_error.hpp"

namespace kelm {

// The 16-byte key of the freed-pages tables: a transaction id, then a pagination index, each a
// little-endian u64.
struct TransactionIdWithPagination {
  uint64_t transaction_id = 0;
  uint64_t pagination_id = 0;

  std::array<uint8_t, 16> to_bytes() const;
  auto operator<=>(const TransactionIdWithPagination&) const = default;
};

// By transaction id, then pagination index; keys must be 16 bytes.
StoreResult<std::weak_ordering> compare_txn_id_with_pagination(std::span<const uint8_t> a,
                                                               std::span<const uint8_t> b);
// Legacy kinds (codes 0-2, equal among themselves) < Region (by region number) < Tracker <
// TransactionId; an empty key, a code above 5 or a Region key that is not 5 bytes is Corrupted.
StoreResult<std::weak_ordering> compare_allocator_state_key(std::span<const uint8_t> a,
                                                            std::span<const uint8_t> b);
// Unsigned order of 8-byte little-endian keys (savepoint ids).
StoreResult<std::weak_ordering> compare_u64_key(std::span<const uint8_t> a,
                                                std::span<const uint8_t> b);
// Bytewise, the shorter first when one is a prefix of the other.
StoreResult<std::weak_ordering> compare_bytes_key(std::span<const uint8_t> a,
                                                  std::span<const uint8_t> b);

// The key orders as types, for the range iterator.
struct AllocatorStateKeyOrder {
  static StoreResult<std::weak_ordering> compare(std::span<const uint8_t> a,
                                                 std::span<const uint8_t> b) {
    return compare_allocator_state_key(a, b);
  }
};
struct TxnIdWithPaginationOrder {
  static StoreResult<std::weak_ordering> compare(std::span<const uint8_t> a,
                                                 std::span<const uint8_t> b) {
    return compare_txn_id_with_pagination(a, b);
  }
};
struct U64KeyOrder {
  static StoreResult<std::weak_ordering> compare(std::span<const uint8_t> a,
                                                 std::span<const uint8_t> b) {
    return compare_u64_key(a, b);
  }
};
struct BytesKeyOrder {
  static StoreResult<std::weak_ordering> compare(std::span<const uint8_t> a,
                                                 std::span<const uint8_t> b) {
    return compare_bytes_key(a, b);
  }
};

}  // namespace kelm
