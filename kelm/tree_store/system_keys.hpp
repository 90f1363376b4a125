// The identifiers of the system trees: transaction and savepoint ids read back from value
// guards, allocator-state keys, the write slot's printed state, the check that reconciles the
// transaction tracker's savepoint registrations with the stored savepoints, and range starts over
// whole trees and over allocator-state keys.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "kelm/tree_store/btree_cursor_range.hpp"
#include "kelm/tree_store/key_types.hpp"
#include "kelm/tree_store/page_store/allocator_state.hpp"
#include "kelm/tree_store/page_store/range_iter.hpp"
#include "kelm/tree_store/page_store/table_definition.hpp"
#include "kelm/tree_store/value_guard.hpp"

namespace kelm {

// The id of a transaction: a u64, stored as 8 bytes little-endian, ordered numerically.
struct TransactionId {
  uint64_t value = 0;
  auto operator<=>(const TransactionId&) const = default;
};

// The id of a savepoint: a u64, stored as 8 bytes little-endian, ordered numerically.
struct SavepointId {
  uint64_t value = 0;
  auto operator<=>(const SavepointId&) const = default;
};

// The transaction tracker's state of the single write slot.
struct WriteSlotState {
  struct Free {};
  struct Initializing {};
  struct Finalizing {};
  struct Live {
    TransactionId id;
  };
  std::variant<Free, Initializing, Finalizing, Live> state;
};

// id_from_value_guard: the u64 of an 8-byte stored id; Corrupted for a value of another length.
StoreResult<uint64_t> id_from_value_guard(const ValueGuard& guard);

// allocator_state_key_from_guard: the decoded key; Corrupted for a key only a damaged file holds.
StoreResult<AllocatorStateKey> allocator_state_key_from_guard(const ValueGuard& guard);

// The stored type name of kelm::SavepointId: a database-internal type.
TypeName savepoint_type_name();

// Whether a registered savepoint must be released: the stored savepoints lack it or tie it to
// another transaction than the registration does. The registration map holds every listed id
// (the process stops otherwise).
bool savepoint_needs_release(SavepointId id, const std::map<SavepointId, TransactionId>& persistent,
                             const std::map<SavepointId, TransactionId>& registered);

// range_start_full: a range over a whole tree; finished from the start when there is no root.
template <class K, class V>
TreeRangeCursor<K, V> range_start_full(std::optional<PageNumber> root,
                                       std::shared_ptr<PageStore> pages, ReadHint read_hint) {
  return TreeRangeCursor<K, V>::over(root, std::move(pages), read_hint, KeyBound::unbounded(),
                                     KeyBound::unbounded());
}

// range_start_allocator_state: a range over allocator-state keys (5-byte stored forms), empty
// when the bounds enclose no key in the allocator-state order.
TreeRangeCursor<AllocatorStateTreeKey, VariableValue> range_start_allocator_state(
    KeyBound start, KeyBound end, std::optional<PageNumber> root, std::shared_ptr<PageStore> pages,
    ReadHint read_hint);

}  // namespace kelm

// "TransactionId(42)".
template <>
struct fmt::formatter<kelm::TransactionId> : fmt::formatter<std::string_view> {
  auto format(const kelm::TransactionId& id, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "TransactionId({})", id.value);
  }
};

// "Free", "Initializing", "Finalizing", or "Live(TransactionId(42))".
template <>
struct fmt::formatter<kelm::WriteSlotState> : fmt::formatter<std::string_view> {
  auto format(const kelm::WriteSlotState& s, format_context& ctx) const {
    using S = kelm::WriteSlotState;
    if (std::holds_alternative<S::Free>(s.state))
      return fmt::format_to(ctx.out(), "Free");
    if (std::holds_alternative<S::Initializing>(s.state)) {
      return fmt::format_to(ctx.out(), "Initializing");
    }
    if (std::holds_alternative<S::Finalizing>(s.state)) {
      return fmt::format_to(ctx.out(), "Finalizing");
    }
    return fmt::format_to(ctx.out(), "Live({})", std::get<S::Live>(s.state).id);
  }
};
