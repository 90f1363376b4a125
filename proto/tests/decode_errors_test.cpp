// Damaged bodies: every decoder error kind, where each field of each message can fail.
#include <gtest/gtest.h>

#include <string>

#include "proto/encoding.hpp"
#include "proto/frame.hpp"
#include "proto/response.hpp"
#include "proto/tests/bytes.hpp"
#include "proto/ticket.hpp"

namespace ombrik::proto {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hex;
using testing::repeat;

// EachFieldFailsWithItsKind builds its expected texts with decode_error_text, so a changed wording
// would pass there unseen. The literal words are pinned here.
TEST(DecodeErrors, KindTexts) {
  const std::pair<DecodeError, std::string_view> cases[] = {
      {DecodeError::kUnexpectedEnd, "unexpected end"},
      {DecodeError::kBadVarint, "bad varint"},
      {DecodeError::kBadBool, "bad bool"},
      {DecodeError::kBadUtf8, "bad UTF-8"},
      {DecodeError::kBadOption, "bad option"},
      {DecodeError::kVariantOutOfRange, "variant out of range"},
  };
  for (const auto& [kind, text] : cases)
    EXPECT_EQ(decode_error_text(kind), text);
}

// Picks the decoder that gets a case's bytes, and with it the prefix expected in the error text.
enum class Target { kRequest, kResponse, kEntryList, kTicket };

// One damaged input and the kind of the first error its decoder must meet. The bytes are a bare
// body without the 4-byte frame header.
struct ErrorCase {
  std::string name;
  Target target;
  Bytes bytes;
  DecodeError kind;
};

// The error text the decoder of `target` gives for `bytes`, or "" when they decode.
std::string decode_text(Target target, const Bytes& bytes) {
  // Generic because the four decoders return results of different types. Success gives "", which
  // can't equal an expected text, so a damaged body that decodes after all fails its case.
  auto text = [](const auto& result) { return result ? std::string() : result.error().text(); };
  switch (target) {
    case Target::kRequest:
      return text(decode_message<Request>(bytes));
    case Target::kResponse:
      return text(decode_message<Response>(bytes));
    case Target::kEntryList:
      return text(decode_entry_list(bytes));
    case Target::kTicket:
      return text(decode_share_ticket(bytes));
  }
  // Reached only by a value outside the enumerators. No expected text is "?", so such a case fails
  // instead of passing by accident.
  return "?";
}

// The table is a function-local static: it is built on the first call, and both tests that loop
// over it share the same vector. The reference stays valid until the program ends.
const std::vector<ErrorCase>& error_cases() {
  using enum DecodeError;
  using enum Target;
  // Nine FF bytes carry 9 * 7 = 63 bits and each says that another byte follows, so a tenth byte
  // has room for one bit. 01 completes 2^64-1, 02 would overflow 64 bits, and 81 asks for an
  // eleventh byte.
  const Bytes nine_ff = repeat(0xFF, 9);
  // A complete hash lets the decoder get past that field, so the error comes from the fields
  // behind it, such as the bool of Index or the groups of Blob.
  const Bytes hash = repeat(0x11, 32);
  // Variant numbers are held to 32 bits. In FF FF FF FF 0F four bytes give 28 bits and 0F the last
  // four, so it reads as 2^32-1 and is refused as unknown; with 10 as the fifth byte, bit 32 is
  // set and the varint itself is bad. A length or count larger than the rest of the body is an
  // unexpected end, even 2^64-1, so comparing it with the bytes left must not overflow.
  static const std::vector<ErrorCase> cases = {
      // Varints and variant numbers.
      {"empty body", kRequest, {}, kUnexpectedEnd},
      {"empty response", kResponse, {}, kUnexpectedEnd},
      {"varint 10th byte 02", kResponse, concat({hex("03"), nine_ff, hex("02")}), kBadVarint},
      {"varint 10th byte 81", kResponse, concat({hex("03"), nine_ff, hex("81")}), kBadVarint},
      {"varint ends after nine FF", kResponse, concat({hex("03"), nine_ff}), kUnexpectedEnd},
      {"variant 2^32-1", kRequest, hex("FF FF FF FF 0F"), kVariantOutOfRange},
      {"variant 5th byte 10", kRequest, hex("FF FF FF FF 10"), kBadVarint},
      {"variant 5th byte 10, response", kResponse, hex("FF FF FF FF 10"), kBadVarint},
      {"variant ends inside", kResponse, hex("80"), kUnexpectedEnd},
      {"request variant 10", kRequest, hex("0A"), kVariantOutOfRange},
      {"response variant 12", kResponse, hex("0C"), kVariantOutOfRange},

      // Request fields.
      {"Hello of 40 bytes", kRequest, concat({hex("00"), repeat(1, 39)}), kUnexpectedEnd},
      {"Hello without secret", kRequest, concat({hex("00"), repeat(1, 8)}), kUnexpectedEnd},
      {"Stat text length 10 with 9 bytes", kRequest, concat({hex("02 0A"), repeat('a', 9)}),
       kUnexpectedEnd},
      {"Stat text with FF", kRequest, hex("02 03 61 FF 62"), kBadUtf8},
      {"Stat text lone C0", kRequest, hex("02 01 C0"), kBadUtf8},
      {"Stat text overlong slash", kRequest, hex("02 02 C0 AF"), kBadUtf8},
      {"Stat text encoded surrogate", kRequest, hex("02 03 ED A0 80"), kBadUtf8},
      {"Stat text above U+10FFFF", kRequest, hex("02 04 F4 90 80 80"), kBadUtf8},
      {"Stat text length is 2^64-1", kRequest, concat({hex("02"), nine_ff, hex("01 61")}),
       kUnexpectedEnd},
      {"Read len option 02", kRequest, hex("03 01 66 00 02 05 00 00"), kBadOption},
      {"Read ends before mtime", kRequest, hex("03 01 66 00 00 05"), kUnexpectedEnd},
      {"Search without query", kRequest, hex("05 01 64"), kUnexpectedEnd},
      {"GetIndex option 02", kRequest, hex("07 01 73 02"), kBadOption},
      {"GetIndex no option byte", kRequest, hex("07 01 73"), kUnexpectedEnd},
      {"GetIndex hash of 31 bytes", kRequest, concat({hex("07 01 73 01"), repeat(0, 31)}),
       kUnexpectedEnd},
      {"Chat private byte 02", kRequest, hex("08 07 01 67 02 00 00"), kBadBool},
      {"Chat bad text", kRequest, hex("08 07 01 67 01 01 FE 00"), kBadUtf8},
      {"GetBlob owner option 02", kRequest, hex("09 02 00 00 00"), kBadOption},
      {"GetBlob bad owner", kRequest, hex("09 01 01 80 00 00 00"), kBadUtf8},

      // Response fields.
      {"Welcome browse 02", kResponse, hex("00 01 73 02 00"), kBadBool},
      {"Welcome download 02", kResponse, hex("00 01 73 01 02"), kBadBool},
      {"Welcome without download", kResponse, hex("00 01 73 01"), kUnexpectedEnd},
      {"Entry is_dir 02", kResponse, hex("02 01 61 02 00 00"), kBadBool},
      {"Entry without mtime", kResponse, hex("02 01 61 00 05"), kUnexpectedEnd},
      {"Entries 1,000,000 in 20 bytes", kResponse, concat({hex("01 C0 84 3D"), repeat(0, 16)}),
       kUnexpectedEnd},
      {"Entries second entry bad", kResponse, hex("01 02 01 61 00 00 00 01 61 07 00 00"), kBadBool},
      {"Found complete 02", kResponse, hex("06 00 02"), kBadBool},
      {"Found without complete", kResponse, hex("06 00"), kUnexpectedEnd},
      {"Shares id length 5 with 4 bytes", kResponse, hex("07 01 05 61 62 63 64"), kUnexpectedEnd},
      {"Shares id lone C0", kResponse, hex("07 01 01 C0 00"), kBadUtf8},
      {"Shares name surrogate", kResponse, hex("07 01 01 61 03 ED A0 80"), kBadUtf8},
      {"Shares length 10th byte 02", kResponse, concat({hex("07 01"), nine_ff, hex("02")}),
       kBadVarint},
      {"Shares length 10th byte 01", kResponse, concat({hex("07 01"), nine_ff, hex("01 00")}),
       kUnexpectedEnd},
      {"Shares count beyond body", kResponse, hex("07 FF FF FF FF 0F 00 00"), kUnexpectedEnd},
      {"Index hash of 31 bytes", kResponse, concat({hex("09"), repeat(0, 31)}), kUnexpectedEnd},
      {"Index complete 02", kResponse, concat({hex("09"), hash, hex("05 02")}), kBadBool},
      {"Blob bad group", kResponse, concat({hex("0B"), hash, hex("01 01 01 FF")}), kBadUtf8},
      {"Blob groups beyond body", kResponse, concat({hex("0B"), hash, hex("01 03 01 61")}),
       kUnexpectedEnd},
      {"Error text bad", kResponse, hex("04 02 C3 28"), kBadUtf8},

      // Share index and ticket.
      {"entry list empty input", kEntryList, {}, kUnexpectedEnd},
      {"entry list short", kEntryList, hex("02 01 61 00 00 00"), kUnexpectedEnd},
      {"entry list bad bool", kEntryList, hex("01 01 61 09 00 00"), kBadBool},
      {"ticket of 72 bytes", kTicket, repeat(0, 72), kUnexpectedEnd},
      {"ticket relay count beyond", kTicket,
       concat({repeat(0, 32), hex("C0 84 3D"), repeat(0, 40)}), kUnexpectedEnd},
      {"ticket relay bad", kTicket, concat({repeat(0, 32), hex("01 01 FF"), repeat(0, 40)}),
       kBadUtf8},
  };
  return cases;
}

TEST(DecodeErrors, EachFieldFailsWithItsKind) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    // Entry lists share the prefix of requests and responses; only the ticket decoder has its own.
    std::string prefix =
        c.target == Target::kTicket ? "invalid share ticket: " : "invalid message: ";
    EXPECT_EQ(decode_text(c.target, c.bytes), prefix + std::string(decode_error_text(c.kind)));
  }
}

// decode_request and decode_response return the DecodeError itself, without prefix or text. Entry
// list and ticket cases match neither branch and are skipped here.
TEST(DecodeErrors, KindsComeBackUnwrappedFromTheMessageDecoders) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    if (c.target == Target::kRequest) {
      EXPECT_EQ(decode_request(c.bytes).error(), c.kind);
    } else if (c.target == Target::kResponse) {
      EXPECT_EQ(decode_response(c.bytes).error(), c.kind);
    }
  }
}

// A cut may never decode as a shorter message or report another kind: a varint cut between its
// bytes is an unexpected end, not a bad varint. This holds because no field may be left out at the
// end of a body.
TEST(DecodeErrors, EveryPrefixOfAValidMessageEndsUnexpectedly) {
  // The values are chosen to give many kinds of cuts: 300 takes two varint bytes and 2^40 takes
  // six, and the lists hold items, so cuts also fall inside numbers and between items.
  const Response responses[] = {
      Response::Welcome{"share", true, true},
      Response::Found{{{"a/b", false, {1, 2}}, {"c", true, {300, 1ull << 40}}}, true},
      Response::Blob{{}, 7, {"g1", "g22"}},
      Response::Shares{{{"id", "name"}}},
  };
  for (const auto& r : responses) {
    Bytes bytes = encode_response(r);
    // Starts at 0, where even the variant number is missing, and stops one byte short of the full
    // body.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(decode_response(std::span(bytes).first(n)).error(), DecodeError::kUnexpectedEnd);
    }
    // Shows that the whole body is valid. Without this, the prefixes could be failing for a reason
    // other than the cut.
    EXPECT_EQ(decode_response(bytes), r);
  }
  // The optional fields are set, so some cuts separate an option byte from its value. Read becomes
  // 03 01 66 01 01 02 03 04, and its prefix of five bytes ends right after the option byte 01.
  const Request requests[] = {
      Request::Read{"f", 1, 2, 3, 4},
      Request::Chat{1, "g", false, "t", 2},
      Request::GetBlob{"o", "p", 1, 2},
      Request::GetIndex{"s", Bytes32{}},
  };
  for (const auto& r : requests) {
    Bytes bytes = encode_request(r);
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(decode_request(std::span(bytes).first(n)).error(), DecodeError::kUnexpectedEnd);
    }
    EXPECT_EQ(decode_request(bytes), r);
  }
}

// Request, response and entry list decoders ignore bytes after the value, but a ticket must end
// with its last byte. The refusal has a text of its own and is not one of the DecodeError kinds.
TEST(DecodeErrors, TicketWithTrailingBytesIsRefused) {
  Bytes bytes = encode_share_ticket({});
  // The ticket before this byte is complete, so the extra byte is the only thing wrong with it.
  bytes.push_back(0);
  EXPECT_EQ(decode_share_ticket(bytes).error().text(),
            "invalid share ticket: unexpected bytes after the ticket");
}

}  // namespace
}  // namespace ombrik::proto
