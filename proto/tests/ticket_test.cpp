// Share tickets and invitation links.
#include "proto/ticket.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/base/base58.hpp"
#include "proto/tests/bytes.hpp"

namespace ombrik::proto {
namespace {

using testing::Bytes;

// The fields use separate ranges, C0 to DF, 10 to 17 and 50 to 6F, so a field written at the wrong
// offset can't look right. There are no relays, which gives the shortest ticket.
ShareTicket sample_ticket() {
  ShareTicket t;
  for (std::size_t i = 0; i < 32; ++i)
    t.node[i] = static_cast<std::uint8_t>(0xC0 + i);
  for (std::size_t i = 0; i < 8; ++i)
    t.id[i] = static_cast<std::uint8_t>(0x10 + i);
  for (std::size_t i = 0; i < 32; ++i)
    t.secret[i] = static_cast<std::uint8_t>(0x50 + i);
  return t;
}

TEST(ShareTicket, LayoutPutsIdAndSecretAtTheirOffsets) {
  ShareTicket t = sample_ticket();
  Bytes bytes = encode_share_ticket(t);
  // 32 bytes of node, one for the relay count, 8 of id and 32 of secret.
  ASSERT_EQ(bytes.size(), 73u);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 32), Bytes(t.node.begin(), t.node.end()));
  EXPECT_EQ(bytes[32], 0);
  EXPECT_EQ(Bytes(bytes.begin() + 33, bytes.begin() + 41), Bytes(t.id.begin(), t.id.end()));
  EXPECT_EQ(Bytes(bytes.begin() + 41, bytes.end()), Bytes(t.secret.begin(), t.secret.end()));

  t.relays = {"https://relay.example/"};
  bytes = encode_share_ticket(t);
  // The relay adds one length byte and its 22 characters; the count still fits in its single byte.
  ASSERT_EQ(bytes.size(), 73u + 1 + 22);
  EXPECT_EQ(bytes[32], 1);
  EXPECT_EQ(bytes[33], 22);
  // Relays sit between node and id and move what follows, so the id is found from the end: 8 bytes
  // of id before 32 of secret.
  EXPECT_EQ(Bytes(bytes.end() - 40, bytes.end() - 32), Bytes(t.id.begin(), t.id.end()));
}

TEST(ShareTicket, RelayCountGrowsToTwoBytesAt128) {
  ShareTicket t = sample_ticket();
  // Each relay "r" takes two bytes, its length and the letter. 127 is the largest count that fits
  // in a one-byte varint.
  t.relays.assign(127, "r");
  EXPECT_EQ(encode_share_ticket(t).size(), 73u + 127 * 2);
  t.relays.push_back("r");
  Bytes bytes = encode_share_ticket(t);
  EXPECT_EQ(bytes.size(), 73u + 1 + 128 * 2);
  // 128 has seven zero low bits, written as 80 with the flag for another byte, then 01. So one
  // more relay adds three bytes, not two.
  EXPECT_EQ(bytes[32], 0x80);
  EXPECT_EQ(bytes[33], 0x01);
  EXPECT_EQ(decode_share_ticket(bytes), t);
}

TEST(ShareLink, TrailingSlashesAreRemovedFromTheBase) {
  ShareTicket t = sample_ticket();
  const std::string text = base58_encode(encode_share_ticket(t));
  struct Case {
    std::string base;
    std::string link;
  };
  // The slashes at the end are dropped before "/#" is added, so these bases never give "//#". A
  // path such as /app stays, and a base that is empty or only slashes leaves just "/#" and the
  // ticket.
  const Case cases[] = {
      {"https://share.example", "https://share.example/#" + text},
      {"https://share.example/", "https://share.example/#" + text},
      {"https://share.example///", "https://share.example/#" + text},
      {"https://share.example/app/", "https://share.example/app/#" + text},
      {"", "/#" + text},
      {"///", "/#" + text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(format_share_link(t, c.base), c.link);
  }
}

TEST(ShareLink, DecodesBackToTheTicket) {
  ShareTicket t = sample_ticket();
  t.relays = {"https://relay-1.example", "https://relay-2.example/x"};
  std::string link = format_share_link(t, "https://share.example/");
  auto parsed = parse_share_link(link);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // Parsing returns the base as it stands in the link, so the slash passed to format_share_link is
  // not restored.
  EXPECT_EQ(parsed->base, "https://share.example");
  EXPECT_EQ(parsed->ticket, t);

  // The base58 text after "/#" is exactly the ticket's bytes.
  auto bytes = base58_decode(link.substr(link.find("/#") + 2));
  ASSERT_TRUE(bytes);
  // Compares raw bytes as well, so a formatter and parser that agreed on some other text form
  // would still fail.
  EXPECT_EQ(*bytes, encode_share_ticket(t));
}

TEST(ShareLink, LeadingZeroBytesAreLeadingOnes) {
  ShareTicket t;  // a zero node and no relays: 33 zero bytes first
  // Ends the run of zeros right after the 32 node bytes and the zero relay count, which makes it
  // exactly 33 long.
  t.id[0] = 1;
  std::string link = format_share_link(t, "b");
  EXPECT_EQ(link.substr(0, 3 + 33), "b/#" + std::string(33, '1'));
  // The character after the 33 ones must differ, or a longer run of ones would pass the check
  // above.
  EXPECT_NE(link[3 + 33], '1');
  EXPECT_EQ(parse_share_link(link)->ticket, t);
}

TEST(ShareLink, DamagedLinksAreRefused) {
  std::string good = format_share_link(sample_ticket(), "https://share.example");
  Bytes longer = encode_share_ticket(sample_ticket());
  longer.push_back(0);
  struct Case {
    std::string link;
    std::string error;
  };
  // Each link fails at a different step, and the ticket decoder's own text is kept behind the link
  // prefix. The digit 0 is not in the base58 alphabet. Five characters less is still base58 but
  // loses about 29 bits, so the ticket ends early.
  const Case cases[] = {
      {"https://share.example", "invalid invitation link: no \"/#\" before the ticket"},
      {"https://share.example/#", "invalid invitation link: invalid share ticket: unexpected end"},
      {good + "0", "invalid invitation link: the ticket is not base58 text"},
      {good.substr(0, good.size() - 5),
       "invalid invitation link: invalid share ticket: unexpected end"},
      {"https://share.example/#" + base58_encode(longer),
       "invalid invitation link: invalid share ticket: unexpected bytes after the ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto parsed = parse_share_link(c.link);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

}  // namespace
}  // namespace ombrik::proto
