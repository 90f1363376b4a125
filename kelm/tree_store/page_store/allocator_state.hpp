// The keys and values of the "allocator_state" system table, in which a clean close saves the
// allocator state so that the next open can skip a full rebuild.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kelm/tree_store/page_store/key_orders.hpp"
#include "kelm/tree_store/page_store/range_iter.hpp"

namespace kelm {

inline constexpr const char* kAllocatorStateTable = "allocator_state";
inline constexpr const char* kAllocatorStateKeyType = "kelm::AllocatorStateKey";
inline constexpr size_t kAllocatorStateKeySize = 5;

// A key: tag byte first (Legacy 0-2, Region 3, Tracker 4, TransactionId 5), then a u32.
struct AllocatorStateKey {
  enum class Kind : uint8_t { Legacy = 0, Region = 3, Tracker = 4, TransactionId = 5 };
  Kind kind = Kind::Legacy;
  uint32_t region = 0;  // for Region keys

  static AllocatorStateKey for_region(uint32_t r) { return {Kind::Region, r}; }
  static AllocatorStateKey tracker() { return {Kind::Tracker, 0}; }
  static AllocatorStateKey transaction_id() { return {Kind::TransactionId, 0}; }

  // Always 5 bytes: the tag, then the region number (little-endian) or zeros.
  std::array<uint8_t, kAllocatorStateKeySize> to_bytes() const;
  // Corrupted for an empty key, a tag above 5, or a Region key that is not 5 bytes.
  static StoreResult<AllocatorStateKey> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const AllocatorStateKey&) const = default;
};

// The bounds of a scan of allocator-state keys from `start` (included) to `end`.
std::pair<KeyBound, KeyBound> allocator_state_key_range(const AllocatorStateKey& start,
                                                        const AllocatorStateKey& end,
                                                        bool end_included);
// The bounds of a scan of freed-list keys over [start, end).
std::pair<KeyBound, KeyBound> freed_list_key_range(const TransactionIdWithPagination& start,
                                                   const TransactionIdWithPagination& end);

// Whether the saved state belongs to the last commit: the TransactionId entry's value (none when
// absent) must equal `last_transaction_id`. A value that is not 8 bytes is Corrupted.
StoreResult<bool> is_valid_allocator_state(std::optional<std::span<const uint8_t>> transaction_id,
                                           uint64_t last_transaction_id);

}  // namespace kelm
