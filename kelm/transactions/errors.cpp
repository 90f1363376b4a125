/*
 * Builds the errors that transactions and table operations return, renders each as text from its
 * kind, and folds them into a storage error. A factory sets just the fields that the message of
 * its kind reads, so the text must be chosen by kind before a field is used. The conversions hand
 * an inner storage error on unchanged. Without one, an open or table error becomes a storage error
 * carrying its text, while a begin or commit error ends the process.
 */
#include "kelm/transactions/errors.hpp"

#include <fmt/format.h>

#include "platform/base/error.hpp"

namespace kelm {

std::string location_text(const std::source_location& where) {
  return fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
}

// storage_ is read without a check under Kind::Storage: the one constructor that sets this kind
// also fills it.
std::string BeginError::text() const {
  switch (kind_) {
    case Kind::Storage:
      return storage_->text();
    case Kind::ReadTransactionStillInUse:
      return "Transaction still in use";
    case Kind::WouldBlock:
      return "Another write transaction is in progress";
  }
  // Reached only when kind_ holds a value outside the enumeration. With no default in the switch,
  // a compiler can warn about a kind that lacks a case.
  return {};
}

std::string CommitFailure::text() const {
  switch (kind_) {
    case Kind::Storage:
      return storage_->text();
    case Kind::TransactionPoisoned:
      return "Transaction was poisoned by a panic, a failed operation, or a leaked table";
  }
  return {};
}

TableError TableError::table_type_mismatch(std::string table, TypeName key, TypeName value) {
  TableError e(Kind::TableTypeMismatch);
  e.table_ = std::move(table);
  e.key_ = std::move(key);
  e.value_ = std::move(value);
  return e;
}

TableError TableError::table_is_multimap(std::string table) {
  TableError e(Kind::TableIsMultimap);
  e.table_ = std::move(table);
  return e;
}

TableError TableError::table_is_not_multimap(std::string table) {
  TableError e(Kind::TableIsNotMultimap);
  e.table_ = std::move(table);
  return e;
}

// The name goes into key_ even when a value type has changed, since text() reads key_ for both.
// table_ stays empty, so the message names no table.
TableError TableError::type_definition_changed(TypeName name, uint64_t alignment,
                                               std::optional<uint64_t> width) {
  TableError e(Kind::TypeDefinitionChanged);
  e.key_ = std::move(name);
  e.alignment_ = alignment;
  e.width_ = width;
  return e;
}

TableError TableError::table_does_not_exist(std::string table) {
  TableError e(Kind::TableDoesNotExist);
  e.table_ = std::move(table);
  return e;
}

TableError TableError::table_exists(std::string table) {
  TableError e(Kind::TableExists);
  e.table_ = std::move(table);
  return e;
}

TableError TableError::table_already_open(std::string table, std::string opened_at) {
  TableError e(Kind::TableAlreadyOpen);
  e.table_ = std::move(table);
  e.opened_at_ = std::move(opened_at);
  return e;
}

std::string TableError::text() const {
  switch (kind_) {
    case Kind::TableTypeMismatch:
      return fmt::format("{} has key type {} and value type {}", table_, key_.name, value_.name);
    case Kind::TableIsMultimap:
      return fmt::format("{} is a multimap table", table_);
    case Kind::TableIsNotMultimap:
      return fmt::format("{} is not a multimap table", table_);
    case Kind::TypeDefinitionChanged:
      // Width 8 with alignment 1 prints "(width=Some(8), alignment=1)"; a type of variable width
      // prints "width=None".
      return fmt::format(
          "Current definition of {} does not match stored definition (width={}, alignment={})",
          key_.name, width_ ? fmt::format("Some({})", *width_) : std::string("None"), alignment_);
    case Kind::TableDoesNotExist:
      return fmt::format("Table '{}' does not exist", table_);
    case Kind::TableExists:
      return fmt::format("Table '{}' already exists", table_);
    case Kind::TableAlreadyOpen:
      return fmt::format("Table '{}' already opened at: {}", table_, opened_at_);
    case Kind::Storage:
      return storage_->text();
  }
  return {};
}

StoreError to_store_error(const OpenError& error) {
  if (const StoreError* inner = error.storage()) {
    return *inner;
  }
  return StoreError::corrupted(error.text());
}

StoreError to_store_error(const TableError& error) {
  return storage_error_with_context(error, "Unexpected TableError");
}

// Unsuitable where WouldBlock is an ordinary outcome: it carries no storage error and would end
// the process here.
StoreError to_store_error(const BeginError& error) {
  if (const StoreError* inner = error.storage()) {
    return *inner;
  }
  ombrik::fatal(fmt::format("internal error: entered unreachable code: {}", error.text()));
}

StoreError to_store_error(const CommitFailure& error) {
  if (const StoreError* inner = error.storage()) {
    return *inner;
  }
  ombrik::fatal(fmt::format("internal error: entered unreachable code: {}", error.text()));
}

}  // namespace kelm
