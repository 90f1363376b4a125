/*
 * Builds the metadata store's errors and renders them at several levels of detail. Each factory
 * pairs a kind with the matching alternative of source_, and the rendering code relies on that
 * pairing. The texts build on each other: text() names the failure, chain_text() adds the cause of
 * Other, report() adds the place, and debug() gives either the report or a record form. The last
 * two functions carry such texts into the I/O and general error types.
 */
#include "ovra-blobs/store/fs/meta/errors.hpp"

#include <fmt/format.h>

namespace ovra_blobs {

// As in the other factories, `where` defaults to source_location::current() in the declaration,
// which is evaluated at the call site. A helper that wraps a factory therefore records its own
// line unless it passes `where` on.
ActorError ActorError::table(kelm::TableError source, Where where) {
  return ActorError(Kind::Table, std::move(source), {}, where);
}
ActorError ActorError::database(kelm::OpenError source, Where where) {
  return ActorError(Kind::Database, std::move(source), {}, where);
}
ActorError ActorError::transaction(kelm::BeginError source, Where where) {
  return ActorError(Kind::Transaction, std::move(source), {}, where);
}
ActorError ActorError::commit(kelm::CommitFailure source, Where where) {
  return ActorError(Kind::Commit, std::move(source), {}, where);
}
ActorError ActorError::storage(kelm::StoreError source, Where where) {
  return ActorError(Kind::Storage, std::move(source), {}, where);
}
// The only factory that fills message_; its source stays monostate, by which text() recognises
// this kind.
ActorError ActorError::inconsistent(std::string message, Where where) {
  return ActorError(Kind::Inconsistent, std::monostate{}, std::move(message), where);
}
ActorError ActorError::other(ombrik::Error source, Where where) {
  return ActorError(Kind::Other, std::move(source), {}, where);
}

namespace {

const char* kind_name(ActorError::Kind kind) {
  switch (kind) {
    case ActorError::Kind::Table:
      return "Table";
    case ActorError::Kind::Database:
      return "Database";
    case ActorError::Kind::Transaction:
      return "Transaction";
    case ActorError::Kind::Commit:
      return "Commit";
    case ActorError::Kind::Storage:
      return "Storage";
    case ActorError::Kind::Inconsistent:
      return "Inconsistent";
    case ActorError::Kind::Other:
      break;
  }
  return "Other";
}

}  // namespace

std::string ActorError::text() const {
  // Chooses by the alternative held in source_, not by kind_. std::visit needs an overload for
  // each alternative, so adding one to Source without a text here does not compile.
  struct Visitor {
    const ActorError& e;
    std::string operator()(std::monostate) const {
      return fmt::format("inconsistent database state: {}", e.message_);
    }
    std::string operator()(const kelm::TableError& s) const {
      return fmt::format("table error: {}", s.text());
    }
    std::string operator()(const kelm::OpenError& s) const {
      return fmt::format("database error: {}", s.text());
    }
    std::string operator()(const kelm::BeginError& s) const {
      return fmt::format("transaction error: {}", s.text());
    }
    std::string operator()(const kelm::CommitFailure& s) const {
      return fmt::format("commit error: {}", s.text());
    }
    std::string operator()(const kelm::StoreError& s) const {
      return fmt::format("storage error: {}", s.text());
    }
    // The cause is left out here, so a caller that needs it has to use chain_text().
    std::string operator()(const ombrik::Error&) const { return "ActorError::Other"; }
  };
  return std::visit(Visitor{*this}, source_);
}

std::string ActorError::chain_text() const {
  // The other kinds already have their source's text inside text(), so appending it again would
  // repeat it.
  if (const ombrik::Error* source = other_error())
    return fmt::format("{}: {}", text(), source->text());
  return text();
}

std::string ActorError::report() const {
  return fmt::format("{} at {}", chain_text(), kelm::location_text(where_));
}

std::string store_error_debug(const kelm::StoreError& error) {
  using K = kelm::StoreError::Kind;
  switch (error.kind()) {
    case K::Corrupted:
      return fmt::format("Corrupted(\"{}\")", error.detail());
    case K::ValueTooLarge:
      return fmt::format("ValueTooLarge({})", error.length());
    case K::Io:
      // The kind decides which accessor may be dereferenced: io_error() for Io, backend_error()
      // for Backend.
      return fmt::format("Io({})", error.io_error()->text());
    case K::Backend:
      return fmt::format("Backend({})", error.backend_error()->text());
    case K::Unsupported:
      return "Unsupported";
    case K::PreviousIo:
      return "PreviousIo";
    case K::DatabaseClosed:
      return "DatabaseClosed";
    case K::LockPoisoned:
      return fmt::format("LockPoisoned({})", error.detail());
  }
  return "Unsupported";
}

std::string ActorError::debug(bool alternate) const {
  if (!alternate)
    return report();
  const std::string meta = kelm::location_text(where_);
  // Handled first because this kind has no wrapped error to print as a source.
  if (kind_ == Kind::Inconsistent)
    return fmt::format("Inconsistent {{ msg: \"{}\", meta: {} }}", message_, meta);
  std::string source;
  // For the remaining kinds the source is text() without its prefix: "table error: x" is cut after
  // the first ": " and leaves "x". This works because each of those prefixes ends in the first ":
  // " of its text.
  if (const kelm::StoreError* s = store_error())
    source = store_error_debug(*s);
  else if (const ombrik::Error* o = other_error())
    source = fmt::format("\"{}\"", o->text());
  else
    source = text().substr(text().find(": ") + 2);
  return fmt::format("{} {{ source: {}, meta: {} }}", kind_name(kind_), source, meta);
}

IoError inconsistent_data(std::string message) {
  // Only the text is kept; the place recorded by the temporary ActorError is lost.
  return IoError(IoErrorKind::kInvalidData, ActorError::inconsistent(std::move(message)).text());
}

ombrik::Error io_context(std::string what, const IoError& error) {
  // The inner error becomes plain text as the cause, so its IoErrorKind can no longer be queried
  // from the result.
  return ombrik::Error(std::move(what), ombrik::Error(error.text()));
}

}  // namespace ovra_blobs
