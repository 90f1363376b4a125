// The database header: byte layout, the checks made when reading it, commit slots, the region
// layout against the file length and the choice of the slot to trust.
#include "kelm/tree_store/page_store/header.hpp"

#include <gtest/gtest.h>

#include "kelm/tree_store/page_store/le.hpp"
#include "kelm/tree_store/page_store/tests/test_util.hpp"

namespace kelm {
namespace {

// Checks how the database header is written, read back and matched to the real file length. A
// wrong magic number, geometry or slot version refuses the whole header, while a commit slot with
// a wrong checksum is merely marked as corrupted. choose_primary_slot works from those marks, the
// transaction ids and the two-phase flag, and may switch the primary in place. header_check_layout
// also settles the primary, compares the stored region counts with the file length, and returns
// true when the header needed no change.
constexpr uint32_t kPage = 4096;

// Slot 0 is the primary by default and has transaction 7, while slot 1 has the newer 9; several
// tests depend on this. Each slot has one of its two roots, so both present and absent roots are
// encoded.
FileHeader sample_header() {
  FileHeader h;
  h.page_size = kPage;
  h.region_header_pages = 2;
  h.region_max_data_pages = 16;
  h.full_region_count = 3;
  h.trailing_region_data_pages = 5;
  h.slots[0].transaction_id = 7;
  h.slots[0].data_root = TreeHeader{{1, 2, 3}, {4, 5}, 6};
  h.slots[1].transaction_id = 9;
  h.slots[1].system_root = TreeHeader{{0, 9, 0}, {1, 1}, 2};
  return h;
}

using HeaderBytes = std::array<uint8_t, kDatabaseHeaderSize>;

// Turns success into the text "(read)", so that one string comparison serves accepted and refused
// headers alike.
std::string read_error(const HeaderBytes& b, uint32_t page_size = kPage) {
  auto h = read_database_header(b, page_size);
  return h ? std::string("(read)") : h.error().text();
}

TEST(HeaderTest, ByteLayout) {
  FileHeader h = sample_header();
  h.primary_slot = 1;
  h.two_phase_commit = true;
  // The second argument decides whether a valid magic number is written; MagicIsChecked passes
  // false and gets a header that is refused.
  const HeaderBytes b = write_database_header(h, true);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 9),
            testing::concat({testing::bytes("kelm"), testing::hex("1A 0A A9 0D 0A")}));
  // Bit 0 stands for primary slot 1 and bit 2 for two-phase commit.
  EXPECT_EQ(b[9], 0b101);
  // Two zero bytes are followed by the page size at 12, region header pages at 16, data pages per
  // region at 20, full regions at 24 and trailing data pages at 28. GeometryChecks patches the
  // header by these offsets.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 10, b.begin() + 32),
            testing::hex("0000 00100000 02000000 10000000 03000000 05000000"));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 32, b.begin() + 64), testing::zeros(32));
  for (int slot = 0; slot < 2; ++slot) {
    const auto expected = write_commit_slot(h.slots[slot]);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), b.begin() + kCommitSlotOffsets[slot]))
        << slot;
  }
  // Slot 0: version, presence bytes, data root at 8, transaction id at 104, checksum at 112.
  const uint8_t* s0 = b.data() + 64;
  EXPECT_EQ(s0[0], 3);
  EXPECT_EQ(s0[1], 1);
  EXPECT_EQ(s0[2], 0);
  EXPECT_EQ(le::load<uint64_t>(s0 + 8), (PageNumber{1, 2, 3}.to_u64()));
  EXPECT_EQ(le::load<uint64_t>(s0 + 104), 7u);
  // The checksum covers the 112 bytes before it, version and transaction id included, so changing
  // one of them without a new checksum marks the slot as corrupted.
  const Checksum sum = xxh3_128(std::span(s0, 112));
  EXPECT_EQ(le::load<uint64_t>(s0 + 112), sum.low);
  EXPECT_EQ(le::load<uint64_t>(s0 + 120), sum.high);

  auto back = read_database_header(b, kPage);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->primary_slot, 1);
  EXPECT_TRUE(back->two_phase_commit);
  EXPECT_FALSE(back->recovery_required);
  EXPECT_EQ(back->slots[0].data_root, h.slots[0].data_root);
  EXPECT_EQ(back->slots[1].system_root, h.slots[1].system_root);
  EXPECT_FALSE(back->slots[1].data_root);
  EXPECT_EQ(back->slots[1].transaction_id, 9u);
  EXPECT_EQ(write_database_header(*back, true), b);
}

TEST(HeaderTest, FlagBits) {
  struct Case {
    uint8_t flags;
    uint8_t primary;
    bool recovery, two_phase, bit3;
  };
  // The first four rows set one bit each, so two swapped flags cannot go unnoticed as they would
  // in the last row alone.
  const Case cases[] = {
      {0b0001, 1, false, false, false}, {0b0010, 0, true, false, false},
      {0b0100, 0, false, true, false},  {0b1000, 0, false, false, true},
      {0b1111, 1, true, true, true},
  };
  for (const auto& c : cases) {
    FileHeader h = sample_header();
    h.primary_slot = c.primary;
    h.recovery_required = c.recovery;
    h.two_phase_commit = c.two_phase;
    h.multi_process_flag = c.bit3;
    const HeaderBytes b = write_database_header(h, true);
    EXPECT_EQ(b[9], c.flags);
    auto back = read_database_header(b, kPage);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->primary_slot, c.primary);
    EXPECT_EQ(back->recovery_required, c.recovery);
    EXPECT_EQ(back->two_phase_commit, c.two_phase);
    EXPECT_EQ(back->multi_process_flag, c.bit3);
  }
}

TEST(HeaderTest, MagicIsChecked) {
  const HeaderBytes good = write_database_header(sample_header(), true);
  // Altering each of the nine bytes in turn shows that the whole magic number counts, not just its
  // readable start.
  for (size_t i = 0; i < 9; ++i) {
    HeaderBytes b = good;
    b[i] ^= 0x20;
    EXPECT_EQ(read_error(b), "DB corrupted: Invalid magic number") << i;
  }
  EXPECT_EQ(read_error(write_database_header(sample_header(), false)),
            "DB corrupted: Invalid magic number");
}

TEST(HeaderTest, GeometryChecks) {
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    bool recovery;
    const char* error;  // null: accepted
  };
  // Both page counts may reach 2^20 (0x100000) and are refused one above it. 2^20 full regions
  // plus the trailing one make 2^20 + 1, which is too many. With recovery required, the limits on
  // trailing pages and region count are not applied, because these values are worked out again
  // from the file length.
  const Case cases[] = {
      {"page size", 12, 8192, false,
       "DB corrupted: Database page size 8192 does not match expected 4096"},
      {"no data pages", 20, 0, false, "DB corrupted: Invalid region data page count: 0"},
      {"too many data pages", 20, 0x100001, false,
       "DB corrupted: Invalid region data page count: 1048577"},
      {"largest data pages", 20, 0x100000, false, nullptr},
      {"too many header pages", 16, 0x100001, false,
       "DB corrupted: Invalid region header page count: 1048577"},
      {"largest header pages", 16, 0x100000, false, nullptr},
      {"trailing above maximum", 28, 17, false,
       "DB corrupted: Trailing region data pages 17 exceed region max 16"},
      {"trailing above maximum, recovering", 28, 17, true, nullptr},
      {"too many regions", 24, 0x100000, false,
       "DB corrupted: Invalid region count: full_regions=1048576, trailing_data_pages=5"},
      {"too many regions, recovering", 24, 0x100000, true, nullptr},
  };
  for (const auto& c : cases) {
    FileHeader h = sample_header();
    h.recovery_required = c.recovery;
    HeaderBytes b = write_database_header(h, true);
    // The value is patched into the finished bytes. These fields lie before the commit slots,
    // outside both slot checksums, so the geometry check is what has to catch them.
    le::put_u32(b, c.at, c.value);
    EXPECT_EQ(read_error(b), c.error ? c.error : "(read)") << c.what;
  }
  // 2^20 full regions and no trailing one is the largest layout; no region at all is refused.
  FileHeader h = sample_header();
  h.trailing_region_data_pages = 0;
  h.full_region_count = 0x100000;
  EXPECT_EQ(read_error(write_database_header(h, true)), "(read)");
  h.full_region_count = 0;
  EXPECT_EQ(read_error(write_database_header(h, true)),
            "DB corrupted: Invalid region count: full_regions=0, trailing_data_pages=0");
}

TEST(CommitSlotTest, Versions) {
  struct Case {
    uint8_t version;
    const char* error;
  };
  const Case cases[] = {
      {1, "Manual upgrade required. Expected file format version 3, but file is version 1"},
      {2, "Manual upgrade required. Expected file format version 3, but file is version 2"},
      {0, "DB corrupted: Expected file format version <= 3, found 0"},
      {4, "DB corrupted: Expected file format version <= 3, found 4"},
  };
  for (const auto& c : cases) {
    HeaderBytes b = write_database_header(sample_header(), true);
    // Byte 192 is the version of slot 1, the secondary here. Its checksum is not renewed, yet the
    // version error comes back, so the version has to be judged before the checksum. One slot with
    // a wrong version is enough to refuse the header.
    b[192] = c.version;
    auto h = read_database_header(b, kPage);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().text(), c.error);
    // Versions 1 and 2 have their own error kind, so a caller can tell an old file from a damaged
    // one.
    EXPECT_EQ(h.error().kind(), c.version <= 2 && c.version > 0 ? OpenError::Kind::UpgradeRequired
                                                                : OpenError::Kind::Storage);
  }
}

TEST(CommitSlotTest, DamagedSlotIsMarkedAndKeptByteForByte) {
  const HeaderBytes good = write_database_header(sample_header(), true);
  // These offsets lie within the 112 checksummed bytes; 104 and 111 are the two ends of the
  // transaction id. Byte 0 is left out because a changed version is refused, not marked.
  for (size_t at : {1u, 8u, 50u, 104u, 111u}) {
    for (int slot = 0; slot < 2; ++slot) {
      HeaderBytes b = good;
      b[kCommitSlotOffsets[slot] + at] ^= 0x04;
      auto h = read_database_header(b, kPage);
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_EQ(h->slots[slot].corrupted, true);
      EXPECT_EQ(h->slots[slot ^ 1].corrupted, false);
      // The primary is slot 0 here, so damage to slot 0 has to be reported as damage to the
      // primary.
      EXPECT_EQ(h->primary_corrupted, slot == 0);
      EXPECT_EQ(h->secondary_corrupted, slot == 1);
      // A damaged slot has to be written back with its old bytes. Encoding it afresh would give it
      // a matching checksum and hide the damage.
      EXPECT_EQ(write_database_header(*h, true), b) << at;
    }
  }
  // A damaged checksum marks the slot too.
  HeaderBytes b = good;
  // Offset 120 is the first byte of the checksum's high half, so a match in the low half alone is
  // not enough.
  b[64 + 120] ^= 1;
  auto h = read_database_header(b, kPage);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->slots[0].corrupted);
}

// kept says whether the stored primary stays the primary. The test does not look at it when error
// is set.
struct ChooseCase {
  const char* what;
  bool two_phase;
  bool primary_damaged;
  bool secondary_damaged;
  uint64_t primary_id;
  uint64_t secondary_id;
  const char* error;  // null: a result
  bool kept;
};

TEST(ChoosePrimarySlotTest, Table) {
  // Without two-phase commit the intact slot with the higher id wins and a tie keeps the primary;
  // a damaged primary with id 9 loses to an intact 7. With two-phase commit the ids do not count:
  // the primary stays at 7 against 9, and a damaged primary is an error even though the secondary
  // is intact.
  const ChooseCase cases[] = {
      {"newer secondary wins", false, false, false, 7, 9, nullptr, false},
      {"newer primary kept", false, false, false, 9, 7, nullptr, true},
      {"equal ids keep the primary", false, false, false, 9, 9, nullptr, true},
      {"damaged secondary ignored", false, false, true, 7, 9, nullptr, true},
      {"damaged primary falls back", false, true, false, 9, 7, nullptr, false},
      {"both damaged", false, true, true, 9, 7, "DB corrupted: Both commit slots are corrupted",
       false},
      {"two-phase keeps the primary", true, false, false, 7, 9, nullptr, true},
      {"two-phase with damaged secondary", true, false, true, 7, 9, nullptr, true},
      {"two-phase with damaged primary", true, true, false, 7, 9,
       "DB corrupted: Primary is corrupted despite 2-phase commit", false},
  };
  // Each slot takes a turn as the primary, so a choice tied to slot 0 would fail.
  for (int primary = 0; primary < 2; ++primary) {
    for (const auto& c : cases) {
      FileHeader h = sample_header();
      // primary() and secondary() follow primary_slot, so it has to be set before the ids are
      // assigned through them.
      h.primary_slot = static_cast<uint8_t>(primary);
      h.two_phase_commit = c.two_phase;
      h.primary().transaction_id = c.primary_id;
      h.secondary().transaction_id = c.secondary_id;
      HeaderBytes b = write_database_header(h, true);
      // Damage the checksum of the chosen slots in the stored bytes.
      if (c.primary_damaged) {
        // The damage comes after writing because the writer computes the checksums, and it leaves
        // the slot's contents intact.
        b[kCommitSlotOffsets[primary] + 112] ^= 1;
      }
      if (c.secondary_damaged) {
        b[kCommitSlotOffsets[primary ^ 1] + 112] ^= 1;
      }
      auto read = read_database_header(b, kPage);
      ASSERT_TRUE(read);
      auto kept = choose_primary_slot(*read);
      if (c.error) {
        ASSERT_FALSE(kept) << c.what;
        EXPECT_EQ(kept.error().text(), c.error) << c.what;
        continue;
      }
      ASSERT_TRUE(kept) << c.what << ": " << kept.error().text();
      EXPECT_EQ(*kept, c.kept) << c.what;
      // choose_primary_slot changes the header it is given: when it returns false, primary_slot
      // has moved to the other slot.
      EXPECT_EQ(read->primary_slot, c.kept ? primary : primary ^ 1) << c.what;
      EXPECT_EQ(read->primary().transaction_id, c.kept ? c.primary_id : c.secondary_id);
    }
  }
}

// Changes the shape of a region. The sample's 3 full regions and 5 trailing pages stay, and a
// layout worked out from a file length does not depend on them.
FileHeader geometry(uint32_t header_pages, uint32_t data_pages) {
  FileHeader h = sample_header();
  h.region_header_pages = header_pages;
  h.region_max_data_pages = data_pages;
  return h;
}

TEST(LayoutTest, FromFileLength) {
  constexpr uint64_t P = kPage;
  const FileHeader h = geometry(2, 16);  // a region is 18 pages
  struct Case {
    uint64_t length;
    uint32_t full;
    std::optional<uint32_t> trailing;
    const char* error;
  };
  // 22 pages are the header page, one region of 18 and 3 left over, which make two region header
  // pages and one data page. 20 pages leave a single page, too few for a trailing region. Beyond
  // 2^20 full regions nothing more can be addressed, so one extra page is refused there for that
  // reason.
  const Case cases[] = {
      {P * 4, 0, 1, nullptr},  // header page, region header, one data page
      {P * 4 + 1,
       0,
       {},
       "DB corrupted: File length does not correspond to a valid region layout: file_len=16385"},
      {P * 4 - 1, 0, {}, "DB corrupted: File truncated below the minimum layout: file_len=16383"},
      {P * 19, 1, {}, nullptr},
      {P * 20,
       1,
       {},
       "DB corrupted: File length does not correspond to a valid region layout: file_len=81920"},
      {P * 22, 1, 1, nullptr},
      {P * (1 + 18 * 3 + 2 + 15), 3, 15, nullptr},
      {P * (1 + 18 * 0x100000), 0x100000, {}, nullptr},
      {P * (2 + 18 * 0x100000),
       0,
       {},
       "DB corrupted: File length requires more regions than are addressable: "
       "file_len=77309419520"},
  };
  for (const auto& c : cases) {
    auto layout = layout_from_file_length(h, c.length);
    if (c.error) {
      ASSERT_FALSE(layout) << c.length;
      EXPECT_EQ(layout.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(layout) << c.length << ": " << layout.error().text();
    EXPECT_EQ(layout->full_regions, c.full) << c.length;
    EXPECT_EQ(layout->trailing_region.has_value(), c.trailing.has_value()) << c.length;
    if (c.trailing) {
      EXPECT_EQ(layout->trailing_region->num_pages, *c.trailing);
    }
    // Computing the length from the layout has to give back the length the layout came from.
    EXPECT_EQ(layout_file_length(*layout), c.length);
  }
  // With one data page per region the minimum file is one full region.
  auto one = layout_from_file_length(geometry(2, 1), P * 4);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->full_regions, 1u);
  EXPECT_FALSE(one->trailing_region);
}

TEST(LayoutTest, ForUsableBytes) {
  struct Case {
    uint64_t wanted;
    uint32_t full;
    std::optional<uint32_t> trailing;
  };
  // Full regions are taken out before the rest is rounded up to pages. One byte less than 16 pages
  // therefore gives no full region and a trailing one of 16 pages, while exactly 16 pages give one
  // full region. For 33 pages and a byte, two full regions leave one page and a byte, which take 2
  // pages.
  const Case cases[] = {
      {1, 0, 1},
      {kPage * 16 - 1, 0, 16},
      {kPage * 16, 1, {}},
      {kPage * 33 + 1, 2, 2},
  };
  for (const auto& c : cases) {
    const FileLayout l = layout_for_usable_bytes(c.wanted, 16, 2, kPage);
    EXPECT_EQ(l.full_regions, c.full) << c.wanted;
    EXPECT_EQ(l.full_region, (RegionLayout{16, 2, kPage}));
    ASSERT_EQ(l.trailing_region.has_value(), c.trailing.has_value()) << c.wanted;
    if (c.trailing) {
      EXPECT_EQ(l.trailing_region->num_pages, *c.trailing);
    }
  }
}

TEST(LayoutTest, CheckAgainstFileLength) {
  FileHeader stored = geometry(2, 16);
  stored.full_region_count = 1;
  stored.trailing_region_data_pages = 3;
  // One header page, 18 pages for the full region and 2 + 3 for the trailing one make 24 pages, or
  // 98304 bytes.
  const uint64_t stored_len = kPage * (1 + 18 + 5);
  ASSERT_EQ(layout_file_length(header_layout(stored)), stored_len);

  {  // Same length, primary kept: clean.
    FileHeader h = stored;
    // Raises slot 0 from 7 to 9, the id of slot 1, so the tie keeps slot 0. Left at 7 it would
    // lose, as in the next block.
    h.slots[0].transaction_id = 9;
    auto clean = header_check_layout(h, stored_len);
    ASSERT_TRUE(clean);
    EXPECT_TRUE(*clean);
  }
  {  // Same length but the secondary holds a newer commit: not clean.
    FileHeader h = stored;
    auto clean = header_check_layout(h, stored_len);
    ASSERT_TRUE(clean);
    // The region counts agree, but the switch to slot 1 changed the header, so the result is
    // false.
    EXPECT_FALSE(*clean);
    EXPECT_EQ(h.primary_slot, 1);
  }
  {  // Shorter file.
    FileHeader h = stored;
    // A longer file can be adopted, but a shorter one lacks pages that the stored layout counts
    // on, so this is an error.
    auto clean = header_check_layout(h, stored_len - kPage);
    ASSERT_FALSE(clean);
    EXPECT_EQ(clean.error().text(),
              "DB corrupted: File truncated below stored layout: file_len=94208, layout_len=98304");
  }
  {  // Longer file: the layout follows the file.
    FileHeader h = stored;
    h.slots[0].transaction_id = 9;
    // 26 pages less the header page and the full region leave 7, of which 2 are region header and
    // 5 are data.
    auto clean = header_check_layout(h, stored_len + 2 * kPage);
    ASSERT_TRUE(clean);
    EXPECT_FALSE(*clean);
    EXPECT_EQ(h.full_region_count, 1u);
    EXPECT_EQ(h.trailing_region_data_pages, 5u);
  }
  {  // Recovery required: the stored counts are ignored and recomputed.
    FileHeader h = stored;
    h.slots[0].transaction_id = 9;
    h.recovery_required = true;
    // 77 full regions would need a far longer file; without the recovery flag this would be
    // refused as truncated.
    h.full_region_count = 77;
    auto clean = header_check_layout(h, stored_len);
    ASSERT_TRUE(clean);
    EXPECT_FALSE(*clean);
    EXPECT_EQ(h.full_region_count, 1u);
    EXPECT_EQ(h.trailing_region_data_pages, 3u);
    // Setting the flag again makes the second call run with it whatever the first call did to it.
    // The counts now fit the file, so the result is true: the flag alone does not make the layout
    // unclean.
    h.recovery_required = true;
    clean = header_check_layout(h, stored_len);
    ASSERT_TRUE(clean);
    EXPECT_TRUE(*clean);
  }
}

}  // namespace
}  // namespace kelm
