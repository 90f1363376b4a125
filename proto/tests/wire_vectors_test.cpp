// Exact bytes of values and messages: each case encodes to its bytes and decodes back to itself.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "proto/encoding.hpp"
#include "proto/frame.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"
#include "proto/tests/bytes.hpp"
#include "proto/ticket.hpp"

namespace ombrik::proto {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hex;
using testing::repeat;

// A bare varint, a text and an optional number exercise the encoder on its own.
struct Varint {
  std::uint64_t value;
};
// A type of its own, so the visitors can choose the encoder call by type alone.
struct Text {
  std::string value;
};
// Written as an option byte, followed by the varint only when a value is present: 5 gives 01 05,
// and no value gives a single 00.
struct OptionalNumber {
  std::optional<std::uint64_t> value;
};
using EntryList = std::vector<Entry>;

using Value = std::variant<Varint, Text, OptionalNumber, Request, Response, ShareTicket, EntryList>;

// Checked in both directions, so bytes must be exactly what the encoder writes. Longer forms that
// only the decoder accepts belong in LongerThanShortestVarintsAreAccepted.
struct WireCase {
  std::string name;
  Value value;
  Bytes bytes;
};

// Picks the encoder by the alternative held. The bare values and messages write straight into
// `out`, while tickets and entry lists come back as finished buffers that are appended as they
// are, with no length in front.
Bytes encode(const Value& value) {
  Encoder out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Varint>) {
          out.varint(v.value);
        } else if constexpr (std::is_same_v<T, Text>) {
          out.text(v.value);
        } else if constexpr (std::is_same_v<T, OptionalNumber>) {
          out.option(v.value.has_value());
          if (v.value)
            out.varint(*v.value);
        } else if constexpr (std::is_same_v<T, Request>) {
          encode_request(out, v);
        } else if constexpr (std::is_same_v<T, Response>) {
          encode_response(out, v);
        } else if constexpr (std::is_same_v<T, ShareTicket>) {
          out.bytes(encode_share_ticket(v));
        } else {
          // The last branch takes whatever the tests above left over, today just EntryList. A new
          // alternative of Value needs its own branch before this one, both here and in
          // check_decode.
          out.bytes(encode_entry_list(v));
        }
      },
      value);
  return out.take();
}

// Decodes `bytes` as the kind of `like`; "" when it matches, else what went wrong.
std::string check_decode(const Value& like, const Bytes& bytes) {
  // Read only by the three bare kinds. Messages, tickets and entry lists go from `bytes` through
  // their own decoders, the same functions the error tests use.
  Decoder in(bytes);
  // Turns a decoder result of any value type into its error text, or nullopt on success, so each
  // step below can return early. It is for results that carry a DecodeError; the later branches
  // get errors that already have a text().
  auto describe = [](auto result) -> std::optional<std::string> {
    if (!result)
      return std::string(decode_error_text(result.error()));
    return std::nullopt;
  };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Varint>) {
          auto got = in.varint();
          if (auto e = describe(got))
            return *e;
          return *got == v.value ? "" : "different value";
        } else if constexpr (std::is_same_v<T, Text>) {
          auto got = in.text();
          if (auto e = describe(got))
            return *e;
          return *got == v.value ? "" : "different value";
        } else if constexpr (std::is_same_v<T, OptionalNumber>) {
          auto present = in.option();
          if (auto e = describe(present))
            return *e;
          std::optional<std::uint64_t> got;
          // The number is read only after a set option byte; otherwise `got` stays empty.
          // Comparing the two optionals then checks presence and value together.
          if (*present) {
            auto n = in.varint();
            if (auto e = describe(n))
              return *e;
            got = *n;
          }
          return got == v.value ? "" : "different value";
        } else if constexpr (std::is_same_v<T, Request>) {
          // The error text from here already has its "invalid message: " prefix, so it is returned
          // as it is.
          auto got = decode_message<Request>(bytes);
          if (!got)
            return got.error().text();
          return *got == v ? "" : "different request";
        } else if constexpr (std::is_same_v<T, Response>) {
          auto got = decode_message<Response>(bytes);
          if (!got)
            return got.error().text();
          return *got == v ? "" : "different response";
        } else if constexpr (std::is_same_v<T, ShareTicket>) {
          auto got = decode_share_ticket(bytes);
          if (!got)
            return got.error().text();
          return *got == v ? "" : "different ticket";
        } else {
          auto got = decode_entry_list(bytes);
          if (!got)
            return got.error().text();
          return *got == v ? "" : "different entries";
        }
      },
      like);
}

// Counting bytes make a shifted or swapped byte visible, which a repeated value would hide.
// count_up(32, 0xA0) gives A0 to BF; past FF the cast would wrap to 00.
Bytes count_up(std::size_t n, std::uint8_t from) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// The same pattern as count_up, for message fields that are fixed-size arrays. The array starts
// uninitialized, and the loop sets each of its N elements.
template <std::size_t N>
std::array<std::uint8_t, N> array_up(std::uint8_t from) {
  std::array<std::uint8_t, N> out;
  for (std::size_t i = 0; i < N; ++i)
    out[i] = static_cast<std::uint8_t>(from + i);
  return out;
}

// The same 32 bytes in two types: kHash goes into the expected bytes, kHashArray into the message
// fields. Both must keep the same start value.
const Bytes kHash = count_up(32, 0xA0);
const Bytes32 kHashArray = array_up<32>(0xA0);

// Builds a new table on each call. A new request or response variant needs a case here, or
// EveryVariantIsCovered fails.
std::vector<WireCase> wire_cases() {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Entry file{"a.txt", false, {12, 0}};
  // Length 05 and the five letters of the name, 00 for "not a folder", then the numbers 12 (0C)
  // and 0, each in one byte.
  const Bytes file_bytes = hex("05 61 2E 74 78 74 00 0C 00");
  // The large second number needs 61 bits and so nine varint bytes of seven bits, which exercises
  // long numbers inside an entry. The bytes of both entries are reused in the Entries, Found and
  // entry list cases.
  const Entry folder{"docs", true, {0, 1'700'000'000'000'000'000}};
  const Bytes folder_bytes =
      concat({hex("04 64 6F 63 73 01 00"), hex("80 80 A8 B1 E3 9F E7 CB 17")});

  // The fields are given in the order they are encoded: node, relays, id, secret. Each byte range
  // is different, so swapped fields show up.
  ShareTicket bare{array_up<32>(1), {}, array_up<8>(0x40), array_up<32>(0x80)};
  ShareTicket relayed = bare;
  // Encoded as count 02, then 0x15 for the 21 characters of the first relay, and 01 72 for "r".
  relayed.relays = {"https://relay.example", "r"};

  // Varints put the low seven bits first, with the top bit set on all but the last byte: 300 is 2
  // * 128 + 44, so 44 becomes AC and 02 follows. The values around 127 and 16383 sit where one
  // more byte is needed. The len 4,194,304 in Read is 2^22, or 2 * 2^21, hence 80 80 80 02 after
  // its option byte 01.
  return {
      {"varint 0", Varint{0}, hex("00")},
      {"varint 127", Varint{127}, hex("7F")},
      {"varint 128", Varint{128}, hex("80 01")},
      {"varint 300", Varint{300}, hex("AC 02")},
      {"varint 16383", Varint{16383}, hex("FF 7F")},
      {"varint 16384", Varint{16384}, hex("80 80 01")},
      {"varint 2^63", Varint{1ull << 63}, concat({repeat(0x80, 9), hex("01")})},
      {"varint 2^64-1", Varint{kMax}, concat({repeat(0xFF, 9), hex("01")})},
      {"text a/b", Text{"a/b"}, hex("03 61 2F 62")},
      {"text empty", Text{""}, hex("00")},
      {"text é", Text{"\xC3\xA9"}, hex("02 C3 A9")},
      {"absent number", OptionalNumber{std::nullopt}, hex("00")},
      {"present number 5", OptionalNumber{5}, hex("01 05")},

      {"Hello (41 bytes)", Request{Request::Hello{array_up<8>(1), array_up<32>(0x20)}},
       concat({hex("00"), count_up(8, 1), count_up(32, 0x20)})},
      {"List", Request{Request::List{""}}, hex("01 00")},
      {"Stat a/b", Request{Request::Stat{"a/b"}}, hex("02 03 61 2F 62")},
      {"Read without len", Request{Request::Read{"f", 300, std::nullopt, 5, 128}},
       hex("03 01 66 AC 02 00 05 80 01")},
      {"Read with len", Request{Request::Read{"f", 0, 4'194'304, kMax, 0}},
       concat({hex("03 01 66 00 01 80 80 80 02"), repeat(0xFF, 9), hex("01 00")})},
      {"Offer", Request{Request::Offer{"v=0"}}, hex("04 03 76 3D 30")},
      {"Search", Request{Request::Search{"d", "q"}}, hex("05 01 64 01 71")},
      {"ListShares", Request{Request::ListShares{}}, hex("06")},
      {"GetIndex unknown", Request{Request::GetIndex{"s1", std::nullopt}}, hex("07 02 73 31 00")},
      {"GetIndex known", Request{Request::GetIndex{"s1", kHashArray}},
       concat({hex("07 02 73 31 01"), kHash})},
      {"Chat", Request{Request::Chat{7, "g", true, "hi", 1'700'000'000}},
       hex("08 07 01 67 01 02 68 69 80 E2 CF AA 06")},
      {"GetBlob own file", Request{Request::GetBlob{std::nullopt, "s/a", 1, 2}},
       hex("09 00 03 73 2F 61 01 02")},
      {"GetBlob copy", Request{Request::GetBlob{"ab", "s/a", 1, 2}},
       hex("09 01 02 61 62 03 73 2F 61 01 02")},

      {"Welcome", Response{Response::Welcome{"Photos", true, false}},
       hex("00 06 50 68 6F 74 6F 73 01 00")},
      {"Entries empty", Response{Response::Entries{}}, hex("01 00")},
      {"Entries two", Response{Response::Entries{{file, folder}}},
       concat({hex("01 02"), file_bytes, folder_bytes})},
      {"Entry", Response{Response::Entry{file}}, concat({hex("02"), file_bytes})},
      {"Data 300", Response{Response::Data{300}}, hex("03 AC 02")},
      {"Data 0", Response{Response::Data{0}}, hex("03 00")},
      {"Error", Response{Response::Error{"no"}}, hex("04 02 6E 6F")},
      {"Answer", Response{Response::Answer{"v=0"}}, hex("05 03 76 3D 30")},
      {"Found", Response{Response::Found{{folder}, true}},
       concat({hex("06 01"), folder_bytes, hex("01")})},
      {"Shares", Response{Response::Shares{{{"abc", ""}, {"", "x"}}}},
       hex("07 02 03 61 62 63 00 00 01 78")},
      {"Unchanged", Response{Response::Unchanged{}}, hex("08")},
      {"Index", Response{Response::Index{kHashArray, 5, false}},
       concat({hex("09"), kHash, hex("05 00")})},
      {"Received", Response{Response::Received{}}, hex("0A")},
      {"Blob without groups", Response{Response::Blob{kHashArray, 300, {}}},
       concat({hex("0B"), kHash, hex("AC 02 00")})},
      {"Blob with groups", Response{Response::Blob{kHashArray, 1, {"g1", "g2"}}},
       concat({hex("0B"), kHash, hex("01 02 02 67 31 02 67 32")})},

      {"ticket without relays (73 bytes)", bare,
       concat({count_up(32, 1), hex("00"), count_up(8, 0x40), count_up(32, 0x80)})},
      {"ticket with relays", relayed,
       concat({count_up(32, 1), hex("02 15"),
               Bytes{'h', 't', 't', 'p', 's', ':', '/', '/', 'r', 'e', 'l',
                     'a', 'y', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'},
               hex("01 72"), count_up(8, 0x40), count_up(32, 0x80)})},

      {"entry list empty", EntryList{}, hex("00")},
      {"entry list", EntryList{file, folder}, concat({hex("02"), file_bytes, folder_bytes})},
  };
}

TEST(WireVectors, EncodeToTheBytesAndDecodeBack) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::Bytes(encode(c.value)), c.bytes);
    // Decodes the written-out bytes, not the encoder's output, so matching mistakes in encoder and
    // decoder can't cancel out.
    EXPECT_EQ(check_decode(c.value, c.bytes), "");
  }
}

TEST(WireVectors, EveryVariantIsCovered) {
  // Sets of variant indexes, so several cases of one variant, such as the two GetIndex requests,
  // count once.
  std::set<std::size_t> requests, responses;
  for (const auto& c : wire_cases()) {
    if (auto* r = std::get_if<Request>(&c.value))
      requests.insert(r->body.index());
    if (auto* r = std::get_if<Response>(&c.value))
      responses.insert(r->body.index());
  }
  // The sizes come from the variants themselves, so adding an alternative makes this fail until
  // wire_cases has a case for it.
  EXPECT_EQ(requests.size(), std::variant_size_v<Request::Body>);
  EXPECT_EQ(responses.size(), std::variant_size_v<Response::Body>);
}

// The encoder writes the shortest form, but the decoder also takes padded ones: 82 00 is variant 2
// and 83 00 is length 3. So different bytes can decode to the same message.
TEST(WireVectors, LongerThanShortestVarintsAreAccepted) {
  Bytes zero = hex("80 00");
  Decoder in(zero);
  EXPECT_EQ(in.varint(), 0u);
  // Shows that the 00 was read as part of the number and not left behind for the next field.
  EXPECT_EQ(in.remaining(), 0u);
  // Stat, its text length written in two bytes.
  EXPECT_EQ(decode_request(hex("82 00 83 00 61 2F 62")), Request{Request::Stat{"a/b"}});
  // The largest variant number decodes, then names no variant.
  EXPECT_EQ(decode_response(hex("FF FF FF FF 0F")).error(), DecodeError::kVariantOutOfRange);
}

// Decoding stops after the last field and doesn't look at the rest, so what follows need not be
// valid: FF FF alone would be an unfinished varint. Tickets are stricter and refuse extra bytes.
TEST(WireVectors, BytesAfterAMessageAreIgnored) {
  EXPECT_EQ(decode_message<Request>(hex("06 FF FF")), Request{Request::ListShares{}});
  // The bytes left over look like the start of another Stat, yet just the first message is
  // returned.
  EXPECT_EQ(decode_message<Request>(hex("02 03 61 2F 62 02 03")), Request{Request::Stat{"a/b"}});
  EXPECT_EQ(decode_message<Response>(hex("03 05 01 02 03 04 05")), Response{Response::Data{5}});
  // A count of 0 ends the list at once, so the 17 behind it is not read as an entry.
  EXPECT_EQ(decode_entry_list(hex("00 17")), std::vector<Entry>{});
}

}  // namespace
}  // namespace ombrik::proto
