// The directory service's replies: what reads, and the one error text (with its place) of each
// way a reply can be refused.
#include "desktop/records/directory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ombrik::desktop {
namespace {

// One complete member of 101 characters on a single line; the column in the ErrorTexts case that
// puts a second member behind it depends on that length.
constexpr std::string_view kMember =
    R"({"name":"Ana","node":"ab12","relays":["https://r.example"],"shares":["s1"],"seen":5,)"
    R"("organizer":true})";

// Folds both outcomes into one string, so that a table can list accepted and refused bodies alike.
std::string directory_error(std::string_view body) {
  auto d = deserialize_directory(body);
  return d ? "ok" : d.error().text();
}

// The two members list their keys in different orders, and unknown keys hold nested objects,
// arrays, a float and an escape, so skipping has to step over whole values. The largest 64-bit
// `expires` must survive exactly, without passing through a floating point number.
TEST(Directory, ReadsInAnyKeyOrderSkippingUnknownKeys) {
  const std::string body = R"(
    {"members":[)" + std::string(kMember) +
                           R"(,{"seen":0,"extra":{"deep":[1,{"x":null}]},"organizer":false,
       "shares":[],"relays":[],"node":"cd34","name":"Bob"}],
     "unknown":[true,1.5e3,"\u00e9"],"organizer":false,"code":"FAM1","name":"Les Dupont",
     "key":"k3y","invites":[{"name":"Chloé","expires":18446744073709551615,"mailed":null},
       {"email":"d@x.org","mailed":7,"expires":1,"name":"Dan"}]}
  )";
  auto d = deserialize_directory(body);
  ASSERT_TRUE(d) << d.error().text();
  // Chloé's `mailed` is null and her `email` is absent; both must come out as nullopt. Dan has
  // both set, which shows that the two fields are not swapped.
  const Directory want{"k3y",
                       "Les Dupont",
                       "FAM1",
                       false,
                       {Member{"Ana", "ab12", {"https://r.example"}, {"s1"}, 5, true},
                        Member{"Bob", "cd34", {}, {}, 0, false}},
                       {PendingInvite{"Chloé", 18446744073709551615u, std::nullopt, std::nullopt},
                        PendingInvite{"Dan", 1, "d@x.org", 7}}};
  EXPECT_EQ(*d, want);
}

// `key` may be absent or null, and absent `invites` equal an empty list. A null `invites` is a
// different matter: ErrorTexts expects it to be refused.
TEST(Directory, OptionalKeysAbsentOrNull) {
  const Directory want{std::nullopt, "n", "c", true, {}, {}};
  for (std::string_view body : {
           R"({"name":"n","code":"c","organizer":true,"members":[]})",
           R"({"key":null,"name":"n","code":"c","organizer":true,"members":[]})",
           R"({"name":"n","code":"c","organizer":true,"members":[],"invites":[]})",
       }) {
    auto d = deserialize_directory(body);
    ASSERT_TRUE(d) << body << ": " << d.error().text();
    EXPECT_EQ(*d, want) << body;
  }
}

struct ErrorCase {
  std::string body;
  std::string text;
};

// The columns follow a pattern. A scalar of the wrong kind is reported at its last character: in
// {"name":null} the null ends at column 12. An array or object is reported just before its opening
// bracket, which is why "[]" gives column 0 and {"members":{}} gives 11. A duplicate is reported
// at the closing quote of the second key, and a missing field at the closing brace of the object
// that lacks it.
TEST(Directory, ErrorTexts) {
  const std::string m(kMember);
  // Left without its closing brace so that a case can add more keys. It is 52 characters long:
  // with "} " behind it, a second document starts at column 55.
  const std::string base = R"({"name":"n","code":"c","organizer":true,"members":[])";
  const ErrorCase cases[] = {
      // An empty 2xx body is handed over as "null"; an empty 200 members reply as it is.
      {"null", "invalid type: null, expected struct Directory at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[]", "invalid type: sequence, expected struct Directory at line 1 column 0"},
      // Only the first absent required key, in table order, after the closing brace.
      {R"({"code":"c","organizer":true})", "missing field `name` at line 1 column 29"},
      {R"({"name":"n","code":"c","organizer":true})",
       "missing field `members` at line 1 column 40"},
      {"{\n\"name\":\"n\"\n}", "missing field `code` at line 3 column 1"},
      {R"({"members":[{"name":"a","node":"b","relays":[],"shares":[],"organizer":true}]})",
       "missing field `seen` at line 1 column 76"},
      // A listed key given twice, even with equal or null values.
      {R"({"name":"n","name":"n"})", "duplicate field `name` at line 1 column 18"},
      {R"({"key":null,"key":null})", "duplicate field `key` at line 1 column 17"},
      {R"({"members":[{"seen":1,"seen":1}]})", "duplicate field `seen` at line 1 column 28"},
      // Values of the wrong kind; null only where a key is optional.
      {base + R"(,"invites":null})", "invalid type: null, expected a sequence at line 1 column 67"},
      {R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"organizer":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"({"members":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"members":[5]})",
       "invalid type: integer `5`, expected struct Member at line 1 column 13"},
      {R"({"members":[{"relays":"r"}]})",
       "invalid type: string \"r\", expected a sequence at line 1 column 25"},
      {R"({"members":[{"seen":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"members":[{"seen":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"members":[{"seen":1e3}]})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 23"},
      {R"({"members":[)" + m + R"(,{"shares":[1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 126"},
      {R"({"invites":[true]})",
       "invalid type: boolean `true`, expected struct PendingInvite at line 1 column 16"},
      {R"({"invites":[{"name":"b","expires":1,"email":7}]})",
       "invalid type: integer `7`, expected a string at line 1 column 45"},
      {R"({"invites":[{"name":"b"}]})", "missing field `expires` at line 1 column 24"},
      // Only white space after the document.
      {base + "} " + base + "}", "trailing characters at line 1 column 55"},
      // Malformed text, and too deep a nesting inside a skipped value.
      {R"({"name":"n")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {R"({"name" "n"})", "expected `:` at line 1 column 9"},
      {R"({"name":"n" "code":"c"})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 132"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(directory_error(c.body), c.text) << c.body;
  // The same document with a line break or spaces after it reads.
  EXPECT_EQ(directory_error(base + "}\r\n \t"), "ok");
  // The outer object counts as one level, so 126 arrays make 127 levels and still read. The
  // refused case above has 127 arrays, and its error falls on the last opening bracket, 5 + 127 =
  // 132. substr(1) drops the opening brace of `base`, so its keys continue the same object and
  // supply the required fields.
  EXPECT_EQ(directory_error(R"({"x":)" + std::string(126, '[') + std::string(126, ']') + "," +
                            base.substr(1) + "}"),
            "ok");
}

// The first reply gives its keys in the reverse of the field order and has no `mail_error`, which
// must read as nullopt. The second has one, along with an unknown key to skip.
TEST(Directory, Codes) {
  auto c = deserialize_codes(R"({"link":"https://x/#a b","invite":"INV1","family":"FAM1"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, (Codes{"FAM1", "INV1", "https://x/#a b", std::nullopt}));
  c = deserialize_codes(
      R"({"family":"F","invite":"I","link":"l","mail_error":"mailbox full","x":[]})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->mail_error, "mailbox full");

  const ErrorCase cases[] = {
      {"null", "invalid type: null, expected struct Codes at line 1 column 4"},
      {R"({"family":"F","invite":"I"})", "missing field `link` at line 1 column 27"},
      {R"({"family":"F","invite":"I","link":"l","mail_error":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 56"},
      {R"({"family":"F","family":"F"})", "duplicate field `family` at line 1 column 22"},
  };
  // ErrorCase holds the body and the expected text, as for the directory; here no case expects
  // "ok".
  for (const auto& e : cases) {
    auto r = deserialize_codes(e.body);
    EXPECT_EQ(r ? "ok" : r.error().text(), e.text) << e.body;
  }
}

// For commands whose reply carries no data: the body must be the literal null, with white space
// allowed on both sides. An empty body is refused here, as is an empty object.
TEST(Directory, NullReply) {
  // "nul" is reported as input that ended too early, at column 3, and a second null at its first
  // character, column 6, past the space.
  const ErrorCase cases[] = {
      {"null", "ok"},
      {" \r\n\tnull\n ", "ok"},
      {"{}", "invalid type: map, expected unit at line 1 column 0"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"null null", "trailing characters at line 1 column 6"},
      {R"("")", "invalid type: string \"\", expected unit at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_null_reply(c.body);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.text) << c.body;
  }
}

}  // namespace
}  // namespace ombrik::desktop
