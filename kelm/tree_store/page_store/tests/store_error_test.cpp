// Error texts and the conversions of backend failures into storage errors.
#include "kelm/tree_store/page_store/store_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelm {
namespace {

// Pins the displayed texts letter for letter. An error built from an errno shows the system's
// message and its number, as in "os error 28" for ENOSPC; both are the values Linux uses.
TEST(StoreErrorTest, Texts) {
  struct Case {
    StoreError error;
    const char* text;
  };
  // The length 5000000000 in the second row is above 4294967295, so that row also fails if the
  // length is cut to 32 bits on its way to the message.
  const Case cases[] = {
      {StoreError::corrupted("Invalid magic number"), "DB corrupted: Invalid magic number"},
      {StoreError::value_too_large(5000000000),
       "The value (length=5000000000) being inserted exceeds the maximum of 3GiB"},
      {StoreError::io(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer")),
       "I/O error: failed to fill whole buffer"},
      {StoreError::io(IoError::from_errno(ENOSPC)),
       "I/O error: No space left on device (os error 28)"},
      {StoreError::backend(ombrik::Error("disk gone")), "Storage backend error: disk gone"},
      {StoreError::unsupported(), "The storage backend does not support this operation"},
      {StoreError::previous_io(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {StoreError::database_closed(), "Database has been closed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
  }
  EXPECT_EQ(StoreError::lock_poisoned("page tracker").text(),
            "Poisoned internal lock: page tracker");
  EXPECT_EQ(OpenError::already_open().text(), "Database already open. Cannot acquire lock.");
  EXPECT_EQ(OpenError::repair_aborted().text(), "Database repair aborted.");
}

// An unsupported operation must give Unsupported whether it comes as an I/O kind, as EOPNOTSUPP,
// as the backend's own variant or boxed in other(). A boxed I/O error is unpacked to Io, while the
// boxed error of another type stays Backend.
TEST(StoreErrorTest, FromBackendError) {
  struct Case {
    const char* what;
    BackendError error;
    StoreError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"io", BackendError::io(IoError::from_errno(EIO)), StoreError::Kind::Io,
       "I/O error: Input/output error (os error 5)"},
      {"io unsupported", BackendError::io(IoError(IoErrorKind::kUnsupported, "no locks")),
       StoreError::Kind::Unsupported, "The storage backend does not support this operation"},
      {"errno unsupported", BackendError::io(IoError::from_errno(EOPNOTSUPP)),
       StoreError::Kind::Unsupported, "The storage backend does not support this operation"},
      {"unsupported", BackendError::unsupported(), StoreError::Kind::Unsupported,
       "The storage backend does not support this operation"},
      {"boxed io", BackendError::other(IoError::from_errno(EIO)), StoreError::Kind::Io,
       "I/O error: Input/output error (os error 5)"},
      {"boxed io unsupported", BackendError::other(IoError(IoErrorKind::kUnsupported, "x")),
       StoreError::Kind::Unsupported, "The storage backend does not support this operation"},
      {"boxed other", BackendError::other(ombrik::Error("quota")), StoreError::Kind::Backend,
       "Storage backend error: quota"},
  };
  for (const auto& c : cases) {
    const StoreError e = storage_error_from_io(c.error);
    // Several rows expect the same kind and text, so the row's name is what tells them apart in a
    // failure.
    EXPECT_EQ(e.kind(), c.kind) << c.what;
    EXPECT_EQ(e.text(), c.text) << c.what;
  }
}

// A table error in the shape the table layer gives it.
struct FakeTableError {
  std::optional<StoreError> storage;
  std::string message;
  // Points into this object, so the result is good only while the error lives; null means that no
  // storage error lies behind the failure.
  const StoreError* storage_error() const { return storage ? &*storage : nullptr; }
  std::string text() const { return message; }
};

TEST(StoreErrorTest, WithContext) {
  // The temporary table error dies at the end of this statement, so the result has to be a value
  // of its own and not a reference into it.
  const StoreError passed =
      storage_error_with_context(FakeTableError{StoreError::previous_io(), ""}, "allocator_state");
  EXPECT_EQ(passed.kind(), StoreError::Kind::PreviousIo);
  // With no storage error inside, the outcome is a corruption whose text joins the context and the
  // table's message with a colon.
  const StoreError wrapped = storage_error_with_context(
      FakeTableError{{}, "Table 'x' is of type Table"}, "Internal error");
  EXPECT_EQ(wrapped.text(), "DB corrupted: Internal error: Table 'x' is of type Table");
}

}  // namespace
}  // namespace kelm
