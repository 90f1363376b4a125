// The five tables of "blobs.db" and how the store opens them.
//
//   "blobs-0"           Hash ("ovra_blobs::Hash", 32)  -> EntryState ("EntryState", variable)
//   "tags-0"            Tag ("Tag", variable)          -> HashAndFormat
//   ("ovra_blobs::HashAndFormat", 33) "inline-data-0"     Hash                           -> the
//   blob's bytes ("&[u8]") "inline-outboard-0" Hash                           -> the blob's
//   outboard ("&[u8]") "meta-0"            text ("&str")                  -> bytes: the run record
//   under "run"
//
// All keys order bytewise. Only the metadata actor writes them; read snapshots may be handed to
// other tasks. Table handles convert nothing: keys and values cross them as stored bytes, and
// the helpers below encode and decode.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "kelm/db/database.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/api/tag.hpp"
#include "ovra-blobs/store/fs/meta/delete_set.hpp"
#include "ovra-blobs/store/fs/meta/entry_state.hpp"

namespace ovra_blobs {

inline constexpr std::string_view kBlobsTable = "blobs-0";
inline constexpr std::string_view kTagsTable = "tags-0";
inline constexpr std::string_view kInlineDataTable = "inline-data-0";
inline constexpr std::string_view kInlineOutboardTable = "inline-outboard-0";
inline constexpr std::string_view kMetaTable = "meta-0";

// The stored types the blob store names itself (classification UserDefined).
struct HashType : kelm::FixedBytesType<32> {
  static kelm::TypeName type_name() { return kelm::type_name_user("ovra_blobs::Hash"); }
};
struct HashAndFormatType : kelm::FixedBytesType<33> {
  static kelm::TypeName type_name() { return kelm::type_name_user("ovra_blobs::HashAndFormat"); }
};
struct EntryStateType {
  using Tree = kelm::BytesKey;
  static kelm::TypeName type_name() { return kelm::type_name_user("EntryState"); }
  static constexpr std::optional<std::uint32_t> width{};
};
struct TagType {
  using Tree = kelm::BytesKey;
  static kelm::TypeName type_name() { return kelm::type_name_user("Tag"); }
  static constexpr std::optional<std::uint32_t> width{};
};

using BlobsTable = kelm::Table<HashType, EntryStateType>;
using TagsTable = kelm::Table<TagType, HashAndFormatType>;
using InlineTable = kelm::Table<HashType, kelm::BytesType>;
using MetaTable = kelm::Table<kelm::StrType, kelm::BytesType>;
using ReadBlobsTable = kelm::ReadTable<HashType, EntryStateType>;
using ReadTagsTable = kelm::ReadTable<TagType, HashAndFormatType>;
using ReadInlineTable = kelm::ReadTable<HashType, kelm::BytesType>;

// The four blob tables open for writing in one write transaction, with the write batch's
// delete batch through which commands queue file deletions for after the commit. Release it
// (each table closes itself into the transaction) before the transaction commits.
struct BlobTables {
  BlobsTable blobs;
  TagsTable tags;
  InlineTable inline_data;
  InlineTable inline_outboard;
  DeleteBatch* delete_set;
};

// The same tables open read-only in one read transaction: a snapshot of the last commit before
// it began, readable from any task for as long as it is kept.
struct ReadBlobTables {
  ReadBlobsTable blobs;
  ReadTagsTable tags;
  ReadInlineTable inline_data;
  ReadInlineTable inline_outboard;
};

// Opens or creates the database at `path` with the default settings (the file is created when
// missing and never truncated). Failures are the database's OpenError; a file that cannot be
// opened is Storage with its I/O error.
std::expected<kelm::Database, kelm::OpenError> open_blobs_db(const std::filesystem::path& path);

// Opens "blobs-0", "tags-0", "inline-data-0" and "inline-outboard-0" in this order, creating
// those missing. A stored definition of other types fails (TableTypeMismatch with the stored
// names, TypeDefinitionChanged, TableIsMultimap), and so does a table already open in the
// transaction (TableAlreadyOpen); the tables this call opened are then closed again, the latest
// first. `batch` must outlive the result.
kelm::TableResult<BlobTables> open_meta_tables(kelm::WriteTransaction& txn, DeleteBatch& batch);
// "meta-0", created when missing.
kelm::TableResult<MetaTable> open_meta_table(kelm::WriteTransaction& txn);
// The four tables in a read transaction; never creates one (TableDoesNotExist for the first
// missing, in the order above).
kelm::TableResult<ReadBlobTables> open_read_tables(const kelm::ReadTransaction& txn);

// ---- Row helpers, over write tables and read tables alike.

using DecodedEntryState = std::expected<EntryState, EntryStateDecodeError>;

// The stored state under `hash` (its Inline locations without bytes), none when absent; a row
// that does not decode comes back as its decode error.
template <class Table>
kelm::StoreResult<std::optional<DecodedEntryState>> entry_state_get(const Table& blobs,
                                                                    const Hash& hash);
// A copy of the bytes under `hash` in an inline table, none when absent.
template <class Table>
kelm::StoreResult<std::optional<std::vector<std::uint8_t>>> inline_row_get(const Table& table,
                                                                           const Hash& hash);
// The value under `tag`, none when absent; a value that is not 33 bytes of the stored form
// comes back as its decode error.
template <class Table>
kelm::StoreResult<std::optional<std::expected<HashAndFormat, WireError>>> tag_get(const Table& tags,
                                                                                  const Tag& tag);

// Stores an encoded state under `hash`, replacing a row; refuses an encoding of more than
// 0xC0000000 bytes with ValueTooLarge, leaving the table as it was. Answers the replaced row,
// decoded.
kelm::StoreResult<std::optional<DecodedEntryState>> entry_state_insert(
    BlobsTable& blobs, const Hash& hash, const EncodedEntryState& encoded);
// Inserts or replaces the row; the bytes as they are.
kelm::StoreResult<void> inline_row_insert(InlineTable& table, const Hash& hash,
                                          std::span<const std::uint8_t> bytes);
// Removes the row; true when there was one.
kelm::StoreResult<bool> row_remove(InlineTable& table, const Hash& hash);

// The name of a tag created without one: the first of "auto-" + the UTC time of `now` (see
// auto_tag_time_text) and the same followed by "-1", "-2", ... that `tags`, as the running write
// transaction sees it, does not hold. A failed lookup is the error: a name that may be taken,
// whose tag and protection a write would overwrite, is never given out.
kelm::StoreResult<Tag> auto_tag_name(std::chrono::system_clock::time_point now,
                                     const TagsTable& tags);

}  // namespace ovra_blobs
