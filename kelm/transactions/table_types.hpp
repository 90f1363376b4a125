// The declarations of key and value types as tables know them: the stored type name, the fixed
// width (none for variable width), the alignment, and the tree-layer type that gives the order
// of keys and the width of values. Keys and values cross the table interface in their stored
// byte forms.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>

#include "kelm/transactions/types.hpp"
#include "kelm/tree_store/key_types.hpp"

namespace kelm {

// T::Tree is a tree-layer key type (order and width), T::type_name() its stored name and
// T::width its fixed width. Every type of this system has alignment 1.
template <class T>
concept StoredType = requires {
  typename T::Tree;
  { T::type_name() } -> std::same_as<TypeName>;
  { T::width } -> std::convertible_to<std::optional<uint32_t>>;
};

// What a table records of one of its types.
struct TypeDeclaration {
  TypeName name;
  std::optional<uint32_t> width;
  uint32_t alignment = 1;
};

template <StoredType T>
TypeDeclaration declaration_of() {
  return TypeDeclaration{T::type_name(), T::width, 1};
}

// Raw bytes, ordered bytewise.
struct BytesType {
  using Tree = BytesKey;
  static TypeName type_name() { return type_name_bytes(); }
  static constexpr std::optional<uint32_t> width{};
};

// UTF-8 text, ordered bytewise; branch separators are shortened prefixes.
struct StrType {
  using Tree = TextKey;
  static TypeName type_name() { return type_name_str(); }
  static constexpr std::optional<uint32_t> width{};
};

// Fixed-width bytes named by the embedding program, ordered bytewise.
template <uint32_t N>
struct FixedBytesType {
  using Tree = FixedBytesKey<N>;
  static constexpr std::optional<uint32_t> width{N};
};

// The database's own types.
struct UnitType {
  using Tree = UnitKey;
  static TypeName type_name() { return type_name_internal("()"); }
  static constexpr std::optional<uint32_t> width{0};
};
struct AllocatorStateKeyType {
  using Tree = AllocatorStateTreeKey;
  static TypeName type_name() { return type_name_internal("kelm::AllocatorStateKey"); }
  static constexpr std::optional<uint32_t> width{5};
};
struct TransactionIdWithPaginationType {
  using Tree = TxnIdWithPaginationKey;
  static TypeName type_name() { return type_name_internal("kelm::TransactionIdWithPagination"); }
  static constexpr std::optional<uint32_t> width{16};
};
struct PageListType {
  using Tree = BytesKey;
  static TypeName type_name() { return type_name_internal("kelm::PageList"); }
  static constexpr std::optional<uint32_t> width{};
};
struct SavepointIdType {
  using Tree = U64Key;
  static TypeName type_name() { return type_name_internal("kelm::SavepointId"); }
  static constexpr std::optional<uint32_t> width{8};
};
struct SerializedSavepointType {
  using Tree = BytesKey;
  static TypeName type_name() { return type_name_internal("kelm::SerializedSavepoint"); }
  static constexpr std::optional<uint32_t> width{};
};

// The tree layout of a table of key type K and value type V.
template <StoredType K, StoredType V>
inline constexpr TreeLayout table_layout{K::width, V::width};

}  // namespace kelm
