// The share reference's compact form and the debug texts of the listing records.
#include "desktop/records/share_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrik::desktop {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Folds both outcomes into one string so that a table row needs a single expected text: the
// error's text, or the record followed by the offset where it ended.
std::string decoded(const Bytes& body, std::size_t pos = 0) {
  auto r = wire_decode_share_info(body, pos);
  if (!r)
    return std::string(proto::decode_error_text(r.error()));
  std::string out;
  share_info_debug(r->info, out);
  // The offset counts from the start of the body, not from pos: starting at 1, two bytes for "x"
  // and three for "é" give 6.
  return out + " next " + std::to_string(r->next);
}

TEST(ShareInfo, WireDecode) {
  // Each string is a varint length followed by its bytes. Nine length bytes carry 63 bits, so the
  // tenth may add only one. The length 2^64 - 1 must be refused without wrapping when compared
  // with what is left. The bad UTF-8 rows hold a stray 0xC0, an encoded surrogate (ED A0 80) and a
  // code point above U+10FFFF (F4 90 80 80).
  const struct {
    Bytes body;
    std::size_t pos;
    std::string result;
  } cases[] = {
      {{0x03, 'a', 'b', 'c', 0x00}, 0, R"(ShareInfo { id: "abc", name: "" } next 5)"},
      // Starting inside a body, bytes after the record left alone.
      {{0x07, 0x01, 'x', 0x02, 0xC3, 0xA9, 0xFF}, 1, R"(ShareInfo { id: "x", name: "é" } next 6)"},
      // Needless continuation bytes are accepted.
      {{0x80, 0x00, 0x80, 0x80, 0x00}, 0, R"(ShareInfo { id: "", name: "" } next 5)"},
      {{}, 0, "unexpected end"},
      {{0x00}, 0, "unexpected end"},
      {{0x00}, 2, "unexpected end"},
      {{0x05, 'a', 'b', 'c', 'd'}, 0, "unexpected end"},
      {{0x01, 'a', 0x81}, 0, "unexpected end"},
      // A tenth length byte above 1 cannot fit 64 bits; exactly 1 is a length no body holds.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, 0, "bad varint"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}, 0, "bad varint"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, "unexpected end"},
      {{0x01, 0xC0, 0x00}, 0, "bad UTF-8"},
      {{0x03, 0xED, 0xA0, 0x80, 0x00}, 0, "bad UTF-8"},
      {{0x01, 'a', 0x03, 0xED, 0xA0, 0x80}, 0, "bad UTF-8"},
      {{0x01, 'a', 0x04, 0xF4, 0x90, 0x80, 0x80}, 0, "bad UTF-8"},
  };
  for (const auto& c : cases) {
    std::string hex;
    // Lists the bytes in decimal for the failure message, so 0x80 shows as 128.
    for (auto b : c.body)
      hex += std::to_string(b) + " ";
    EXPECT_EQ(decoded(c.body, c.pos), c.result) << hex << "at " << c.pos;
  }
}

TEST(ShareInfo, DebugTexts) {
  auto entry = [](const Entry& e) {
    // The marker must survive in front of the record, which proves the function appends and does
    // not overwrite.
    std::string out = "<";
    entry_debug(e, out);
    return out;
  };
  auto version = [](const Version& v) {
    std::string out;
    version_debug(v, out);
    return out;
  };
  auto share = [](std::string id, std::string name) {
    std::string out;
    share_info_debug(ShareInfo{std::move(id), std::move(name)}, out);
    return out;
  };
  // Quotes, backslashes and control characters are escaped, and so are the no-break space, a lone
  // combining accent, the zero-width space and a private-use character, while é and the apostrophe
  // stay. The string with a NUL gets an explicit length of 2, or it would end up empty.
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {version(Version{12, 0}), "Version { size: 12, mtime_ns: 0 }"},
      // The text is appended to what the output already holds.
      {entry(Entry{"a.txt", false, Version{12, 0}}),
       R"(<Entry { name: "a.txt", is_dir: false, version: Version { size: 12, mtime_ns: 0 } })"},
      {entry(Entry{"d", true, Version{18446744073709551615u, 1}}),
       R"(<Entry { name: "d", is_dir: true, version: Version { size: 18446744073709551615, )"
       R"(mtime_ns: 1 } })"},
      {share("", ""), R"(ShareInfo { id: "", name: "" })"},
      {share("s1", "say \"hi\""), R"(ShareInfo { id: "s1", name: "say \"hi\"" })"},
      {share("s1", "a\nb\tc\r\\"), R"(ShareInfo { id: "s1", name: "a\nb\tc\r\\" })"},
      {share("s1", "l'été"), R"(ShareInfo { id: "s1", name: "l'été" })"},
      {share("s1", "a\u00a0b"), R"(ShareInfo { id: "s1", name: "a\u{a0}b" })"},
      {share("s1", "\u0301"), R"(ShareInfo { id: "s1", name: "\u{301}" })"},
      {share(std::string("\0\x01", 2), "\u200b\U000F0000"),
       R"(ShareInfo { id: "\0\u{1}", name: "\u{200b}\u{f0000}" })"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace ombrik::desktop
