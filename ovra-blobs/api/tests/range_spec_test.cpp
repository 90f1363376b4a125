/*
 * Checks the conversion of byte ranges to chunk ranges and the delta-coded forms in which those
 * ranges travel. A RangeSpec holds the first boundary and then the distance to each next one; a
 * RangeSpecSeq does the same for blob offsets and pairs each with a spec. ChunkRangesSeq is the
 * working form with absolute blob offsets, where an entry applies until the next one. The tests
 * take values from it to the wire form and back, and show that validation is a separate step from
 * building or converting a spec.
 */
#include "ovra-blobs/api/range_spec.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace ovra_blobs {
namespace {

using B = std::vector<std::uint64_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

ChunkRanges set(const B& boundaries) {
  return *ChunkRanges::from_boundaries(boundaries);
}
// Unwraps each ChunkNum so that results compare with plain number lists.
B boundaries(const ChunkRanges& r) {
  B out;
  for (ChunkNum c : r.boundaries())
    out.push_back(c.value);
  return out;
}
// Builds the spec without validating it, which lets the tests hold delta lists that validate
// refuses.
RangeSpec spec(const B& deltas) {
  return RangeSpec(RangeSpec::Deltas(deltas.begin(), deltas.end()));
}

TEST(ChunkRangesOfBytes, ChunksWhoseFirstByteIsInTheRange) {
  struct Case {
    std::uint64_t offset, length;
    B want;
  };
  // Both ends round up to a chunk start. Bytes 100 to 2100 give {1, 3}: chunk 0 starts before the
  // range, while chunks 1 and 2 start at 1024 and 2048. The last case ends at 2^64 - 1, where
  // rounding up by first adding 1023 would wrap around.
  const Case cases[] = {
      {0, 1024, {0, 1}}, {1024, 100, {1, 2}}, {100, 2000, {1, 3}},
      {0, 0, {}},        {5, 0, {}},          {kMax - 2000, 2000, {(1ull << 54) - 1, 1ull << 54}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_EQ(boundaries(chunk_ranges_of_bytes(c.offset, c.length)), c.want);
  }
}

TEST(ChunkRangesOfBytes, ContainsLastChunk) {
  // 2048 bytes end in chunk 1, but one byte more makes chunk 2 the last, and the range stops
  // before it.
  EXPECT_TRUE(chunk_ranges_contains_last_chunk(2048, set({1, 2})));
  EXPECT_FALSE(chunk_ranges_contains_last_chunk(2049, set({1, 2})));
  EXPECT_FALSE(chunk_ranges_contains_last_chunk(100, set({})));
  // Size 0 asks for chunk 2^64 - 1, which only an open range holds.
  EXPECT_TRUE(chunk_ranges_contains_last_chunk(0, set({5})));
  EXPECT_FALSE(chunk_ranges_contains_last_chunk(0, set({0, 1})));
}

TEST(RangeSpec, DecodesToChunkRanges) {
  struct Case {
    B deltas;
    B ranges;
    std::string_view invalid;  // empty: passes validation
  };
  // Boundaries are running sums, so {2, 3, 4} gives 2, 5, 9. Only the first delta may be zero. {2,
  // 0, 0, 3} gives 2, 2, 2, 5, whose first piece is empty, so the set is still {2, 5} although the
  // spec is invalid.
  const Case cases[] = {
      {{}, {}, {}},
      {{2, 3}, {2, 5}, {}},
      {{2, 3, 4}, {2, 5, 9}, {}},
      {{0}, {0}, {}},
      {{kMax}, {kMax}, {}},  // a single delta of any value is valid
      {{2, 0, 0, 3}, {2, 5}, kSpecNotIncreasing},
      {{kMax, 1}, {}, kSpecOverflow},        // the piece wraps to 0 and vanishes
      {{5, 1, 0}, {5}, kSpecNotIncreasing},  // [5, 6) touches the open [6, ...)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.deltas));
    const RangeSpec s = spec(c.deltas);
    EXPECT_EQ(boundaries(s.to_chunk_ranges()), c.ranges);
    auto checked = RangeSpec::validate(s);
    if (c.invalid.empty()) {
      ASSERT_TRUE(checked);
      EXPECT_EQ(*checked, s);
      // A valid spec's set gives the spec back.
      EXPECT_EQ(RangeSpec::from_chunk_ranges(s.to_chunk_ranges()), s);
    } else {
      // The conversion above has already given a set for this spec, so to_chunk_ranges is no
      // substitute for validate.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), c.invalid);
    }
  }
}

TEST(RangeSpec, UncheckedSpecsThatWrapStillGiveASet) {
  // Boundaries 10, 20, then 5 (wrapped), 8: pieces [10, 20) and [5, 8).
  const RangeSpec s = spec({10, 10, kMax - 14, 3});
  // The third sum is 20 + (2^64 - 1) - 14, which wraps to 5. The set comes out in ascending order
  // although the pieces arrive in the other.
  EXPECT_EQ(boundaries(s.to_chunk_ranges()), (B{5, 8, 10, 20}));
}

TEST(RangeSpecSeq, ByteForm) {
  ChunkRangesSeq blob = ChunkRangesSeq::from_single(set({0, 1}));
  ASSERT_TRUE(blob.is_blob());
  RangeSpecSeq wire = std::move(blob).to_spec();
  std::vector<std::uint8_t> bytes;
  wire.encode(bytes);
  // Two pairs: offset 0 with the two deltas 0 and 1, then one blob further on a spec of no deltas.
  // That closing empty pair limits the request to the first blob.
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x02, 0x00, 0x02, 0x00, 0x01, 0x01, 0x00}));
  std::size_t pos = 0;
  auto decoded = RangeSpecSeq::decode(bytes, pos);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(pos, bytes.size());
  EXPECT_TRUE(ChunkRangesSeq::from_spec(*decoded).is_blob());

  // Truncations and a varint of eleven bytes.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    std::size_t at = 0;
    EXPECT_EQ(RangeSpecSeq::decode(std::span(bytes).first(n), at).error(),
              WireError::kUnexpectedEnd)
        << n;
    // A failed decode does not move the cursor, however far it had read.
    EXPECT_EQ(at, 0u);
  }
  // The leading 0x01 is the count, so the overlong varint is the spec's single delta. Its first
  // ten bytes all have the continuation bit set.
  const std::vector<std::uint8_t> long_varint = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  std::size_t at = 0;
  EXPECT_EQ(RangeSpec::decode(long_varint, at).error(), WireError::kBadVarint);
  // A huge count with no values behind it fails without reserving room for them.
  const std::vector<std::uint8_t> huge = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  // Starts again from 0, so that this check does not depend on where the failed decode left the
  // cursor.
  at = 0;
  EXPECT_EQ(RangeSpecSeq::decode(huge, at).error(), WireError::kUnexpectedEnd);
}

TEST(RangeSpecSeq, Validation) {
  const RangeSpec a = spec({0, 1}), b = spec({3});
  struct Case {
    std::vector<RangeSpecSeq::Entry> entries;
    std::string_view error;  // empty: valid
  };
  // Offsets are deltas too, and only the first may be zero. Each spec is compared with the one
  // just before it, so a, b, a is valid but a, a is not. Before the first entry the state counts
  // as empty, which makes a leading empty spec a repeat. The last two cases differ by one: kMax +
  // 1 overflows, while kMax - 1 + 1 just fits.
  const Case cases[] = {
      {{}, {}},
      {{{0, a}, {1, RangeSpec()}}, {}},
      {{{0, RangeSpec()}}, kSeqRepeatsSpec},
      {{{5, a}, {0, b}}, kSeqNotIncreasing},
      {{{0, a}, {1, a}}, kSeqRepeatsSpec},
      {{{0, a}, {1, b}, {1, a}}, {}},
      {{{kMax, a}, {1, b}}, kSeqOverflow},
      {{{kMax - 1, a}, {1, b}}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    auto checked = RangeSpecSeq::validate(
        RangeSpecSeq(RangeSpecSeq::Entries(c.entries.begin(), c.entries.end())));
    if (c.error.empty())
      EXPECT_TRUE(checked);
    else
      EXPECT_EQ(checked.error(), c.error);
  }
}

TEST(ChunkRangesSeq, FromRanges) {
  const std::vector<ChunkRanges> list = {set({0, 1}), set({0, 1}), set({}), set({3, 4})};
  const ChunkRangesSeq finite = ChunkRangesSeq::from_ranges(list);
  using E = ChunkRangesSeq::Entry;
  // Equal neighbours merge, so blobs 0 and 1 share one entry. The empty set at 4 is the end that
  // from_ranges adds after four blobs.
  const std::vector<E> want = {{0, set({0, 1})}, {2, set({})}, {3, set({3, 4})}, {4, set({})}};
  EXPECT_TRUE(std::ranges::equal(finite.entries(), want));
  EXPECT_FALSE(finite.is_infinite());
  const ChunkRangesSeq infinite = ChunkRangesSeq::from_ranges_infinite(list);
  // Without the closing entry the last set goes on for every later blob, hence {3, 4} at blob
  // 1000.
  EXPECT_TRUE(std::ranges::equal(infinite.entries(), std::span(want).first(3)));
  EXPECT_TRUE(infinite.is_infinite());
  EXPECT_EQ(infinite.ranges_of(1000), set({3, 4}));
  EXPECT_EQ(finite.ranges_of(1000), set({}));
  // Blobs before the first entry ask for nothing, so a leading empty set needs no entry.
  EXPECT_TRUE(ChunkRangesSeq::from_ranges(std::vector{set({})}).entries().empty());
  EXPECT_TRUE(ChunkRangesSeq::from_single(set({})).entries().empty());
  EXPECT_TRUE(ChunkRangesSeq::from_single(std::nullopt).entries().empty());

  // Through the wire form and back.
  ChunkRangesSeq copy = finite;
  // The absolute offsets 0, 2, 3, 4 become the deltas 0, 2, 1, 1 and must add up to the same
  // entries again.
  EXPECT_EQ(ChunkRangesSeq::from_spec(*RangeSpecSeq::validate(std::move(copy).to_spec())), finite);
}

TEST(ChunkRangesSeq, Iterators) {
  using E = ChunkRangesSeq::Entry;
  const ChunkRangesSeq blob(ChunkRangesSeq::Entries{E{0, set({0})}, E{1, set({})}});
  auto it = blob.iter_non_empty();
  auto first = it.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 0u);
  EXPECT_EQ(*first->second, set({0}));
  // The empty entry at blob 1 has no successor, so nothing is left to visit and the walk ends.
  EXPECT_FALSE(it.next());

  // From blob 1 on, every blob: without end.
  const ChunkRangesSeq open(ChunkRangesSeq::Entries{E{1, set({0})}});
  auto all = open.iter_non_empty();
  for (std::uint64_t i = 1; i <= 100; ++i)
    EXPECT_EQ(all.next()->first, i);
  // Unlike iter_non_empty, this walk gives the bare set of each blob, empty ones included.
  auto infinite = open.iter_infinite();
  EXPECT_TRUE(infinite.next().is_empty());  // blob 0
  EXPECT_EQ(infinite.next(), set({0}));
  EXPECT_EQ(infinite.next(), set({0}));

  // Empty stretches are skipped at once, even a very long one; the walk stops after the last
  // representable blob.
  const ChunkRangesSeq far(
      ChunkRangesSeq::Entries{E{0, set({1, 2})}, E{1, set({})}, E{kMax - 1, set({4})}});
  // into_iter consumes the sequence, hence the temporary copy, and hands out the sets by value.
  auto jumps = std::move(ChunkRangesSeq(far)).into_iter();
  EXPECT_EQ(jumps.next()->first, 0u);
  auto last = jumps.next();
  EXPECT_EQ(last->first, kMax - 1);
  EXPECT_EQ(last->second, set({4}));
  // The entry at kMax - 1 is open-ended and so covers kMax too. The next call must end the walk
  // rather than wrap to blob 0.
  EXPECT_EQ(jumps.next()->first, kMax);
  EXPECT_FALSE(jumps.next());
}

}  // namespace
}  // namespace ovra_blobs
