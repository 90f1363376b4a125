/*
 * Builds the errors that carry a payload, renders errors as text and converts backend failures to
 * storage errors. A factory first sets the kind and then fills the one field belonging to it;
 * text() dereferences that field unchecked, so the two must stay paired. Conversion of a
 * BackendError passes any I/O error it holds to the IoError overload, which keeps the mapping of
 * I/O errors in one place.
 */
#include "kelm/tree_store/page_store/store_error.hpp"

namespace kelm {

std::string BackendError::text() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::Other:
      // The stored alternative decides here, not the kind, since Other may also hold an IoError.
      // Without one, both kinds leave an ombrik::Error for the line below.
      if (const IoError* io = io_error()) {
        return io->text_with_os_code();
      }
      return other_error()->text();
    case Kind::Unsupported:
      break;
  }
  return "The storage backend does not support this operation";
}

StoreError StoreError::value_too_large(uint64_t length) {
  StoreError error(Kind::ValueTooLarge, {});
  error.length_ = length;
  return error;
}

StoreError StoreError::io(IoError io) {
  StoreError error(Kind::Io, {});
  error.io_ = std::move(io);
  return error;
}

StoreError StoreError::backend(ombrik::Error backend) {
  StoreError error(Kind::Backend, {});
  error.backend_ = std::move(backend);
  return error;
}

std::string StoreError::text() const {
  switch (kind_) {
    case Kind::Corrupted:
      return "DB corrupted: " + detail_;
    case Kind::ValueTooLarge:
      return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB",
                         length_, 3);
    case Kind::Io:
      return "I/O error: " + io_->text_with_os_code();
    case Kind::Backend:
      return "Storage backend error: " + backend_->text();
    case Kind::Unsupported:
      return "The storage backend does not support this operation";
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::DatabaseClosed:
      return "Database has been closed";
    case Kind::LockPoisoned:
      return "Poisoned internal lock: " + detail_;
  }
  // Each listed kind returns above, so this is reached only by a value outside the enumeration.
  return {};
}

OpenError OpenError::upgrade_required(uint8_t version) {
  OpenError error(Kind::UpgradeRequired);
  error.version_ = version;
  return error;
}

std::string OpenError::text() const {
  switch (kind_) {
    case Kind::Storage:
      // A storage error's text is passed on without a prefix.
      return storage_->text();
    case Kind::DatabaseAlreadyOpen:
      return "Database already open. Cannot acquire lock.";
    case Kind::LockProtocolMismatch:
      return "Database already open by a process whose version of kelm implements a different "
             "multi-process locking protocol.";
    case Kind::RepairAborted:
      return "Database repair aborted.";
    case Kind::UpgradeRequired:
      return fmt::format(
          "Manual upgrade required. Expected file format version {}, but file is version {}",
          kFileFormatVersion, version_);
    case Kind::TransactionInProgress:
      return "A transaction is still in progress. Operation cannot be performed.";
  }
  return {};
}

StoreError storage_error_from_io(const IoError& error) {
  // An unsupported I/O error becomes the payload-free kind, so its own text and system code are
  // dropped.
  if (error.kind() == IoErrorKind::kUnsupported) {
    return StoreError::unsupported();
  }
  return StoreError::io(error);
}

StoreError storage_error_from_io(const BackendError& error) {
  if (error.kind() == BackendError::Kind::Unsupported) {
    return StoreError::unsupported();
  }
  if (const IoError* io = error.io_error()) {
    return storage_error_from_io(*io);
  }
  // With Unsupported and both forms of I/O error handled above, the detail must be an
  // ombrik::Error, which makes this dereference valid.
  return StoreError::backend(*error.other_error());
}

}  // namespace kelm
