/*
 * Pins the stored byte form of entry states, the merging of two states, and the texts of states
 * and actor errors. The table tests pass hand-written cases through encode_entry_state,
 * decode_entry_state or entry_state_union and compare the whole result, failures included. States
 * come from the fixture's small builders, and everything happens in memory, without a running
 * store. Because the expected bytes are literals, a changed format fails here even when encoder
 * and decoder still agree with each other.
 */
#include "ovra-blobs/store/fs/meta/entry_state.hpp"

#include <gtest/gtest.h>

#include "ovra-blobs/store/fs/meta/tests/meta_fixture.hpp"

namespace ovra_blobs {
namespace {

using namespace ovra_blobs::testing;
using Bytes = std::vector<std::uint8_t>;
using E = EntryStateDecodeError;

// The first byte picks Complete (0) or Partial (1). Partial goes on with an option marker and,
// after marker 1, the size. Complete goes on with the data location (0 inline, 1 owned, 2
// external) and its fields, then the outboard location (0 inline, 1 owned, 2 not needed). Numbers
// are stored in groups of seven bits, lowest first, with the top bit set on all but the last:
// 1000000 splits into 0x40, 0x04, 0x3D and becomes C0 84 3D.
TEST(EntryState, StoredBytes) {
  struct Case {
    EntryState state;
    Bytes bytes;
    const char* debug;
  };
  const Case cases[] = {
      {EntryState::partial(std::nullopt), {0x01, 0x00}, "Partial { size: None }"},
      {EntryState::partial(1000000),
       {0x01, 0x01, 0xC0, 0x84, 0x3D},
       "Partial { size: Some(1000000) }"},
      {complete(data_owned(20000), outboard_owned()),
       {0x00, 0x01, 0xA0, 0x9C, 0x01, 0x01},
       "Complete { data_location: Owned(20000), outboard_location: Owned }"},
      {complete(data_inline(""), outboard_none()),
       {0x00, 0x00, 0x02},
       "Complete { data_location: Inline(()), outboard_location: NotNeeded }"},
      {complete(data_external({"/x"}, 5), outboard_none()),
       {0x00, 0x02, 0x01, 0x02, 0x2F, 0x78, 0x05, 0x02},
       "Complete { data_location: External([\"/x\"], 5), outboard_location: NotNeeded }"},
      {complete(data_external({}, 7), outboard_inline("")),
       {0x00, 0x02, 0x00, 0x07, 0x00},
       "Complete { data_location: External([], 7), outboard_location: Inline(()) }"},
      {EntryState::partial(~std::uint64_t{0}),
       {0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "Partial { size: Some(18446744073709551615) }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(encoded(c.state), c.bytes);
    // Compared with stored_form() and not with the state itself, since inline bytes are left out
    // of the encoding and cannot come back from it.
    EXPECT_EQ(decode_entry_state(c.bytes), c.state.stored_form());
    EXPECT_EQ(entry_state_debug(c.state), c.debug);
  }
  // Inline bytes never enter the encoding.
  EXPECT_EQ(encoded(complete(data_inline("abc"), outboard_inline("0123"))),
            (Bytes{0x00, 0x00, 0x00}));
}

TEST(EntryState, DecodeFailures) {
  struct Case {
    Bytes bytes;
    // Holds either the decoded state or the exact error, so one comparison covers both outcomes.
    std::expected<EntryState, E> want;
  };
  // The varint limit follows the width of the field. A 64-bit size fills nine groups of seven bits
  // plus one bit, so its tenth byte may be 0x01 but not 0x02. In the variant number, 0x10 in the
  // fifth byte would already be bit 32, which is too long.
  const Case cases[] = {
      {{0x01, 0x00, 0xFF}, EntryState::partial(std::nullopt)},  // extra bytes are ignored
      {{0x80, 0x00, 0x00, 0x02}, complete(data_inline(""), outboard_none())},  // long form
      {{0x01, 0x02}, std::unexpected(E::kBadOptionMarker)},
      {{0x02}, std::unexpected(E::kUndefinedVariant)},
      {{}, std::unexpected(E::kUnexpectedEnd)},
      {{0x01, 0x01}, std::unexpected(E::kUnexpectedEnd)},
      {{0x00, 0x03}, std::unexpected(E::kUndefinedVariant)},
      {{0x00, 0x00, 0x03}, std::unexpected(E::kUndefinedVariant)},
      {{0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},
       std::unexpected(E::kVarintTooLong)},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::unexpected(E::kVarintTooLong)},
      {{0x00, 0x02, 0x01, 0x02, 0xC3, 0x28, 0x00, 0x02}, std::unexpected(E::kInvalidUtf8)},
      {{0x00, 0x02, 0x01, 0x09, 0x41}, std::unexpected(E::kUnexpectedEnd)},
      // A path count far beyond the input reserves nothing and fails at the end.
      {{0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, std::unexpected(E::kUnexpectedEnd)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_entry_state(c.bytes), c.want);
  }
}

// One bad path is enough to refuse the whole entry, even after a good one; the byte 0xFF cannot
// occur in UTF-8.
TEST(EntryState, PathsThatAreNotUtf8AreRefused) {
  auto refused =
      encode_entry_state(complete(data_external({"/ok", "/bad\xFF"}, 3), outboard_none()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), IoErrorKind::kInvalidInput);
  EXPECT_NE(refused.error().text().find("not valid UTF-8"), std::string::npos);
}

// Merging depends on the order of the arguments. Two partial states keep whichever size is known,
// and two different known sizes are an error. A complete state wins over a partial one from either
// side, without comparing sizes: owned data of 5 absorbs a partial 9. Between two complete states,
// owned data beats inline data.
TEST(EntryState, Union) {
  struct Case {
    EntryState old_state, new_state;
    std::expected<EntryState, std::string> want;  // the error's text
  };
  // External path lists merge into one sorted list without duplicates: b, a and a, c give a, b, c.
  // Their sizes have to agree, so 10 against 20 fails.
  const Case cases[] = {
      {EntryState::partial(5), EntryState::partial(7),
       std::unexpected("inconsistent database state: validated size mismatch 5 7")},
      {EntryState::partial(std::nullopt), EntryState::partial(7), EntryState::partial(7)},
      {EntryState::partial(5), EntryState::partial(std::nullopt), EntryState::partial(5)},
      {EntryState::partial(5), complete(data_owned(5), outboard_none()),
       complete(data_owned(5), outboard_none())},
      {complete(data_owned(5), outboard_none()), EntryState::partial(9),
       complete(data_owned(5), outboard_none())},
      // The outboard is always the old one; Inline data beats External.
      {complete(data_external({"/a"}, 9), outboard_owned()),
       complete(data_inline(""), outboard_none()), complete(data_inline(""), outboard_owned())},
      {complete(data_inline(""), outboard_none()),
       complete(data_external({"/a"}, 9), outboard_none()),
       complete(data_inline(""), outboard_none())},
      {complete(data_owned(9), outboard_none()), complete(data_inline(""), outboard_none()),
       complete(data_owned(9), outboard_none())},
      {complete(data_inline(""), outboard_inline("")), complete(data_owned(9), outboard_owned()),
       complete(data_owned(9), outboard_inline(""))},
      {complete(data_external({"b", "a"}, 9), outboard_none()),
       complete(data_external({"a", "c"}, 9), outboard_none()),
       complete(data_external({"a", "b", "c"}, 9), outboard_none())},
      // Paths compare component by component: "a/b" sorts before "a-b" although '-' < '/'.
      {complete(data_external({"a-b"}, 9), outboard_none()),
       complete(data_external({"a/b", "a-b"}, 9), outboard_none()),
       complete(data_external({"a/b", "a-b"}, 9), outboard_none())},
      {complete(data_external({"a"}, 10), outboard_none()),
       complete(data_external({"a"}, 20), outboard_none()),
       std::unexpected("inconsistent database state: complete size mismatch 10 20")},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(entry_state_debug(c.old_state) + " + " + entry_state_debug(c.new_state));
    auto got = entry_state_union(c.old_state, c.new_state);
    if (c.want) {
      // A failed ASSERT leaves the whole test, so later cases do not run; it keeps the next line
      // from dereferencing an error.
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), ActorError::Kind::Inconsistent);
      EXPECT_EQ(got.error().text(), c.want.error());
    }
  }
}

TEST(EntryState, ShortForm) {
  // Kept in a variable because the expected text contains the address of this very buffer, which
  // the state has to share and not copy.
  const auto in = SharedBytes::copy_of("hello");
  const EntryState state =
      complete(DataLocation{DataLocation::Inline{in}}, outboard_inline("0123"));
  EXPECT_EQ(entry_state_fmt_short(state),
            "Complete { data: Inline(5, addr=" + address_fingerprint(in.address()) +
                "), outboard: Inline(4) }");
  // Quotes inside a path are escaped, so the path /a"b prints with a backslash before its quote.
  EXPECT_EQ(entry_state_fmt_short(complete(data_external({"/a\"b"}, 3), outboard_owned())),
            "Complete { data: External([\"/a\\\"b\"], 3), outboard: Owned }");
  EXPECT_EQ(entry_state_fmt_short(EntryState::partial(4)), "Partial { size: Some(4) }");
}

// text() gives the error's own line, while chain_text() appends the causes, joined by ": ".
TEST(ActorError, Texts) {
  EXPECT_EQ(ActorError::inconsistent("complete size mismatch 10 20").text(),
            "inconsistent database state: complete size mismatch 10 20");
  const auto other = ActorError::other(ombrik::Error("writing data", ombrik::Error("disk full")));
  EXPECT_EQ(other.text(), "ActorError::Other");
  EXPECT_EQ(other.chain_text(), "ActorError::Other: writing data: disk full");
  const auto big = ActorError::storage(kelm::StoreError::value_too_large(5));
  // rfind with position 0 tests for a prefix; the rest of the text is left open.
  EXPECT_EQ(big.text().rfind("storage error: ", 0), 0u);
  EXPECT_EQ(big.debug(true).rfind("Storage { source: ValueTooLarge(5), meta: ", 0), 0u)
      << big.debug(true);
  // The report names the source file where the error was made, so renaming this test file breaks
  // the check.
  EXPECT_NE(big.report().find("entry_state_test.cpp"), std::string::npos);
  EXPECT_EQ(big.to_io_error().kind(), IoErrorKind::kOther);
}

}  // namespace
}  // namespace ovra_blobs
