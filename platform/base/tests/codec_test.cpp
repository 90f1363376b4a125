/*
 * Checks the text and varint codecs and the random helpers against fixed vectors, round trips and
 * malformed input. Tables of canonical forms are run in both directions, while overlong varints go
 * through the readers alone, since the writer doesn't produce them.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/base/base58.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/leb128.hpp"
#include "platform/base/random.hpp"

namespace ombrik {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An odd digit count, a bad digit in either place and, for the fixed-size form, too many digits
// give no value rather than a partial one. Empty text is a valid empty result.
TEST(Hex, WritesLowerCaseAndReadsEitherCase) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0xab, 0xff, 0x10}), "00abff10");
  EXPECT_EQ(from_hex("00ABff10"), (Bytes{0x00, 0xab, 0xff, 0x10}));
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_EQ(from_hex("abc"), std::nullopt);
  EXPECT_EQ(from_hex("zz"), std::nullopt);
  EXPECT_EQ(from_hex("0g"), std::nullopt);
  EXPECT_EQ((from_hex_array<2>("abcd")), (std::array<std::uint8_t, 2>{0xab, 0xcd}));
  EXPECT_EQ((from_hex_array<2>("abcdef")), std::nullopt);
}

struct Base58Case {
  Bytes bytes;
  std::string text;
};

// Each leading zero byte becomes one '1', and the rest is a base-58 number: 0x39 is 57, the last
// digit 'z'; 0x3a is 58, digits 1 and 0, written "21"; 0xff is 4 * 58 + 23, written "5Q".
TEST(Base58, KnownVectors) {
  const Base58Case cases[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x00}, "111"},
      {{0x00, 0x00, 0x01}, "112"},
      {{0x39}, "z"},
      {{0x3a}, "21"},
      {{0xff}, "5Q"},
      {{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "StV1DL6CwTryKyV"},
      {{0x00, 0x01, 0x09, 0x66, 0x77, 0x60, 0x06, 0x95, 0x3d, 0x55, 0x67, 0x43, 0x9e,
        0x5e, 0x39, 0xf8, 0x6a, 0x0d, 0x27, 0x3b, 0xee, 0xd6, 0x19, 0x67, 0xf6},
       "16UwLL9Risc3QfPqBUvKofHmBQ7wMtjvM"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.bytes), c.text);
    EXPECT_EQ(base58_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base58, RefusesCharactersOutsideTheAlphabet) {
  for (const char* text : {"0", "O", "I", "l", "abc+", " 1", "\xff"}) {
    EXPECT_EQ(base58_decode(text), std::nullopt) << text;
  }
}

TEST(Base58, RoundTripsRandomBytesWithLeadingZeros) {
  for (std::size_t size = 0; size < 80; ++size) {
    Bytes bytes(size);
    random_bytes(bytes);
    // Random bytes seldom start with zeros, so up to three are forced; sizes 1 to 3 become all
    // zeros.
    for (std::size_t z = 0; z < size && z < 3; ++z)
      bytes[z] = 0;
    auto text = base58_encode(bytes);
    EXPECT_EQ(base58_decode(text), bytes);
  }
}

struct VarintCase {
  Bytes bytes;
  std::uint64_t value;
};

// Values sit at the length steps: 127 is the last to fit one byte, 16383 (2^14 - 1) the last to
// fit two. 2^63 fills nine groups with zeros and leaves its one bit for the tenth byte.
TEST(Leb128, WritesShortestForms) {
  const VarintCase cases[] = {
      {{0x00}, 0},
      {{0x7f}, 127},
      {{0x80, 0x01}, 128},
      {{0xac, 0x02}, 300},
      {{0xff, 0x7f}, 16383},
      {{0x80, 0x80, 0x01}, 16384},
      {{0xff, 0xff, 0xff, 0xff, 0x0f}, 0xffffffff},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1ull << 63},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX},
  };
  for (const auto& c : cases) {
    Bytes out;
    leb128::write_u64(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    EXPECT_EQ(leb128::encoded_size(c.value), c.bytes.size());
    std::size_t pos = 0;
    EXPECT_EQ(leb128::read_u64(c.bytes, pos), c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
}

struct ReadCase {
  const char* name;
  Bytes bytes;
  bool u32;
  std::expected<std::uint64_t, leb128::ReadError> result;
};

// Nine 0xff bytes carry 63 bits, so the tenth decides: 0x01 completes UINT64_MAX, 0x02 overflows,
// 0x81 asks for an eleventh byte, and a missing one is an early end.
TEST(Leb128, ReadsLongFormsAndRefusesOverflow) {
  using enum leb128::ReadError;
  const Bytes nine_ff(9, 0xff);
  auto plus = [&](std::initializer_list<std::uint8_t> tail) {
    Bytes b = nine_ff;
    for (auto byte : tail)
      b.push_back(byte);
    return b;
  };
  const ReadCase cases[] = {
      {"overlong zero", {0x80, 0x00}, false, 0},
      {"overlong zero u32", {0x80, 0x80, 0x00}, true, 0},
      {"u64 max", plus({0x01}), false, UINT64_MAX},
      {"tenth byte 02", plus({0x02}), false, std::unexpected(kBadVarint)},
      {"tenth byte continues", plus({0x81, 0x00}), false, std::unexpected(kBadVarint)},
      {"nine FF then end", nine_ff, false, std::unexpected(kUnexpectedEnd)},
      {"empty", {}, false, std::unexpected(kUnexpectedEnd)},
      {"continuation then end", {0x80}, false, std::unexpected(kUnexpectedEnd)},
      {"u32 max", {0xff, 0xff, 0xff, 0xff, 0x0f}, true, 0xffffffff},
      {"u32 fifth byte 10", {0xff, 0xff, 0xff, 0xff, 0x10}, true, std::unexpected(kBadVarint)},
      {"u32 fifth byte continues",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       true,
       std::unexpected(kBadVarint)},
      {"u32 four bytes then end", {0x80, 0x80, 0x80, 0x80}, true, std::unexpected(kUnexpectedEnd)},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    std::expected<std::uint64_t, leb128::ReadError> got;
    if (c.u32) {
      auto r = leb128::read_u32(c.bytes, pos);
      got = r ? std::expected<std::uint64_t, leb128::ReadError>(*r) : std::unexpected(r.error());
    } else {
      got = leb128::read_u64(c.bytes, pos);
    }
    EXPECT_EQ(got, c.result) << c.name;
    if (!got) {
      EXPECT_EQ(pos, 0u) << c.name << ": the position moves on success only";
    }
  }
}

// Both readers share one position: 300 takes bytes 1 and 2, leaving it at 3 for the one-byte 5.
TEST(Leb128, ReadsFromTheMiddleOfABuffer) {
  Bytes bytes{0x01, 0xac, 0x02, 0x05};
  std::size_t pos = 1;
  EXPECT_EQ(leb128::read_u64(bytes, pos), 300u);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(leb128::read_u32(bytes, pos), 5u);
  EXPECT_EQ(pos, 4u);
}

// A bound of 1 allows only 0, and UINT64_MAX is the largest bound there is. Two random 32-byte
// arrays are equal with odds of 1 in 2^256, so the last check doesn't fail by chance in practice.
TEST(Random, BelowStaysInRangeAndBytesDiffer) {
  for (std::uint64_t bound :
       {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{1000}, UINT64_MAX}) {
    for (int i = 0; i < 100; ++i)
      EXPECT_LT(random_below(bound), bound);
  }
  EXPECT_NE(random_array<32>(), random_array<32>());
}

// Covers a difference in the last byte only, and a span that is a prefix of the other.
TEST(Random, ConstantTimeEqual) {
  Bytes a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(a, c));
  EXPECT_FALSE(constant_time_equal(a, d));
  EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
}

}  // namespace
}  // namespace ombrik
