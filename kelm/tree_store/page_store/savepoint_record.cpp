/*
 * Splits a stored savepoint record into its 16 data bytes and optional tree root, checking the
 * total length first because everything after it reads at fixed offsets.
 */
#include "kelm/tree_store/page_store/savepoint_record.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kelm {

StoreResult<SavepointRecord> savepoint_record_decode(std::span<const uint8_t> b) {
  if (b.size() != kSavepointRecordSize) {
    return corrupted("Corrupted savepoint record");
  }
  if (b[0] != kFileFormatVersion) {
    return corrupted(fmt::format("Unsupported savepoint version: {}", b[0]));
  }
  SavepointRecord record;
  std::copy_n(b.begin() + 1, 16, record.data.begin());
  switch (b[17]) {
    // The last 32 bytes are ignored here, whatever they hold.
    case 0:
      break;
    case 1:
      record.root = TreeHeader::from_bytes(b.subspan<18, TreeHeader::kSerializedSize>());
      break;
    default:
      return corrupted("Corrupted savepoint record");
  }
  return record;
}

}  // namespace kelm
