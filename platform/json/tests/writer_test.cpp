/*
 * Checks the Writer's output byte for byte, along with its escaping, its path handling and the
 * misuse it refuses. write_settings feeds both the pretty and the compact test, so the two
 * expected texts differ only in white space. Several tests also read the output back through
 * read_document, which makes a disagreement between writer and reader fail here. The death tests
 * cover calls made out of order, which end the process instead of returning an error.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "platform/json/reader.hpp"

namespace ombrik::json {
namespace {

// A settings document with nested records, empty and non-empty lists, written in both styles.
void write_settings(Writer& w) {
  w.begin_object();
  w.key("relays").string_list(std::vector<std::string>{"https://relay.example"});
  w.key("webapp").string("https://app.example");
  // An empty container closes on the same line even in the pretty style, because a line break
  // precedes the closing bracket only when something was written inside.
  w.key("stun").begin_array().end_array();
  w.key("shares").begin_array();
  w.begin_object();
  w.key("id").string("3yQ");
  w.key("created_at").u64(std::numeric_limits<std::uint64_t>::max());
  w.key("family").boolean(false);
  w.key("groups").begin_object().end_object();
  w.end_object();
  w.end_array();
  w.key("expires_at").null();
  w.end_object();
}

TEST(Writer, PrettyIndentsTwoSpacesWithoutFinalNewline) {
  Writer w(Style::kPretty);
  write_settings(w);
  ASSERT_TRUE(w.complete());
  EXPECT_EQ(w.text(), R"({
  "relays": [
    "https://relay.example"
  ],
  "webapp": "https://app.example",
  "stun": [],
  "shares": [
    {
      "id": "3yQ",
      "created_at": 18446744073709551615,
      "family": false,
      "groups": {}
    }
  ],
  "expires_at": null
})");
}

TEST(Writer, CompactHasNoSpaceAnywhere) {
  Writer w;
  write_settings(w);
  EXPECT_EQ(w.text(),
            R"({"relays":["https://relay.example"],"webapp":"https://app.example","stun":[],)"
            R"("shares":[{"id":"3yQ","created_at":18446744073709551615,"family":false,)"
            R"("groups":{}}],"expires_at":null})");
}

TEST(Writer, TopLevelScalarsAndEmptyContainers) {
  // Each chain works on a temporary Writer, so its text is copied into the pair's own string
  // before the Writer goes away. Infinity has no JSON form and comes out as null.
  const std::pair<std::string, std::string> cases[] = {
      {Writer().begin_array().end_array().text(), "[]"},
      {Writer(Style::kPretty).begin_object().end_object().text(), "{}"},
      {Writer(Style::kPretty).begin_array().u64(1).u64(2).end_array().text(), "[\n  1,\n  2\n]"},
      {Writer().null().text(), "null"},
      {Writer().i64(std::numeric_limits<std::int64_t>::min()).text(), "-9223372036854775808"},
      {Writer().f64(1.5).text(), "1.5"},
      {Writer().f64(1e20).text(), "1e20"},
      {Writer().f64(std::numeric_limits<double>::infinity()).text(), "null"},
      {Writer().optional_u64(std::nullopt).text(), "null"},
      {Writer().optional_string(std::string("x")).text(), "\"x\""},
  };
  for (const auto& [got, want] : cases)
    EXPECT_EQ(got, want);
}

TEST(Writer, EscapesOnlyQuoteBackslashAndControls) {
  // The slash, DEL (0x7F) and U+2028 go out raw. The encoded surrogate ED A0 80 gives three
  // replacement characters, as each of its bytes counts as an ill-formed sequence of its own.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8\""},
      // Ill-formed UTF-8 is replaced, so the output reads back.
      {"a\xff"
       "b\xc3",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& [text, want] : cases) {
    Writer w;
    w.string(text);
    EXPECT_EQ(w.text(), want);
    auto back = read_document(w.text(), [](Reader& r) { return r.string(); });
    ASSERT_TRUE(back) << back.error().text();
    // Replacement loses the original bytes, so the text can equal the input only where no U+FFFD
    // was expected.
    if (want.find("\xef\xbf\xbd") == std::string::npos) {
      EXPECT_EQ(*back, text);
    }
  }
  Writer keys;
  // Keys pass through the same escaping as string values.
  keys.begin_object().key("a\"\n").u64(1).end_object();
  EXPECT_EQ(keys.text(), R"({"a\"\n":1})");
}

TEST(Writer, U64MaxRoundTrips) {
  // 2^64-1 lies above 2^53, so a trip through a double would change it; both sides must stay in
  // 64-bit integers.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  Writer w;
  w.begin_array().u64(kMax).u64(0).end_array();
  EXPECT_EQ(w.text(), "[18446744073709551615,0]");
  std::vector<std::uint64_t> back;
  auto r = read_document(w.text(), [&](Reader& reader) {
    return read_array(reader, back, [](Reader& e) { return e.u64(); });
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(back, (std::vector<std::uint64_t>{kMax, 0}));
}

TEST(Writer, PathMustBeUtf8) {
  Writer w;
  w.begin_array();
  ASSERT_TRUE(w.path("/home/zoé/Photos"));
  // A refused path must leave no trace: the final text holds the first element alone, without even
  // a comma after it.
  auto bad = w.path(std::string("/home/\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "path contains invalid UTF-8 characters");
  w.end_array();
  EXPECT_EQ(w.text(), "[\"/home/zoé/Photos\"]");
}

// A path that is not valid UTF-8 is written with one \udcXX escape per byte of each ill-formed
// sequence and reads back byte for byte; a valid one is written as path() writes it.
TEST(Writer, LosslessPathRoundTrips) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  // In the third case each lone 0xE9 becomes one escape, while the proper UTF-8 é later in the
  // same path is copied as it is. One bad byte therefore does not change how the valid characters
  // around it are written.
  const Case cases[] = {
      {"/home/zoé/a\"b", R"("/home/zoé/a\"b")"},
      {"/home/\xff", R"("/home/\udcff")"},
      {"/T\xe9l\xe9/caf\xc3\xa9", R"("/T\udce9l\udce9/café")"},
      // A truncated sequence, an encoded surrogate and an overlong form, then a valid character.
      {"\xe2\x82/\xed\xa0\x80\xc0\xaf\xe2\x82\xac",
       R"("\udce2\udc82/\udced\udca0\udc80\udcc0\udcaf€")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    Writer w;
    w.lossless_path(std::filesystem::path(c.bytes));
    EXPECT_EQ(w.text(), c.json);
    auto back = read_document(w.text(), [](Reader& r) { return r.lossless_path(); });
    ASSERT_TRUE(back) << back.error().text();
    // native() gives the stored bytes, so this compares the path without any interpretation of its
    // parts.
    EXPECT_EQ(back->native(), c.bytes);
  }
}

TEST(Reader, LosslessPathAcceptsByteEscapesOnly) {
  // Both helpers return either the value read or the error text, so that one string comparison
  // covers success and failure.
  auto path = [](std::string_view text) -> std::string {
    auto r = read_document(text, [](Reader& reader) { return reader.lossless_path(); });
    return r ? r->native() : r.error().text();
  };
  auto string = [](std::string_view text) -> std::string {
    auto r = read_document(text, [](Reader& reader) { return reader.string(); });
    return r ? *r : r.error().text();
  };
  EXPECT_EQ(path(R"("a\udcff\ud83d\ude00\u00e9")"), "a\xff\xf0\x9f\x98\x80\xc3\xa9");
  // Escapes outside the byte range, raw ill-formed bytes and other kinds stay refused.
  EXPECT_EQ(path(R"("\udc7f")"), "lone leading surrogate in hex escape at line 1 column 7");
  EXPECT_EQ(path(R"("\ud800\udcff")"), "\xf0\x90\x83\xbf");
  // A raw 0xFF is refused even beside a valid byte escape. Column 9 is the closing quote, not the
  // place of the bad byte.
  EXPECT_EQ(path("\"\xff\\udcff\""), "invalid unicode code point at line 1 column 9");
  EXPECT_EQ(path("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
  // A plain string still refuses the byte escapes.
  EXPECT_EQ(string(R"("\udcff")"), "lone leading surrogate in hex escape at line 1 column 7");
}

using WriterDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others.
TEST(WriterDeathTest, CallsOutOfOrderEndTheProcess) {
  // EXPECT_DEATH runs the statement in a child process and searches its error output for the
  // pattern. The patterns are fragments of the Writer's fatal messages, so rewording those means
  // changing these too.
  EXPECT_DEATH(Writer().begin_object().u64(1), "without its key");
  EXPECT_DEATH(Writer().begin_array().key("a"), "key outside an object");
  EXPECT_DEATH(Writer().begin_object().key("a").end_object(), "key left without value");
  EXPECT_DEATH(Writer().u64(1).u64(2), "second top-level value");
  EXPECT_DEATH(Writer().begin_object().end_array(), "end_array without an open array");
}

}  // namespace
}  // namespace ombrik::json
