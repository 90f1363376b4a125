/*
 * Tests that node and relay text is parsed into addresses or refused with a specific message, and
 * that tokens and shuffles have the right form. The parsers return a result holding either a value
 * or an error, so the tests assert which one it is before reading it.
 */
#include "engine/identity.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ombrik::engine {
namespace {

// Makes a new key on each call, so a test that compares the text must keep it.
std::string node_text() {
  return p2p::SecretKey::generate().public_key().to_string();
}

TEST(MemberIdentity, ParsesNodeAndRelays) {
  auto node = node_text();
  auto addr = parse_member_identity(node, {});
  ASSERT_TRUE(addr.has_value()) << addr.error().text();
  EXPECT_EQ(addr->id.to_string(), node);
  EXPECT_TRUE(addr->relays.empty());

  // The same URL given twice must collapse into one relay.
  addr = parse_member_identity(node, {"https://relay.example", "https://relay.example"});
  ASSERT_TRUE(addr.has_value());
  EXPECT_EQ(addr->relays.size(), 1u);
}

TEST(MemberIdentity, NodeIdIsCheckedFirst) {
  // Both arguments are bad, so the message shows which is checked first.
  auto bad_both = parse_member_identity("not-a-node", {"::bad::"});
  ASSERT_FALSE(bad_both.has_value());
  EXPECT_EQ(bad_both.error().message(), "invalid member identity");
  EXPECT_FALSE(bad_both.error().causes().empty());

  auto bad_relay = parse_member_identity(node_text(), {"https://ok", "::bad::"});
  ASSERT_FALSE(bad_relay.has_value());
  EXPECT_EQ(bad_relay.error().message(), "invalid relay URL");
  EXPECT_FALSE(bad_relay.error().causes().empty());
}

TEST(RelayMap, KeepsOrderAndNamesTheBadText) {
  auto urls = relay_map_from_urls({"https://b.example", "http://a.example:8080"});
  ASSERT_TRUE(urls.has_value());
  ASSERT_EQ(urls->size(), 2u);
  EXPECT_EQ((*urls)[0].host(), "b.example");
  EXPECT_EQ((*urls)[1].port(), 8080);
  EXPECT_TRUE(relay_map_from_urls({})->empty());
  auto bad = relay_map_from_urls({"https://ok", "nope"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid relay URL: nope");
}

TEST(RandomToken, Form) {
  // 255 is ff in hex, zero-padded to 16 digits; with the 7-character prefix that makes 23.
  EXPECT_EQ(token_for(255), "ombrik-00000000000000ff");
  auto token = random_token();
  EXPECT_EQ(token.size(), 23u);
  EXPECT_TRUE(token.starts_with("ombrik-"));
  EXPECT_NE(random_token(), token);
}

TEST(ShuffleSources, PermutesEveryElement) {
  EXPECT_EQ(shuffle_sources(std::vector<int>{7}), std::vector<int>{7});
  EXPECT_TRUE(shuffle_sources(std::vector<int>{}).empty());
  std::set<std::vector<int>> orders;
  // One shuffle may keep the order, so this repeats until both orders of {1, 2} have appeared, at
  // most 200 times.
  for (int i = 0; i < 200 && orders.size() < 2; ++i)
    orders.insert(shuffle_sources(std::vector{1, 2}));
  EXPECT_EQ(orders.size(), 2u);
  auto shuffled = shuffle_sources(std::vector{5, 1, 4, 2, 3});
  // Sorting undoes the shuffle, so a lost or repeated element would show.
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, (std::vector{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace ombrik::engine
