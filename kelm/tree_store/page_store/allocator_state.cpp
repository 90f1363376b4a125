/*
 * Converts allocator-state keys to and from their byte form, builds bounds for scans over those
 * keys and freed-list keys, and decides whether a saved state matches the last commit. Malformed
 * bytes are reported as Corrupted results rather than ending the process.
 */
#include "kelm/tree_store/page_store/allocator_state.hpp"

#include <fmt/format.h>

#include "kelm/tree_store/page_store/le.hpp"

namespace kelm {

// Region 258 becomes 3, 2, 1, 0, 0; for other kinds the last four bytes stay zero whatever
// `region` holds.
std::array<uint8_t, kAllocatorStateKeySize> AllocatorStateKey::to_bytes() const {
  std::array<uint8_t, kAllocatorStateKeySize> out{};
  out[0] = static_cast<uint8_t>(kind);
  if (kind == Kind::Region) {
    le::store(out.data() + 1, region);
  }
  return out;
}

StoreResult<AllocatorStateKey> AllocatorStateKey::from_bytes(std::span<const uint8_t> b) {
  if (b.empty()) {
    return corrupted("Empty allocator state key");
  }
  switch (b[0]) {
    // The three legacy tags collapse into one kind, so encoding the result again gives tag 0.
    case 0:
    case 1:
    case 2:
      return AllocatorStateKey{Kind::Legacy, 0};
    case 3:
      // The length is checked before bytes 1 to 4 are read; the other tags carry no payload and
      // accept any length.
      if (b.size() != kAllocatorStateKeySize) {
        return corrupted(fmt::format("Invalid allocator state key of {} bytes", b.size()));
      }
      return AllocatorStateKey{Kind::Region, le::u32(b, 1)};
    case 4:
      return AllocatorStateKey{Kind::Tracker, 0};
    case 5:
      return AllocatorStateKey{Kind::TransactionId, 0};
    default:
      return corrupted(fmt::format("Invalid allocator state key tag {}", b[0]));
  }
}

std::pair<KeyBound, KeyBound> allocator_state_key_range(const AllocatorStateKey& start,
                                                        const AllocatorStateKey& end,
                                                        bool end_included) {
  const auto s = start.to_bytes();
  const auto e = end.to_bytes();
  return {KeyBound::included(s), end_included ? KeyBound::included(e) : KeyBound::excluded(e)};
}

std::pair<KeyBound, KeyBound> freed_list_key_range(const TransactionIdWithPagination& start,
                                                   const TransactionIdWithPagination& end) {
  const auto s = start.to_bytes();
  const auto e = end.to_bytes();
  return {KeyBound::included(s), KeyBound::excluded(e)};
}

StoreResult<bool> is_valid_allocator_state(std::optional<std::span<const uint8_t>> value,
                                           uint64_t last_transaction_id) {
  // A missing entry is an ordinary "not valid" answer, whereas one of the wrong length is an
  // error.
  if (!value) {
    return false;
  }
  if (value->size() != 8) {
    return corrupted(
        fmt::format("Invalid allocator state transaction id of {} bytes", value->size()));
  }
  return le::u64(*value, 0) == last_transaction_id;
}

}  // namespace kelm
