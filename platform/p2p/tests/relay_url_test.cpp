/*
 * Checks how relay URL text is parsed, one text at a time and as a list. A table pairs each text
 * with either its canonical form, TLS flag and port or its exact error text, and the list test
 * pins which entry a failure names.
 */
#include "platform/p2p/relay_url.hpp"

#include <gtest/gtest.h>

namespace ombrik::p2p {
namespace {

TEST(RelayUrl, Parse) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused with `error`
    std::string error;
    // Rows for refused texts leave out these two fields, as the loop moves on before reading them.
    bool tls = false;
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"https://relay.example.org", "https://relay.example.org/", "", true, 443},
      {"HTTPS://Relay.Example.ORG:8443/path?x#y", "https://relay.example.org:8443/path?x#y", "",
       true, 8443},
      {"http://127.0.0.1:3340", "http://127.0.0.1:3340/", "", false, 3340},
      {"http://[::1]:80/", "http://[::1]/", "", false, 80},
      {"http://host:", "http://host/", "", false, 80},
      {"relay.example.org", "", "relative URL without a base"},
      {"://x", "", "relative URL without a base"},
      {"ftp://x", "", "unsupported scheme \"ftp\""},
      {"https://", "", "empty host"},
      {"https://:443", "", "empty host"},
      {"https://a b", "", "invalid domain character"},
      {"https://host:99999", "", "invalid port number"},
      {"https://host:12x", "", "invalid port number"},
      {"https://[::1", "", "invalid IPv6 address"},
      {"https://[zz]:1", "", "invalid IPv6 address"},
      {"https://user@host", "", "credentials are not allowed"},
  };
  for (const auto& c : cases) {
    auto url = RelayUrl::parse(c.text);
    if (c.canonical.empty()) {
      // Must abort on failure, since error() is read next.
      ASSERT_FALSE(url) << c.text;
      EXPECT_EQ(url.error().text(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(url) << c.text << ": " << url.error().text();
    EXPECT_EQ(url->to_string(), c.canonical);
    EXPECT_EQ(url->tls(), c.tls) << c.text;
    EXPECT_EQ(url->port(), c.port) << c.text;
  }
}

TEST(RelayUrl, ListFailsOnTheFirstBadText) {
  auto empty = parse_relay_urls({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto one = parse_relay_urls({"not a url"});
  ASSERT_FALSE(one);
  // message() holds only the outer context; text() appends the cause after a colon.
  EXPECT_EQ(one.error().message(), "invalid relay URL: not a url");
  EXPECT_EQ(one.error().text(), "invalid relay URL: not a url: relative URL without a base");

  // The second and third entries are both bad, and the error names the second.
  auto second = parse_relay_urls({"https://a.example", "https://b.example:x", "bad"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "invalid relay URL: https://b.example:x");

  auto two = parse_relay_urls({"https://a.example", "http://127.0.0.1:1"});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].host(), "127.0.0.1");
}

}  // namespace
}  // namespace ombrik::p2p
