/*
 * Builds storage errors and turns them into messages. Each factory fills only what its kind uses
 * and leaves the text empty or the length 0; text() then chooses the wording by kind.
 */
#include "kelm/tree_store/store_error.hpp"

#include <fmt/format.h>

namespace kelm {

StoreError StoreError::corrupted(std::string text) {
  return StoreError(Kind::Corrupted, std::move(text), 0);
}

StoreError StoreError::previous_io() { return StoreError(Kind::PreviousIo, {}, 0); }

StoreError StoreError::database_closed() { return StoreError(Kind::DatabaseClosed, {}, 0); }

StoreError StoreError::value_too_large(uint64_t length) {
  return StoreError(Kind::ValueTooLarge, {}, length);
}

StoreError StoreError::io(std::string text) { return StoreError(Kind::Io, std::move(text), 0); }

std::string StoreError::text() const {
  switch (kind_) {
    case Kind::Corrupted:
      return "DB corrupted: " + detail_;
    case Kind::PreviousIo:
      return "Previous I/O error occurred. Please close and re-open the database.";
    case Kind::DatabaseClosed:
      return "Database has been closed";
    case Kind::ValueTooLarge:
      return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB",
                         length_, 3);
    case Kind::Io:
      // Unlike a corruption, this gets no prefix, so io() must be given the whole message.
      return detail_;
  }
  // Reached only if kind_ holds no listed value.
  return detail_;
}

}  // namespace kelm
