/*
 * Brings the store's entries into a state that can be checked against their files. Entries are
 * first read into memory, then handled one by one: unreadable ones are removed, and complete ones
 * with data or outboard in files become partial, their inline parts being written out first.
 * Wholly inline and external entries stay as they are. Row changes go through the caller's tables
 * and are not committed here; the data folder is synced once at the end.
 */
#include "ovra-blobs/store/fs/meta/recovery.hpp"

#include <fmt/format.h>

#include "ovra-blobs/api/span.hpp"
#include "ovra-blobs/store/fs/meta/file_io.hpp"
#include "platform/base/log.hpp"
#include "platform/base/state_file.hpp"

namespace ovra_blobs {

namespace {

spdlog::logger& log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::store::fs::meta");
  return *logger;
}

// Returns std::unexpected so that it converts to any ActorResult. A file error is of the kind
// `other`, which recover_entries does not treat as a bad entry: it ends the recovery.
std::unexpected<ActorError> file_failure(const char* what, const IoError& error) {
  return std::unexpected(ActorError::other(io_context(what, error)));
}

// Writes `bytes` as the whole content of `path` and syncs it.
ActorResult<void> write_whole_file(const std::filesystem::path& path,
                                   std::span<const std::uint8_t> bytes, const char* what) {
  // Truncating first drops a longer file left under this name, so no old tail stays behind the new
  // bytes. The sync covers the contents; the name is covered by the folder sync in
  // recover_entries.
  auto file = File::create_truncate(path);
  if (!file)
    return file_failure(what, file.error());
  if (auto written = file->write_all_at(0, bytes); !written)
    return file_failure(what, written.error());
  if (auto synced = file->sync_data(); !synced)
    return file_failure(what, synced.error());
  return {};
}

ActorResult<void> remove_bitfield(const StorePaths& paths, const Hash& hash) {
  // The test is for an error, not for the bool inside: a bitfield that was not there is a success
  // too.
  if (auto removed = remove_file_if_exists(bitfield_file_path(paths, hash)); !removed)
    return file_failure("removing a bitfield", removed.error());
  return {};
}

// The sizes file of a blob of `size` bytes: zero slots, then the size in the slot of the chunk
// group that holds the last byte.
ActorResult<void> write_sizes(const StorePaths& paths, const Hash& hash, std::uint64_t size) {
  // Starting from an empty file is what makes the earlier slots zero: writing past the end leaves
  // a gap that reads as zeros.
  auto file = File::create_truncate(sizes_file_path(paths, hash));
  if (!file)
    return file_failure("creating sizes", file.error());
  // Each 8-byte slot stands for 16384 bytes. For size 40000, 39999 >> 14 is 2, so the size goes to
  // offset 16 and the file is 24 bytes long. Size 16384 still falls in slot 0, thanks to the - 1;
  // size 0 is set apart because the subtraction would wrap.
  const std::uint64_t offset = size == 0 ? 0 : 8 * ((size - 1) >> 14);
  std::uint8_t bytes[8];
  // Lowest byte first on any machine: 40000 is 0x9C40, stored as 40 9C and six zero bytes.
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<std::uint8_t>(size >> (8 * i));
  if (auto written = file->write_all_at(offset, bytes); !written)
    return file_failure("writing sizes", written.error());
  if (auto synced = file->sync_data(); !synced)
    return file_failure("writing sizes", synced.error());
  return {};
}

// Also called for entries with no inline part, as demote does not look at where the parts were.
ActorResult<void> remove_inline_rows(BlobTables& tables, const Hash& hash) {
  if (auto removed = row_remove(tables.inline_data, hash); !removed)
    return std::unexpected(ActorError::storage(std::move(removed.error())));
  if (auto removed = row_remove(tables.inline_outboard, hash); !removed)
    return std::unexpected(ActorError::storage(std::move(removed.error())));
  return {};
}

// A row that no run of this store writes: the entry goes, so that later start-ups do not fail
// on it again.
ActorResult<void> remove_unreadable(BlobTables& tables, const Hash& hash, const std::string& why) {
  log_event(log(), spdlog::level::warn,
            "the entry of {} is removed: {}; its blob is fetched or imported again when needed",
            hash, why);
  auto removed = tables.blobs.remove(hash.span());
  if (!removed)
    return std::unexpected(ActorError::storage(std::move(removed.error())));
  // Lets go of the removed row's old value before the other tables are changed. Files of this hash
  // are left in the data folder.
  removed->reset();
  return remove_inline_rows(tables, hash);
}

// Turns a complete entry into a partial one of known size. Inline parts must already be in their
// files, because their rows are deleted here. The entry's row is replaced last, so a failing step
// before it leaves the old state in the table.
ActorResult<void> demote(BlobTables& tables, const StorePaths& paths, const Hash& hash,
                         std::uint64_t size) {
  if (auto sizes = write_sizes(paths, hash, size); !sizes)
    return sizes;
  if (auto removed = remove_bitfield(paths, hash); !removed)
    return removed;
  if (auto removed = remove_inline_rows(tables, hash); !removed)
    return removed;
  const auto encoded = encode_entry_state(EntryState::partial(size));
  if (auto stored = entry_state_insert(tables.blobs, hash, *encoded); !stored)
    return std::unexpected(ActorError::storage(std::move(stored.error())));
  return {};
}

}  // namespace

// A missing row gets the kind Inconsistent and a database failure the kind of storage;
// recover_entries relies on the difference to remove the one entry or to give up.
ActorResult<std::vector<std::uint8_t>> inline_part_get(const InlineTable& table, const Hash& hash) {
  auto row = inline_row_get(table, hash);
  if (!row)
    return std::unexpected(ActorError::storage(std::move(row.error())));
  if (!*row)
    return std::unexpected(
        ActorError::inconsistent(fmt::format("inline part missing for {}", hash)));
  return std::move(**row);
}

ActorResult<RecoveryCounts> recover_entries(BlobTables& tables, const StorePaths& paths) {
  // The whole table first: nothing changes while its range is open.
  std::vector<std::pair<Hash, DecodedEntryState>> entries;
  {
    auto range = tables.blobs.range(kelm::KeyBound::unbounded(), kelm::KeyBound::unbounded());
    if (!range)
      return std::unexpected(ActorError::storage(std::move(range.error())));
    for (;;) {
      auto entry = range->next(kelm::RangeSide::Front);
      if (!entry)
        return std::unexpected(ActorError::storage(std::move(entry.error())));
      if (!*entry)
        break;
      entries.emplace_back(Hash::from_slice((*entry)->key()),
                           decode_entry_state((*entry)->value()));
    }
  }

  RecoveryCounts counts;
  // Set where files were written or removed. Removing an unreadable entry changes rows alone and
  // leaves it unset.
  bool touched_files = false;
  for (const auto& [hash, decoded] : entries) {
    // Must come first, as the code below dereferences `decoded`.
    if (!decoded) {
      auto why = fmt::format("its state does not decode ({})",
                             entry_state_decode_error_text(decoded.error()));
      if (auto removed = remove_unreadable(tables, hash, why); !removed)
        return std::unexpected(std::move(removed.error()));
      ++counts.removed;
      continue;
    }
    // The saved bitfield is dropped while the data, outboard and sizes files stay, and the entry
    // itself is not rewritten.
    if (decoded->as_partial()) {
      if (auto removed = remove_bitfield(paths, hash); !removed)
        return std::unexpected(std::move(removed.error()));
      touched_files = true;
      ++counts.partial;
      continue;
    }
    const auto& complete = *decoded->as_complete();
    const auto& data = complete.data_location;
    const auto& outboard = complete.outboard_location;
    // Decided by the data alone: the outboard is not looked at, whatever its location.
    if (data.is_external()) {
      ++counts.external;
      continue;
    }
    std::uint64_t size = 0;
    if (data.is_inline()) {
      if (!outboard.is_owned())
        continue;  // held wholly in the database
      auto bytes = inline_part_get(tables.inline_data, hash);
      // A lost row condemns this entry only. The `continue` skips demote, which would store the
      // entry anew.
      if (!bytes && bytes.error().kind() == ActorError::Kind::Inconsistent) {
        if (auto removed = remove_unreadable(tables, hash, bytes.error().message()); !removed)
          return std::unexpected(std::move(removed.error()));
        ++counts.removed;
        continue;
      }
      if (!bytes)
        return std::unexpected(std::move(bytes.error()));
      // Written and synced before demote deletes the row, which until then holds the bytes.
      if (auto written = write_whole_file(data_file_path(paths, hash), *bytes, "writing data");
          !written)
        return std::unexpected(std::move(written.error()));
      size = bytes->size();
    } else {
      // Taken from the entry, not from the file, whose real length is not looked at here.
      size = std::get<DataLocation::Owned>(data.value).size;
      // An outboard that is not inline needs no step of its own here; the entry goes straight on
      // to demote.
      if (outboard.is_inline()) {
        auto bytes = inline_part_get(tables.inline_outboard, hash);
        if (!bytes && bytes.error().kind() == ActorError::Kind::Inconsistent) {
          if (auto removed = remove_unreadable(tables, hash, bytes.error().message()); !removed)
            return std::unexpected(std::move(removed.error()));
          ++counts.removed;
          continue;
        }
        if (!bytes)
          return std::unexpected(std::move(bytes.error()));
        if (auto written =
                write_whole_file(outboard_file_path(paths, hash), *bytes, "writing outboard");
            !written)
          return std::unexpected(std::move(written.error()));
      }
    }
    if (auto demoted = demote(tables, paths, hash, size); !demoted)
      return std::unexpected(std::move(demoted.error()));
    touched_files = true;
    ++counts.demoted;
  }
  if (touched_files) {
    // Makes the created and removed names durable, which syncing the single files does not do.
    // Once after the loop is enough for the whole folder.
    if (auto synced = ombrik::sync_folder(paths.data_dir); !synced)
      return std::unexpected(ActorError::other(synced.error().context("syncing the data folder")));
  }
  return counts;
}

void log_recovery_counts(const RecoveryCounts& counts) {
  // The first number is of entries that were complete and are now stored as partial. This line is
  // logged even when both are 0, the warnings below just for counts above 0.
  log_event(log(), spdlog::level::info,
            "{} complete and {} partial entries are checked against their files when next loaded",
            counts.demoted, counts.partial);
  if (counts.external != 0) {
    log_event(log(), spdlog::level::warn,
              "{} entries with external data are not checked, since the data is not ours",
              counts.external);
  }
  if (counts.removed != 0) {
    log_event(log(), spdlog::level::warn, "{} entries that could not be read were removed",
              counts.removed);
  }
}

}  // namespace ovra_blobs
