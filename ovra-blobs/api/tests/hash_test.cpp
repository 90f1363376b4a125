/*
 * Checks the text, order and binary forms of Hash and HashAndFormat, then the fingerprints,
 * HashSeq parsing and SharedBytes slicing. The binary tests share one layout, the 32 hash bytes
 * followed by a format number, and build their input by appending a suffix to a real hash. Reading
 * comes in two kinds: decode moves a cursor and leaves later bytes alone, while from_bytes accepts
 * nothing but the exact stored length.
 */
#include "ovra-blobs/api/hash.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "ovra-blobs/api/bytes.hpp"
#include "ovra-blobs/api/hash_seq.hpp"

namespace ovra_blobs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the hash part valid, so that a decoding failure can come only from the suffix.
Bytes with_suffix(const Hash& h, Bytes suffix) {
  Bytes out(h.bytes().begin(), h.bytes().end());
  out.insert(out.end(), suffix.begin(), suffix.end());
  return out;
}

TEST(Hash, TextForms) {
  const Hash& e = Hash::empty();
  EXPECT_EQ(e.to_hex(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(fmt::format("{}", e), e.to_hex());
  EXPECT_EQ(e.debug(), "Hash(" + e.to_hex() + ")");
  // The short form is the first five bytes, ten hex digits.
  EXPECT_EQ(e.short_hex(), "af1349b9f5");
  EXPECT_EQ(HashAndFormat::raw(e).display(), e.to_hex());
  // Formatted rather than joined with +: g++ 12 reports a false -Wrestrict for a short literal
  // followed by a temporary string.
  EXPECT_EQ(HashAndFormat::hash_seq(e).display(), fmt::format("s{}", e.to_hex()));
  EXPECT_EQ(HashAndFormat::hash_seq(e).debug(), fmt::format("({}, HashSeq)", e.to_hex()));
  EXPECT_EQ(HashAndFormat::raw(e).debug(), fmt::format("({}, Raw)", e.to_hex()));
}

TEST(Hash, OrderIsTheOrderOfTheBytes) {
  Hash::Bytes a{}, b{};
  a[0] = 0x7F;
  b[0] = 0x80;  // above 0x7F as an unsigned byte
  EXPECT_LT(Hash(a), Hash(b));
  // The hex text sorts the same way because it has a fixed width and lower-case digits, and '0' to
  // '9' come before 'a' to 'f' in ASCII.
  EXPECT_LT(Hash(a).to_hex(), Hash(b).to_hex());
  Hash::Bytes c = a;
  c[31] = 1;  // a later byte decides only on equal earlier bytes
  EXPECT_LT(Hash(a), Hash(c));
  EXPECT_LT(Hash(c), Hash(b));
}

TEST(HashAndFormat, StoredFormIs33Bytes) {
  const Hash h = Hash::of("abc");
  const auto seq = HashAndFormat::hash_seq(h).to_bytes();
  EXPECT_EQ(Bytes(seq.begin(), seq.end()), with_suffix(h, {0x01}));
  const auto raw = HashAndFormat::raw(h).to_bytes();
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), with_suffix(h, {0x00}));
  // The stored bytes must also read back, so the writer and the reader agree on 1 for HashSeq.
  EXPECT_EQ(HashAndFormat::from_bytes(seq), HashAndFormat::hash_seq(h));
}

TEST(HashAndFormat, Decode) {
  const Hash h = Hash::of("x");
  struct Case {
    Bytes suffix;
    std::expected<BlobFormat, WireError> want;
    std::size_t consumed;
  };
  // The format is a varint of at most 32 bits, not a plain byte. That is why 80 00 reads as Raw
  // and consumes 34 bytes, while FF FF FF FF 10 fails: four bytes carry 28 bits, and the 0x10 in
  // the fifth would set bit 32.
  const Case cases[] = {
      {{0x01}, BlobFormat::HashSeq, 33},
      {{0x00, 0xAA}, BlobFormat::Raw, 33},  // nothing after the format is read
      {{0x02}, std::unexpected(WireError::kInvalidValue), 0},
      {{}, std::unexpected(WireError::kUnexpectedEnd), 0},
      {{0x80, 0x00}, BlobFormat::Raw, 34},  // a longer form of 0
      {{0x81}, std::unexpected(WireError::kUnexpectedEnd), 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, std::unexpected(WireError::kBadVarint), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.suffix));
    const Bytes in = with_suffix(h, c.suffix);
    std::size_t pos = 0;
    auto got = HashAndFormat::decode(in, pos);
    // Stops here on a mismatch, since the branches below read the value or the error of both
    // sides.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->hash, h);
      EXPECT_EQ(got->format, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
    // A failed decode leaves the cursor at 0, even when the hash itself was read in full.
    EXPECT_EQ(pos, c.consumed);
  }
  // The stored-form reader takes exactly 33 bytes.
  EXPECT_EQ(HashAndFormat::from_bytes(with_suffix(h, {0x00, 0x00})).error(),
            WireError::kInvalidValue);
  EXPECT_EQ(HashAndFormat::from_bytes(Bytes(h.bytes().begin(), h.bytes().end())).error(),
            WireError::kUnexpectedEnd);
  EXPECT_EQ(HashAndFormat::from_bytes(with_suffix(h, {0x02})).error(), WireError::kInvalidValue);
}

TEST(HashAndFormat, EncodeIntoABuffer) {
  const auto value = HashAndFormat::hash_seq(Hash::of("y"));
  Bytes small(32, 0xEE);
  EXPECT_EQ(value.encode_into(small).error(), WireError::kBufferFull);
  // One byte too few must leave the buffer untouched, with no partial hash written; the 0xEE
  // filler would show it.
  EXPECT_EQ(small, Bytes(32, 0xEE));
  Bytes big(40, 0xEE);
  ASSERT_TRUE(value.encode_into(big));
  const auto stored = value.to_bytes();
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), big.begin()));
  // Only the first 33 bytes are written; the seven after them keep the filler.
  EXPECT_EQ(Bytes(big.begin() + 33, big.end()), Bytes(7, 0xEE));
}

TEST(EmojiFingerprint, OfNoBytes) {
  // The hash of no bytes begins AF 13 49: 49, 19 and 10 modulo 63.
  const std::string want = "\U0001F3B2\u2665\U0001F917";
  EXPECT_EQ(emoji_fingerprint({}), want);
  // The length is in UTF-8 bytes: 4 + 3 + 4 for the three symbols.
  EXPECT_EQ(want.size(), 11u);
  EXPECT_EQ(address_fingerprint(0x1234), address_fingerprint(0x1234));
  EXPECT_NE(address_fingerprint(0x1234), address_fingerprint(0x1235));
}

TEST(HashSeq, ChildrenAndLength) {
  EXPECT_EQ(HashSeq::from_bytes(SharedBytes()).value().len(), 0u);
  // 33 bytes are one hash and a stray byte, so the length is no multiple of 32 and the whole input
  // is refused. Zero bytes are a valid sequence of no children.
  auto bad = HashSeq::from_bytes(SharedBytes(Bytes(33, 1)));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid hash sequence");
  const Hash a = Hash::of("a"), b = Hash::of("b");
  Bytes two(a.bytes().begin(), a.bytes().end());
  two.insert(two.end(), b.bytes().begin(), b.bytes().end());
  auto seq = HashSeq::from_bytes(SharedBytes(two)).value();
  EXPECT_EQ(seq.len(), 2u);
  EXPECT_EQ(seq.get(0), a);
  EXPECT_EQ(seq.get(1), b);
  // An index equal to the length gives no value rather than an error.
  EXPECT_EQ(seq.get(2), std::nullopt);
}

// Shared bytes keep their buffer alive, whichever vector held it, once the caller's copy and
// every other holder are gone; a slice sees the buffer's bytes in place.
TEST(SharedBytes, KeepTheirBufferAndSliceInPlace) {
  const Bytes pattern{1, 2, 3, 4, 5, 6, 7, 8};
  auto from_uninit = [&] {
    UninitBytes grown;
    for (const std::uint8_t b : pattern) {
      // Grows by one and sets the new element at once, so no element is read before it has a
      // value.
      grown.resize(grown.size() + 1);
      grown.back() = b;
    }
    return SharedBytes(std::move(grown));
  };
  const struct {
    const char* name;
    SharedBytes bytes;
  } cases[] = {{"vector", SharedBytes(Bytes(pattern))}, {"uninitialised", from_uninit()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SharedBytes> whole(c.bytes);
    const SharedBytes middle = whole->slice(2, 4);
    // Taken before the reset below, after which there is no object left to ask.
    const std::uintptr_t first = whole->address();
    whole.reset();
    EXPECT_EQ(Bytes(middle.span().begin(), middle.span().end()), (Bytes{3, 4, 5, 6}));
    // The slice starts two bytes into the same buffer, which a copy would not.
    EXPECT_EQ(middle.address(), first + 2);
    // An empty slice at the very end is allowed: offset 4 equals the length of the middle part.
    EXPECT_EQ(middle.slice(4, 0).size(), 0u);
  }
  EXPECT_TRUE(SharedBytes(UninitBytes()).empty());
  // With no bytes to point at, the address is 0.
  EXPECT_EQ(SharedBytes(UninitBytes()).address(), 0u);
}

}  // namespace
}  // namespace ovra_blobs
