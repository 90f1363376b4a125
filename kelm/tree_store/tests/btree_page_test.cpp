// Page layouts, searches inside a page, checksums, the structural check of damaged pages, the
// builders' split rules, the in-place editors and value guards.
#include "kelm/tree_store/btree_page.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "kelm/tree_store/btree_builder.hpp"
#include "kelm/tree_store/btree_page_mutator.hpp"
#include "kelm/tree_store/tests/tree_test_support.hpp"
#include "kelm/tree_store/value_guard.hpp"

namespace kelm::testing {
namespace {

// An empty layout leaves both widths unset, so a leaf stores an end offset for each key and each
// value. kFixed8x8 sets both to 8, and then entry positions follow from arithmetic alone.
constexpr TreeLayout kVarVar{};
constexpr TreeLayout kFixed8x8{8, 8};

// Owns its bytes, so the entries a test lists stay alive while a builder is fed from them, and can
// be compared again after the page is written.
struct Entry {
  ByteVec key, value;
};

Entry entry(std::string_view key, std::string_view value) {
  return {bytes_of(key), bytes_of(value)};
}

// Copies the integer's in-memory bytes, so the result has the host's byte order. Tests pair it
// with U64Key, which compares such keys as numbers.
ByteVec u64_bytes(uint64_t v) {
  ByteVec out(8);
  std::memcpy(out.data(), &v, 8);
  return out;
}

// Builds one leaf of `entries` in a fresh store; the page's bytes.
ByteVec build_leaf(TreeLayout layout, const std::vector<Entry>& entries, uint32_t page = 4096) {
  // Fresh pages start as 0xA5 rather than zero, so a test that reads a byte the builder never
  // wrote does not pass by finding a lucky zero there.
  MemoryPageStore store(MemoryPageStore::Options{.page_size = page, .fresh_fill = 0xA5});
  PageTracker tracker;
  LeafBuilder builder(store, tracker, entries.size(), layout);
  for (const Entry& e : entries)
    builder.push(e.key, e.value);
  auto built = std::move(builder).build();
  EXPECT_TRUE(built);
  // The memory belongs to the page handle and the store, which both end with this function, so the
  // bytes are copied out before returning. The copy spans the whole page, not just the used part.
  const Bytes b = built->memory();
  return ByteVec(b.begin(), b.end());
}

// Bytes [0, used length) of a leaf, with the reserved byte 1 masked.
ByteVec used_leaf_bytes(Bytes page, TreeLayout layout) {
  // An edited page and a freshly built one may differ past the used length, where old bytes or
  // fill remain, so comparisons stop there. Byte 1 is masked because its content is not part of
  // the layout being compared.
  const LeafAccessor leaf(page, layout);
  ByteVec out(page.begin(), page.begin() + static_cast<ptrdiff_t>(*leaf.total_length()));
  out[1] = 0;
  return out;
}

// Wraps a private copy of `bytes` under any page number the test wants. The number's third part is
// the order, which lets the fit tests show the same bytes as pages of order 0 and order 1.
ReadOnlyPage read_only(Bytes bytes, PageNumber number = {0, 7, 0}) {
  PageBuffer buffer = PageBuffer::uninitialized(bytes.size());
  std::memcpy(buffer.mutable_bytes().data(), bytes.data(), bytes.size());
  return ReadOnlyPage{number, buffer};
}

// With both widths fixed, the keys begin right behind the 4-byte header and the values right
// behind the last key.
TEST(LeafLayout, FixedWidthsHaveNoOffsetTables) {
  const ByteVec page = build_leaf(kFixed8x8, {{u64_bytes(1), u64_bytes(11)},
                                              {u64_bytes(2), u64_bytes(22)},
                                              {u64_bytes(3), u64_bytes(33)}});
  const LeafAccessor leaf(page, kFixed8x8);
  EXPECT_EQ(page[0], kLeafPageType);
  EXPECT_EQ(leaf.num_pairs(), 3u);
  // 4 header bytes + 3 keys of 8 + 3 values of 8 = 52. The values therefore start at 4 + 24 = 28.
  EXPECT_EQ(*leaf.total_length(), 52u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(*leaf.key_start(i), 4 + 8 * i);
    EXPECT_EQ(*leaf.value_start(i), 28 + 8 * i);
    EXPECT_EQ(copy_of(leaf.entry(i)->value), u64_bytes(11 * (i + 1)));
  }
}

// Offsets count from the start of the page and mark ends. An entry starts where the one before it
// ends: the first key starts after both tables, and the first value starts at the last key's end.
TEST(LeafLayout, VariableWidthsStoreEndOffsets) {
  const ByteVec page = build_leaf(kVarVar, {entry("a", "xy"), entry("bc", "")});
  EXPECT_EQ(load_u16(&page[2]), 2);
  // The two tables take 2 * 4 bytes each after the header, so key text starts at 4 + 8 + 8 = 20.
  // "a" ends at 21, "bc" at 23, "xy" at 25, and the empty second value ends at 25 too.
  EXPECT_EQ(load_u32(&page[4]), 21u);
  EXPECT_EQ(load_u32(&page[8]), 23u);
  EXPECT_EQ(load_u32(&page[12]), 25u);
  EXPECT_EQ(load_u32(&page[16]), 25u);
  EXPECT_EQ(text_of(Bytes(page).subspan(20, 5)), "abcxy");
  const LeafAccessor leaf(page, kVarVar);
  EXPECT_EQ(*leaf.total_length(), 25u);
  // Equal start and end offsets, both 25 here, are how an empty value is stored; it needs no
  // marker of its own.
  EXPECT_TRUE(leaf.entry(1)->value.empty());
}

// A branch holds an 8-byte header, then a 16-byte checksum per child, an 8-byte page number per
// child, a 4-byte end offset per key when widths vary, and the key text. For one key that puts the
// text at 8 + 32 + 16 + 4 = 60.
TEST(BranchLayout, OneKeyTwoChildren) {
  MemoryPageStore store(MemoryPageStore::Options{.page_size = 4096, .fresh_fill = 0xA5});
  PageTracker tracker;
  BranchBuilder builder(store, tracker, 2, std::nullopt);
  // Children and keys are pushed in alternation, starting and ending with a child, so there is one
  // child more than there are keys.
  builder.push_child({0, 3, 0}, {1, 2});
  builder.push_key(as_bytes("mid"));
  builder.push_child({1, 4, 2}, CHECKSUM_PENDING);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  const Bytes page = built->memory();
  EXPECT_EQ(page[0], kBranchPageType);
  EXPECT_EQ(load_checksum(&page[8]), (Checksum{1, 2}));
  // A pending checksum is stored as an ordinary slot value, so it can be read back and told apart
  // from a computed one.
  EXPECT_EQ(load_checksum(&page[24]), CHECKSUM_PENDING);
  EXPECT_EQ(page_number_from_u64(load_u64(&page[40])), (PageNumber{0, 3, 0}));
  EXPECT_EQ(page_number_from_u64(load_u64(&page[48])), (PageNumber{1, 4, 2}));
  EXPECT_EQ(load_u32(&page[56]), 63u);
  EXPECT_EQ(text_of(page.subspan(60, 3)), "mid");
  auto sum = branch_checksum(page, built->page_number(), std::nullopt);
  ASSERT_TRUE(sum);
  // Only the used bytes are hashed: the key text starts at 60 and "mid" ends at 63, so the fill
  // behind it has no part in the sum.
  EXPECT_EQ(*sum, xxh3_128(page.first(63)));
}

// A separator is the upper bound, inclusive, of the child to its left: "d" goes to child 0 and "e"
// to child 1. Split code must hand up separators that respect this, or a lookup descends into the
// wrong child.
TEST(PageSearch, BranchChildAndLeafPosition) {
  MemoryPageStore store;
  PageTracker tracker;
  BranchBuilder builder(store, tracker, 4, std::nullopt);
  for (uint32_t i = 0; i < 4; ++i) {
    // Child i gets page index i, so the search result can be checked both by its position and by
    // the page number returned with it.
    builder.push_child({0, i, 0}, CHECKSUM_PENDING);
    if (i < 3)
      builder.push_key(as_bytes(i == 0 ? "d" : i == 1 ? "h" : "m"));
  }
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  const BranchAccessor branch(built->memory(), built->page_number(), std::nullopt);
  const std::pair<const char*, size_t> branch_cases[] = {{"a", 0}, {"d", 0}, {"e", 1},
                                                         {"h", 1}, {"m", 2}, {"z", 3}};
  for (auto [query, child] : branch_cases) {
    auto found = branch.child_for_key<BytesKey>(as_bytes(query));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, child) << query;
    EXPECT_EQ(found->second.index, child) << query;
  }

  const ByteVec leaf_page = build_leaf(
      {8, std::nullopt}, {{u64_bytes(10), {}}, {u64_bytes(20), {}}, {u64_bytes(30), {}}});
  const LeafAccessor leaf(leaf_page, {8, std::nullopt});
  // The search returns an index and whether the key was found. On a miss the index is the place
  // where the key would be inserted: 25 lies between 20 and 30 and gives 2, and 35 gives 3, one
  // past the last pair.
  const std::tuple<uint64_t, size_t, bool> leaf_cases[] = {
      {20, 1, true}, {5, 0, false}, {35, 3, false}, {25, 2, false}};
  for (auto [query, index, found] : leaf_cases) {
    auto at = leaf.position<U64Key>(u64_bytes(query));
    ASSERT_TRUE(at);
    EXPECT_EQ(*at, std::pair(index, found)) << query;
  }
}

// The used length here is 4 + 16 + 3 + 3 = 26, so byte 100 can change freely. Byte 1 lies inside
// the hashed range even though the layout comparison masks it, so code that alters it must
// recompute the checksum.
TEST(PageChecksum, CoversTheUsedBytesAndTheReservedByte) {
  ByteVec page = build_leaf(kVarVar, {entry("a", "xy"), entry("bc", "q")});
  const PageNumber number{0, 7, 0};
  const Checksum sum = *leaf_checksum(page, number, kVarVar);
  page[100] ^= 0xFF;  // past the used length
  EXPECT_EQ(*leaf_checksum(page, number, kVarVar), sum);
  page[1] ^= 0xFF;
  EXPECT_NE(*leaf_checksum(page, number, kVarVar), sum);

  // Finding the used length means reading the count and the last value offset, which may
  // themselves be damaged. Each case breaks one of them, and the function must report that instead
  // of hashing past the page.
  struct Case {
    const char* name;
    std::function<void(ByteVec&)> damage;
    std::string message;
  };
  // A count of 60,000 puts the last pair's offset slot far beyond 4,096 bytes, so the error names
  // pair 59,999. Byte 16 holds the value end of pair 1, the last pair, which sets the used length;
  // 5,000 is more than the page has.
  const Case cases[] = {
      {"no pairs", [](ByteVec& p) { store_u16(&p[2], 0); },
       "Leaf page r0.7/0 corrupted. Number of pairs is zero"},
      {"offset table beyond the page", [](ByteVec& p) { store_u16(&p[2], 60000); },
       "Leaf page r0.7/0 corrupted. Couldn't find offset for pair 59999"},
      {"last offset beyond the page", [](ByteVec& p) { store_u32(&p[16], 5000); },
       "Leaf page r0.7/0 corrupted. Last offset 5000 beyond end of data 4096"},
  };
  for (const Case& c : cases) {
    ByteVec damaged = build_leaf(kVarVar, {entry("a", "xy"), entry("bc", "q")});
    c.damage(damaged);
    auto result = leaf_checksum(damaged, number, kVarVar);
    ASSERT_FALSE(result) << c.name;
    // leaf_checksum reports the bare message. The check functions tested below return a StoreError
    // whose text puts "DB corrupted: " in front.
    EXPECT_EQ(result.error(), c.message);
  }
}

// Damaged bytes in a page read from the file give Corrupted, never a stop.
TEST(PageCheck, DamagedPagesAreCorrupted) {
  const ByteVec leaf = build_leaf(kVarVar, {entry("a", "xy"), entry("bc", "q")});
  struct Case {
    const char* name;
    std::function<void(ByteVec&)> damage;
  };
  // In the intact page the key ends are 21 and 23 (bytes 4 and 8) and the value ends 25 and 26
  // (bytes 12 and 16). An end of 3 for key 1 lies before its start at 21, and an end of 21 for
  // value 0 lies before its start at 23, so both lengths would be negative.
  const Case leaf_cases[] = {
      {"type byte", [](ByteVec& p) { p[0] = 7; }},
      {"count beyond the page", [](ByteVec& p) { store_u16(&p[2], 0xFFFF); }},
      {"no entries", [](ByteVec& p) { store_u16(&p[2], 0); }},
      {"key end past the page", [](ByteVec& p) { store_u32(&p[4], 9999); }},
      {"key end before its start", [](ByteVec& p) { store_u32(&p[8], 3); }},
      {"value end before its start", [](ByteVec& p) { store_u32(&p[12], 21); }},
  };
  for (const Case& c : leaf_cases) {
    // Each case damages its own copy, so one damage cannot hide or cause the failure of the next.
    ByteVec page = leaf;
    c.damage(page);
    auto checked = check_leaf(page, {0, 1, 0}, kVarVar);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().kind(), StoreError::Kind::Corrupted) << c.name;
  }
  auto kind = page_kind(ByteVec{9, 0, 0, 0}, {0, 3, 0});
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text(), "DB corrupted: Invalid page type byte 9 for page r0.3/0");
  // A well-formed leaf is still refused when it is read as a branch, so a child pointer to the
  // wrong kind of page is caught by the check.
  EXPECT_FALSE(check_branch(leaf, {0, 1, 0}, std::nullopt));
  // Four bytes hold the header alone, so a nonzero count has no offset tables or entries behind
  // it.
  EXPECT_FALSE(check_leaf(ByteVec{2, 0, 1, 0}, {0, 1, 0}, kVarVar));
}

// Fixed widths are checked by arithmetic, not entry by entry: the same damage gives the same
// Corrupted text, naming the first key or value that lies outside the page.
TEST(PageCheck, FixedWidthSectionsNameTheFirstEntryOutside) {
  constexpr TreeLayout kFixed8xVar{8, std::nullopt};
  constexpr TreeLayout kFixed0x8{0, 8};
  struct Case {
    const char* name;
    TreeLayout layout;
    std::function<void(ByteVec&)> damage;
    std::string message;  // empty: the page passes
  };
  // For 8-byte keys from byte 4, key i ends at 4 + 8 * (i + 1); key 510 ends at 4,092 and key 511
  // at 4,100, past 4,096. With a count of 300 the keys end at 2,404, so value 211, ending at
  // 4,100, is the first outside. Empty keys let the values start at 4, which gives 511 again for a
  // count of 600. With variable values, the keys end at 12 + 16 = 28, so a value end of 20 lies
  // before the values begin.
  const Case cases[] = {
      {"fixed keys and values, intact", kFixed8x8, [](ByteVec&) {}, ""},
      {"fixed keys and values, count past the page", kFixed8x8,
       [](ByteVec& p) { store_u16(&p[2], 0xFFFF); },
       "DB corrupted: Leaf page r0.1/0 corrupted. Key 511 lies outside the page"},
      {"fixed keys and values, values past the page", kFixed8x8,
       [](ByteVec& p) { store_u16(&p[2], 300); },
       "DB corrupted: Leaf page r0.1/0 corrupted. Value 211 lies outside the page"},
      {"fixed keys, variable values, intact", kFixed8xVar, [](ByteVec&) {}, ""},
      {"fixed keys, variable values, value end past the page", kFixed8xVar,
       [](ByteVec& p) { store_u32(&p[8], 4097); },
       "DB corrupted: Leaf page r0.1/0 corrupted. Value 1 lies outside the page"},
      {"fixed keys, variable values, value end before the keys end", kFixed8xVar,
       [](ByteVec& p) { store_u32(&p[4], 20); },
       "DB corrupted: Leaf page r0.1/0 corrupted. Value 0 lies outside the page"},
      {"empty keys, intact", kFixed0x8, [](ByteVec&) {}, ""},
      {"empty keys, count past the page", kFixed0x8, [](ByteVec& p) { store_u16(&p[2], 600); },
       "DB corrupted: Leaf page r0.1/0 corrupted. Value 511 lies outside the page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t key_size = *c.layout.fixed_key_size;
    // For the layout with empty keys both entries get the same key, and the intact page must still
    // pass: the structural check looks at where entries lie, not at their order.
    ByteVec page = build_leaf(
        c.layout, {{ByteVec(key_size, 1), u64_bytes(11)}, {ByteVec(key_size, 2), u64_bytes(22)}});
    c.damage(page);
    auto checked = check_leaf(page, {0, 1, 0}, c.layout);
    if (c.message.empty()) {
      ASSERT_TRUE(checked);
      EXPECT_EQ(checked->num_pairs(), 2u);
      // The case whose damage does nothing ends here; the code below reads an error, which a
      // passing check does not have.
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), c.message);
  }

  // A branch of 16-byte keys whose count leaves no room for them.
  MemoryPageStore store;
  PageTracker tracker;
  const ByteVec separator(16, 7);  // the builder keeps a view of it until build
  BranchBuilder builder(store, tracker, 2, 16);
  builder.push_child({0, 3, 0}, CHECKSUM_PENDING);
  builder.push_key(separator);
  builder.push_child({0, 4, 0}, CHECKSUM_PENDING);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  // Works on a copy, since the page handle's view is read-only and the damage below needs writable
  // bytes.
  ByteVec branch(built->memory().begin(), built->memory().end());
  // The untouched page must pass first, so the failure below can come only from the changed count.
  EXPECT_TRUE(check_branch(branch, {0, 2, 0}, 16));
  // The keys would start at 32 + 24 * 110 = 2,672, so key 88 ends exactly at 4,096 and still fits,
  // while key 89 would end at 4,112.
  store_u16(&branch[2], 110);  // 32 + 24 * 110 + 16 * 110 > 4096: key 89 is the first outside
  auto checked = check_branch(branch, {0, 2, 0}, 16);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().text(),
            "DB corrupted: Branch page r0.2/0 corrupted. Key 89 lies outside the page");
}

// The in-memory store reads only pages it allocated: a number whose span leaves its region, or
// that names an unallocated or differently sized page, is Corrupted, never another page's bytes.
TEST(MemoryStore, PageNumbersOutsideTheirRegionAreNotRead) {
  // Regions of only four pages let five allocations reach a second region.
  MemoryPageStore store(
      MemoryPageStore::Options{.page_size = 4096, .region_pages = 4, .fresh_fill = std::nullopt});
  PageTracker tracker;
  std::vector<PageNumber> pages;
  for (int i = 0; i < 5; ++i) {
    auto page = store.allocate(4096, tracker);
    ASSERT_TRUE(page);
    // Each page carries its own mark, 1 to 5, so a read that returned a different page's bytes
    // would show.
    page->memory_mut()[0] = static_cast<uint8_t>(i + 1);
    pages.push_back(page->page_number());
  }
  ASSERT_EQ(pages[4], (PageNumber{1, 0, 0}));  // the fifth page opens the second region
  // The reads below use ReadHint::Clean, so the pages are committed first. Tests in this file that
  // read back uncommitted pages pass MayBeDirty instead.
  ASSERT_TRUE(store.commit());
  for (int i = 0; i < 5; ++i) {
    auto read = store.get_page(pages[i], ReadHint::Clean);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->memory()[0], i + 1);
  }
  // In turn: index 4 is one past a region of four pages; order 1 at index 2 spans pages 4 and 5,
  // outside the region; order 1 at index 1 spans pages 2 and 3, which exist but were allocated
  // singly; region 2 was never opened; and order 40 spans far more than a region.
  const PageNumber outside[] = {{0, 4, 0}, {0, 2, 1}, {0, 1, 1}, {2, 0, 0}, {0, 0, 40}};
  for (const PageNumber& number : outside) {
    auto read = store.get_page(number, ReadHint::Clean);
    ASSERT_FALSE(read) << number.to_u64();
    EXPECT_EQ(read.error().kind(), StoreError::Kind::Corrupted);
  }
  // Injected read failures reach cached copies too.
  store.fail_reads_of(pages[2]);
  auto failed = store.get_page(pages[2], ReadHint::Clean);
  ASSERT_FALSE(failed);
  // An injected fault is reported as Io, not Corrupted, so callers can tell a failed read from bad
  // data. Once the faults are cleared, the same number reads normally again.
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Io);
  store.clear_faults();
  EXPECT_TRUE(store.get_page(pages[2], ReadHint::Clean));
}

// The split and separator examples: a leaf builder's split point by bytes and the separator it
// hands up, for whole keys and for shortened text separators.
TEST(LeafSplit, SplitPointsAndSeparators) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    bool shortened;
    size_t left_pairs;
    std::string separator;
  };
  // Builds pairs of given total sizes: one byte of key plus size - 1 bytes of value, so the split
  // by bytes can be worked out from the list directly.
  auto sized = [](std::vector<size_t> sizes) {
    std::vector<Entry> out;
    for (size_t i = 0; i < sizes.size(); ++i) {
      out.push_back({bytes_of(std::string(1, char('a' + i))), ByteVec(sizes[i] - 1, 0x55)});
    }
    return out;
  };
  // Pairs go left until their bytes reach half the total, but the last pair stays on the right.
  // For 10 10 10 70 the half is 50 and three pairs give only 30, yet the split stops at 3 so the
  // right leaf is not empty. A shortened separator is the right leaf's first key cut after the
  // first character that differs from the left key. If that cut would be the whole right key, the
  // left key is used, because a separator equal to the right key would send its lookup left.
  const Case cases[] = {
      {"two pairs split one-one",
       {entry("a", std::string(3000, 'x')), entry("b", "")},
       false,
       1,
       "a"},
      {"10 10 10 70 stops at pair n-2", sized({10, 10, 10, 70}), false, 3, "c"},
      {"70 10 10 10 splits after the first", sized({70, 10, 10, 10}), false, 1, "a"},
      {"25 25 25 25 splits at the half", sized({25, 25, 25, 25}), false, 2, "b"},
      {"apple | banana", {entry("apple", ""), entry("banana", "")}, true, 1, "b"},
      {"ab | abc keeps the left key", {entry("ab", ""), entry("abc", "")}, true, 1, "ab"},
      {"a | ab keeps the left key", {entry("a", ""), entry("ab", "")}, true, 1, "a"},
      {"xyzzy | x\xc3\xa9q cuts after the whole character",
       {entry("xyzzy", ""), entry("x\xc3\xa9q", "")},
       true,
       1,
       "x\xc3\xa9"},
      {"a | \xc3\xa9: the cut reaches the end of the right key",
       {entry("a", ""), entry("\xc3\xa9", "")},
       true,
       1,
       "a"},
      {"apple | banana, whole keys", {entry("apple", ""), entry("banana", "")}, false, 1, "apple"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a 64-byte base size the 3,000-byte value needs a page many times larger, so the split
    // must also allocate pages above the base size.
    MemoryPageStore store(MemoryPageStore::Options{.page_size = 64, .fresh_fill = std::nullopt});
    PageTracker tracker;
    LeafBuilder builder(store, tracker, c.entries.size(), kVarVar);
    for (const Entry& e : c.entries)
      builder.push(e.key, e.value);
    // The builder is consumed by the call. The result holds both new pages, the count of pairs
    // that went left, and the separator the parent must store between them.
    auto split = std::move(builder).build_split(c.shortened);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->left_pairs, c.left_pairs);
    EXPECT_EQ(LeafAccessor(split->left.memory(), kVarVar).num_pairs(), c.left_pairs);
    EXPECT_EQ(LeafAccessor(split->right.memory(), kVarVar).num_pairs(),
              c.entries.size() - c.left_pairs);
    EXPECT_EQ(text_of(split->separator.bytes()), c.separator);
  }
}

TEST(LeafSplit, TheEntryCountLimitMovesTheSplitPoint) {
  // Two-byte keys keep 65,535 entries within one large page.
  auto split_of = [&](size_t n, size_t first_value) {
    // A pair costs a 4-byte value offset and a 2-byte key, so 65,535 pairs with empty values need
    // 4 + 6 * 65,535 = 393,214 bytes, more than one base page of 262,144.
    MemoryPageStore store(
        MemoryPageStore::Options{.page_size = 1u << 18, .fresh_fill = std::nullopt});
    PageTracker tracker;
    LeafBuilder builder(store, tracker, n, {2, std::nullopt});
    std::vector<ByteVec> keys(n, ByteVec(2));
    ByteVec big(first_value, 1);
    for (size_t i = 0; i < n; ++i) {
      // Two bytes give 65,536 distinct keys, so in the longer run they start over. The result
      // depends on sizes and counts only, not on the order of the keys.
      keys[i] = {uint8_t(i >> 8), uint8_t(i)};
      builder.push(keys[i], i == 0 ? Bytes(big) : Bytes());
    }
    auto split = std::move(builder).build_split(false);
    EXPECT_TRUE(split);
    return split ? split->left_pairs : 0;
  };
  // 131,070 is twice 65,535, the largest count the 16-bit field holds, so both leaves must come
  // out exactly full; one pair more on either side could not be stored.
  EXPECT_EQ(split_of(131070, 0), 65535u);
  // The bytes lie in the first pair; the clamp still leaves no leaf above 65,535 pairs.
  EXPECT_EQ(split_of(70000, 200000), 4465u);
}

// Of n keys the left page gets n / 2, the next key moves up as separator, and the right page gets
// the rest. With keys a b c d, the left holds a b, c moves up, and the right holds d. Unlike in a
// leaf split, the separator remains in neither half.
TEST(BranchSplit, MiddleKeyMovesUp) {
  struct Case {
    size_t keys, left, right;
  };
  for (const Case& c : {Case{3, 1, 1}, Case{4, 2, 1}, Case{7, 3, 3}}) {
    MemoryPageStore store;
    PageTracker tracker;
    BranchBuilder builder(store, tracker, c.keys + 1, std::nullopt);
    std::vector<std::string> keys;
    // All strings are made before the first push. The builder keeps views of the keys until it
    // builds, and a growing vector would move short strings and leave those views dangling.
    for (size_t i = 0; i <= c.keys; ++i)
      keys.push_back(std::string(1, char('a' + i)));
    for (size_t i = 0; i <= c.keys; ++i) {
      builder.push_child({0, uint32_t(i), 0}, CHECKSUM_PENDING);
      if (i < c.keys)
        builder.push_key(as_bytes(keys[i]));
    }
    auto split = std::move(builder).build_split();
    ASSERT_TRUE(split);
    const BranchAccessor left(split->left.memory(), split->left.page_number(), std::nullopt);
    const BranchAccessor right(split->right.memory(), split->right.page_number(), std::nullopt);
    EXPECT_EQ(left.num_keys(), c.left);
    EXPECT_EQ(right.num_keys(), c.right);
    EXPECT_EQ(text_of(split->separator.bytes()), keys[c.left]);
    // The left page keeps children 0 to c.left, one more than its keys, so the right page must
    // begin with child c.left + 1. Losing or repeating a child here would lose or share a whole
    // subtree.
    EXPECT_EQ(right.child_page(0)->index, c.left + 1);
  }
}

TEST(BranchBuild, CollapseThresholdsAndTheSplitTest) {
  // With 4,096-byte pages a branch needing 1,364 bytes or less comes back Underfull.
  for (auto [key_bytes, underfull] : {std::pair{1364 - 60, true}, std::pair{1365 - 60, false}}) {
    MemoryPageStore store;
    PageTracker tracker;
    BranchBuilder builder(store, tracker, 2, std::nullopt);
    ByteVec key(static_cast<size_t>(key_bytes), 'k');
    builder.push_child({0, 1, 0}, CHECKSUM_PENDING);
    builder.push_key(key);
    builder.push_child({0, 2, 0}, CHECKSUM_PENDING);
    auto outcome = std::move(builder).build_or_collapse(4096);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(std::holds_alternative<Underfull>(*outcome), underfull) << key_bytes;
    if (auto* u = std::get_if<Underfull>(&*outcome)) {
      // No page is written for an underfull branch, so its keys must own their bytes; the caller
      // goes on using them after the builder and its views are gone.
      EXPECT_TRUE(u->keys[0].is_owned());
    }
  }
  MemoryPageStore store;
  PageTracker tracker;
  // One child and no key needs no branch at all. The child comes back with its checksum unchanged,
  // so the caller can put it in the branch's place.
  BranchBuilder lone(store, tracker, 1, std::nullopt);
  lone.push_child({0, 9, 0}, Checksum{5, 6});
  auto outcome = std::move(lone).build_or_collapse(4096);
  ASSERT_TRUE(outcome && std::holds_alternative<LoneChild>(*outcome));
  EXPECT_EQ(std::get<LoneChild>(*outcome).checksum, (Checksum{5, 6}));
  // Two keys never split, however large.
  BranchBuilder two(store, tracker, 3, std::nullopt);
  // Two keys of 5,000 bytes are far beyond a 4,096-byte page. Splitting would still be wrong: with
  // one key left and one moved up, the right page would have no key.
  ByteVec huge(5000, 'h');
  for (int i = 0; i < 3; ++i) {
    two.push_child({0, uint32_t(i), 0}, CHECKSUM_PENDING);
    if (i < 2)
      two.push_key(huge);
  }
  EXPECT_FALSE(two.should_split());
}

// Entries gathered from several leaves keep key order: a forward scan appends, a reverse scan
// puts each leaf's entries in front.
TEST(LeafEntryBuffer, CopiesEntriesInKeyOrder) {
  // The entry at index 1, "b", is skipped in both scans below, which stands for an entry that must
  // not be carried over.
  const ByteVec first = build_leaf(kVarVar, {entry("a", "1"), entry("b", "22"), entry("c", "")});
  const ByteVec second = build_leaf(kVarVar, {entry("d", "4"), entry("e", "55")});
  auto listed = [](const LeafEntryBuffer& buffer) {
    std::string out;
    for (const LeafEntry& e : buffer.listing())
      out += text_of(e.key) + "=" + text_of(e.value) + " ";
    return out;
  };
  const size_t skip_b[] = {1};
  LeafEntryBuffer forward;
  // The last argument chooses the end of the buffer: true appends, false puts the leaf's entries
  // in front. Either way the entries of one leaf keep their ascending order.
  leaf_entries_into_deque(forward, LeafAccessor(first, kVarVar), skip_b, true);
  leaf_entries_into_deque(forward, LeafAccessor(second, kVarVar), {}, true);
  EXPECT_EQ(listed(forward), "a=1 c= d=4 e=55 ");
  // Counts key and value bytes of the kept entries only: "a1" 2, "c" 1, "d4" 2, "e55" 3, which
  // makes 8. Skipped "b22" adds nothing.
  EXPECT_EQ(forward.byte_count(), 8u);
  LeafEntryBuffer backward;
  // A reverse scan meets the later leaf first. Putting the earlier leaf in front afterwards gives
  // the same listing as the forward scan.
  leaf_entries_into_deque(backward, LeafAccessor(second, kVarVar), {}, false);
  leaf_entries_into_deque(backward, LeafAccessor(first, kVarVar), skip_b, false);
  EXPECT_EQ(listed(backward), "a=1 c= d=4 e=55 ");
}

// ---- in-place editing ----

// A leaf of `entries` in a page-sized buffer.
ByteVec leaf_buffer(TreeLayout layout, const std::vector<Entry>& entries, size_t page = 4096) {
  // The buffer has the full page size, so an insertion or a longer value has free bytes behind the
  // used length to move into.
  ByteVec built = build_leaf(layout, entries, static_cast<uint32_t>(page));
  return built;
}

// Adding a pair widens both offset tables by 4 bytes, so the key text moves by 8 even in front of
// the insertion point, and every stored end offset changes as well.
TEST(LeafMutator, InsertionMovesEveryRunToItsBuiltPlace) {
  ByteVec page = leaf_buffer(kVarVar, {entry("a", "xy"), entry("bc", "")});
  LeafMutator(page, kVarVar).insert(1, as_bytes("b"), as_bytes("q"));
  EXPECT_EQ(load_u16(&page[2]), 3);
  // Three pairs put the key text at 4 + 2 * 12 = 28. The keys "a", "b", "bc" end at 29, 30, 32 and
  // the values "xy", "q", "" at 34, 35, 35. The used length grows from 25 to 35: 8 table bytes,
  // one key byte and one value byte.
  const uint32_t key_ends[] = {29, 30, 32}, value_ends[] = {34, 35, 35};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(load_u32(&page[4 + 4 * i]), key_ends[i]);
    EXPECT_EQ(load_u32(&page[16 + 4 * i]), value_ends[i]);
  }
  EXPECT_EQ(text_of(Bytes(page).subspan(28, 7)), "abbcxyq");
  EXPECT_EQ(*LeafAccessor(page, kVarVar).total_length(), 35u);
}

// Edits move only live bytes and do not wipe what they vacate. Readers must therefore trust the
// count and the offsets alone, and pages may be compared only up to their used length.
TEST(LeafMutator, RemovalAndReplacementLeaveRemnantsPastTheUsedLength) {
  ByteVec removed = leaf_buffer(kVarVar, {entry("a", "xy"), entry("bc", "")});
  LeafMutator(removed, kVarVar).remove(0);
  EXPECT_EQ(load_u16(&removed[2]), 1);
  // One pair is left, so its text starts at 4 + 8 = 12; "bc" ends at 14 and the empty value ends
  // there too. Bytes 20 to 24 lie past the new used length of 14 and keep the old text.
  EXPECT_EQ(load_u32(&removed[4]), 14u);
  EXPECT_EQ(load_u32(&removed[8]), 14u);
  EXPECT_EQ(text_of(Bytes(removed).subspan(12, 2)), "bc");
  EXPECT_EQ(text_of(Bytes(removed).subspan(20, 5)), "abcxy");  // not cleared

  ByteVec replaced = leaf_buffer(kVarVar, {entry("a", "xy"), entry("bc", "")});
  LeafMutator(replaced, kVarVar).replace_value(0, {});
  // Emptying the first value pulls both value ends back by 2, from 25 to 23. The key offsets stay
  // as they were, since the tables and keys do not move.
  EXPECT_EQ(load_u32(&replaced[12]), 23u);
  EXPECT_EQ(load_u32(&replaced[16]), 23u);
  EXPECT_EQ(*LeafAccessor(replaced, kVarVar).total_length(), 23u);
  EXPECT_EQ(text_of(Bytes(replaced).subspan(23, 2)), "xy");
}

// After every edit the used bytes equal what a builder writes for the new entries, for every
// combination of fixed and variable widths and every position.
TEST(LeafMutator, EditsMatchTheBuilderLayout) {
  // The four combinations differ in which offset tables exist, and so in how far the keys and
  // values shift when the count changes.
  const TreeLayout layouts[] = {{}, {3, std::nullopt}, {std::nullopt, 2}, {3, 2}};
  for (const TreeLayout& layout : layouts) {
    auto make = [&](int k, int vlen) {
      std::string key = layout.fixed_key_size ? fmt::format("k{:02}", k) : fmt::format("k{}", k);
      // With fixed values `vlen` is ignored and the value is two digits; otherwise the value is
      // `vlen` letters, so tests can choose how it grows or shrinks.
      std::string value = layout.fixed_value_size ? fmt::format("{:02}", k % 100)
                                                  : std::string(static_cast<size_t>(vlen), 'v');
      return entry(key, value);
    };
    std::vector<Entry> base;
    // Keys 10, 12, 14, 16, 18 get value lengths 0, 2, 4, 1, 3 when values vary, which includes an
    // empty value and uneven offsets.
    for (int k = 10; k < 20; k += 2)
      base.push_back(make(k, k % 5));
    for (size_t pos = 0; pos <= base.size(); ++pos) {
      SCOPED_TRACE(fmt::format("layout {} {} position {}", layout.fixed_key_size.value_or(0),
                               layout.fixed_value_size.value_or(0), pos));
      std::vector<Entry> inserted = base;
      const Entry fresh = make(11 + 2 * static_cast<int>(pos) - (pos == 0 ? 2 : 0), 3);
      inserted.insert(inserted.begin() + static_cast<ptrdiff_t>(pos), fresh);
      if (pos == 0)
        std::swap(inserted[0], inserted[0]);
      ByteVec page = leaf_buffer(layout, base);
      LeafMutator(page, layout).insert(pos, fresh.key, fresh.value);
      EXPECT_EQ(used_leaf_bytes(page, layout),
                used_leaf_bytes(build_leaf(layout, inserted), layout));
      // Position base.size() is valid only for insertion, at the end of the leaf; removal and
      // replacement need an entry that exists.
      if (pos < base.size()) {
        std::vector<Entry> without = base;
        without.erase(without.begin() + static_cast<ptrdiff_t>(pos));
        ByteVec one = leaf_buffer(layout, base), many = leaf_buffer(layout, base);
        LeafMutator(one, layout).remove(pos);
        const size_t indices[] = {pos};
        // Removing one entry through the bulk path must give the same bytes as the single removal,
        // so callers may use either.
        LeafMutator(many, layout).remove_many(indices);
        const ByteVec expected = used_leaf_bytes(build_leaf(layout, without), layout);
        EXPECT_EQ(used_leaf_bytes(one, layout), expected);
        EXPECT_EQ(used_leaf_bytes(many, layout), expected);

        std::vector<Entry> replaced = base;
        // Seven letters are longer than every base value, so with variable widths the values
        // behind this one must move back. With fixed widths the value becomes "00" and nothing
        // moves.
        replaced[pos].value = make(0, 7).value;
        ByteVec edited = leaf_buffer(layout, base);
        LeafMutator(edited, layout).replace_value(pos, replaced[pos].value);
        EXPECT_EQ(used_leaf_bytes(edited, layout),
                  used_leaf_bytes(build_leaf(layout, replaced), layout));
      }
    }
    // Removing all but one, in one pass.
    std::vector<size_t> all_but_two(base.size() - 1);
    // For five entries this starts as 0 1 2 3, loses the 2 and gains the 4, which gives 0 1 3 4.
    // The indices stay ascending, and entry 2 is kept with removed entries on both sides.
    std::iota(all_but_two.begin(), all_but_two.end(), 0);
    all_but_two.erase(all_but_two.begin() + 2);
    all_but_two.push_back(base.size() - 1);
    ByteVec page = leaf_buffer(layout, base);
    LeafMutator(page, layout).remove_many(all_but_two);
    EXPECT_EQ(used_leaf_bytes(page, layout),
              used_leaf_bytes(build_leaf(layout, {base[2]}), layout));
  }
}

TEST(LeafFit, InsertionAndReplacementTests) {
  // A leaf whose used length is 25 in a 64-byte page: room for 39 more bytes.
  MemoryPageStore store(MemoryPageStore::Options{.page_size = 64, .fresh_fill = std::nullopt});
  ByteVec page = leaf_buffer(kVarVar, {entry("a", "xy"), entry("bc", "")}, 64);
  const ReadOnlyPage order0 = read_only(page, {0, 1, 0});
  const std::string k(10, 'k');
  // A new pair needs its key, its value and two 4-byte offsets: 10 + 21 + 8 = 39 fills the 39 free
  // bytes exactly. One more value byte is refused.
  EXPECT_TRUE(
      leaf_entry_fits_inplace(order0, 1, kVarVar, as_bytes(k), as_bytes(std::string(21, 'v'))));
  EXPECT_FALSE(
      leaf_entry_fits_inplace(order0, 1, kVarVar, as_bytes(k), as_bytes(std::string(22, 'v'))));
  // A page of order 1 takes in-place insertions only at its end.
  const ReadOnlyPage order1 = read_only(page, {0, 1, 1});
  EXPECT_FALSE(leaf_entry_fits_inplace(order1, 1, kVarVar, as_bytes("b"), as_bytes("q")));
  // Position 2 is one past the last pair, so this is an append, which the larger page accepts
  // where it refused the same edit at position 1.
  EXPECT_TRUE(leaf_entry_fits_inplace(order1, 2, kVarVar, as_bytes("c"), as_bytes("q")));
  // A full count never grows.
  ByteVec full = page;
  store_u16(&full[2], 0xFFFF);
  // Zero-width keys and values mean that another pair would take no bytes at all, so the refusal
  // can come only from the 16-bit count being at its maximum of 65,535.
  EXPECT_FALSE(leaf_entry_fits_inplace(read_only(full), 2, {0, 0}, {}, {}));
  // A shorter value always fits; a longer one up to the free bytes.
  EXPECT_TRUE(leaf_value_fits_inplace(order0, 0, kVarVar, as_bytes("")));
  // The old two-byte value frees its own space: 39 free + 2 = 41 bytes for the new one. No offset
  // is added, so no table bytes are charged as for an insertion.
  EXPECT_TRUE(leaf_value_fits_inplace(order0, 0, kVarVar, as_bytes(std::string(41, 'v'))));
  EXPECT_FALSE(leaf_value_fits_inplace(order0, 0, kVarVar, as_bytes(std::string(42, 'v'))));
}

// Updating a child pointer must not disturb its neighbours, because its checksum and page number
// lie in two separate arrays.
TEST(BranchMutator, RewritesOneChildSlot) {
  MemoryPageStore store;
  PageTracker tracker;
  BranchBuilder builder(store, tracker, 2, std::nullopt);
  builder.push_child({0, 3, 0}, {1, 2});
  builder.push_key(as_bytes("m"));
  builder.push_child({0, 4, 0}, {3, 4});
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  ByteVec before(built->memory().begin(), built->memory().end());
  ByteVec page = before;
  BranchMutator(page).write_child(1, {2, 9, 1}, CHECKSUM_PENDING);
  EXPECT_EQ(load_checksum(&page[24]), CHECKSUM_PENDING);
  EXPECT_EQ(page_number_from_u64(load_u64(&page[48])), (PageNumber{2, 9, 1}));
  for (size_t i = 0; i < page.size(); ++i) {
    // Child 1's checksum lies at 8 + 16 = 24 to 39 and its page number at 8 + 32 + 8 = 48 to 55.
    // Every other byte must be as it was, including the separator text and the unused tail.
    if ((i >= 24 && i < 40) || (i >= 48 && i < 56))
      continue;
    ASSERT_EQ(page[i], before[i]) << i;
  }
}

// A branch built of `keys` (children numbered 100, 101, ... with checksums {i, i}), in a fresh
// store whose pages start as 0xA5 bytes; the page's bytes.
ByteVec build_branch(std::optional<uint32_t> fixed, const std::vector<ByteVec>& keys,
                     const std::vector<uint64_t>& children) {
  MemoryPageStore store(MemoryPageStore::Options{.page_size = 4096, .fresh_fill = 0xA5});
  PageTracker tracker;
  BranchBuilder builder(store, tracker, children.size(), fixed);
  for (size_t i = 0; i < children.size(); ++i) {
    // Key i - 1 stands between children i - 1 and i, so it is pushed just before child i.
    // `children` must have one element more than `keys`.
    if (i > 0)
      builder.push_key(keys[i - 1]);
    builder.push_child({0, static_cast<uint32_t>(children[i]), 0}, {children[i], children[i]});
  }
  auto built = std::move(builder).build();
  EXPECT_TRUE(built);
  return ByteVec(built->memory().begin(), built->memory().end());
}

// Works out the used length from the key count and the key sizes: one variable key of 3 bytes
// gives 63. Unlike used_leaf_bytes it masks no header byte, so both pages compared must start from
// the same fill, as build_branch provides.
ByteVec used_branch_bytes(const ByteVec& page, std::optional<uint32_t> fixed) {
  const BranchAccessor branch(page, {0, 1, 0}, fixed);
  const size_t k = branch.num_keys();
  size_t key_bytes = 0;
  for (size_t i = 0; i < k; ++i)
    key_bytes += branch.key(i)->size();
  return ByteVec(page.begin(),
                 page.begin() + static_cast<ptrdiff_t>(branch_bytes_needed(k, key_bytes, fixed)));
}

TEST(BranchMutator, SplitChildInPlaceLaysOutTheBranchAsTheBuilderDoes) {
  // Keys of one width or of several, split at the first, a middle and the last child, in
  // branches of one key and of many.
  struct Case {
    std::optional<uint32_t> fixed;
    size_t keys;
    size_t split;
  };
  const Case cases[] = {{16, 1, 0},
                        {16, 1, 1},
                        {16, 40, 0},
                        {16, 40, 17},
                        {16, 40, 40},
                        {std::nullopt, 1, 0},
                        {std::nullopt, 1, 1},
                        {std::nullopt, 30, 0},
                        {std::nullopt, 30, 11},
                        {std::nullopt, 30, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "fixed " << c.fixed.has_value() << " keys " << c.keys << " split " << c.split);
    // Key i sorts before key i + 1; variable keys have lengths 1 to 7.
    const auto key = [&](size_t i, char tail) {
      ByteVec k(c.fixed ? *c.fixed : 1 + i % 7, static_cast<uint8_t>('a'));
      k[0] = static_cast<uint8_t>(2 * i);
      k.back() = static_cast<uint8_t>(tail);
      return k;
    };
    std::vector<ByteVec> keys;
    std::vector<uint64_t> children;
    for (size_t i = 0; i < c.keys; ++i)
      keys.push_back(key(i, 'k'));
    // One child more than keys, numbered from 100, so the new pages 7 and 9 cannot be mistaken for
    // children that were already there.
    for (size_t i = 0; i <= c.keys; ++i)
      children.push_back(100 + 2 * i);
    ByteVec page = build_branch(c.fixed, keys, children);

    // Child `split` becomes pages 7 and 9 around a separator sorting just after its keys.
    const ByteVec separator = key(c.split == 0 ? 0 : c.split - 1, 'z');
    // The expected branch: the separator becomes key `split`, later keys move up by one, page 7
    // takes the old child's slot and page 9 follows it. For 40 keys split at 17, pages 7 and 9 are
    // children 17 and 18 of 42, with the separator as key 17 between them.
    std::vector<ByteVec> want_keys = keys;
    want_keys.insert(want_keys.begin() + static_cast<ptrdiff_t>(c.split), separator);
    std::vector<uint64_t> want_children = children;
    want_children[c.split] = 7;
    want_children.insert(want_children.begin() + static_cast<ptrdiff_t>(c.split) + 1, 9);
    const ByteVec want = build_branch(c.fixed, want_keys, want_children);

    const BranchAccessor before(page, {0, 1, 0}, c.fixed);
    // The fit test must come before the edit: split_child gets no page size to judge by, and it
    // grows the branch by a key, a child slot and, for variable keys, an offset.
    ASSERT_TRUE(branch_fits_split_inplace(before, 4096, c.fixed, separator));
    // Checksums {7, 7} and {9, 9} follow build_branch's rule of repeating the child number, so the
    // edited page can match the expected one byte for byte.
    BranchMutator(page).split_child(c.split, {0, 7, 0}, {7, 7}, separator, {0, 9, 0}, {9, 9},
                                    c.fixed);
    EXPECT_EQ(used_branch_bytes(page, c.fixed), used_branch_bytes(want, c.fixed));
    EXPECT_TRUE(check_branch(page, {0, 1, 0}, c.fixed));
  }
}

TEST(BranchMutator, SplitChildFitsOnlyWhereTheBuilderKeepsOnePage) {
  // 16-byte keys: 32 + 24 * k + 16 * k bytes, so 101 keys fill 4,072 of 4,096 bytes and a 102nd
  // would need 4,112.
  std::vector<ByteVec> keys;
  std::vector<uint64_t> children{100};
  for (size_t i = 0; i < 101; ++i) {
    ByteVec k(16, 0);
    k[0] = static_cast<uint8_t>(i);
    keys.push_back(k);
    children.push_back(101 + i);
  }
  const ByteVec full = build_branch(16, keys, children);
  const ByteVec separator(16, 0xFF);
  // The branch itself is valid with 24 bytes free, but one more 16-byte key and its child need 24
  // + 16 = 40.
  EXPECT_FALSE(branch_fits_split_inplace(BranchAccessor(full, {0, 1, 0}, 16), 4096, 16, separator));
  // With one key and one child fewer there are 100 keys, and the split brings the branch back to
  // 101 keys and 4,072 bytes, which fits.
  keys.pop_back();
  children.pop_back();
  const ByteVec room = build_branch(16, keys, children);
  const BranchAccessor one_left(room, {0, 1, 0}, 16);
  EXPECT_TRUE(branch_fits_split_inplace(one_left, 4096, 16, separator));
  // A separator of another width than the tree's keys, and a page of another size, never fit.
  EXPECT_FALSE(branch_fits_split_inplace(one_left, 4096, 16, ByteVec(15, 0xFF)));
  EXPECT_FALSE(branch_fits_split_inplace(one_left, 8192, 16, separator));
  // Variable keys: a separator as long as the free bytes fits, one byte more does not.
  const ByteVec small = build_branch(std::nullopt, {bytes_of("m")}, {100, 101});
  const BranchAccessor one_key(small, {0, 1, 0}, std::nullopt);
  // Counts two keys, so the new key's offset and child slots are already paid for, but only the
  // one byte of "m" as key text. That is 8 + 3 * 24 + 2 * 4 + 1 = 89, which leaves 4,007 bytes for
  // the separator.
  const size_t free_bytes = 4096 - branch_bytes_needed(2, 1, std::nullopt);
  EXPECT_TRUE(branch_fits_split_inplace(one_key, 4096, std::nullopt, ByteVec(free_bytes, 'z')));
  EXPECT_FALSE(
      branch_fits_split_inplace(one_key, 4096, std::nullopt, ByteVec(free_bytes + 1, 'z')));
}

// ---- value guards ----

TEST(ValueGuard, DeferredRemovalRunsOnRelease) {
  MemoryPageStore store;
  PageTracker tracker;
  LeafBuilder builder(store, tracker, 3, kVarVar);
  const std::vector<Entry> entries = {entry("a", "1"), entry("b", "22"), entry("c", "333")};
  for (const Entry& e : entries)
    builder.push(e.key, e.value);
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  const PageNumber number = built->page_number();
  // Offsets of value 1 within the page. Three pairs put the keys at 28 to 30 and the first value
  // at 31, so "22" spans 32 up to 34. The guard takes a start and a length, hence the subtraction
  // below.
  const auto range = *LeafAccessor(built->memory(), kVarVar).value_range(1);
  {
    // The guard takes over the writable page along with the entry's position and layout, because
    // the value has to remain readable until release and only then may the leaf be edited.
    ValueGuard guard = ValueGuard::deferred_removal(std::move(*built), range.first,
                                                    range.second - range.first, 1, kVarVar);
    EXPECT_EQ(text_of(guard.bytes()), "22");
    // Both guards end with this scope, but the removal must run once. Were it run twice, position
    // 1 would be removed again and take "c" with it, and the comparison below would fail.
    ValueGuard moved = std::move(guard);  // the removal moves with the guard
    EXPECT_TRUE(moved.has_pending_removal());
  }
  // The page is read only after the scope has closed, when the guard has done the removal and
  // given the page back. Nothing was committed, hence MayBeDirty.
  auto page = store.get_page(number, ReadHint::MayBeDirty);
  ASSERT_TRUE(page);
  EXPECT_EQ(used_leaf_bytes(page->memory(), kVarVar),
            used_leaf_bytes(build_leaf(kVarVar, {entries[0], entries[2]}), kVarVar));

  // Without a pending removal a release changes no byte.
  const ByteVec before(page->memory().begin(), page->memory().end());
  { ValueGuard plain(PageHandle(*page), 0, 4); }
  auto again = store.get_page(number, ReadHint::MayBeDirty);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), again->memory().begin()));

  // Zero-length ranges are valid at both extremes: in a buffer with no bytes, and at an offset
  // equal to the page size, one past its last byte.
  ValueGuard empty(PageHandle(OwnedBytes{}), 0, 0);
  EXPECT_TRUE(empty.bytes().empty());
  ValueGuard at_end(PageHandle(*page), page->memory().size(), 0);
  EXPECT_TRUE(at_end.bytes().empty());
}

TEST(ValueGuard, SharedBytesOutliveTheirFreedPage) {
  MemoryPageStore store;
  PageTracker tracker;
  LeafBuilder builder(store, tracker, 1, kVarVar);
  builder.push(as_bytes("k"), as_bytes("old value"));
  auto built = std::move(builder).build();
  ASSERT_TRUE(built);
  const PageNumber number = built->page_number();
  // Assigning an error destroys the page held in `built`, so the writable handle is gone before
  // the same number is read below.
  built = std::unexpected(StoreError::previous_io());  // hand the page back
  auto page = store.get_page(number, ReadHint::MayBeDirty);
  ASSERT_TRUE(page);
  const auto [start, end] = *LeafAccessor(page->memory(), kVarVar).value_range(0);
  // The guard shares ownership of the page's buffer instead of borrowing from `page`, so it can
  // outlast both that handle and the page's allocation.
  ValueGuard guard(PageHandle(SharedMemory{page->buffer}), start, end - start);
  // Drops the local read handle before the page is freed, which leaves the guard as the test's
  // only holder of the old buffer.
  page = std::unexpected(StoreError::previous_io());
  store.free_page(number, tracker);
  // The number is allocated again and written anew; the guard still reads the old bytes.
  LeafBuilder next(store, tracker, 1, kVarVar);
  next.push(as_bytes("k"), as_bytes("new value"));
  auto rebuilt = std::move(next).build();
  ASSERT_TRUE(rebuilt);
  // Makes the test meaningful: if another number were handed out, the old bytes would survive
  // simply because nothing had replaced them.
  EXPECT_EQ(rebuilt->page_number(), number);
  EXPECT_EQ(text_of(guard.bytes()), "old value");
}

}  // namespace
}  // namespace kelm::testing
