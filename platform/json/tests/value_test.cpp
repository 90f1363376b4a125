/*
 * Pins down the exact text that the JSON tree functions and the two text helpers produce. The tree
 * tests build or parse a Value and compare what to_text or a typed getter returns, so a change in
 * spacing, key order or message wording shows up here. Parse failures are compared together with
 * their line and column, while the getters' failures carry no place. The last two tests call
 * debug_quote and format_float directly with tables of edge cases.
 */
#include "platform/json/value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/json/text.hpp"

namespace ombrik::json {
namespace {

// Objects built at run time come out with their keys in ascending byte order.
TEST(Value, ObjectsWriteSortedKeys) {
  Value body = Value::object();
  body["relays"] = Value::array({"https://r"});
  body["name"] = "Les Dupont";
  body["machine"] = "ab12";
  body["me"] = "Ana";
  body["key"] = "k";
  body["email"] = nullptr;
  EXPECT_EQ(to_text(body),
            R"({"email":null,"key":"k","machine":"ab12","me":"Ana","name":"Les Dupont",)"
            R"("relays":["https://r"]})");
  // Byte order differs from alphabetical order: the empty key comes first, "Z" (0x5A) precedes "a"
  // (0x61), "a" precedes the longer "ab", and é (0xC3 0xA9) follows all ASCII.
  Value bytes = {{"\xc3\xa9", 1}, {"a", 2}, {"Z", 3}, {"ab", 4}, {"", 5}};
  EXPECT_EQ(to_text(bytes), "{\"\":5,\"Z\":3,\"a\":2,\"ab\":4,\"\xc3\xa9\":1}");
  EXPECT_EQ(to_text(Value{{"b", Value::array()}, {"a", Value::object()}}, Style::kPretty),
            "{\n  \"a\": {},\n  \"b\": []\n}");
}

TEST(Value, ParseKeepsNumberKindsAndRoundTrips) {
  const std::string text =
      R"({"a":[18446744073709551615,-9223372036854775808,-1,0,1.5,-0.0,1e300],)"
      R"("b":{"c":null,"d":true,"e":"\u00e9\n"}})";
  auto v = parse_value(text);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_TRUE((*v)["a"][0].is_number_unsigned());
  EXPECT_EQ((*v)["a"][0].get<std::uint64_t>(), 18446744073709551615u);
  // is_number_integer() is also true for unsigned values, so the second test is what proves that
  // -1 is held as signed.
  EXPECT_TRUE((*v)["a"][2].is_number_integer() && !(*v)["a"][2].is_number_unsigned());
  EXPECT_TRUE((*v)["a"][4].is_number_float());
  EXPECT_EQ(to_text(*v), R"({"a":[18446744073709551615,-9223372036854775808,-1,0,1.5,-0.0,1e300],)"
                         "\"b\":{\"c\":null,\"d\":true,\"e\":\"\xc3\xa9\\n\"}}");
}

TEST(Value, ParseErrors) {
  // Columns count characters, not bytes: é takes two bytes, yet both duplicate cases fail at
  // column 10, the closing quote of the second key.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 10"},
      {"{\"\xc3\xa9\":1,\"\xc3\xa9\":2}", "duplicate field `\xc3\xa9` at line 1 column 10"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{} []", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"{\"a\":}", "expected value at line 1 column 6"},
  };
  for (const auto& [text, want] : cases) {
    auto v = parse_value(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().text(), want) << text;
  }
}

TEST(Value, TypedGettersNameWhatTheyFound) {
  auto args = parse_value(R"({"name":3,"id":"5","hours":-1,"f":1.5,"ok":[],"on":true,"n":7})");
  ASSERT_TRUE(args);
  const auto& a = *args;
  EXPECT_EQ(get_string(a["name"]).error().text(), "invalid type: integer `3`, expected a string");
  EXPECT_EQ(get_u64(a["id"]).error().text(), "invalid type: string \"5\", expected u64");
  // -1 is an integer outside the range, hence "invalid value"; 1.5 is no integer at all and stays
  // an "invalid type".
  EXPECT_EQ(get_u64(a["hours"]).error().text(), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(get_u64(a["f"]).error().text(), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(get_bool(a["ok"]).error().text(), "invalid type: sequence, expected a boolean");
  EXPECT_EQ(get_string(Value()).error().text(), "invalid type: null, expected a string");
  EXPECT_EQ(get_bool(a["on"]).value(), true);
  EXPECT_EQ(get_u64(a["n"]).value(), 7u);
  EXPECT_EQ(get_string(Value("x")).value(), "x");
}

TEST(Text, DebugQuote) {
  // The case with a NUL passes its length, since the string would otherwise end at that byte. The
  // no-break space literal is split because \xa0 would take the following "b" as another hex
  // digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l'avion", R"("l'avion")"},
      {std::string("\t\r\n\0", 4), R"("\t\r\n\0")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"no\xc2\xa0"
       "break",
       R"("no\u{a0}break")"},
      {"\xcc\x81", R"("\u{301}")"},
      {"e\xcc\x81", R"("e\u{301}")"},
      {"\xe2\x80\x8b\xe2\x80\xa8", R"("\u{200b}\u{2028}")"},
      {"\xee\x80\x80", R"("\u{e000}")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xff", R"("\u{fffd}")"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(debug_quote(text), want) << want;
}

TEST(Text, FormatFloat) {
  // Neighbouring cases sit on both sides of the layout switches: 0.00001 is plain and 1e-6
  // scientific, 1e15 is plain and 1e16 scientific.
  const std::pair<double, std::string> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.25e16, "1.25e16"},
      {123456789.125, "123456789.125"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (const auto& [value, want] : cases)
    EXPECT_EQ(format_float(value), want) << want;
}

}  // namespace
}  // namespace ombrik::json
