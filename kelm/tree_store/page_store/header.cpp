/*
 * Converts the 320-byte header between bytes and FileHeader, and reconciles its region counts and
 * commit slots with the file. At open, read_database_header decodes the fields and both slots;
 * header_check_layout then compares the recorded layout with the file length, updates the counts
 * if needed and picks the primary slot. layout_file_length and layout_from_file_length assume the
 * same arrangement, one leading page and then the regions, so they must change together. Broken
 * preconditions in memory end the process through ombrik::fatal.
 */
#include "kelm/tree_store/page_store/header.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "kelm/tree_store/page_store/le.hpp"

namespace kelm {

namespace {

using u128 = unsigned __int128;

constexpr uint32_t kMaxRegionPages = 0x100000;

// Commit slot fields.
constexpr size_t kSlotVersion = 0;
constexpr size_t kSlotDataPresent = 1;
constexpr size_t kSlotSystemPresent = 2;
constexpr size_t kSlotDataRoot = 8;
constexpr size_t kSlotSystemRoot = 40;
constexpr size_t kSlotTransactionId = 104;
// Also the length of the hashed prefix: bytes 0 to 111 are covered and the 16-byte result fills
// the slot's last bytes.
constexpr size_t kSlotChecksum = 112;

// Header fields.
constexpr size_t kFlags = 9;
constexpr size_t kPageSize = 12;
constexpr size_t kRegionHeaderPages = 16;
constexpr size_t kRegionMaxDataPages = 20;
constexpr size_t kFullRegions = 24;
constexpr size_t kTrailingPages = 28;

// Must stay bit 0, because the masked flag is used directly as the slot index.
constexpr uint8_t kPrimaryBit = 1;
constexpr uint8_t kRecoveryBit = 2;
constexpr uint8_t kTwoPhaseBit = 4;
constexpr uint8_t kMultiProcessBit = 8;

uint64_t saturate(u128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<uint64_t>(v);
}

uint32_t to_u32(uint64_t v) {
  if (v > std::numeric_limits<uint32_t>::max()) {
    ombrik::fatal("called `Result::unwrap()` on an `Err` value");
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// The version is tested before the checksum, so an unsupported version byte fails the read even
// when the checksum would not match either.
std::expected<CommitSlot, OpenError> read_commit_slot(std::span<const uint8_t, kCommitSlotSize> b) {
  const uint8_t version = b[kSlotVersion];
  if (version == 1 || version == 2) {
    return std::unexpected(OpenError::upgrade_required(version));
  }
  if (version != kFileFormatVersion) {
    return std::unexpected(OpenError(StoreError::corrupted(
        fmt::format("Expected file format version <= {}, found {}", kFileFormatVersion, version))));
  }
  CommitSlot slot;
  slot.version = version;
  // Roots are decoded before the checksum is compared, so they can be relied on only once
  // `corrupted` is known to be false.
  if (b[kSlotDataPresent] != 0) {
    slot.data_root =
        TreeHeader::from_bytes(b.subspan<kSlotDataRoot, TreeHeader::kSerializedSize>());
  }
  if (b[kSlotSystemPresent] != 0) {
    slot.system_root =
        TreeHeader::from_bytes(b.subspan<kSlotSystemRoot, TreeHeader::kSerializedSize>());
  }
  slot.transaction_id = le::u64(b, kSlotTransactionId);
  const Checksum stored = Checksum::from_bytes(b.subspan<kSlotChecksum, 16>());
  if (stored != xxh3_128(b.first<kSlotChecksum>())) {
    slot.corrupted = true;
    std::copy(b.begin(), b.end(), slot.raw.begin());
  }
  return slot;
}

// While `corrupted` is set, changes to the other fields are not written. Encoding such a slot
// afresh would give damaged contents a matching checksum, and the next open would accept them.
std::array<uint8_t, kCommitSlotSize> write_commit_slot(const CommitSlot& slot) {
  if (slot.corrupted) {
    return slot.raw;
  }
  if (slot.version != kFileFormatVersion) {
    ombrik::fatal(fmt::format("assertion `left == right` failed: left: {}, right: {}", slot.version,
                              kFileFormatVersion));
  }
  // Zero-filled so that gaps and absent roots have fixed bytes, which the checksum covers too.
  std::array<uint8_t, kCommitSlotSize> out{};
  const std::span<uint8_t, kCommitSlotSize> b(out);
  b[kSlotVersion] = slot.version;
  if (slot.data_root) {
    b[kSlotDataPresent] = 1;
    slot.data_root->to_bytes(b.subspan<kSlotDataRoot, TreeHeader::kSerializedSize>());
  }
  if (slot.system_root) {
    b[kSlotSystemPresent] = 1;
    slot.system_root->to_bytes(b.subspan<kSlotSystemRoot, TreeHeader::kSerializedSize>());
  }
  le::put_u64(b, kSlotTransactionId, slot.transaction_id);
  xxh3_128(b.first<kSlotChecksum>()).to_bytes(b.subspan<kSlotChecksum, 16>());
  return out;
}

RegionLayout FileLayout::region_layout(uint32_t region) const {
  if (region < full_regions) {
    return full_region;
  }
  if (region == full_regions && trailing_region) {
    return *trailing_region;
  }
  ombrik::fatal(fmt::format("region {} is outside a layout of {} regions", region, num_regions()));
}

std::expected<FileHeader, OpenError> read_database_header(
    std::span<const uint8_t, kDatabaseHeaderSize> b, uint32_t expected_page_size) {
  auto fail = [](std::string text) {
    return std::unexpected(OpenError(StoreError::corrupted(std::move(text))));
  };
  if (!std::equal(kMagicNumber.begin(), kMagicNumber.end(), b.begin())) {
    return fail("Invalid magic number");
  }
  FileHeader h;
  const uint8_t flags = b[kFlags];
  h.primary_slot = flags & kPrimaryBit;
  h.recovery_required = (flags & kRecoveryBit) != 0;
  h.two_phase_commit = (flags & kTwoPhaseBit) != 0;
  h.multi_process_flag = (flags & kMultiProcessBit) != 0;
  h.page_size = le::u32(b, kPageSize);
  h.region_header_pages = le::u32(b, kRegionHeaderPages);
  h.region_max_data_pages = le::u32(b, kRegionMaxDataPages);
  h.full_region_count = le::u32(b, kFullRegions);
  h.trailing_region_data_pages = le::u32(b, kTrailingPages);
  if (h.page_size != expected_page_size) {
    return fail(fmt::format("Database page size {} does not match expected {}", h.page_size,
                            expected_page_size));
  }
  // With a nonzero page size, the lower bound keeps the region length nonzero;
  // layout_from_file_length divides by it.
  if (h.region_max_data_pages < 1 || h.region_max_data_pages > kMaxRegionPages) {
    return fail(fmt::format("Invalid region data page count: {}", h.region_max_data_pages));
  }
  if (h.region_header_pages > kMaxRegionPages) {
    return fail(fmt::format("Invalid region header page count: {}", h.region_header_pages));
  }
  // With recovery required the recorded counts go unchecked, because header_check_layout replaces
  // them with counts computed from the file length.
  if (!h.recovery_required) {
    if (h.trailing_region_data_pages > h.region_max_data_pages) {
      return fail(fmt::format("Trailing region data pages {} exceed region max {}",
                              h.trailing_region_data_pages, h.region_max_data_pages));
    }
    // The number of regions minus one, wrapping for a header with no region at all.
    const uint32_t last_region =
        h.trailing_region_data_pages > 0 ? h.full_region_count : h.full_region_count - 1;
    // Rejects both too many regions and none. No region at all gives 0xFFFFFFFF here, which is
    // over the limit; 0x100000 full regions give 0xFFFFF and pass, but a trailing region on top
    // fails. layout_file_length needs the at least one region this ensures.
    if (last_region >= kMaxRegionPages) {
      return fail(fmt::format("Invalid region count: full_regions={}, trailing_data_pages={}",
                              h.full_region_count, h.trailing_region_data_pages));
    }
  }
  for (int i = 0; i < 2; ++i) {
    auto slot = read_commit_slot(b.subspan(kCommitSlotOffsets[i]).first<kCommitSlotSize>());
    if (!slot) {
      return std::unexpected(slot.error());
    }
    h.slots[i] = std::move(*slot);
  }
  // These keep the roles as read: choose_primary_slot may flip primary_slot without updating them,
  // and consults each slot's own mark.
  h.primary_corrupted = h.primary().corrupted;
  h.secondary_corrupted = h.secondary().corrupted;
  return h;
}

std::array<uint8_t, kDatabaseHeaderSize> write_database_header(const FileHeader& h,
                                                               bool with_magic) {
  // A larger value would spill into the other flags: 2 would set the recovery bit.
  if (h.primary_slot > 1) {
    ombrik::fatal("assertion failed: primary slot is 0 or 1");
  }
  std::array<uint8_t, kDatabaseHeaderSize> out{};
  const std::span<uint8_t, kDatabaseHeaderSize> b(out);
  if (with_magic) {
    std::copy(kMagicNumber.begin(), kMagicNumber.end(), out.begin());
  }
  b[kFlags] = static_cast<uint8_t>(h.primary_slot | (h.recovery_required ? kRecoveryBit : 0) |
                                   (h.two_phase_commit ? kTwoPhaseBit : 0) |
                                   (h.multi_process_flag ? kMultiProcessBit : 0));
  le::put_u32(b, kPageSize, h.page_size);
  le::put_u32(b, kRegionHeaderPages, h.region_header_pages);
  le::put_u32(b, kRegionMaxDataPages, h.region_max_data_pages);
  le::put_u32(b, kFullRegions, h.full_region_count);
  le::put_u32(b, kTrailingPages, h.trailing_region_data_pages);
  for (int i = 0; i < 2; ++i) {
    const auto slot = write_commit_slot(h.slots[i]);
    std::copy(slot.begin(), slot.end(), out.begin() + kCommitSlotOffsets[i]);
  }
  return out;
}

FileLayout header_layout(const FileHeader& h) {
  FileLayout layout;
  layout.full_region = RegionLayout{h.region_max_data_pages, h.region_header_pages, h.page_size};
  layout.full_regions = h.full_region_count;
  if (h.trailing_region_data_pages > 0) {
    layout.trailing_region =
        RegionLayout{h.trailing_region_data_pages, h.region_header_pages, h.page_size};
  }
  return layout;
}

void header_set_layout(FileHeader& h, const FileLayout& layout) {
  // The header stores one geometry for all regions, so a layout with another could not be rebuilt
  // from its counts.
  const RegionLayout full{h.region_max_data_pages, h.region_header_pages, h.page_size};
  if (layout.full_region != full) {
    ombrik::fatal("assertion `left == right` failed: layout geometry differs from the header's");
  }
  if (layout.trailing_region && (layout.trailing_region->header_pages != h.region_header_pages ||
                                 layout.trailing_region->page_size != h.page_size)) {
    ombrik::fatal("assertion `left == right` failed: trailing region geometry differs");
  }
  h.full_region_count = layout.full_regions;
  h.trailing_region_data_pages = layout.trailing_region ? layout.trailing_region->num_pages : 0;
}

uint64_t layout_file_length(const FileLayout& layout) {
  const uint32_t regions = layout.num_regions();
  if (regions == 0) {
    ombrik::fatal("assertion failed: a layout needs at least one region");
  }
  // The last region is added separately as it may be shorter. With 4096-byte pages, 1 header page,
  // 10 data pages, 2 full regions and 3 trailing pages, the sum is 1 + 2 * 11 + 4 = 27 pages, or
  // 110592 bytes.
  const RegionLayout last = layout.trailing_region ? *layout.trailing_region : layout.full_region;
  // Clamped because a wrapped sum could come out small enough for a short file to pass.
  return saturate(u128{layout.full_region.page_size} +
                  u128{regions - 1} * u128{layout.full_region.len()} + u128{last.len()});
}

// Fills whole regions first and rounds the rest up to pages. With 10 pages of 4096 bytes per
// region, 50000 bytes give one full region of 40960 and 9040 bytes over, so 3 trailing pages.
// Capacity and page size must be nonzero, as the code divides by them.
FileLayout layout_for_usable_bytes(uint64_t wanted, uint32_t page_capacity, uint32_t header_pages,
                                   uint32_t page_size) {
  const uint64_t region_bytes = uint64_t{page_capacity} * page_size;
  FileLayout layout;
  layout.full_region = RegionLayout{page_capacity, header_pages, page_size};
  auto trailing = [&](uint64_t bytes) {
    return RegionLayout{to_u32((bytes + page_size - 1) / page_size), header_pages, page_size};
  };
  if (wanted < region_bytes) {
    layout.trailing_region = trailing(wanted);
  } else {
    layout.full_regions = to_u32(wanted / region_bytes);
    if (wanted % region_bytes != 0) {
      layout.trailing_region = trailing(wanted % region_bytes);
    }
  }
  return layout;
}

// Splits the length after the first page into full regions and a remainder, then rebuilds the
// length and requires an exact match. With 4096-byte pages, 1 header page and 10 data pages,
// 110592 bytes give 2 regions of 45056 and 16384 over, so 3 trailing data pages. A file of 24
// pages leaves one page over, too few for a region; the rebuilt 23 pages do not match.
StoreResult<FileLayout> layout_from_file_length(const FileHeader& h, uint64_t file_length) {
  const u128 p = h.page_size;
  const u128 hp = h.region_header_pages;
  const u128 d = h.region_max_data_pages;
  const u128 r = (hp + d) * p;
  const u128 len = file_length;
  if (len > u128{kMaxRegions} * r + p) {
    return corrupted(fmt::format(
        "File length requires more regions than are addressable: file_len={}", file_length));
  }
  // The minimum is the first page, one region's header pages and one data page; it also keeps `len
  // - p` from wrapping.
  if (len < p * (hp + 2)) {
    return corrupted(
        fmt::format("File truncated below the minimum layout: file_len={}", file_length));
  }
  const u128 full = (len - p) / r;
  const u128 rest = (len - p) % r;
  u128 trailing = 0;
  const bool has_trailing = rest >= p * (hp + 1);
  if (has_trailing) {
    // Rounds down, so a partial page is dropped here and caught by the comparison with `expected`.
    // The result stays below a full region's data pages.
    trailing = (rest - p * hp) / p;
  }
  const u128 expected = p * (1 + full * (hp + d) + (has_trailing ? hp + trailing : 0));
  if (len != expected) {
    return corrupted(fmt::format(
        "File length does not correspond to a valid region layout: file_len={}", file_length));
  }
  FileLayout layout;
  layout.full_region = RegionLayout{h.region_max_data_pages, h.region_header_pages, h.page_size};
  layout.full_regions = static_cast<uint32_t>(full);
  if (has_trailing) {
    layout.trailing_region =
        RegionLayout{static_cast<uint32_t>(trailing), h.region_header_pages, h.page_size};
  }
  return layout;
}

// Under two-phase commit only the recorded primary is considered, and the secondary never replaces
// it. Otherwise an intact slot beats a corrupted one, and of two intact slots the higher
// transaction id wins: 7 gives way to 8, while equal ids keep the primary.
StoreResult<bool> choose_primary_slot(FileHeader& h) {
  if (h.two_phase_commit) {
    if (h.primary().corrupted) {
      return corrupted("Primary is corrupted despite 2-phase commit");
    }
    return true;
  }
  if (h.primary().corrupted) {
    if (h.secondary().corrupted) {
      return corrupted("Both commit slots are corrupted");
    }
    h.primary_slot ^= 1;
    return false;
  }
  if (h.secondary().corrupted || h.primary().transaction_id >= h.secondary().transaction_id) {
    return true;
  }
  h.primary_slot ^= 1;
  return false;
}

// Changes the region counts and primary_slot in place; if the slot choice fails, the counts may
// already have been updated.
StoreResult<bool> header_check_layout(FileHeader& h, uint64_t file_length) {
  if (h.recovery_required) {
    auto layout = layout_from_file_length(h, file_length);
    if (!layout) {
      return std::unexpected(layout.error());
    }
    // Must be compared before header_set_layout overwrites the recorded counts.
    const bool same_layout = layout->full_regions == h.full_region_count &&
                             (layout->trailing_region ? layout->trailing_region->num_pages : 0) ==
                                 h.trailing_region_data_pages;
    header_set_layout(h, *layout);
    auto kept = choose_primary_slot(h);
    if (!kept) {
      return std::unexpected(kept.error());
    }
    return same_layout && *kept;
  }
  const uint64_t stored_length = layout_file_length(header_layout(h));
  if (file_length < stored_length) {
    return corrupted(fmt::format("File truncated below stored layout: file_len={}, layout_len={}",
                                 file_length, stored_length));
  }
  if (file_length > stored_length) {
    auto layout = layout_from_file_length(h, file_length);
    if (!layout) {
      return std::unexpected(layout.error());
    }
    header_set_layout(h, *layout);
  }
  auto kept = choose_primary_slot(h);
  if (!kept) {
    return std::unexpected(kept.error());
  }
  // `stored_length` still describes the layout as read, so a file that had grown gives false
  // although the counts now agree with it.
  return file_length == stored_length && *kept;
}

}  // namespace kelm
