/*
 * Table-driven checks of how a Bitfield, a blob size paired with chunk ranges, is canonicalised,
 * updated, compared and stored. Ranges are written as flat boundary lists in which starts and ends
 * alternate, so an odd count leaves the last range open. Two small builders turn such lists into
 * values, which go through the function under test and are compared with a result built the same
 * way.
 */
#include "ovra-blobs/api/bitfield.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ovra_blobs {
namespace {

using B = std::vector<std::uint64_t>;
using Kind = BitfieldUpdate::Kind;

// Dereferences the result unchecked, so a list must be one that from_boundaries accepts; those
// used here are strictly increasing.
ChunkRanges set(const B& boundaries) {
  return *ChunkRanges::from_boundaries(boundaries);
}
// Keeps the ranges as given, unlike Bitfield::make: {0, 3} with size 9 still prints as 0..3 below.
// Expected values must therefore be written in canonical form already.
Bitfield bf(const B& boundaries, std::uint64_t size) {
  return {size, set(boundaries)};
}

TEST(Bitfield, CanonicalForm) {
  struct Case {
    B ranges;
    std::uint64_t size;
    B want;
    bool validated, complete;
  };
  const Case cases[] = {
      {{0, 2}, 2048, {0}, true, true},        // complete: all
      {{1, 2}, 2000, {1}, true, false},       // holds the last chunk: open from it
      {{0, 1}, 5000, {0, 1}, false, false},   // unchanged
      {{0, 5, 7, 9}, 5000, {0}, true, true},  // complete, whatever lies beyond
      {{0}, 0, {0}, true, true},              // size 0 with {0}: complete
      {{}, 0, {}, false, false},              // size 0, nothing: empty
      {{3, 4}, 0, {3, 4}, false, false},      // size 0 changes nothing
      {{4, 5}, 5000, {4}, true, false},       // last chunk 4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(bf(c.ranges, c.size).debug());
    const Bitfield made = Bitfield::make(set(c.ranges), c.size);
    EXPECT_EQ(made, bf(c.want, c.size));
    EXPECT_EQ(made.size_validated(), c.validated);
    EXPECT_EQ(made.is_complete(), c.complete);
  }
  EXPECT_TRUE(bf({}, 0).is_empty());
  EXPECT_FALSE(bf({0}, 0).is_empty());
  EXPECT_EQ(bf({0, 3}, 9).debug(), "Bitfield { size: 9, ranges: {0..3} }");
}

TEST(Bitfield, Update) {
  struct Case {
    Bitfield current, update;
    Bitfield want;
    Kind kind;
  };
  // In the third case 6000 bytes end in chunk 5, so adding {5, 6} validates the size and opens the
  // last range. In the first, the complete value keeps its size of 100 against an update that
  // brings no ranges.
  const Case cases[] = {
      {bf({0}, 100), bf({}, 200), bf({0}, 100), Kind::NoChange},
      {bf({0, 1}, 5000), bf({1, 2}, 6000), bf({0, 2}, 6000), Kind::RangesChanged},
      {bf({0, 2}, 6000), bf({5, 6}, 6000), bf({0, 2, 5}, 6000), Kind::StateChanged},
      // An unvalidated size alone changing is no state change.
      {bf({0, 1}, 5000), bf({0, 1}, 7000), bf({0, 1}, 7000), Kind::RangesChanged},
      // Two open-ended sizes: the larger.
      {bf({4}, 5000), bf({6}, 7000), bf({4}, 7000), Kind::StateChanged},
      // Completing: validated and complete.
      {bf({1, 2}, 2048), bf({0, 1}, 2048), bf({0}, 2048), Kind::StateChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current.debug() + " + " + c.update.debug());
    Bitfield value = c.current;
    const BitfieldUpdate report = bitfield_update(value, c.update);
    EXPECT_EQ(value, c.want);
    EXPECT_EQ(report.kind, c.kind);
    EXPECT_EQ(report.before, c.current.state());
    EXPECT_EQ(report.after, c.want.state());
  }
}

// The result holds the chunks that exactly one side has, and the size comes from the side whose
// ranges reach further: 10000 wins over 99999 because 4 lies beyond 2.
TEST(Bitfield, Diff) {
  EXPECT_EQ(bitfield_diff(bf({0, 4}, 10000), bf({0, 2}, 99999)), bf({2, 4}, 10000));
  EXPECT_EQ(bitfield_diff(bf({0, 2}, 10), bf({1}, 20)), bf({0, 1, 2}, 20));
  EXPECT_EQ(bitfield_diff(bf({0, 3}, 10), bf({0, 3}, 20)), bf({}, 20));  // equal ends: larger
}

TEST(Bitfield, StoredList) {
  struct Case {
    Bitfield value;
    std::vector<std::uint8_t> bytes;
  };
  // The leading count covers the size as well as the boundaries, which are stored as absolute
  // values. 300 becomes AC 02: the low seven bits with the continuation bit, then 2.
  const Case cases[] = {
      {bf({}, 0), {0x01, 0x00}},
      {bf({0}, 300), {0x02, 0xAC, 0x02, 0x00}},
      {bf({0, 2, 5}, 6000), {0x04, 0xF0, 0x2E, 0x00, 0x02, 0x05}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.debug());
    std::vector<std::uint8_t> out;
    encode_u64_list(c.value, out);
    EXPECT_EQ(out, c.bytes);
    EXPECT_EQ(decode_bitfield(c.bytes), c.value);
  }
  struct Bad {
    std::vector<std::uint8_t> bytes;
    WireError error;
  };
  // The empty list is invalid because even an empty bitfield stores its size. In the last case
  // nine bytes already carry 63 bits, so a tenth may add only one, and 0x02 overflows.
  const Bad bad[] = {
      {{}, WireError::kUnexpectedEnd},
      {{0x00}, WireError::kInvalidValue},                    // an empty list
      {{0x03, 0x10, 0x05, 0x05}, WireError::kInvalidValue},  // boundaries not increasing
      {{0x02, 0x10}, WireError::kUnexpectedEnd},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, WireError::kUnexpectedEnd},  // a huge count, no values
      {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, WireError::kBadVarint},
  };
  for (const Bad& b : bad)
    EXPECT_EQ(decode_bitfield(b.bytes).error(), b.error) << testing::PrintToString(b.bytes);
  // A stored list is canonicalised when read.
  EXPECT_EQ(decode_bitfield(std::vector<std::uint8_t>{0x03, 0x80, 0x10, 0x00, 0x02}),
            bf({0}, 2048));
}

}  // namespace
}  // namespace ovra_blobs
