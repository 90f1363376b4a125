/*
 * Holds the parts of the mutable tree that need no template: the size limits of blob inserts, the
 * hand-over of freed pages to the transaction, and the table tree's writes. The table tree
 * functions encode a definition and pass it to the tree under the table's name; the encoded vector
 * lives until the insert returns.
 */
#include "kelm/tree_store/mutable_tree.hpp"

namespace kelm {

StoreResult<void> check_stored_sizes(uint64_t key_length, uint64_t value_length) {
  if (value_length > kMaxStoredValueLength)
    return store_fail(StoreError::value_too_large(value_length));
  if (key_length > kMaxStoredKeyLength)
    return store_fail(StoreError::value_too_large(key_length));
  // Both lengths are within 3 GiB here, so the sum cannot wrap. 2 GiB + 2 GiB passes the single
  // checks and fails this one.
  if (key_length + value_length > kMaxStoredPairLength)
    return store_fail(StoreError::value_too_large(key_length + value_length));
  return {};
}

void flush_freed_pages(FreedPages& transaction_freed, FreedPages& local) {
  std::lock_guard local_lock(local.mutex);
  if (local.pages.empty())
    return;
  std::lock_guard lock(transaction_freed.mutex);
  transaction_freed.pages.insert(transaction_freed.pages.end(), local.pages.begin(),
                                 local.pages.end());
  local.pages.clear();
}

StoreResult<std::optional<ValueGuard>> table_tree_insert(MutableTree<TextKey, VariableValue>& tree,
                                                         std::string_view name,
                                                         const TableDefinition& definition) {
  const std::vector<uint8_t> encoded = encode_table_definition(definition);
  return tree.insert(as_bytes(name), encoded);
}

StoreResult<void> table_tree_insert_entry(MutableTree<TextKey, VariableValue>& tree,
                                          std::string_view name,
                                          const TableDefinition& definition) {
  const std::vector<uint8_t> encoded = encode_table_definition(definition);
  return tree.insert_freeing_nothing(as_bytes(name), encoded);
}

StoreResult<std::vector<uint8_t>> table_tree_store_definition(
    MutableTree<TextKey, VariableValue>& tree, std::string_view name,
    const TableDefinition& definition) {
  std::vector<uint8_t> encoded;
  {
    // The enclosing block ends this guard on the stored value before the insert below changes the
    // tree.
    auto stored = tree.snapshot_get(as_bytes(name));
    if (!stored)
      return store_fail(std::move(stored.error()));
    if (!*stored) {
      encoded = encode_table_definition(definition);
    } else {
      auto decoded = decode_table_definition((*stored)->bytes());
      if (!decoded)
        return store_fail(std::move(decoded.error()));
      encoded = encode_table_definition(*decoded);
    }
  }
  // Decoding the bytes before the insert means a definition that would not read back is reported
  // as an error and never stored.
  auto decoded = decode_table_definition(encoded);
  if (!decoded)
    return store_fail(std::move(decoded.error()));
  auto inserted = table_tree_insert(tree, name, *decoded);
  if (!inserted)
    return store_fail(std::move(inserted.error()));
  return encoded;
}

}  // namespace kelm
