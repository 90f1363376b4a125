/*
 * Compares stored keys by decoding them first, because little-endian bytes do not sort
 * numerically: 256 begins with byte 0 and 1 with byte 1, so a bytewise order would put 256 first.
 */
#include "kelm/tree_store/page_store/key_orders.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelm/tree_store/page_store/allocator_state.hpp"
#include "kelm/tree_store/page_store/le.hpp"

namespace kelm {

std::array<uint8_t, 16> TransactionIdWithPagination::to_bytes() const {
  std::array<uint8_t, 16> out{};
  le::store(out.data(), transaction_id);
  le::store(out.data() + 8, pagination_id);
  return out;
}

// Both sizes are checked before decoding, since le::u64 does no bounds check of its own.
StoreResult<std::weak_ordering> compare_txn_id_with_pagination(std::span<const uint8_t> a,
                                                               std::span<const uint8_t> b) {
  for (auto key : {a, b}) {
    if (key.size() != 16) {
      return corrupted(
          fmt::format("Invalid key of {} bytes for kelm::TransactionIdWithPagination", key.size()));
    }
  }
  const auto ka = TransactionIdWithPagination{le::u64(a, 0), le::u64(a, 8)};
  const auto kb = TransactionIdWithPagination{le::u64(b, 0), le::u64(b, 8)};
  return ka <=> kb;
}

// Both keys are decoded before anything is compared, so a malformed second key is an error even
// when the kinds differ.
StoreResult<std::weak_ordering> compare_allocator_state_key(std::span<const uint8_t> a,
                                                            std::span<const uint8_t> b) {
  auto ka = AllocatorStateKey::from_bytes(a);
  if (!ka) {
    return std::unexpected(ka.error());
  }
  auto kb = AllocatorStateKey::from_bytes(b);
  if (!kb) {
    return std::unexpected(kb.error());
  }
  // The numeric values of Kind decide the order here, so renumbering them would change how
  // existing tables sort.
  if (ka->kind != kb->kind) {
    return static_cast<uint8_t>(ka->kind) <=> static_cast<uint8_t>(kb->kind);
  }
  if (ka->kind == AllocatorStateKey::Kind::Region) {
    return ka->region <=> kb->region;
  }
  // Outside Region the kind is the whole key, so equal kinds mean equal keys.
  return std::weak_ordering::equivalent;
}

StoreResult<std::weak_ordering> compare_u64_key(std::span<const uint8_t> a,
                                                std::span<const uint8_t> b) {
  for (auto key : {a, b}) {
    if (key.size() != 8) {
      return corrupted(fmt::format("Invalid key of {} bytes for kelm::SavepointId", key.size()));
    }
  }
  return le::u64(a, 0) <=> le::u64(b, 0);
}

// Every byte string is a valid key, including an empty one, which sorts first.
StoreResult<std::weak_ordering> compare_bytes_key(std::span<const uint8_t> a,
                                                  std::span<const uint8_t> b) {
  return std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace kelm
