// The errors of beginning and committing transactions and of table operations, beside the
// storage error and the open error of the page store, and the conversions into a storage error
// where a caller can report nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>

#include "kelm/tree_store/page_store/store_error.hpp"
#include "kelm/tree_store/page_store/table_definition.hpp"

namespace kelm {

// "file:line:column".
std::string location_text(const std::source_location& where);

// Beginning a read or write transaction.
class BeginError {
 public:
  enum class Kind : uint8_t { Storage, ReadTransactionStillInUse, WouldBlock };

  BeginError(StoreError error) : kind_(Kind::Storage), storage_(std::move(error)) {}  // NOLINT
  static BeginError read_transaction_still_in_use() {
    return BeginError(Kind::ReadTransactionStillInUse);
  }
  static BeginError would_block() { return BeginError(Kind::WouldBlock); }

  Kind kind() const noexcept { return kind_; }
  // The storage error of Storage; null for the other kinds.
  const StoreError* storage() const noexcept { return storage_ ? &*storage_ : nullptr; }
  std::string text() const;

 private:
  explicit BeginError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<StoreError> storage_;
};

// Committing a write transaction.
class CommitFailure {
 public:
  enum class Kind : uint8_t { Storage, TransactionPoisoned };

  CommitFailure(StoreError error) : kind_(Kind::Storage), storage_(std::move(error)) {}  // NOLINT
  static CommitFailure transaction_poisoned() { return CommitFailure(Kind::TransactionPoisoned); }

  Kind kind() const noexcept { return kind_; }
  const StoreError* storage() const noexcept { return storage_ ? &*storage_ : nullptr; }
  std::string text() const;

 private:
  explicit CommitFailure(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<StoreError> storage_;
};

// Opening, creating, deleting and listing tables.
class TableError {
 public:
  enum class Kind : uint8_t {
    TableTypeMismatch,
    TableIsMultimap,
    TableIsNotMultimap,
    TypeDefinitionChanged,
    TableDoesNotExist,
    TableExists,
    TableAlreadyOpen,
    Storage,
  };

  TableError(StoreError error) : kind_(Kind::Storage), storage_(std::move(error)) {}  // NOLINT
  // The stored type names of the table.
  static TableError table_type_mismatch(std::string table, TypeName key, TypeName value);
  static TableError table_is_multimap(std::string table);
  static TableError table_is_not_multimap(std::string table);
  // `width` is none for a type of variable width.
  static TableError type_definition_changed(TypeName name, uint64_t alignment,
                                            std::optional<uint64_t> width);
  static TableError table_does_not_exist(std::string table);
  static TableError table_exists(std::string table);
  // `opened_at` is where the open handle was made.
  static TableError table_already_open(std::string table, std::string opened_at);

  Kind kind() const noexcept { return kind_; }
  // The storage error of Storage; null for the other kinds.
  const StoreError* storage_error() const noexcept { return storage_ ? &*storage_ : nullptr; }
  const std::string& table() const noexcept { return table_; }
  std::string text() const;

 private:
  explicit TableError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<StoreError> storage_;
  std::string table_;
  TypeName key_;    // TableTypeMismatch: the stored key type; TypeDefinitionChanged: the type
  TypeName value_;  // TableTypeMismatch: the stored value type
  uint64_t alignment_ = 0;
  std::optional<uint64_t> width_;
  std::string opened_at_;
};

// Conversions into a storage error. An open error other than Storage becomes Corrupted with its
// text; a table error other than Storage becomes Corrupted "Unexpected TableError: <text>".
StoreError to_store_error(const OpenError& error);
StoreError to_store_error(const TableError& error);
// For the transactions the database runs by itself, where nothing but Storage can occur (the
// process ends on any other kind).
StoreError to_store_error(const BeginError& error);
StoreError to_store_error(const CommitFailure& error);

}  // namespace kelm
