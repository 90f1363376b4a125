/*
 * Checks case mapping, trimming, validation and splitting on UTF-8 text, with tables of inputs and
 * expected results. The cases favour characters of several bytes, mappings that change the length,
 * and ill-formed input.
 */
#include "platform/base/unicode.hpp"

#include <gtest/gtest.h>

namespace ombrik::unicode {
namespace {

struct CaseCase {
  const char* input;
  const char* upper;
  const char* lower;
};

TEST(Unicode, FullCaseMapping) {
  // Lengths can change: "ß" becomes two letters, and the "ﬁ" ligature two plain ones. "İ" in lower
  // case is "i" with a combining dot, and a sigma at the end of a word becomes "ς", not "σ".
  const CaseCase cases[] = {
      {"", "", ""},
      {"Photos 2024", "PHOTOS 2024", "photos 2024"},
      {"straße", "STRASSE", "straße"},
      {"Éléphant", "ÉLÉPHANT", "éléphant"},
      {"ﬁle", "FILE", "ﬁle"},
      {"İstanbul", "İSTANBUL", "i̇stanbul"},
      {"ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ", "σίσυφος"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_upper(c.input), c.upper) << c.input;
    EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
  }
  // The literal is split because "b" is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(to_upper("a\xff"
                     "b"),
            "A\xEF\xBF\xBD"
            "B");
}

TEST(Unicode, TrimsWhiteSpaceProperty) {
  EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
  // These spaces take two or three bytes each and must go whole, from both ends.
  EXPECT_EQ(trim_white_space("\u00a0\u2003x\u3000"), "x");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Unicode, Utf8Validation) {
  // The false cases are a cut-off sequence, an overlong "/", the surrogate U+D800, U+110000 just
  // past the last code point, and a byte that UTF-8 never uses.
  const std::pair<const char*, bool> cases[] = {
      {"plain", true},         {"é€😀", true},
      {"\xc3", false},         {"\xc0\xaf", false},
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"\xff", false},         {"", true},
  };
  for (auto [text, valid] : cases)
    EXPECT_EQ(is_valid_utf8(std::string_view(text)), valid) << text;
}

TEST(Unicode, SplitWhiteSpace) {
  struct Case {
    const char* input;
    std::vector<std::string_view> words;
  };
  // Runs of white space, also at the ends, yield no empty words.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {"12 3456789", {"12", "3456789"}},
      {" \t5\n+9 ", {"5", "+9"}},
      {"a\xe2\x80\x83"
       "b",
       {"a", "b"}},  // EM SPACE
      {"a\xc2\xa0"
       "b",
       {"a", "b"}},  // NO-BREAK SPACE has White_Space too
      {"one", {"one"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_white_space(c.input), c.words) << c.input;
}

}  // namespace
}  // namespace ombrik::unicode
