/*
 * Checks Ed25519 keys against a published vector: the seed must yield the known node id and
 * signature, malformed ids must each be refused with their own error text, and secret keys of a
 * wrong length must be refused.
 */
#include "platform/p2p/key.hpp"

#include <gtest/gtest.h>

#include "platform/base/hex.hpp"

namespace ombrik::p2p {
namespace {

// The first test vector of RFC 8032 (Ed25519).
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Key, NodeIdIsThePublicKeyInLowercaseHex) {
  auto key = SecretKey::from_bytes(*from_hex(kSeed));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key().to_string(), kPublic);
  // The short form is the first ten hex digits, here d75a980182.
  EXPECT_EQ(key->public_key().short_string(), kPublic.substr(0, 10));
  auto sig = key->sign(std::vector<std::uint8_t>{});
  // Ed25519 signing is deterministic, so the signature of the empty message can be compared byte
  // for byte.
  EXPECT_EQ(to_hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(key->public_key().verify(std::vector<std::uint8_t>{}, sig));
  // One flipped bit (e5 becomes e4 in the first byte) must be enough to fail verification.
  sig[0] ^= 1;
  EXPECT_FALSE(key->public_key().verify(std::vector<std::uint8_t>{}, sig));
}

TEST(Key, ParseNodeId) {
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  };
  // Uppercase input is accepted, but the parsed id still prints in lowercase.
  std::string upper(kPublic);
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(c));
  // 02 followed by 62 f digits has the right length and valid digits, so only the curve point
  // check can refuse it.
  std::string not_point(64, 'f');
  not_point[0] = '0';
  not_point[1] = '2';
  const Case cases[] = {
      {std::string(kPublic), ""},
      {upper, ""},
      {"", "invalid key length"},
      {std::string(kPublic.substr(2)), "invalid key length"},
      {std::string(kPublic) + "00", "invalid key length"},
      {std::string(63, 'a') + "g", "invalid hexadecimal text"},
      {not_point, "invalid public key"},
  };
  for (const auto& c : cases) {
    auto id = NodeId::parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(id->to_string(), kPublic);
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error().text(), c.error) << c.text;
    }
  }
}

TEST(Key, SecretKeyNeedsThirtyTwoBytes) {
  // One byte either side of the required 32.
  EXPECT_FALSE(SecretKey::from_bytes(std::vector<std::uint8_t>(31)));
  EXPECT_FALSE(SecretKey::from_bytes(std::vector<std::uint8_t>(33)));
  auto a = SecretKey::generate();
  auto b = SecretKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  SecretKey copy = a;
  EXPECT_EQ(copy.public_key(), a.public_key());
}

}  // namespace
}  // namespace ombrik::p2p
