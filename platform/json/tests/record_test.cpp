// Sample records read and written the way the record modules do it: the directory service's
// group record with its members and pending invitations, a download state, a 32-byte hash, and a
// settings record whose group list may come in three shapes.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::json {
namespace {

// The defaulted comparison lets a test check a whole record at once, so a new field is compared
// without further code.
struct Member {
  std::string name;
  std::string node;
  std::vector<std::string> relays;
  std::vector<std::string> shares;
  std::uint64_t seen = 0;
  bool organizer = false;
  bool operator==(const Member&) const = default;
};

// An absent key and a null both end as an empty optional, so the two cannot be told apart after
// reading.
struct PendingInvite {
  std::string name;
  std::uint64_t expires = 0;
  std::optional<std::string> email;
  std::optional<std::uint64_t> mailed;
  bool operator==(const PendingInvite&) const = default;
};

struct Directory {
  std::optional<std::string> key;
  std::string name;
  std::string code;
  bool organizer = false;
  std::vector<Member> members;
  std::vector<PendingInvite> invites;
  bool operator==(const Directory&) const = default;
};

// The position in this table is the number given to the handler in read_member. Reordering the
// entries means reordering the cases there: "shares" is entry 3 and is read by case 3.
constexpr Field kMemberFields[] = {{"name"},   {"node"}, {"relays"},
                                   {"shares"}, {"seen"}, {"organizer"}};

// Fills a local record key by key and returns it once the whole object has been read. On failure
// the partly filled record is dropped and the error goes up unchanged, with the place it already
// has.
Result<Member> read_member(Reader& r) {
  Member m;
  auto read = r.object("struct Member", kMemberFields, [&](std::size_t field) -> Result<void> {
    switch (field) {
      case 0:
        // The value is stored on success, and on failure the reader's error becomes the handler's
        // result, which ends the object.
        return assign(m.name, r.string());
      case 1:
        return assign(m.node, r.string());
      case 2:
        return assign(m.relays, r.string_list());
      case 3:
        return assign(m.shares, r.string_list());
      case 4:
        return assign(m.seen, r.u64());
      // Stands for index 5, the last entry of the table. A seventh field would land here as well
      // unless it gets its own case.
      default:
        return assign(m.organizer, r.boolean());
    }
  });
  if (!read)
    return std::unexpected(read.error());
  return m;
}

// The false marks a key that may be absent; the others are required, and leaving one out gives a
// "missing field" error.
constexpr Field kPendingFields[] = {{"name"}, {"expires"}, {"email", false}, {"mailed", false}};

Result<PendingInvite> read_pending(Reader& r) {
  PendingInvite p;
  auto read =
      r.object("struct PendingInvite", kPendingFields, [&](std::size_t field) -> Result<void> {
        switch (field) {
          case 0:
            return assign(p.name, r.string());
          case 1:
            return assign(p.expires, r.u64());
          case 2:
            // The optional reads accept null as well as a value. A wrong type is still refused
            // with the plain expectation, as in "expected a string" for `"email":7`.
            return assign(p.email, r.optional_string());
          default:
            return assign(p.mailed, r.optional_u64());
        }
      });
  if (!read)
    return std::unexpected(read.error());
  return p;
}

// The order also decides which absent key is reported: `{"code":"c"}` lacks name, organizer and
// members, and the error names "name", the first of them here. The key "invites" may be left out,
// but a null for it is refused, since it is read as an array.
constexpr Field kDirectoryFields[] = {{"key", false}, {"name"},    {"code"},
                                      {"organizer"},  {"members"}, {"invites", false}};

Result<Directory> read_directory(Reader& r) {
  Directory d;
  auto read =
      r.object("struct Directory", kDirectoryFields, [&](std::size_t field) -> Result<void> {
        switch (field) {
          case 0:
            return assign(d.key, r.optional_string());
          case 1:
            return assign(d.name, r.string());
          case 2:
            return assign(d.code, r.string());
          case 3:
            return assign(d.organizer, r.boolean());
          case 4:
            // Hands read_member over as the reader for one element, so an error deep inside a
            // member keeps its exact place in the outer text.
            return read_array(r, d.members, read_member);
          default:
            return read_array(r, d.invites, read_pending);
        }
      });
  if (!read)
    return std::unexpected(read.error());
  return d;
}

// Goes through read_document and not read_directory alone, so that text left over after the object
// is refused.
Result<Directory> deserialize_directory(std::string_view body) {
  return read_document(body, read_directory);
}

// Empty optionals are written as null and not left out, which read_pending takes back as empty.
// The order of the calls is the order of the keys in the text.
void write_pending(Writer& w, const PendingInvite& p) {
  w.begin_object();
  w.key("name").string(p.name);
  w.key("expires").u64(p.expires);
  w.key("email").optional_string(p.email);
  w.key("mailed").optional_u64(p.mailed);
  w.end_object();
}

// The order of keys must stay that of kMember, because one test compares the written text with it
// character by character.
void write_member(Writer& w, const Member& m) {
  w.begin_object();
  w.key("name").string(m.name);
  w.key("node").string(m.node);
  w.key("relays").string_list(m.relays);
  w.key("shares").string_list(m.shares);
  w.key("seen").u64(m.seen);
  w.key("organizer").boolean(m.organizer);
  w.end_object();
}

std::string error_text(std::string_view body) {
  auto d = deserialize_directory(body);
  return d ? "ok" : d.error().text();
}

// Compact text of one member, used both as input and as expected output. It is 89 characters long,
// and a column in ErrorTexts depends on that length.
constexpr std::string_view kMember =
    R"({"name":"Ana","node":"ab12","relays":["https://r"],"shares":[],"seen":5,"organizer":true})";

TEST(Record, ReadsDirectoryInAnyKeyOrderSkippingUnknownKeys) {
  // The keys come in another order than in the table, white space surrounds the object, and the
  // unknown key "extra" holds nested values that have to be skipped as a whole. The number in
  // "expires" is the u64 maximum, which a detour through a double would change.
  const std::string body = std::string(R"( {"members":[)") + std::string(kMember) +
                           R"(],"extra":{"deep":[1,{"x":null}],"s":"\u00e9"},
      "organizer":false,"code":"FAM1","name":"Les Dupont","key":null,
      "invites":[{"name":"Bob","expires":18446744073709551615,"mailed":null}]}
  )";
  auto d = deserialize_directory(body);
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->key, std::nullopt);
  EXPECT_EQ(d->name, "Les Dupont");
  EXPECT_EQ(d->code, "FAM1");
  // Stops the test on a wrong size, so that the element access below does not go past the end.
  ASSERT_EQ(d->members.size(), 1u);
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(d->members[0], (Member{"Ana", "ab12", {"https://r"}, {}, 5, true}));
  ASSERT_EQ(d->invites.size(), 1u);
  EXPECT_EQ(d->invites[0],
            (PendingInvite{"Bob", 18446744073709551615u, std::nullopt, std::nullopt}));
}

TEST(Record, AbsentOptionalKeysGiveTheirDefaults) {
  // Gives the four required keys and no others. The list of members may be empty, but its key has
  // to be there.
  auto d = deserialize_directory(R"({"name":"n","code":"c","organizer":true,"members":[]})");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->key, std::nullopt);
  EXPECT_TRUE(d->invites.empty());
}

struct ErrorCase {
  std::string body;
  std::string text;
};

TEST(Record, ErrorTexts) {
  const std::string m = std::string(kMember);
  const ErrorCase cases[] = {
      // An empty reply body is handed over as "null".
      {"null", "invalid type: null, expected struct Directory at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[]", "invalid type: sequence, expected struct Directory at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected struct Directory at line 1 column 3"},
      // The first absent required key in table order, placed after the closing brace.
      {R"({"code":"c"})", "missing field `name` at line 1 column 12"},
      {"{\n  \"name\": \"n\",\n  \"code\": \"c\"\n}",
       "missing field `organizer` at line 4 column 1"},
      // A repeated key, even with an equal value, placed after the key.
      {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {R"({"key":null,"key" :null})", "duplicate field `key` at line 1 column 18"},
      {R"({"invites":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"invites":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
      {R"({"organizer":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":-5})", "invalid type: integer `-5`, expected a string at line 1 column 10"},
      {R"({"name":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
      {R"({"members":[{"seen":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {R"({"members":[{"seen":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {R"({"members":[{"seen":18446744073709551616}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 40"},
      {R"({"members":[{"name":"a"}]})", "missing field `node` at line 1 column 24"},
      {R"({"members":[5]})",
       "invalid type: integer `5`, expected struct Member at line 1 column 13"},
      {R"({"members":[)" + m + "," + m + R"(,{"shares":[1]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 204"},
      {R"({"invites":[{"name":"b","expires":1,"email":7}]})",
       "invalid type: integer `7`, expected a string at line 1 column 45"},
      // Only white space may follow the document.
      {R"({"name":"n","code":"c","organizer":true,"members":[]} {})",
       "trailing characters at line 1 column 55"},
      {"{\"name\":\"n\",\"code\":\"c\",\"organizer\":true,\"members\":[]}\n\nx",
       "trailing characters at line 3 column 1"},
      // Malformed text.
      {R"({"name":"n")", "EOF while parsing an object at line 1 column 11"},
      {R"({"name" "n"})", "expected `:` at line 1 column 9"},
      {R"({"name":"n",})", "trailing comma at line 1 column 13"},
      {R"({"name":"n" "code":"c"})", "expected `,` or `}` at line 1 column 13"},
      {R"({name:1})", "key must be a string at line 1 column 2"},
      {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"x":"a\qb"})", "invalid escape at line 1 column 9"},
      {"{\"x\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {"{\"name\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\"name\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"name\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 11"},
      // Columns count characters, not bytes.
      {"{\"name\":\"\xc3\xa9t\xc3\xa9\",\"name\":1}", "duplicate field `name` at line 1 column 20"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(c.body), c.text) << c.body;
}

// A file reader wraps the reader's text as the cause of its own error.
TEST(Record, ErrorBecomesACause) {
  auto d = deserialize_directory("{}");
  // Has to stop the test here, because error() may not be called on a result that holds a value.
  ASSERT_FALSE(d);
  // The place is already part of the cause's text, so the context goes in front of it with a
  // colon. The named key is "name", since "key" comes earlier in the table but is optional.
  EXPECT_EQ(d.error().to_error().context("invalid registry.json").text(),
            "invalid registry.json: missing field `name` at line 1 column 2");
}

TEST(Record, NullReplyAcceptsOnlyNull) {
  // Success carries no value here, so it is shown as "ok". White space around null is accepted,
  // but a second null is trailing text, reported at its first letter in column 6.
  auto unit = [](std::string_view body) -> std::string {
    auto r = read_document(body, [](Reader& reader) { return reader.null(); });
    return r ? "ok" : r.error().text();
  };
  EXPECT_EQ(unit("null"), "ok");
  EXPECT_EQ(unit(" \r\n\tnull \n"), "ok");
  EXPECT_EQ(unit("{}"), "invalid type: map, expected unit at line 1 column 0");
  EXPECT_EQ(unit(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(unit("null null"), "trailing characters at line 1 column 6");
}

TEST(Record, RecordsWriteCompactInDeclaredOrder) {
  Writer w;
  w.begin_array();
  // No comma is written by hand between the records or their keys; the writer has to put them in
  // for the text below to match.
  write_member(w, Member{"Ana", "ab12", {"https://r"}, {}, 5, true});
  write_pending(w, PendingInvite{"Bob \"B\"", 7, std::nullopt, 9});
  w.end_array();
  // Checked once end_array has closed the outermost array, before the text is compared.
  ASSERT_TRUE(w.complete());
  EXPECT_EQ(w.text(), std::string("[") + std::string(kMember) +
                          R"(,{"name":"Bob \"B\"","expires":7,"email":null,"mailed":9}])");
}

TEST(Record, RoundTripKeepsEveryValue) {
  // Values that are easily damaged on the way: a non-ASCII letter, a line break and quotes, a zero
  // byte inside the string, which needs the explicit length of 4, an empty list's opposite with
  // two entries, and the largest u64, which a double would round up by one.
  const Member member{"Zoé\n\"x\"", std::string("n\0de", 4), {"a", "b/c"},
                      {"s"},        18446744073709551615u,   false};
  Writer w;
  write_member(w, member);
  auto back = read_document(w.text(), read_member);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, member);
}

// An enumeration written as one of its names, or as an object holding one name with null.
TEST(Record, Variant) {
  static constexpr std::string_view kStates[] = {"waiting", "running", "done", "failed"};
  auto state = [](std::string_view body) -> std::string {
    // The result is the position of the name in kStates, so `{"done":null}` gives 2. Names are
    // matched with their case, which is why "Waiting" is unknown.
    auto r = read_document(body, [](Reader& reader) { return reader.variant(kStates); });
    return r ? std::to_string(*r) : r.error().text();
  };
  // The object form takes one key: after `{"done":null` a comma is refused where the closing brace
  // has to come, and the place stays at column 12, the end of the null. Other types, such as `5`,
  // fail before being taken apart, with "expected value" and not with an "invalid type" text.
  const ErrorCase cases[] = {
      {R"("waiting")", "0"},
      {R"( "failed" )", "3"},
      {R"({"done":null})", "2"},
      {R"({ "running" : null })", "1"},
      {R"("Waiting")",
       "unknown variant `Waiting`, expected one of `waiting`, `running`, `done`, `failed` at "
       "line 1 column 9"},
      {R"("paused")",
       "unknown variant `paused`, expected one of `waiting`, `running`, `done`, `failed` at "
       "line 1 column 8"},
      {R"({"done":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {R"({"done":null,"x":null})", "expected value at line 1 column 12"},
      {R"({"done"})", "expected `:` at line 1 column 8"},
      {"5", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(state(c.body), c.text) << c.body;
}

// A hash is an array of exactly 32 numbers from 0 to 255.
TEST(Record, FixedLengthArray) {
  auto hash = [](std::string_view body) -> std::string {
    std::array<std::uint8_t, 32> bytes{};
    auto r = read_document(body, [&](Reader& reader) {
      // The length is given twice: the number drives the reading, the text appears in the errors.
      // The index passed in stays below 32, which keeps the write within the array.
      return reader.tuple(32, "an array of length 32", [&](std::size_t i) -> Result<void> {
        return assign(bytes[i], reader.u8());
      });
    });
    // The last byte stands for the whole hash; it is 255 just if the reading got as far as index
    // 31.
    return r ? std::to_string(bytes[31]) : r.error().text();
  };
  // Gives count numbers, zeros except for the last one: numbers(3, "9") is `[0,0,9]`. A count of 1
  // leaves just the last number.
  auto numbers = [](int count, std::string_view last) {
    std::string s = "[";
    for (int i = 1; i < count; ++i)
      s += "0,";
    return s + std::string(last) + "]";
  };
  EXPECT_EQ(hash(numbers(32, "255")), "255");
  // One bracket, 30 zeros with their commas, the last number and the closing bracket make 1 + 60 +
  // 1 + 1 = 63, so the error comes after the whole array.
  EXPECT_EQ(hash(numbers(31, "1")),
            "invalid length 31, expected an array of length 32 at line 1 column 63");
  // The 32nd number is at column 64 and its comma at 65; the 33rd number, at column 66, is then
  // the trailing text.
  EXPECT_EQ(hash(numbers(33, "1")), "trailing characters at line 1 column 66");
  EXPECT_EQ(hash(numbers(32, "256")),
            "invalid value: integer `256`, expected u8 at line 1 column 66");
  EXPECT_EQ(hash(R"("00ff")"),
            "invalid type: string \"00ff\", expected an array of length 32 at line 1 column 6");
}

// A settings record whose "families" (also spelled "family") may be a list of groups, one group
// object, or null; anything else matches none of the three shapes.
struct Settings {
  std::vector<std::string> relays;
  std::vector<std::vector<std::string>> families;
};

// The third entry is a second spelling of the key. Both spellings give index 1 to the handler and
// count as the same field.
constexpr Field kSettingsFields[] = {{"relays", false}, {"families", false, "family"}};

// One group is read as a list of strings, so `["a","b"]` is one group with two entries.
Result<std::vector<std::string>> read_group(Reader& r) {
  return r.string_list();
}

Result<Settings> read_settings(std::string_view text) {
  return read_document(text, [](Reader& r) -> Result<Settings> {
    Settings s;
    auto read =
        r.object("struct Settings", kSettingsFields, [&](std::size_t field) -> Result<void> {
          if (field == 0)
            return assign(s.relays, r.string_list());
          // Takes the value out of the outer reader once and keeps its text, so that several
          // shapes can be tried from its beginning. Malformed text already fails here and keeps
          // its own place; the tries below deal with well-formed text of an unknown shape.
          auto raw = r.raw();
          if (!raw)
            return std::unexpected(raw.error());
          // The list shape must come first: `[]` fits both this one and a single group, and is
          // meant to give no groups rather than one empty group.
          auto as_list = read_document(
              *raw, [&](Reader& sub) { return read_array(sub, s.families, read_group); });
          if (as_list)
            return {};
          // A list that fails at a later element may have left earlier groups behind, and these
          // must not mix with the result of the next try.
          s.families.clear();
          auto as_one = read_document(*raw, read_group);
          if (as_one) {
            s.families.push_back(std::move(*as_one));
            return {};
          }
          // Null is accepted with nothing to store, as the list has been cleared above.
          if (read_document(*raw, [](Reader& sub) { return sub.null(); }))
            return {};
          // The errors of the three tries are dropped, because their places refer to the cut-out
          // text and not to the document. This one has no place, and the outer object adds it.
          return failure("data did not match any variant of untagged enum Any");
        });
    if (!read)
      return std::unexpected(read.error());
    return s;
  });
}

TEST(Record, AliasAndShapesOfOneField) {
  // Shows the size of each group followed by a semicolon, so `[["a"],[]]` gives "1;0;" and no
  // groups give an empty string.
  auto families = [](std::string_view text) -> std::string {
    auto s = read_settings(text);
    if (!s)
      return s.error().text();
    std::string out;
    for (const auto& f : s->families)
      out += std::to_string(f.size()) + ";";
    return out;
  };
  EXPECT_EQ(families(R"({"families":[["a"],[]]})"), "1;0;");
  EXPECT_EQ(families(R"({"family":[["a"]]})"), "1;");
  // The list try fails because "a" is not itself a list; the second try then takes the whole value
  // as one group of two.
  EXPECT_EQ(families(R"({"families":["a","b"]})"), "2;");
  EXPECT_EQ(families(R"({"families":null})"), "");
  EXPECT_EQ(families(R"({})"), "");
  EXPECT_EQ(families(R"({"families":5})"),
            "data did not match any variant of untagged enum Any at line 1 column 14");
  // The place depends on what follows the value. With a comma next it stays at the `5` in column
  // 13, while in the case above the closing brace is taken too, giving column 14.
  EXPECT_EQ(families(R"({"families":5,"relays":[]})"),
            "data did not match any variant of untagged enum Any at line 1 column 13");
  // The error uses the main spelling and is placed after the second key, at column 23, whichever
  // spelling came first.
  EXPECT_EQ(families(R"({"family":[],"families":[]})"),
            "duplicate field `families` at line 1 column 23");
  // Here the text itself is broken, so the error of raw comes through and not the one about the
  // shapes.
  EXPECT_EQ(families(R"({"families":[}])"), "expected value at line 1 column 14");
}

}  // namespace
}  // namespace ombrik::json
