// The database file's 320-byte header: magic, geometry, flags and two checksummed commit slots;
// the region layout derived from it and checked against the file length; and the choice of the
// commit slot to trust at open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "kelm/tree_store/page_store/store_error.hpp"
#include "kelm/tree_store/page_store/tree_header.hpp"

namespace kelm {

inline constexpr size_t kDatabaseHeaderSize = 320;
inline constexpr size_t kCommitSlotSize = 128;
inline constexpr std::array<uint8_t, 9> kMagicNumber = {'k',  'e',  'l',  'm', 0x1A,
                                                        0x0A, 0xA9, 0x0D, 0x0A};
// Byte offsets of the two commit slots in the header.
inline constexpr size_t kCommitSlotOffsets[2] = {64, 192};

// One committed state: the roots of the data tree and the system tree and the transaction id.
struct CommitSlot {
  std::optional<TreeHeader> data_root;
  std::optional<TreeHeader> system_root;
  uint64_t transaction_id = 0;
  uint8_t version = kFileFormatVersion;
  // The stored checksum did not match; `raw` then holds the slot as read, written back as is.
  bool corrupted = false;
  std::array<uint8_t, kCommitSlotSize> raw{};
};

// Version 1 or 2 is UpgradeRequired; any other version but 3 is Corrupted. A checksum that
// does not match is no error: the slot is marked corrupted and keeps its bytes.
std::expected<CommitSlot, OpenError> read_commit_slot(
    std::span<const uint8_t, kCommitSlotSize> bytes);
// A corrupted slot as its kept bytes; any other (version 3, else the process ends) field by
// field with a fresh checksum.
std::array<uint8_t, kCommitSlotSize> write_commit_slot(const CommitSlot& slot);

// One region: `header_pages` pages, then `num_pages` data pages of `page_size` bytes.
struct RegionLayout {
  uint32_t num_pages = 0;
  uint32_t header_pages = 0;
  uint32_t page_size = 0;

  uint64_t len() const noexcept {
    return (uint64_t{header_pages} + num_pages) * uint64_t{page_size};
  }
  bool operator==(const RegionLayout&) const = default;
};

// The regions of a file: `full_regions` full regions, then an optional smaller trailing one.
struct FileLayout {
  RegionLayout full_region;
  uint32_t full_regions = 0;
  std::optional<RegionLayout> trailing_region;

  uint32_t num_regions() const noexcept { return full_regions + (trailing_region ? 1 : 0); }
  // The layout of region `region` (the trailing one last).
  RegionLayout region_layout(uint32_t region) const;
  bool operator==(const FileLayout&) const = default;
};

struct FileHeader {
  std::array<CommitSlot, 2> slots;
  uint8_t primary_slot = 0;  // 0 or 1
  uint32_t page_size = 0;
  uint32_t region_header_pages = 0;
  uint32_t region_max_data_pages = 0;
  uint32_t full_region_count = 0;
  uint32_t trailing_region_data_pages = 0;  // 0: no trailing region
  bool recovery_required = false;
  bool two_phase_commit = false;
  // Flag bit 3, kept for the page manager's multi-process mode and written back as read.
  bool multi_process_flag = false;
  // Set when the header is read: whether each slot failed its checksum.
  bool primary_corrupted = false;
  bool secondary_corrupted = false;

  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& secondary() { return slots[primary_slot ^ 1]; }
  const CommitSlot& secondary() const { return slots[primary_slot ^ 1]; }
};

// Checks, in order: magic, page size equal to `expected_page_size`, region data and header page
// counts, and (unless recovery is required) the region counts; then reads both slots.
std::expected<FileHeader, OpenError> read_database_header(
    std::span<const uint8_t, kDatabaseHeaderSize> bytes, uint32_t expected_page_size);
// The 320 stored bytes; with `with_magic` false the magic is written as zeros.
std::array<uint8_t, kDatabaseHeaderSize> write_database_header(const FileHeader& header,
                                                               bool with_magic);

// The layout the header records (untrusted while recovery is required).
FileLayout header_layout(const FileHeader& header);
// Stores the layout's region counts; its geometry must be the header's, else the process ends.
void header_set_layout(FileHeader& header, const FileLayout& layout);

// The file length the layout occupies (saturating at 2^64 - 1); needs at least one region.
uint64_t layout_file_length(const FileLayout& layout);
// The smallest layout whose data pages hold `desired_usable_bytes`.
FileLayout layout_for_usable_bytes(uint64_t desired_usable_bytes, uint32_t page_capacity,
                                   uint32_t header_pages, uint32_t page_size);
// The layout that a file of `file_length` bytes with the header's geometry has, or Corrupted
// when no layout has that length.
StoreResult<FileLayout> layout_from_file_length(const FileHeader& header, uint64_t file_length);

// Reconciles a freshly read header with the file's length, then chooses the slot to trust.
// True ("clean") when neither the layout nor the primary slot had to change.
StoreResult<bool> header_check_layout(FileHeader& header, uint64_t file_length);
// Picks the slot to trust; true when the primary is kept, false when the secondary took its
// place. Corrupted when no slot can be trusted.
StoreResult<bool> choose_primary_slot(FileHeader& header);

}  // namespace kelm
