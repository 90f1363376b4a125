/*
 * Feeds short JSON texts to the reader and compares the value read, or the exact error text with
 * its place, with what is expected. Many tests go through outcome or a local lambda like it, which
 * hands read_document one read operation and turns success and failure alike into a string, so
 * that one table can hold both. A column is the number of characters taken so far on the line,
 * which is why a refused container can be reported at column 0. Later tests set reading against
 * skipping, and check nesting depth and places across lines.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/value.hpp"

namespace ombrik::json {
namespace {

struct Case {
  std::string input;
  std::string expected;  // the value read, or the error text
};

// The result becomes one string: the error text on failure, the string itself, or the number
// through std::to_string. A boolean takes the last path too and shows as "1" or "0".
template <class F>
std::string outcome(std::string_view input, F&& read) {
  auto r = read_document(input, read);
  if (!r)
    return r.error().text();
  // The choice must be made at compile time, because std::to_string has no overload for
  // std::string and the unused branch would not compile.
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>)
    return *r;
  else
    return std::to_string(*r);
}

TEST(Reader, UnsignedNumbers) {
  // An integer outside the 64-bit ranges turns into a floating point: 18446744073709551616 is one
  // above the u64 maximum and fails as a wrong type, while -1 is still an integer and fails as a
  // wrong value. The spelling alone makes `-0`, `1.0` and `1e2` floating. A scalar is taken before
  // its type is refused, so `1.5` fails at column 3, but `{}` is refused before its brace is
  // taken. An exponent that is too large is an error, one that is too small gives 0.0.
  const Case cases[] = {
      {"0", "0"},
      {" 42 ", "42"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"-9223372036854775809",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 20"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u64 at line 1 column 3"},
      {"25E-1", "invalid type: floating point `2.5`, expected u64 at line 1 column 5"},
      {"0.00001", "invalid type: floating point `0.00001`, expected u64 at line 1 column 7"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "invalid type: floating point `0.0`, expected u64 at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"{}", "invalid type: map, expected u64 at line 1 column 0"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(c.input, [](Reader& r) { return r.u64(); }), c.expected) << c.input;
}

TEST(Reader, NarrowUnsignedNumbers) {
  // The largest u32 passes; one more still fits 64 bits, so it is reported as an integer with a
  // wrong value and not as a floating point. The column is 10 because the number has ten digits.
  EXPECT_EQ(outcome("4294967295", [](Reader& r) { return r.u32(); }), "4294967295");
  EXPECT_EQ(outcome("4294967296", [](Reader& r) { return r.u32(); }),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(outcome("255", [](Reader& r) { return r.u8(); }), "255");
  EXPECT_EQ(outcome("256", [](Reader& r) { return r.u8(); }),
            "invalid value: integer `256`, expected u8 at line 1 column 3");
}

TEST(Reader, Strings) {
  const Case cases[] = {
      {R"("")", ""},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u00C9\u0000x")", std::string("\xc3\xa9\xc3\x89\0x", 6)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83dx")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud83d\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12zz")", "invalid escape at line 1 column 7"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\t\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xc0\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xe2\x82\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 3"},
      {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      // The found text is shown in its debug form.
      {"\"a\\n\\u00a0\\u0301'\\\"\"",
       "invalid type: string \"a\\n\\u{a0}\\u{301}'\\\"\", expected u64 at line 1 column 20"},
  };
  for (const auto& c : cases) {
    // The last row alone begins with `"a\n`, written as an escape. It is read as a number so that
    // the string shows up in the error text; a new row with the same beginning would be read as a
    // number too.
    const bool as_u64 = c.input.starts_with("\"a\\n");
    EXPECT_EQ(as_u64 ? outcome(c.input, [](Reader& r) { return r.u64(); })
                     : outcome(c.input, [](Reader& r) { return r.string(); }),
              c.expected)
        << c.input;
  }
}

TEST(Reader, Booleans) {
  EXPECT_EQ(outcome("true", [](Reader& r) { return r.boolean(); }), "1");
  EXPECT_EQ(outcome(" false\n", [](Reader& r) { return r.boolean(); }), "0");
  EXPECT_EQ(outcome("fals", [](Reader& r) { return r.boolean(); }),
            "EOF while parsing a value at line 1 column 4");
  EXPECT_EQ(outcome("1", [](Reader& r) { return r.boolean(); }),
            "invalid type: integer `1`, expected a boolean at line 1 column 1");
}

TEST(Reader, OptionalValues) {
  // Keeps three results apart: an error text, a number, and "none" for null. The lambda is
  // separate from outcome because std::to_string does not take an optional.
  auto opt = [](std::string_view input) -> std::string {
    auto r = read_document(input, [](Reader& reader) { return reader.optional_u64(); });
    if (!r)
      return r.error().text();
    return *r ? std::to_string(**r) : "none";
  };
  EXPECT_EQ(opt("null"), "none");
  EXPECT_EQ(opt("7"), "7");
  EXPECT_EQ(opt("nul"), "EOF while parsing a value at line 1 column 3");
  EXPECT_EQ(opt("\"7\""), "invalid type: string \"7\", expected u64 at line 1 column 3");
}

// Builds a text with the given number of levels: nested(3, '[', ']') gives `[[[]]]`.
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  return std::string(depth, open) + std::string(inner) + std::string(depth, close);
}

std::string skip_outcome(std::string_view input) {
  auto r = read_document(input, [](Reader& reader) { return reader.skip(); });
  return r ? "ok" : r.error().text();
}

// Containers nest at most 127 deep, whether their values are read or skipped.
TEST(Reader, DepthLimit) {
  // The error falls on the bracket that opens level 128, so the column equals the level as long as
  // brackets are the sole characters before it.
  const std::string limit = "recursion limit exceeded at line 1 column 128";
  EXPECT_EQ(skip_outcome(nested(127, '[', ']')), "ok");
  EXPECT_EQ(skip_outcome(nested(128, '[', ']')), limit);
  // The same column as for 128 levels shows that the reader stops at the limit and does not
  // descend through the other brackets, which could exhaust the stack.
  EXPECT_EQ(skip_outcome(nested(100000, '[', ']')), limit);

  auto value = [](std::string_view input) {
    auto r = read_document(input, [](Reader& reader) { return reader.value(); });
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(value(nested(127, '[', ']')), "ok");
  EXPECT_EQ(value(nested(128, '[', ']')), limit);
  std::string objects;
  for (int i = 0; i < 128; ++i)
    objects += "{\"a\":";
  // A level takes the five characters `{"a":`, so the 128th brace stands at 127 * 5 + 1 = 636. The
  // objects can stay unclosed, because the limit is met before the end of the text.
  EXPECT_EQ(value(objects), "recursion limit exceeded at line 1 column 636");

  // A value skipped inside a record counts the record's own level.
  static constexpr Field kNone[] = {{"a", false}};
  auto record = [](std::string_view input) {
    auto r = read_document(input, [](Reader& reader) {
      return reader.object("struct R", kNone, [](std::size_t) -> Result<void> { return {}; });
    });
    return r ? std::string("ok") : r.error().text();
  };
  // The object is level 1 and the 126 brackets reach level 127, the last one allowed. With 127
  // brackets the last is level 128, at column 5 + 127 = 132.
  EXPECT_EQ(record("{\"x\":" + nested(126, '[', ']') + "}"), "ok");
  EXPECT_EQ(record("{\"x\":" + nested(127, '[', ']') + "}"),
            "recursion limit exceeded at line 1 column 132");

  auto strings = [](std::string_view input) {
    auto r = read_document(input, [](Reader& reader) {
      std::size_t count = 0;
      // The outer bracket is taken by array and the inner ones by skip, so the two must share one
      // depth count for the limit to fall at column 128 again.
      return reader.array([&]() -> Result<void> {
        ++count;
        return reader.skip();
      });
    });
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(strings(nested(127, '[', ']')), "ok");
  EXPECT_EQ(strings(nested(128, '[', ']')), limit);
}

// Skipping takes any well-formed value and refuses the malformed ones.
TEST(Reader, Skip) {
  // A skipped number is checked for form but not for size, so `1e999` passes while `[01]` does
  // not. The comma in `[1,]` is accepted first, and the error falls on the bracket where a value
  // had to begin. A control character is placed one column before itself: in the row with a line
  // break after `a`, that is column 2.
  const Case cases[] = {
      {R"({"a":[1,-2.5e+3,true,false,null,"x\"\u1234",{},[]],"b":{"c":{}}})", "ok"},
      {" 123456789012345678901234567890 ", "ok"},
      {"1e999", "ok"},
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[1e]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"]", "expected value at line 1 column 1"},
      {"[] ]", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(skip_outcome(c.input), c.expected) << c.input;
}

// Reading and skipping run one parser; skipping checks less, and places some errors apart.
TEST(Reader, SkippingChecksLessThanReading) {
  struct Pair {
    std::string input;
    std::string read;  // as a value
    std::string skipped;
  };
  // Skipping does not join surrogate escapes, check UTF-8 or convert numbers, so the first four
  // rows pass there. A number cut short by the end of the text is an EOF error when read and an
  // invalid number when skipped, at the same column. The last row passes both ways, as a generic
  // value may hold the integer above the u64 range.
  const Pair cases[] = {
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", "ok"},
      {"\"\\udc80\"", "lone leading surrogate in hex escape at line 1 column 7", "ok"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", "ok"},
      {"1e400", "number out of range at line 1 column 5", "ok"},
      {"-", "EOF while parsing a value at line 1 column 1", "invalid number at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2", "invalid number at line 1 column 2"},
      {"1e-", "EOF while parsing a value at line 1 column 3", "invalid number at line 1 column 3"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"[\"\\u00e9\\n\", 18446744073709551616, -1.5e-3]", "ok", "ok"},
  };
  for (const auto& c : cases) {
    auto read = parse_value(c.input);
    EXPECT_EQ(read ? "ok" : read.error().text(), c.read) << c.input;
    EXPECT_EQ(skip_outcome(c.input), c.skipped) << c.input;
  }
}

TEST(Reader, RawGivesTheValueText) {
  std::string raw;
  // The text begins and ends with a blank that must not appear in the result, while blanks inside
  // the value stay. The bracket within the string shows that raw finds the end by parsing and not
  // by looking for the next `]`.
  auto r = read_document(" [1, {\"a\": \"]\"}] ", [&](Reader& reader) -> Result<void> {
    auto text = reader.raw();
    if (!text)
      return std::unexpected(text.error());
    raw = std::string(*text);
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(raw, "[1, {\"a\": \"]\"}]");
}

TEST(Reader, PlacesAcrossLines) {
  static constexpr Field kFields[] = {{"a"}, {"b"}};
  auto record = [](std::string_view input) {
    auto r = read_document(input, [](Reader& reader) {
      return reader.object("struct R", kFields, [&](std::size_t field) -> Result<void> {
        // The reader's own error is dropped here in favour of one without a place, so that the
        // object has to supply the place.
        if (field == 0)
          return reader.u64().has_value() ? Result<void>() : failure("unused");
        return reader.string().has_value() ? Result<void>() : failure("unused");
      });
    });
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(record("{\n  \"a\": 1,\n  \"b\": \"x\"\n}\n"), "ok");
  EXPECT_EQ(record("{\r\n  \"a\": 1\r\n}"), "missing field `b` at line 3 column 1");
  // A handler's own error without a place is placed after the object.
  EXPECT_EQ(record("{\n  \"a\": 1,\n  \"b\": 5 }"), "unused at line 3 column 10");
}

}  // namespace
}  // namespace ombrik::json
