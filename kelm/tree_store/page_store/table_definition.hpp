// The stored definition of a named table (the value under its name in a table tree), and the
// stored form of a key or value type's name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kelm/tree_store/page_store/store_error.hpp"
#include "kelm/tree_store/page_store/tree_header.hpp"

namespace kelm {

// The name of a key or value type as stored: a classification (0 for built-in and
// database-internal types, 1 for types an application names; 2 and 3 are accepted on read)
// and a UTF-8 name.
struct TypeName {
  uint8_t classification = 1;
  std::string name;
  // Not stored; none for every name read or made here.
  std::optional<uint8_t> legacy_classification;

  // A name that an application gives its type (classification 1).
  static TypeName application(std::string name) { return TypeName{1, std::move(name), {}}; }
  // A built-in or database-internal type such as "&[u8]" (classification 0).
  static TypeName internal(std::string name) { return TypeName{0, std::move(name), {}}; }

  // The classification plus 1, then the name (no terminator).
  std::vector<uint8_t> to_bytes() const;
  // Corrupted for an empty encoding, a classification byte outside 1-4 or a name that is not
  // UTF-8.
  static StoreResult<TypeName> from_bytes(std::span<const uint8_t> bytes);

  bool operator==(const TypeName&) const = default;
};

enum class TableType : uint8_t { Normal = 3, Multimap = 4 };

// What a table tree records of one table.
struct TableDefinition {
  TableType table_type = TableType::Normal;
  uint64_t table_length = 0;  // entries when last closed by a write transaction
  std::optional<TreeHeader> root;
  std::optional<size_t> fixed_key_size;
  std::optional<size_t> fixed_value_size;
  size_t key_alignment = 1;
  size_t value_alignment = 1;
  TypeName key_type;
  TypeName value_type;

  bool operator==(const TableDefinition&) const = default;
};

// The stored record: 64 bytes of fixed fields, the key type name (its length at offset 60),
// then the value type name to the end. Sizes and lengths above u32 end the process.
std::vector<uint8_t> encode_table_definition(const TableDefinition& definition);

// The inverse of encode_table_definition. Corrupted for a record that is too short, a kind of
// the older layout (1 or 2) or any kind but 3 and 4, and a type name that does not decode.
StoreResult<TableDefinition> decode_table_definition(std::span<const uint8_t> bytes);

// The definition a table is opened with, before it is compared with the stored one.
struct TableDefinitionHeader {
  std::vector<uint8_t> name;
  TypeName key_type;
  TypeName value_type;
};

// Copies the name and takes the two type names.
TableDefinitionHeader table_definition_new(std::span<const uint8_t> name, TypeName key_type,
                                           TypeName value_type);

}  // namespace kelm
