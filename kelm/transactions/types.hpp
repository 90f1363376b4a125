// The names of key and value types as tables record them, and the rule by which a stored name
// matches the name a caller opens a table with.
#pragma once

#include <string>

#include "kelm/tree_store/page_store/table_definition.hpp"

namespace kelm {

inline constexpr uint8_t kInternalClassification = 0;
inline constexpr uint8_t kUserDefinedClassification = 1;

// A type named by the program that embeds the database.
inline TypeName type_name_user(std::string name) {
  return TypeName{kUserDefinedClassification, std::move(name), std::nullopt};
}
// The database's own and built-in types.
inline TypeName type_name_internal(std::string name) {
  return TypeName{kInternalClassification, std::move(name), std::nullopt};
}
inline TypeName type_name_bytes() {
  return type_name_internal("&[u8]");
}
inline TypeName type_name_str() {
  return type_name_internal("&str");
}

// Equal names, and the stored classification equal to the requested one or to the requested
// legacy classification.
inline bool type_names_match(const TypeName& stored, const TypeName& requested) {
  if (stored.name != requested.name) {
    return false;
  }
  return stored.classification == requested.classification ||
         (requested.legacy_classification &&
          stored.classification == *requested.legacy_classification);
}

}  // namespace kelm
