/*
 * Converts table definitions to and from bytes: a fixed part, then the key type name and the value
 * type name. The encoder appends fields in order while the decoder reads them at absolute offsets,
 * so a layout change must be made in both. Only the key name's length is stored; the value name
 * takes all the bytes that remain. Malformed input comes back as a Corrupted error, whereas a size
 * too large for 32 bits while encoding goes to ombrik::fatal.
 */
#include "kelm/tree_store/page_store/table_definition.hpp"

#include <fmt/format.h>

#include <limits>

#include "kelm/tree_store/page_store/le.hpp"
#include "platform/base/unicode.hpp"

namespace kelm {

namespace {

// Table type 1, table length 8, root flag 1, root 32, two optional sizes of 5, two alignments and
// the key name length of 4 each: 1 + 8 + 1 + 32 + 10 + 12 = 64.
constexpr size_t kFixedPart = 64;

uint32_t to_u32(size_t value) {
  if (value > std::numeric_limits<uint32_t>::max()) {
    ombrik::fatal("called `Result::unwrap()` on an `Err` value");
  }
  return static_cast<uint32_t>(value);
}

// Writes five bytes whether or not a size is present, so later fields keep their offsets. An
// absent size and a present size of 0 differ only in the flag.
void append_optional_size(std::vector<uint8_t>& out, const std::optional<size_t>& size) {
  out.push_back(size ? 1 : 0);
  le::append_u32(out, size ? to_u32(*size) : 0);
}

// Reads up to five bytes from `at` with no length check of its own; the caller must have checked
// the size. With flag 0 the four value bytes are ignored.
StoreResult<std::optional<size_t>> read_optional_size(std::span<const uint8_t> b, size_t at) {
  switch (b[at]) {
    case 0:
      return std::optional<size_t>();
    case 1:
      return std::optional<size_t>(le::u32(b, at + 1));
    default:
      return corrupted(fmt::format("Invalid fixed size flag {} in table definition", b[at]));
  }
}

}  // namespace

std::vector<uint8_t> TypeName::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(1 + name.size());
  // Stored one higher than in memory: classification 0 becomes byte 1, and from_bytes subtracts it
  // again.
  out.push_back(static_cast<uint8_t>(classification + 1));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

StoreResult<TypeName> TypeName::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.empty()) {
    return corrupted("Empty type name");
  }
  if (bytes[0] < 1 || bytes[0] > 4) {
    return corrupted(fmt::format("Invalid type name classification {}", bytes[0]));
  }
  const auto name = bytes.subspan(1);
  if (!ombrik::unicode::is_valid_utf8(name)) {
    return corrupted("Type name is not valid UTF-8");
  }
  // The bytes 2, 'a' give classification 1 and name "a"; a lone classification byte gives an empty
  // name.
  return TypeName{static_cast<uint8_t>(bytes[0] - 1), std::string(name.begin(), name.end()), {}};
}

std::vector<uint8_t> encode_table_definition(const TableDefinition& d) {
  const std::vector<uint8_t> key = d.key_type.to_bytes();
  const std::vector<uint8_t> value = d.value_type.to_bytes();
  std::vector<uint8_t> out;
  out.reserve(kFixedPart + key.size() + value.size());
  out.push_back(static_cast<uint8_t>(d.table_type));
  le::append_u64(out, d.table_length);
  out.push_back(d.root ? 1 : 0);
  // Stays zero without a root, so the field takes its 32 bytes either way.
  std::array<uint8_t, TreeHeader::kSerializedSize> root{};
  if (d.root) {
    root = d.root->to_bytes();
  }
  out.insert(out.end(), root.begin(), root.end());
  append_optional_size(out, d.fixed_key_size);
  append_optional_size(out, d.fixed_value_size);
  le::append_u32(out, to_u32(d.key_alignment));
  le::append_u32(out, to_u32(d.value_alignment));
  le::append_u32(out, to_u32(key.size()));
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

StoreResult<TableDefinition> decode_table_definition(std::span<const uint8_t> b) {
  if (b.empty()) {
    return corrupted("Table definition is empty");
  }
  TableDefinition d;
  switch (b[0]) {
    case 3:
      d.table_type = TableType::Normal;
      break;
    case 4:
      d.table_type = TableType::Multimap;
      break;
    // The kind is judged before the length, so even a one-byte input of kind 1 or 2 is reported as
    // an older layout, not as too short.
    case 1:
    case 2:
      return corrupted(
          fmt::format("Table definition of kind {} uses an older layout that is not read", b[0]));
    default:
      return corrupted(fmt::format("Invalid table kind {}", b[0]));
  }
  if (b.size() < kFixedPart) {
    return corrupted(fmt::format("Table definition of {} bytes is too short", b.size()));
  }
  d.table_length = le::u64(b, 1);
  switch (b[9]) {
    case 0:
      break;
    case 1:
      d.root = TreeHeader::from_bytes(b.subspan<10, TreeHeader::kSerializedSize>());
      break;
    default:
      return corrupted(fmt::format("Invalid root flag {} in table definition", b[9]));
  }
  auto key_size = read_optional_size(b, 42);
  if (!key_size) {
    return std::unexpected(key_size.error());
  }
  auto value_size = read_optional_size(b, 47);
  if (!value_size) {
    return std::unexpected(value_size.error());
  }
  d.fixed_key_size = *key_size;
  d.fixed_value_size = *value_size;
  d.key_alignment = le::u32(b, 52);
  d.value_alignment = le::u32(b, 56);
  const uint64_t key_len = le::u32(b, 60);
  // The size is at least 64 here, so the subtraction cannot wrap. With 70 bytes, a key length of 7
  // fails; 6 passes but leaves no value name, which TypeName::from_bytes then rejects as empty.
  if (key_len > b.size() - kFixedPart) {
    return corrupted(
        fmt::format("Key type name of {} bytes runs past the table definition", key_len));
  }
  auto key_type = TypeName::from_bytes(b.subspan(kFixedPart, key_len));
  if (!key_type) {
    return std::unexpected(key_type.error());
  }
  auto value_type = TypeName::from_bytes(b.subspan(kFixedPart + key_len));
  if (!value_type) {
    return std::unexpected(value_type.error());
  }
  d.key_type = std::move(*key_type);
  d.value_type = std::move(*value_type);
  return d;
}

TableDefinitionHeader table_definition_new(std::span<const uint8_t> name, TypeName key_type,
                                           TypeName value_type) {
  return TableDefinitionHeader{std::vector<uint8_t>(name.begin(), name.end()), std::move(key_type),
                               std::move(value_type)};
}

}  // namespace kelm
