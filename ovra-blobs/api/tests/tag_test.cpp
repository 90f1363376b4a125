/*
 * Pins down the byte order, the text forms and the generated names of tags, and the debug text of
 * the requests and statuses built around them. Most checks walk a table of cases.
 */
#include "ovra-blobs/api/tag.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "ovra-blobs/api/requests.hpp"

namespace ovra_blobs {
namespace {

// Builds a tag from raw bytes, for values awkward to write as a C string, such as one holding a
// zero byte.
Tag bytes(std::vector<std::uint8_t> b) {
  return Tag::from_bytes(b);
}

TEST(Tag, OrderAndSuccessor) {
  // The empty tag first; a prefix before the longer tag; bytes compared unsigned.
  const std::vector<Tag> sorted = {Tag(""),          bytes({0x00}),       Tag("a"),
                                   bytes({0x61, 0}), bytes({0x61, 0x01}), Tag("ab"),
                                   Tag("b"),         bytes({0x7F}),       bytes({0x80})};
  // Only neighbours are compared: nine tags give eight pairs, so a new tag has to be inserted at
  // its sorted place.
  for (std::size_t i = 0; i + 1 < sorted.size(); ++i) {
    SCOPED_TRACE(sorted[i].debug() + " < " + sorted[i + 1].debug());
    EXPECT_LT(sorted[i], sorted[i + 1]);
  }
  EXPECT_EQ(Tag("").successor(), bytes({0x00}));
  EXPECT_EQ(Tag("a").successor(), bytes({0x61, 0x00}));
  // Nothing lies between a tag and its successor.
  EXPECT_LT(Tag("a"), Tag("a").successor());
  EXPECT_LT(Tag("a").successor(), bytes({0x61, 0x01}));
}

TEST(Tag, TextForms) {
  struct Case {
    Tag tag;
    const char* display;
  };
  const Case cases[] = {
      {Tag("abc"), "\"abc\""},
      {bytes({0xFF, 0x00}), "ff00"},
      {Tag(""), "\"\""},
      {Tag("caf\xC3\xA9"), "\"caf\xC3\xA9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tag.display(), c.display);
    EXPECT_EQ(c.tag.debug(), std::string("Tag(") + c.display + ")");
  }
}

TEST(Tag, AutomaticNames) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point now;
    std::uint32_t attempt;
    const char* name;
  };
  // 2026-03-05 07:04:09.0507 UTC.
  const auto t = sys_days{2026y / 3 / 5} + 7h + 4min + 9s + 50700us;
  // The sub-second part of t is 50700 us, or 50.7 ms, which is cut to 50 and padded to "050".
  // Attempt 0 adds no suffix; a later attempt adds a dash and its number.
  const Case cases[] = {
      {t, 0, "auto-2026-03-05T07:04:09.050Z"},
      {t, 1, "auto-2026-03-05T07:04:09.050Z-1"},
      {t, 12, "auto-2026-03-05T07:04:09.050Z-12"},
      // Milliseconds are cut, not rounded.
      {sys_days{2024y / 12 / 31} + 23h + 59min + 59s + 999900us, 0,
       "auto-2024-12-31T23:59:59.999Z"},
      {system_clock::time_point{}, 0, "auto-1970-01-01T00:00:00.000Z"},
      // Before 1970 the sub-second part still counts forward.
      {system_clock::time_point{} - 1ms, 0, "auto-1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(auto_tag_candidate(auto_tag_time_text(c.now), c.attempt).str(), c.name);
}

TEST(Requests, DebugForms) {
  const Hash h = Hash::of("");
  // The outer parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((BlobDeleteRequest{{h}, true}.debug()),
            "BlobDeleteRequest { hashes: [" + h.debug() + "], force: true }");
  EXPECT_EQ((DeleteTagsRequest{Tag("a"), std::nullopt}.debug()),
            "DeleteTagsRequest { from: Some(Tag(\"a\")), to: None }");
  // A hash inside a value is printed with to_hex(), while the list of hashes above uses debug().
  EXPECT_EQ((SetTagRequest{Tag("x"), HashAndFormat::raw(h)}.debug()),
            "SetTagRequest { name: Tag(\"x\"), value: (" + h.to_hex() + ", Raw) }");
  EXPECT_EQ(SyncDbRequest{}.debug(), "SyncDbRequest");
  EXPECT_EQ((BlobStatus{BlobStatus::Partial{std::nullopt}}.debug()), "Partial { size: None }");
  EXPECT_EQ((BlobStatus{BlobStatus::Partial{7}}.debug()), "Partial { size: Some(7) }");
}

}  // namespace
}  // namespace ovra_blobs
