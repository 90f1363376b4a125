// The one error type of the metadata store: the database's errors by the kind of operation that
// failed, an inconsistency found in the stored data, and any other failure, each with the place
// in the code that raised it.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <variant>

#include "kelm/transactions/errors.hpp"
#include "kelm/tree_store/page_store/store_error.hpp"
#include "ovra-blobs/api/errors.hpp"
#include "platform/base/error.hpp"
#include "verified-tree/io.hpp"

namespace ovra_blobs {

// IoError, IoErrorKind and IoResult come from the package's error types.

class ActorError {
 public:
  // In the order of the texts below.
  enum class Kind : std::uint8_t {
    Table,         // opening a table: "table error: {}"
    Database,      // creating or opening the database file: "database error: {}"
    Transaction,   // beginning a transaction: "transaction error: {}"
    Commit,        // committing: "commit error: {}"
    Storage,       // reading, writing or walking rows: "storage error: {}"
    Inconsistent,  // stored data that contradicts itself or a command:
                   // "inconsistent database state: {}"
    Other,         // anything else, such as file I/O of the recovery: "ActorError::Other"
  };

  using Where = std::source_location;

  static ActorError table(kelm::TableError source, Where where = Where::current());
  static ActorError database(kelm::OpenError source, Where where = Where::current());
  static ActorError transaction(kelm::BeginError source, Where where = Where::current());
  static ActorError commit(kelm::CommitFailure source, Where where = Where::current());
  static ActorError storage(kelm::StoreError source, Where where = Where::current());
  static ActorError inconsistent(std::string message, Where where = Where::current());
  static ActorError other(ombrik::Error source, Where where = Where::current());

  Kind kind() const noexcept { return kind_; }
  // Where the error was raised.
  const Where& where() const noexcept { return where_; }
  // The message of Inconsistent; empty for the other kinds.
  const std::string& message() const noexcept { return message_; }
  // The wrapped error of each kind (null for the other kinds).
  const kelm::TableError* table_error() const { return std::get_if<kelm::TableError>(&source_); }
  const kelm::OpenError* open_error() const { return std::get_if<kelm::OpenError>(&source_); }
  const kelm::BeginError* begin_error() const { return std::get_if<kelm::BeginError>(&source_); }
  const kelm::CommitFailure* commit_error() const {
    return std::get_if<kelm::CommitFailure>(&source_);
  }
  const kelm::StoreError* store_error() const { return std::get_if<kelm::StoreError>(&source_); }
  const ombrik::Error* other_error() const { return std::get_if<ombrik::Error>(&source_); }

  // The text of its kind, as listed above ("storage error: " + the source's text); for Other
  // only "ActorError::Other".
  std::string text() const;
  // The text followed by the source chain of Other, each cause after ": ".
  std::string chain_text() const;
  // chain_text(), " at " and the place: the form in which the actor logs that it stopped.
  std::string report() const;
  // The record form "Storage { source: ValueTooLarge(5), meta: file:line:column }" (alternate),
  // or report().
  std::string debug(bool alternate) const;

  // As an I/O error of kind Other with chain_text(), for a requester that asked.
  IoError to_io_error() const { return IoError(IoErrorKind::kOther, chain_text()); }

 private:
  using Source = std::variant<std::monostate, kelm::TableError, kelm::OpenError, kelm::BeginError,
                              kelm::CommitFailure, kelm::StoreError, ombrik::Error>;
  ActorError(Kind kind, Source source, std::string message, Where where)
      : kind_(kind), source_(std::move(source)), message_(std::move(message)), where_(where) {}

  Kind kind_;
  Source source_;
  std::string message_;
  Where where_;
};

template <class T = void>
using ActorResult = std::expected<T, ActorError>;

// The I/O error (kind InvalidData) that answers a command meeting data this store cannot have
// written: the text of ActorError::inconsistent(message).
IoError inconsistent_data(std::string message);

// The debug form of a storage error: "ValueTooLarge(5)", "Corrupted(\"text\")", "PreviousIo".
std::string store_error_debug(const kelm::StoreError& error);

// An error with the context `what` caused by `error` ("writing sizes: No space left on device").
ombrik::Error io_context(std::string what, const IoError& error);

}  // namespace ovra_blobs
