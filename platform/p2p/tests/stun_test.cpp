// STUN binding messages: answers from other implementations read right, our own read back, and
// malformed datagrams from outside refused whole.
#include "platform/p2p/stun.hpp"

#include <gtest/gtest.h>

#include "platform/base/hex.hpp"

namespace ombrik::p2p::stun {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

// Spaces only group the digits for reading and are dropped before decoding. Text that is not hex
// records a failure naming it and gives an empty vector, so the test goes on and then fails where
// it parses that.
std::vector<std::uint8_t> bytes(std::string_view hex_text) {
  std::string clean;
  for (char ch : hex_text)
    if (ch != ' ')
      clean.push_back(ch);
  auto out = from_hex(clean);
  EXPECT_TRUE(out) << hex_text;
  return out ? *out : std::vector<std::uint8_t>{};
}

// The sample answers of RFC 5769 (SOFTWARE, XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY,
// FINGERPRINT), as another implementation writes them.
TEST(Stun, ReadsTheStandardSampleAnswers) {
  auto v4 = parse(
      bytes("0101003c 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220 "
            "00200008 0001a147 e112a643 00080014 2b91f599 fd9e90c3 8c7489f9 2af9ba53 f06be7d7 "
            "80280004 c07d4c96"));
  ASSERT_TRUE(v4) << v4.error().text();
  EXPECT_EQ(v4->type, Type::kBindingSuccess);
  // Port and address travel XORed with the magic cookie 0x2112a442: port 0xa147 ^ 0x2112 = 0x8055
  // = 32853, and address e112a643 ^ 2112a442 = c0000201, which is 192.0.2.1.
  EXPECT_EQ(v4->mapped, udp::endpoint(make_address("192.0.2.1"), 32853));

  // The IPv6 sample's SOFTWARE and XOR-MAPPED-ADDRESS, without its integrity attributes.
  auto v6 = parse(
      bytes("01010028 2112a442 b7e7a701 bc34d686 fa87dfae 8022000b 74657374 20766563 746f7220 "
            "00200014 0002a147 0113a9fa a5d3f179 bc25f4b5 bed2b9d9"));
  ASSERT_TRUE(v6) << v6.error().text();
  // An IPv6 address is XORed with the cookie followed by the transaction id, so this also checks
  // that the id goes into the mask: the first word 0113a9fa ^ 2112a442 = 20010db8, and the other
  // twelve bytes take the id.
  EXPECT_EQ(v6->mapped, udp::endpoint(make_address("2001:db8:1234:5678:11:2233:4455:6677"), 32853));
}

TEST(Stun, OwnMessagesReadBack) {
  auto id = new_transaction_id();
  // Answers are matched to requests by this id, so two calls in a row have to differ.
  EXPECT_NE(id, new_transaction_id());
  auto request = parse(binding_request(id));
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->type, Type::kBindingRequest);
  EXPECT_EQ(request->transaction, id);
  // A plain request carries neither field, and the reader reports them as absent rather than as
  // zero values.
  EXPECT_FALSE(request->mapped);
  EXPECT_FALSE(request->token);

  // A probe's connection token reads back; one of another length is not taken (nor is the
  // message refused: the attribute is one a receiver may skip).
  ConnectionToken token;
  // Each byte depends on its position, so a token read back shifted or in another order would not
  // compare equal.
  for (std::size_t i = 0; i < token.size(); ++i)
    token[i] = static_cast<std::uint8_t>(i * 7);
  auto probe = parse(binding_request(id, token));
  ASSERT_TRUE(probe) << probe.error().text();
  EXPECT_EQ(probe->token, token);
  // Length 8 covers a 4-byte attribute header and a 4-byte value. Type 0xc0b7 has its top bit set,
  // which in STUN marks an attribute that a receiver may ignore.
  auto short_token = parse(bytes("00010008 2112a442 000102030405060708090a0b c0b70004 01020304"));
  ASSERT_TRUE(short_token) << short_token.error().text();
  EXPECT_FALSE(short_token->token);

  struct Case {
    udp::endpoint mapped;
    udp::endpoint expected;
  };
  const Case cases[] = {
      {{make_address("203.0.113.7"), 40000}, {make_address("203.0.113.7"), 40000}},
      {{make_address("2001:db8::1"), 1}, {make_address("2001:db8::1"), 1}},
      // A dual-stack socket's view of an IPv4 peer is named as IPv4.
      {{make_address("::ffff:198.51.100.2"), 65535}, {make_address("198.51.100.2"), 65535}},
  };
  for (const auto& c : cases) {
    // Each case goes through the writer and then the reader, so an error made alike in both would
    // pass here; the fixed samples in the test above guard against that.
    auto wire = binding_success(id, c.mapped);
    EXPECT_TRUE(is_stun(wire));
    auto answer = parse(wire);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->type, Type::kBindingSuccess);
    EXPECT_EQ(answer->transaction, id);
    EXPECT_EQ(answer->mapped, c.expected);
  }
}

// STUN leaves the top two bits of the first byte zero. The values 0xc0, 0x40 and 0x80 are the
// three other settings of those bits, and the unedited request at the end shows that the first
// byte alone made the difference.
TEST(Stun, TellsQuicPacketsApart) {
  // A QUIC long header (0xc0..) and short header (0x40..) with the cookie where a STUN header
  // has it, and the right length: never STUN.
  for (std::uint8_t first : {0xc0, 0x40, 0x80}) {
    auto packet = binding_request(new_transaction_id());
    packet[0] = first;
    EXPECT_FALSE(is_stun(packet));
  }
  EXPECT_TRUE(is_stun(binding_request(new_transaction_id())));
}

TEST(Stun, RefusesMalformedMessages) {
  const TransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto good = binding_success(id, {make_address("192.0.2.1"), 5000});
  // good: header(20) XOR-MAPPED-ADDRESS(12) FINGERPRINT(8).
  auto edit = [&](auto change) {
    auto m = good;
    change(m);
    return m;
  };
  // Without FINGERPRINT, so that an attribute can be edited without the CRC failing first.
  auto bare = [&](std::vector<std::uint8_t> attrs, std::uint16_t type = 0x0101) {
    std::vector<std::uint8_t> m;
    m.reserve(kHeaderSize + attrs.size());
    m.push_back(static_cast<std::uint8_t>(type >> 8));
    m.push_back(static_cast<std::uint8_t>(type));
    m.push_back(static_cast<std::uint8_t>(attrs.size() >> 8));
    m.push_back(static_cast<std::uint8_t>(attrs.size()));
    for (std::uint8_t b : {0x21, 0x12, 0xa4, 0x42})
      m.push_back(b);
    m.insert(m.end(), id.begin(), id.end());
    m.insert(m.end(), attrs.begin(), attrs.end());
    return m;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    const char* error;
  };
  const Case cases[] = {
      {"shorter than a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 19),
       "not a STUN message"},
      {"wrong cookie", edit([](auto& m) { m[4] ^= 1; }), "not a STUN message"},
      {"length past the datagram", edit([](auto& m) { m[3] += 4; }), "not a STUN message"},
      {"datagram past the length", edit([](auto& m) { m.push_back(0); }), "not a STUN message"},
      {"length not a multiple of four", edit([](auto& m) {
         // Length 19 with one byte dropped still matches the 39-byte datagram, which leaves the
         // multiple-of-four rule as the one broken.
         m[3] -= 1;
         m.pop_back();
       }),
       "not a STUN message"},
      {"too large", bare(std::vector<std::uint8_t>(kMaxMessage, 0)), "not a STUN message"},
      {"an indication", bare({}, 0x0011), "unknown STUN message type"},
      {"another method", bare({}, 0x0003), "unknown STUN message type"},
      {"attribute past the end", bare({0x80, 0x22, 0x00, 0x08, 0, 0, 0, 0}),
       "truncated STUN attribute"},
      {"attribute header cut", bare({0x80, 0x22, 0x00, 0x00, 0x00, 0x20, 0x00, 0x08}),
       "truncated STUN attribute"},
      {"address family 3", bare({0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0, 0, 0, 0, 0, 0}),
       "invalid STUN address"},
      {"IPv4 address of IPv6 length", bare({0x00, 0x20, 0x00, 0x14, 0x00, 0x01, 0, 0, 0, 0, 0, 0,
                                            0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0}),
       "invalid STUN address"},
      {"unknown attribute a receiver must understand", bare({0x00, 0x23, 0x00, 0x00}),
       "unknown STUN attribute 0023"},
      {"success without an address", bare({0x80, 0x22, 0x00, 0x00}),
       "STUN success without an address"},
      {"error without a code", bare({}, 0x0111), "invalid STUN error code"},
      {"error code class 7", bare({0x00, 0x09, 0x00, 0x04, 0, 0, 7, 0}, 0x0111),
       "invalid STUN error code"},
      {"damaged fingerprint", edit([](auto& m) { m[10] ^= 1; }), "FINGERPRINT mismatch"},
      {"attribute after the fingerprint", edit([](auto& m) {
         for (std::uint8_t b : {0x80, 0x22, 0x00, 0x00})
           m.push_back(b);
         // The length grows from 20 to 24 with the four bytes added; otherwise the message would
         // already be refused as "not a STUN message".
         m[3] += 4;
       }),
       "FINGERPRINT mismatch"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.message);
    // Stops the test if a message is accepted, since there is then no error to read below.
    // Comparing the exact text shows which check refused the message, not just that one did.
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().text(), c.error) << c.what;
  }

  // What a reader may skip it skips: an optional attribute, an older server's address, the
  // value of padding.
  auto skipped = bare({0x80, 0x22, 0x00, 0x01, 'x',  0xff, 0xff, 0xff, 0x00, 0x04, 0x00,
                       0x08, 0,    1,    0,    1,    1,    2,    3,    4,    0x00, 0x20,
                       0x00, 0x08, 0x00, 0x01, 0x11, 0x11, 0xe1, 0x12, 0xa6, 0x43});
  // The one-byte value 'x' is padded to four bytes, so the next attribute starts at offset 8 of
  // the attributes. Type 0x0004 is below 0x8000, the range where an unknown type such as 0x0023 is
  // refused, yet it is passed over.
  auto read = parse(skipped);
  ASSERT_TRUE(read) << read.error().text();
  // The port is 0x1111 ^ 0x2112 = 0x3003.
  EXPECT_EQ(read->mapped, udp::endpoint(make_address("192.0.2.1"), 0x3003));
  // Attribute 0x0001 holds the address without the XOR: 0x1388 is port 5000 as it stands. It
  // serves when no XORed address is present.
  auto plain = parse(bare({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x13, 0x88, 10, 0, 0, 1}));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->mapped, udp::endpoint(make_address("10.0.0.1"), 5000));
  auto error = parse(bare({0x00, 0x09, 0x00, 0x04, 0, 0, 4, 20}, 0x0111));
  ASSERT_TRUE(error) << error.error().text();
  // The code is sent as a class and a number: 4 * 100 + 20 = 420. An error answer needs no
  // address.
  EXPECT_EQ(error->error_code, 420u);
}

TEST(Stun, ReadsServerTexts) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  // Without a port the default is 3478, and the "stun:" prefix may be left out. Brackets are
  // stripped from an IPv6 host, but are needed: in "2001:db8::1" a colon could also start a port.
  // Ports 0 and 65536 fall just outside the accepted range.
  const Case cases[] = {
      {"stun:stun.example.org", {{"stun.example.org", 3478}}},
      {"stun:192.0.2.1:19302", {{"192.0.2.1", 19302}}},
      {"stun:[2001:db8::1]:3479", {{"2001:db8::1", 3479}}},
      {"stun:[2001:db8::1]", {{"2001:db8::1", 3478}}},
      {"10.0.0.1:3478", {{"10.0.0.1", 3478}}},
      {"stuns:stun.example.org", std::nullopt},
      {"turn:turn.example.org", std::nullopt},
      {"https://stun.example.org", std::nullopt},
      {"stun:", std::nullopt},
      {"stun:host:", std::nullopt},
      {"stun:host:0", std::nullopt},
      {"stun:host:65536", std::nullopt},
      {"stun:2001:db8::1", std::nullopt},
      {"stun:host?transport=udp", std::nullopt},
      {"stun:[::1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = parse_server(c.text);
    // Both sides hold a value or neither does, so reading `expected` below is valid whenever `s`
    // is set.
    ASSERT_EQ(s.has_value(), c.expected.has_value()) << c.text;
    if (s) {
      EXPECT_EQ(s->host, c.expected->first) << c.text;
      EXPECT_EQ(s->port, c.expected->second) << c.text;
    }
  }
}

}  // namespace
}  // namespace ombrik::p2p::stun
