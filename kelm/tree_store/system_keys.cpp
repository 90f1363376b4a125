/*
 * Reads ids and allocator-state keys out of stored values, compares savepoint registrations with
 * the stored savepoints, and opens ranges over allocator-state keys.
 */
#include "kelm/tree_store/system_keys.hpp"

#include <cstring>

#include "platform/base/error.hpp"

namespace kelm {

StoreResult<uint64_t> id_from_value_guard(const ValueGuard& guard) {
  const Bytes bytes = guard.bytes();
  if (bytes.size() != 8) {
    return corrupted(fmt::format("A stored id of {} bytes, not 8", bytes.size()));
  }
  // The length check above must come first, as the copy takes 8 bytes regardless; memcpy also
  // works at any alignment.
  uint64_t value;
  std::memcpy(&value, bytes.data(), 8);
  return value;
}

StoreResult<AllocatorStateKey> allocator_state_key_from_guard(const ValueGuard& guard) {
  return AllocatorStateKey::from_bytes(guard.bytes());
}

TypeName savepoint_type_name() {
  return TypeName::internal("kelm::SavepointId");
}

bool savepoint_needs_release(SavepointId id, const std::map<SavepointId, TransactionId>& persistent,
                             const std::map<SavepointId, TransactionId>& registered) {
  // Looked up first, so an unregistered id stops the process even if it is stored.
  const auto reg = registered.find(id);
  if (reg == registered.end())
    ombrik::fatal("no entry found for key");
  const auto stored = persistent.find(id);
  // With 7 registered to transaction 3, a stored 7 tied to 3 gives false; one tied to 4, or no
  // stored 7, gives true.
  return stored == persistent.end() || stored->second != reg->second;
}

TreeRangeCursor<AllocatorStateTreeKey, VariableValue> range_start_allocator_state(
    KeyBound start, KeyBound end, std::optional<PageNumber> root, std::shared_ptr<PageStore> pages,
    ReadHint read_hint) {
  return TreeRangeCursor<AllocatorStateTreeKey, VariableValue>::over(
      root, std::move(pages), read_hint, std::move(start), std::move(end));
}

}  // namespace kelm
