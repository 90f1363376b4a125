// Byte-level encodings: packed page numbers, checksums, tree headers, sub-tree values and table
// definitions.
#include <gtest/gtest.h>
#include <xxhash.h>

#include "kelm/tree_store/page_store/checksum.hpp"
#include "kelm/tree_store/page_store/page_number.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"
#include "kelm/tree_store/page_store/savepoint_record.hpp"
#include "kelm/tree_store/page_store/table_definition.hpp"
#include "kelm/tree_store/page_store/tests/test_util.hpp"
#include "kelm/tree_store/page_store/tree_header.hpp"

namespace kelm {
namespace {

using testing::concat;
using testing::hex;
using testing::zeros;

// Pins the stored bytes of the store's small records by comparing encoder output with literal
// bytes and by feeding intact or damaged bytes to the decoders. The records nest: a page number
// packs into eight bytes, a tree header puts a checksum and a length behind it, and sub-tree
// values, table definitions and savepoint records embed that header. A change to the page number
// layout therefore breaks the tests of the larger records too. Refusals are compared by their full
// text, so rewording a message breaks a test.
struct PackCase {
  PageNumber page;
  uint64_t packed;
};

// The order sits from bit 59 up, the region from bit 20 and the index in the low 20 bits. Region
// 2, index 7, order 1 gives 0x0800000000000000 + 0x200000 + 7 = 0x0800000000200007.
TEST(PageNumberTest, PacksAndUnpacks) {
  const PackCase cases[] = {
      {{0, 0, 0}, 0},
      {{3, 5, 2}, (uint64_t{2} << 59) | (uint64_t{3} << 20) | 5},
      {{2, 7, 1}, (uint64_t{1} << 59) + 2 * (uint64_t{1} << 20) + 7},
      {{0xFFFFF, 0xFFFFF, 0}, 0xFFFFFFFFFFull},
      {{0xFFFFF, 0, 20}, (uint64_t{20} << 59) | 0xFFFFF00000ull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.to_u64(), c.packed) << fmt::format("{}", c.page);
    EXPECT_EQ(page_number_from_u64(c.packed), c.page) << fmt::format("{}", c.page);
  }
}

// The index keeps 20 minus order bits, so order 2 masks 0xFFFFF down to 0x3FFFF. Unpacking has no
// error result, so code that reads stored numbers must check the order separately.
TEST(PageNumberTest, IndexIsMaskedByOrderAndHighBitsIgnored) {
  struct Case {
    uint64_t packed;
    PageNumber expected;
  };
  const Case cases[] = {
      // Order 20: only index 0 exists.
      {(uint64_t{20} << 59) | 0xFFFFF, {0, 0, 20}},
      // Order 2: an index of at most 18 bits.
      {(uint64_t{2} << 59) | 0xFFFFF, {0, 0x3FFFF, 2}},
      // Bits 40 to 58 are not part of any field.
      {(uint64_t{1} << 40) | (uint64_t{1} << 58) | 9, {0, 9, 0}},
      // Orders above 20 unpack as stored (reads refuse them); no index survives.
      {(uint64_t{31} << 59) | 0xFFFFF, {0, 0, 31}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_number_from_u64(c.packed), c.expected) << std::hex << c.packed;
  }
}

TEST(PageNumberTest, FileOffsetAndOrderLimit) {
  // Page size 4096, regions of 2 header pages and 16 data pages.
  constexpr uint64_t P = 4096, R = 18 * P, H = 2 * P;
  EXPECT_EQ(page_byte_offset({0, 0, 0}, P, R, H), P + H);
  // One header page, two regions of 18 pages, two region header pages and index 3 times 2 pages
  // make 1 + 36 + 2 + 6 = 45 pages, or byte 184320. The index counts in units of the page's own
  // order, not in base pages.
  EXPECT_EQ(page_byte_offset({2, 3, 1}, P, R, H), P + 2 * R + H + 3 * 2 * P);
  EXPECT_TRUE(check_page_order({0, 0, 20}));
  auto too_big = check_page_order(page_number_from_u64(uint64_t{21} << 59));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().text(),
            "DB corrupted: Page r0.0/21 has order greater than the maximum of 20");
}

TEST(PageNumberTest, PrintedForm) {
  EXPECT_EQ(fmt::format("{}", PageNumber{4, 17, 3}), "r4.17/3");
}

// XXH3-128 of the reference test buffer (byte i is the top byte of 2654435761 *
// 11400714785074694797^i).
TEST(ChecksumTest, MatchesReferenceValues) {
  std::vector<uint8_t> buffer(4096);
  uint64_t gen = 2654435761u;
  for (auto& b : buffer) {
    b = static_cast<uint8_t>(gen >> 56);
    // The product wraps modulo 2^64, which unsigned arithmetic defines. The seed is below 2^32, so
    // the first byte of the buffer is 0.
    gen *= 11400714785074694797ull;
  }
  struct Case {
    size_t length;
    Checksum expected;
  };
  // XXH3 has separate code for inputs of up to 240 bytes, so 240 and 241 sit on the two sides of
  // that switch.
  const Case cases[] = {
      {0, {0x6001C324468D497Full, 0x99AA06D3014798D8ull}},
      {1, {0xC44BDFF4074EECDBull, 0xA6CD5E9392000F6Aull}},
      {112, {0xCBFD9024E4B6C79Dull, 0xD1B2CF3831D419ADull}},
      {240, {0x5C9AAE94C8EBE5A0ull, 0xAA4202DAA2769DC8ull}},
      {241, {0xC5A639ECD2030E5Eull, 0x99A80ECF0ECFC647ull}},
      {4096, {0xE91206429D1F48F9ull, 0xB9CFAEA2CA5626A4ull}},
  };
  for (const auto& c : cases) {
    const auto data = std::span(buffer).first(c.length);
    EXPECT_EQ(xxh3_128(data), c.expected) << c.length;
    // The incremental path of the library gives the same value.
    XXH3_state_t* state = XXH3_createState();
    XXH3_128bits_reset(state);
    // Chunks of 37 bytes do not line up with the hash's 64-byte stripes, so the library must
    // buffer between calls; 112 bytes arrive as 37 + 37 + 37 + 1. For length 0 the digest comes
    // straight from the reset state.
    for (size_t at = 0; at < c.length; at += 37) {
      XXH3_128bits_update(state, data.data() + at, std::min<size_t>(37, c.length - at));
    }
    const XXH128_hash_t streamed = XXH3_128bits_digest(state);
    XXH3_freeState(state);
    EXPECT_EQ((Checksum{streamed.low64, streamed.high64}), c.expected) << c.length;
  }
}

TEST(ChecksumTest, StoredLowHalfFirst) {
  // Each byte's value equals its expected offset, so swapped halves or a big-endian write would
  // show at once.
  const Checksum c{0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull};
  std::array<uint8_t, 16> out{};
  c.to_bytes(out);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), hex("000102030405060708090a0b0c0d0e0f"));
  EXPECT_EQ(Checksum::from_bytes(out), c);
}

TEST(TreeHeaderTest, Bytes) {
  // The 32 bytes are the page number, the low and high checksum halves and the length, eight
  // little-endian bytes each.
  const TreeHeader header{{2, 7, 1}, {0x1122334455667788ull, 0x99}, 0x0102};
  const auto b = header.to_bytes();
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()),
            hex("0700200000000008 8877665544332211 9900000000000000 0201000000000000"));
  EXPECT_EQ(TreeHeader::from_bytes(b), header);
}

TEST(TreeHeaderTest, SubtreeValue) {
  // One leading byte of 3 precedes the 32 header bytes, 33 in total. The second 03 is the packed
  // page number r0.3/0.
  const auto v = encode_subtree_value(TreeHeader{{0, 3, 0}, {}, 2});
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()),
            concat({hex("03 0300000000000000"), zeros(16), hex("0200000000000000")}));
}

// Root, fixed sizes and alignments keep their defaults, which encode as absent, absent and 1. The
// damage tests rely on the offsets of the resulting 75-byte record.
TableDefinition str_bytes_table() {
  TableDefinition d;
  d.key_type = TypeName::internal("&str");
  d.value_type = TypeName::internal("&[u8]");
  return d;
}

// The fixed part takes 64 bytes. An absent root or size still occupies its zeroed space, so later
// offsets do not move. The key name length of 5 counts the classification byte plus the four
// characters of &str; the value name has no length and runs to the end of the record.
TEST(TableDefinitionTest, NewNormalTableBytes) {
  const std::vector<uint8_t> expected = concat({
      hex("03"),
      zeros(8),
      hex("00"),
      zeros(32),
      hex("00 00000000 00 00000000"),
      hex("01000000 01000000 05000000"),
      hex("01"),
      testing::bytes("&str"),
      hex("01"),
      testing::bytes("&[u8]"),
  });
  ASSERT_EQ(expected.size(), 75u);
  EXPECT_EQ(encode_table_definition(str_bytes_table()), expected);

  TableDefinition multimap = str_bytes_table();
  multimap.table_type = TableType::Multimap;
  auto multimap_bytes = expected;
  multimap_bytes[0] = 4;
  EXPECT_EQ(encode_table_definition(multimap), multimap_bytes);
}

TEST(TableDefinitionTest, RootAndFixedSizesAtTheirOffsets) {
  TableDefinition d;
  d.table_length = 9;
  d.root = TreeHeader{{2, 7, 1}, {5, 6}, 9};
  d.fixed_key_size = 5;
  d.fixed_value_size = 16;
  d.key_alignment = 2;
  d.value_alignment = 8;
  d.key_type = TypeName::internal("kelm::AllocatorStateKey");
  d.value_type = TypeName::application("my::Value");
  const auto b = encode_table_definition(d);
  ASSERT_GE(b.size(), 64u);
  // Byte 0 is the kind, bytes 1 to 8 the table length and byte 9 the root flag, so the root header
  // fills bytes 10 to 41.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 1, b.begin() + 10), hex("0900000000000000 01"));
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 10, b.begin() + 18), hex("0700200000000008"));
  // Each fixed size is a flag byte and four size bytes. The last field, 0x18 = 24, is the
  // classification byte plus the 23 characters of the key type name, which puts the value's
  // classification at 64 + 24 = 88.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 42, b.begin() + 64),
            hex("01 05000000 01 10000000 02000000 08000000 18000000"));
  EXPECT_EQ(b[64], 1);  // classification 0, stored plus one
  EXPECT_EQ(b[88], 2);  // an application's type: classification 1
  auto back = decode_table_definition(b);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, d);
}

TEST(TableDefinitionTest, DecodeRefusesDamagedRecords) {
  const auto good = encode_table_definition(str_bytes_table());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* text;
  };
  // Changes one byte in a copy of the valid record, so that each refusal has a single cause.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // Byte 60 is the low byte of the key name length: 200 exceeds the 11 bytes behind the fixed
  // part, and 0 leaves no room even for a classification. Byte 66 is the second character of the
  // key name, and 0xFF cannot occur in UTF-8. A record of 63 bytes is one short of the fixed part.
  const Case cases[] = {
      {"empty", {}, "DB corrupted: Table definition is empty"},
      {"older layout 1", with(0, 1),
       "DB corrupted: Table definition of kind 1 uses an older layout that is not read"},
      {"older layout 2", with(0, 2),
       "DB corrupted: Table definition of kind 2 uses an older layout that is not read"},
      {"unknown kind", with(0, 7), "DB corrupted: Invalid table kind 7"},
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 63),
       "DB corrupted: Table definition of 63 bytes is too short"},
      {"key name past end", with(60, 200),
       "DB corrupted: Key type name of 200 bytes runs past the table definition"},
      {"empty key name", with(60, 0), "DB corrupted: Empty type name"},
      {"classification 0", with(64, 0), "DB corrupted: Invalid type name classification 0"},
      {"classification 5", with(69, 5), "DB corrupted: Invalid type name classification 5"},
      {"not UTF-8", with(66, 0xFF), "DB corrupted: Type name is not valid UTF-8"},
      {"root flag 2", with(9, 2), "DB corrupted: Invalid root flag 2 in table definition"},
  };
  for (const auto& c : cases) {
    auto d = decode_table_definition(c.bytes);
    ASSERT_FALSE(d) << c.what;
    EXPECT_EQ(d.error().text(), c.text) << c.what;
  }
  // Classifications 2 and 3 are read.
  auto d = decode_table_definition(with(64, 4));
  ASSERT_TRUE(d);
  // The stored byte is one higher than the classification, so 4 reads as 3, while the table above
  // refuses a stored 5.
  EXPECT_EQ(d->key_type.classification, 3);
}

// The record is a version byte of 3, 16 data bytes, a root flag at byte 17 and a tree header from
// byte 18, 50 bytes in all.
TEST(SavepointRecordTest, Decode) {
  const TreeHeader root{{1, 9, 0}, {0xAA, 0xBB}, 12};
  std::vector<uint8_t> good =
      concat({hex("03"), hex("000102030405060708090a0b0c0d0e0f"), hex("01")});
  const auto r = root.to_bytes();
  good.insert(good.end(), r.begin(), r.end());
  ASSERT_EQ(good.size(), 50u);
  auto record = savepoint_record_decode(good);
  ASSERT_TRUE(record) << record.error().text();
  EXPECT_EQ(record->data[15], 0x0f);
  EXPECT_EQ(record->root, root);

  auto without_root = good;
  // The length stays 50 and the old header bytes remain in place, so the decoder must go by the
  // flag and ignore them.
  without_root[17] = 0;
  record = savepoint_record_decode(without_root);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->root);

  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // The length is fixed: 49 and 51 bytes are both refused, even though the 51-byte record begins
  // with a valid one.
  const Case cases[] = {
      {std::vector<uint8_t>(good.begin(), good.end() - 1),
       "DB corrupted: Corrupted savepoint record"},
      {concat({good, hex("00")}), "DB corrupted: Corrupted savepoint record"},
      {with(17, 2), "DB corrupted: Corrupted savepoint record"},
      {with(0, 2), "DB corrupted: Unsupported savepoint version: 2"},
  };
  for (const auto& c : cases) {
    auto bad = savepoint_record_decode(c.bytes);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), c.text);
  }
}

}  // namespace
}  // namespace kelm
