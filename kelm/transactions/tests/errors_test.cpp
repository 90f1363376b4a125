// The texts of every database error, the conversions into a storage error, and the matching of
// stored type names.
#include "kelm/transactions/errors.hpp"

#include <gtest/gtest.h>

#include "kelm/transactions/types.hpp"

namespace kelm {
namespace {

// Compares each error's whole text, so a changed word, quote or full stop fails the case. Wrapping
// adds nothing: an OpenError, BeginError, CommitFailure or TableError built from a StoreError
// gives that StoreError's own text.
TEST(DatabaseErrorTest, Texts) {
  // The pairs own their strings, so the error objects made in the list need not outlive their
  // initializers. The length 3221225473 is 3 * 1024^3 + 1, one byte over the 3GiB named in the
  // message. A stored width prints as None when absent and as Some(8) when it is 8.
  const std::pair<std::string, std::string> cases[] = {
      {StoreError::corrupted("Invalid magic number").text(), "DB corrupted: Invalid magic number"},
      {StoreError::value_too_large(3221225473).text(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {StoreError::io(IoError(IoErrorKind::kUnexpectedEof, "failed to fill whole buffer")).text(),
       "I/O error: failed to fill whole buffer"},
      {StoreError::backend(ombrik::Error("quota")).text(), "Storage backend error: quota"},
      {StoreError::unsupported().text(), "The storage backend does not support this operation"},
      {StoreError::previous_io().text(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {StoreError::database_closed().text(), "Database has been closed"},
      {StoreError::lock_poisoned("db.cpp:1:2").text(), "Poisoned internal lock: db.cpp:1:2"},
      {OpenError(StoreError::database_closed()).text(), "Database has been closed"},
      {OpenError::already_open().text(), "Database already open. Cannot acquire lock."},
      {OpenError::lock_protocol_mismatch().text(),
       "Database already open by a process whose version of kelm implements a different "
       "multi-process locking protocol."},
      {OpenError::repair_aborted().text(), "Database repair aborted."},
      {OpenError::upgrade_required(2).text(),
       "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {OpenError::transaction_in_progress().text(),
       "A transaction is still in progress. Operation cannot be performed."},
      {BeginError(StoreError::previous_io()).text(),
       "Previous I/O error occurred. Please close and re-open the database."},
      {BeginError::read_transaction_still_in_use().text(), "Transaction still in use"},
      {BeginError::would_block().text(), "Another write transaction is in progress"},
      {CommitFailure(StoreError::database_closed()).text(), "Database has been closed"},
      {CommitFailure::transaction_poisoned().text(),
       "Transaction was poisoned by a panic, a failed operation, or a leaked table"},
      {TableError::table_type_mismatch("tags-0", type_name_user("Tag"), type_name_bytes()).text(),
       "tags-0 has key type Tag and value type &[u8]"},
      {TableError::table_is_multimap("m").text(), "m is a multimap table"},
      {TableError::table_is_not_multimap("n").text(), "n is not a multimap table"},
      {TableError::type_definition_changed(type_name_bytes(), 1, std::nullopt).text(),
       "Current definition of &[u8] does not match stored definition (width=None, alignment=1)"},
      {TableError::type_definition_changed(type_name_internal("kelm::SavepointId"), 1, 8).text(),
       "Current definition of kelm::SavepointId does not match stored definition "
       "(width=Some(8), alignment=1)"},
      {TableError::table_does_not_exist("x").text(), "Table 'x' does not exist"},
      {TableError::table_exists("x").text(), "Table 'x' already exists"},
      {TableError::table_already_open("x", "a.cpp:3:4").text(),
       "Table 'x' already opened at: a.cpp:3:4"},
      {TableError(StoreError::previous_io()).text(),
       "Previous I/O error occurred. Please close and re-open the database."},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every text that differs.
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(text, expected);
  }
}

// Two outcomes are covered: an error that wraps a StoreError gives back that error with its kind
// kept, and one of the wrapper's own kinds is either turned into Corrupted or ends the process.
TEST(DatabaseErrorTest, ConversionsIntoStorageErrors) {
  // The text gains two prefixes: the conversion puts "Unexpected TableError: " before the table
  // error's text, and text() of the Corrupted error then puts "DB corrupted: " before that.
  EXPECT_EQ(to_store_error(TableError::table_does_not_exist("x")).text(),
            "DB corrupted: Unexpected TableError: Table 'x' does not exist");
  // A wrapped storage error is not turned into Corrupted, so callers can still tell an earlier I/O
  // failure from a damaged file.
  EXPECT_EQ(to_store_error(TableError(StoreError::previous_io())).kind(),
            StoreError::Kind::PreviousIo);
  // Unlike a TableError, an OpenError's own text becomes the detail as it stands, with no
  // "Unexpected" prefix.
  const StoreError aborted = to_store_error(OpenError::repair_aborted());
  EXPECT_EQ(aborted.kind(), StoreError::Kind::Corrupted);
  EXPECT_EQ(aborted.detail(), "Database repair aborted.");
  EXPECT_EQ(to_store_error(OpenError(StoreError::unsupported())).kind(),
            StoreError::Kind::Unsupported);
  EXPECT_EQ(to_store_error(BeginError(StoreError::database_closed())).kind(),
            StoreError::Kind::DatabaseClosed);
  EXPECT_EQ(to_store_error(CommitFailure(StoreError::previous_io())).kind(),
            StoreError::Kind::PreviousIo);
  // A poisoned transaction has no storage error to map to, so the conversion ends the process. The
  // death test runs the call in a child process and looks for "unreachable" in its error output.
  EXPECT_DEATH(to_store_error(CommitFailure::transaction_poisoned()), "unreachable");
}

// Checks that both the name and the classification count in a match, and that a requested type may
// also accept the classification an older file stored.
TEST(TypeNameTest, MatchingRule) {
  TypeName legacy = type_name_user("Tag");
  // The requested name stays a user type but now also accepts a stored name classified as
  // internal.
  legacy.legacy_classification = kInternalClassification;
  struct Case {
    TypeName stored, requested;
    bool match;
  };
  // The second and third cases store the same internal "Tag"; only the legacy classification on
  // the requested side turns the mismatch into a match. The fourth shows that a name which is
  // merely a prefix, "Tag" against "Tags", does not match.
  const Case cases[] = {
      {type_name_user("Tag"), type_name_user("Tag"), true},
      {type_name_internal("Tag"), type_name_user("Tag"), false},
      {type_name_internal("Tag"), legacy, true},
      {type_name_user("Tag"), type_name_user("Tags"), false},
      {type_name_bytes(), type_name_bytes(), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(type_names_match(c.stored, c.requested), c.match)
        << c.stored.name << " " << int(c.stored.classification);
  }
  // The stored form is one classification byte followed by the characters of the name, with no
  // length or terminator: "&[u8]" takes 1 + 5 = 6 bytes.
  EXPECT_EQ(type_name_bytes().to_bytes(), (std::vector<uint8_t>{1, '&', '[', 'u', '8', ']'}));
  EXPECT_EQ(type_name_user("Tag").to_bytes(), (std::vector<uint8_t>{2, 'T', 'a', 'g'}));
}

}  // namespace
}  // namespace kelm
