// Debug texts of responses and records, as they appear after "unexpected response: ".
#include "proto/debug_text.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ombrik::proto {
namespace {

// Byte i holds i * 8, up to 31 * 8 = 248, which still fits in a byte. All values differ, so a
// dropped or reordered byte shows up in the text.
Bytes32 counting_hash() {
  Bytes32 h;
  for (std::size_t i = 0; i < h.size(); ++i)
    h[i] = static_cast<std::uint8_t>(i * 8);
  return h;
}

// The bytes of counting_hash in decimal; the two must be changed together.
const char* const kCountingHashText =
    "[0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128, 136, 144, 152, 160, "
    "168, 176, 184, 192, 200, 208, 216, 224, 232, 240, 248]";

// Each alternative of Response::Body appears at least once. The expected forms differ: Entries,
// Entry, Error and Shares show their value in parentheses without a field name, Unchanged and
// Received are a bare name, and the rest name their fields in braces.
TEST(DebugText, Responses) {
  // The inner braces hold size, then mtime_ns. The file has only a size and the folder only a
  // time, so exchanging the two would fail.
  const Entry file{"a.txt", false, {12, 0}};
  const std::string file_text =
      R"(Entry { name: "a.txt", is_dir: false, version: Version { size: 12, mtime_ns: 0 } })";
  const Entry folder{"d", true, {0, 5}};
  const std::string folder_text =
      R"(Entry { name: "d", is_dir: true, version: Version { size: 0, mtime_ns: 5 } })";
  struct Case {
    Response response;
    std::string text;
  };
  // Empty lists must print as []. The largest 64-bit size, 18446744073709551615, would come out as
  // -1 if it were formatted as signed.
  const Case cases[] = {
      {Response::Welcome{"Photos", true, false},
       R"(Welcome { share: "Photos", browse: true, download: false })"},
      {Response::Entries{}, "Entries([])"},
      {Response::Entries{{file, folder}}, "Entries([" + file_text + ", " + folder_text + "])"},
      {Response::Entry{file}, "Entry(" + file_text + ")"},
      {Response::Data{5}, "Data { len: 5 }"},
      {Response::Error{"permission denied"}, R"(Error("permission denied"))"},
      {Response::Answer{"v=0\r\n"}, R"(Answer { sdp: "v=0\r\n" })"},
      {Response::Found{{folder}, false},
       "Found { entries: [" + folder_text + "], complete: false }"},
      {Response::Shares{{{"abc", ""}, {"", ""}}},
       R"(Shares([ShareInfo { id: "abc", name: "" }, ShareInfo { id: "", name: "" }]))"},
      {Response::Unchanged{}, "Unchanged"},
      {Response::Index{counting_hash(), 7, true},
       std::string("Index { hash: ") + kCountingHashText + ", len: 7, complete: true }"},
      {Response::Received{}, "Received"},
      {Response::Blob{counting_hash(), std::numeric_limits<std::uint64_t>::max(), {"g1", "g2"}},
       std::string("Blob { hash: ") + kCountingHashText +
           R"(, size: 18446744073709551615, groups: ["g1", "g2"] })"},
      {Response::Blob{{}, 0, {}},
       "Blob { hash: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0], size: 0, groups: [] }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_debug_string(c.response), c.text);
  }
  // These two checks go through fmt::format instead of to_debug_string, once for a Response and
  // once for a bare Entry.
  EXPECT_EQ(fmt::format("unexpected response: {}", Response{Response::Data{5}}),
            "unexpected response: Data { len: 5 }");
  EXPECT_EQ(
      fmt::format("{}", Entry{"x", false, {std::numeric_limits<std::uint64_t>::max(), 1}}),
      R"(Entry { name: "x", is_dir: false, version: Version { size: 18446744073709551615, mtime_ns: 1 } })");
}

TEST(DebugText, TextEscapes) {
  struct Case {
    std::string name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "photos 2024", R"("photos 2024")"},
      {"quotation mark", "say \"hi\"", R"("say \"hi\"")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"tab, CR, LF", "a\tb\rc\nd", R"("a\tb\rc\nd")"},
      {"NUL", std::string("a\0b", 3), R"("a\0b")"},
      {"apostrophe", "it's", R"("it's")"},
      {"other control", "\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"no-break space", "a\u00a0b", R"("a\u{a0}b")"},
      {"line separator", "\u2028", R"("\u{2028}")"},
      {"format character", "\u200b\u202e", R"("\u{200b}\u{202e}")"},
      {"private use", "\ue000", R"("\u{e000}")"},
      {"unassigned", "\u0378", R"("\u{378}")"},
      {"lone combining acute", "\u0301", R"("\u{301}")"},
      {"combining after a letter", "e\u0301", R"("e\u{301}")"},
      {"accented letters", "\u00e9t\u00e9 \u65e5\u672c", "\"\u00e9t\u00e9 \u65e5\u672c\""},
      {"emoji", "\U0001F600", "\"\U0001F600\""},
      {"ill-formed UTF-8",
       "a\xff"
       "b",
       "\"a\uFFFDb\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    // Names the failing case, as many of these characters are invisible in the output.
    SCOPED_TRACE(c.name);
    // append_debug_text adds to its argument, so each case starts with a new string.
    std::string out;
    append_debug_text(out, c.text);
    EXPECT_EQ(out, c.shown);
    // The same escaping must apply to a string inside a record.
    EXPECT_EQ(to_debug_string(ShareInfo{c.text, ""}),
              "ShareInfo { id: " + c.shown + R"(, name: "" })");
  }
}

}  // namespace
}  // namespace ombrik::proto
