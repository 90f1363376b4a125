// The stored record of a persistent savepoint (value type "kelm::SerializedSavepoint" of the
// system table "persistent_savepoints").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kelm/tree_store/page_store/store_error.hpp"
#include "kelm/tree_store/page_store/tree_header.hpp"

namespace kelm {

inline constexpr size_t kSavepointRecordSize = 50;

struct SavepointRecord {
  // Handed on unchanged to the savepoint layer.
  std::array<uint8_t, 16> data{};
  std::optional<TreeHeader> root;
};

// 50 bytes: version 3, the 16 bytes, the root presence byte (0 or 1), the root's TreeHeader.
// Corrupted "Corrupted savepoint record" for another length or presence byte, and
// "Unsupported savepoint version: <v>" for another version.
StoreResult<SavepointRecord> savepoint_record_decode(std::span<const uint8_t> bytes);

}  // namespace kelm
