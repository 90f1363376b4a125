/*
 * Opens the store's tables inside a kelm transaction and moves single rows across them as stored
 * bytes. One template opens the four blob tables for writing and for reading, so both kinds share
 * one order and one clean-up on failure. The row helpers then look up, decode, insert or remove by
 * hash or tag. A failure of the table is kept apart from an absent row, and an absent row from one
 * that is there but does not decode.
 */
#include "ovra-blobs/store/fs/meta/tables.hpp"

namespace ovra_blobs {

namespace {
kelm::Bytes key_of(const Hash& hash) {
  return hash.span();
}
}  // namespace

std::expected<kelm::Database, kelm::OpenError> open_blobs_db(const std::filesystem::path& path) {
  return kelm::Database::open_file(path);
}

namespace {

// The four blob tables of `txn` (a write or a read transaction) as `Tables`, followed by
// `rest`. Opened in declaration order: on a failure the ones already open close, the latest
// first.
template <class Tables, class Txn, class... Rest>
kelm::TableResult<Tables> open_blob_tables(Txn& txn, Rest... rest) {
  auto blobs = txn.template open_table<HashType, EntryStateType>(kBlobsTable);
  if (!blobs)
    return std::unexpected(std::move(blobs.error()));
  auto tags = txn.template open_table<TagType, HashAndFormatType>(kTagsTable);
  if (!tags)
    return std::unexpected(std::move(tags.error()));
  auto inline_data = txn.template open_table<HashType, kelm::BytesType>(kInlineDataTable);
  if (!inline_data)
    return std::unexpected(std::move(inline_data.error()));
  auto inline_outboard = txn.template open_table<HashType, kelm::BytesType>(kInlineOutboardTable);
  if (!inline_outboard)
    return std::unexpected(std::move(inline_outboard.error()));
  // Fills the aggregate by position, so this order must match the members of both BlobTables and
  // ReadBlobTables. The two inline tables have the same type: swapping them would still compile
  // and would mix data with outboards. `rest` is the delete batch for the write tables and empty
  // for the read tables.
  return Tables{std::move(*blobs), std::move(*tags), std::move(*inline_data),
                std::move(*inline_outboard), rest...};
}

}  // namespace

kelm::TableResult<BlobTables> open_meta_tables(kelm::WriteTransaction& txn, DeleteBatch& batch) {
  return open_blob_tables<BlobTables>(txn, &batch);
}

kelm::TableResult<MetaTable> open_meta_table(kelm::WriteTransaction& txn) {
  return txn.open_table<kelm::StrType, kelm::BytesType>(kMetaTable);
}

kelm::TableResult<ReadBlobTables> open_read_tables(const kelm::ReadTransaction& txn) {
  return open_blob_tables<ReadBlobTables>(txn);
}

// The result has three layers to test in turn: the outer error is a failed lookup, an empty
// optional an absent row, and the inner error a row whose bytes do not decode. A corrupt row is
// therefore not a StoreError, and the caller decides what to do with it.
template <class Table>
kelm::StoreResult<std::optional<DecodedEntryState>> entry_state_get(const Table& blobs,
                                                                    const Hash& hash) {
  auto guard = blobs.get(key_of(hash));
  if (!guard)
    return std::unexpected(std::move(guard.error()));
  if (!*guard)
    return std::optional<DecodedEntryState>();
  return std::optional<DecodedEntryState>(decode_entry_state((*guard)->bytes()));
}

template <class Table>
kelm::StoreResult<std::optional<std::vector<std::uint8_t>>> inline_row_get(const Table& table,
                                                                           const Hash& hash) {
  auto guard = table.get(key_of(hash));
  if (!guard)
    return std::unexpected(std::move(guard.error()));
  if (!*guard)
    return std::optional<std::vector<std::uint8_t>>();
  // The bytes are read through the guard, which ends with this function, so the caller gets a
  // vector of its own.
  const auto bytes = (*guard)->bytes();
  return std::optional(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

template <class Table>
kelm::StoreResult<std::optional<std::expected<HashAndFormat, WireError>>> tag_get(const Table& tags,
                                                                                  const Tag& tag) {
  auto guard = tags.get(tag.bytes());
  if (!guard)
    return std::unexpected(std::move(guard.error()));
  if (!*guard)
    return std::optional<std::expected<HashAndFormat, WireError>>();
  return std::optional(HashAndFormat::from_bytes((*guard)->bytes()));
}

// The template bodies live in this source file, so other sources can link only against the
// instantiations listed here. Using a row helper with a further table type needs a line for it in
// this list.
template kelm::StoreResult<std::optional<DecodedEntryState>> entry_state_get(const BlobsTable&,
                                                                             const Hash&);
template kelm::StoreResult<std::optional<DecodedEntryState>> entry_state_get(const ReadBlobsTable&,
                                                                             const Hash&);
template kelm::StoreResult<std::optional<std::vector<std::uint8_t>>> inline_row_get(
    const InlineTable&, const Hash&);
template kelm::StoreResult<std::optional<std::vector<std::uint8_t>>> inline_row_get(
    const ReadInlineTable&, const Hash&);
template kelm::StoreResult<std::optional<std::expected<HashAndFormat, WireError>>> tag_get(
    const TagsTable&, const Tag&);
template kelm::StoreResult<std::optional<std::expected<HashAndFormat, WireError>>> tag_get(
    const ReadTagsTable&, const Tag&);

kelm::StoreResult<std::optional<DecodedEntryState>> entry_state_insert(
    BlobsTable& blobs, const Hash& hash, const EncodedEntryState& encoded) {
  // Tested before the insert, so that a refusal leaves the old row in place.
  if (encoded.size() > kelm::kMaxStoredValueLength)
    return std::unexpected(kelm::StoreError::value_too_large(encoded.size()));
  auto old = blobs.insert(key_of(hash), std::span(encoded.data(), encoded.size()));
  if (!old)
    return std::unexpected(std::move(old.error()));
  if (!*old)
    return std::optional<DecodedEntryState>();
  // Decoded while `old` still holds the replaced row. A decode error here concerns that old row
  // only: the new state is already stored, so it must not be taken for a failed insert.
  return std::optional<DecodedEntryState>(decode_entry_state((*old)->bytes()));
}

kelm::StoreResult<void> inline_row_insert(InlineTable& table, const Hash& hash,
                                          std::span<const std::uint8_t> bytes) {
  // The replaced row is dropped, so callers cannot tell an insert from a replacement.
  auto old = table.insert(key_of(hash), bytes);
  if (!old)
    return std::unexpected(std::move(old.error()));
  return {};
}

kelm::StoreResult<bool> row_remove(InlineTable& table, const Hash& hash) {
  auto removed = table.remove(key_of(hash));
  if (!removed)
    return std::unexpected(std::move(removed.error()));
  // Only the presence of the removed row is passed on; an absent row gives false and is no error.
  return removed->has_value();
}

}  // namespace ovra_blobs
