/*
 * Pins the JSON text of a Registry in both directions, through write_registry_json and
 * read_registry_json. The writing tests compare whole documents character by character, and one of
 * them reads its text back and expects an equal registry. The reading tests feed hand-written
 * documents and check either the error's text or the defaults filled in for missing keys. The last
 * tests read and then write, showing where the output differs from the input.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/registry.hpp"

namespace ombrik::engine {
namespace {

// Each call builds an equal registry from constants, with no clock or random input, so one call
// can supply the value to write and another the value to compare with after reading.
Registry sample() {
  // Fields not assigned below keep their defaults, which is why the expected text has a "stun"
  // entry that is never set here.
  Registry r = default_registry();
  r.relays = {"https://relay.example:8443"};
  r.webapp = "https://share.example";
  Share plain{"abc", "Photos", "/home/u/Photos", 1700000000, false, {}};
  // The quotes inside the path make the writer escape: each one must come out as a backslash and a
  // quote.
  Share grouped{"def", "Docs", "/home/u/Docs \"quoted\"", 1700000001, true, {"FAM1"}};
  r.shares = {plain, grouped};
  Invite open_ended{"inv1", "abc", "Grandma", std::string(64, 'a'), true, false, std::nullopt, 5};
  Invite expiring{"inv2", "def", "Bob", std::string(64, 'b'), true, true, 1800000000, 6};
  r.invites = {open_ended, expiring};
  Member m{"Laptop", std::string(64, 'c'), {"https://r"}, {"x"}, 42, true};
  r.families = {Family{"Home", "FAM1", true, {m}}};
  return r;
}

// The exact form: keys in declared order, two-space indent, "groups" left out when empty,
// "expires_at" always present, no final newline.
TEST(RegistryJson, WritesTheFixedForm) {
  // The comparison is byte for byte, so a field added, renamed or moved in the written form needs
  // the same change here. In this raw literal a backslash is a real character of the expected
  // text.
  const char* want = R"({
  "relays": [
    "https://relay.example:8443"
  ],
  "webapp": "https://share.example",
  "stun": [
    "stun:stun.l.google.com:19302"
  ],
  "shares": [
    {
      "id": "abc",
      "name": "Photos",
      "path": "/home/u/Photos",
      "created_at": 1700000000,
      "family": false
    },
    {
      "id": "def",
      "name": "Docs",
      "path": "/home/u/Docs \"quoted\"",
      "created_at": 1700000001,
      "family": true,
      "groups": [
        "FAM1"
      ]
    }
  ],
  "invites": [
    {
      "id": "inv1",
      "share": "abc",
      "name": "Grandma",
      "secret_hash": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "browse": true,
      "download": false,
      "expires_at": null,
      "created_at": 5
    },
    {
      "id": "inv2",
      "share": "def",
      "name": "Bob",
      "secret_hash": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
      "browse": true,
      "download": true,
      "expires_at": 1800000000,
      "created_at": 6
    }
  ],
  "families": [
    {
      "name": "Home",
      "code": "FAM1",
      "organizer": true,
      "members": [
        {
          "name": "Laptop",
          "node": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
          "relays": [
            "https://r"
          ],
          "shares": [
            "x"
          ],
          "seen": 42,
          "organizer": true
        }
      ]
    }
  ]
})";
  auto text = write_registry_json(sample());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, want);
  auto back = read_registry_json(*text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, sample());
}

// The default registry still carries its webapp address and one STUN server; only the other lists
// are empty, and an empty list is written as [] on one line.
TEST(RegistryJson, EmptyRegistryWritesEmptyLists) {
  auto text = write_registry_json(default_registry());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({
  "relays": [],
  "webapp": "https://share.ombrik.invalid",
  "stun": [
    "stun:stun.l.google.com:19302"
  ],
  "shares": [],
  "invites": [],
  "families": []
})");
}

// The byte 0xff occurs nowhere in well-formed UTF-8, so this path has no JSON string form. The
// whole write fails; the byte is neither replaced nor dropped.
TEST(RegistryJson, NonUnicodePathFailsTheWrite) {
  Registry r = default_registry();
  r.shares.push_back(Share{"a", "b", std::string("/tmp/\xff"), 1, false, {}});
  auto text = write_registry_json(r);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

// Holds all four keys of a family, and is used both bare and inside an array. kShare below leaves
// out "family" and "groups", so whatever reads it also exercises their defaults.
const char* kGroup = R"({"name":"G","code":"C","organizer":false,"members":[]})";
const char* kShare = R"({"id":"s","name":"n","path":"/p","created_at":1})";

// Takes the members without their braces: "families":null becomes {"families":null}.
std::string with(std::string_view body) {
  return "{" + std::string(body) + "}";
}

// What the reader makes of each document: the error's text, or "ok" and a check.
TEST(RegistryJson, ReadsWithDefaultsAndRefusesDamage) {
  struct Case {
    std::string text;
    std::string error;  // a prefix of the error's text; empty: it reads
  };
  std::string invite_without_browse =
      R"("invites":[{"id":"i","share":"s","name":"n","secret_hash":"h","download":true,"created_at":1}])";
  // This member lacks "seen". Its failure surfaces as the general text about no matching variant,
  // whereas the invitation above gets an error naming the missing field.
  std::string member_without_seen =
      R"("families":[{"name":"G","code":"C","organizer":false,"members":[{"name":"m","node":"n","relays":[],"shares":[],"organizer":false,"extra":1}]}])";
  // The first six documents read, the rest are refused. "family" and "families" count as one key,
  // so giving both is a duplicate even when both lists are empty. For "created_at", a negative
  // number, a fraction and an absent key each have their own error.
  const Case cases[] = {
      {"{}", ""},
      {" \t\r\n{}\n ", ""},
      {with(R"("unknown":{"deep":[1,2]},"relays":["r"])"), ""},
      {with(R"("families":null)"), ""},
      {with(std::string(R"("families":)") + kGroup), ""},
      {with(std::string(R"("family":[)") + kGroup + "]"), ""},
      {with(std::string(R"("family":[],"families":[])")), "duplicate field `families`"},
      {with(R"("relays":[],"relays":[])"), "duplicate field `relays`"},
      {with(R"("families":5)"), "data did not match any variant of untagged enum Any"},
      {with(R"("families":[{"name":"G"}])"), "data did not match any variant of untagged enum Any"},
      {with(invite_without_browse), "missing field `browse`"},
      {with(member_without_seen), "data did not match any variant of untagged enum Any"},
      {with(std::string(R"("shares":[{"id":"s","name":"n","path":"/p","created_at":-1}])")),
       "invalid value: integer `-1`, expected u64"},
      {with(std::string(R"("shares":[{"id":"s","name":"n","path":"/p","created_at":1.5}])")),
       "invalid type: floating point `1.5`, expected u64"},
      {with(std::string(R"("shares":[{"id":"s","name":"n","path":"/p"}])")),
       "missing field `created_at`"},
      {with(std::string(R"("shares":[)") + kShare + "]") + " x", "trailing characters"},
      {"[]", "invalid type: sequence, expected struct Registry"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto r = read_registry_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    } else {
      // ASSERT leaves the whole test at the first document that reads when it should not, which
      // also keeps error() from being asked of a successful result.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.text << ": " << r.error().text();
    }
  }
}

TEST(RegistryJson, MissingKeysTakeTheirDefaults) {
  auto r = read_registry_json("{}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, default_registry());

  auto doc = with(std::string(R"("shares":[)") + kShare +
                  R"(],"invites":[{"id":"i","share":"s","name":"n","secret_hash":"h",)"
                  R"("browse":true,"download":false,"created_at":1}])");
  r = read_registry_json(doc);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->shares[0].family);
  EXPECT_TRUE(r->shares[0].groups.empty());
  EXPECT_FALSE(r->invites[0].expires_at.has_value());
  // Writing does not mirror the input: neither "groups" nor "expires_at" was in the document, yet
  // only the second appears in the output, as null.
  auto written = write_registry_json(*r);
  EXPECT_EQ(written->find("\"groups\""), std::string::npos);
  EXPECT_NE(written->find("\"expires_at\": null"), std::string::npos);
}

// "family" with a single group reads as a list of one and is written back under "families".
TEST(RegistryJson, TheAliasIsWrittenBackAsFamilies) {
  auto r = read_registry_json(with(std::string(R"("family":)") + kGroup));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_EQ(r->families.size(), 1u);
  EXPECT_EQ(r->families[0].code, "C");
  auto written = write_registry_json(*r);
  EXPECT_NE(written->find("\"families\": [\n    {\n      \"name\": \"G\""), std::string::npos);
  // A share is written with its own "family" key, so this search proves something only because the
  // document holds no shares.
  EXPECT_EQ(written->find("\"family\":"), std::string::npos);
}

}  // namespace
}  // namespace ombrik::engine
