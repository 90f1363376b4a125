// The application's file readers and the QR drawing, without a running application.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>

#include "desktop/app/qr.hpp"
#include "desktop/app/send_files.hpp"
#include "desktop/app/update.hpp"
#include "engine/tests/temp_dir.hpp"

namespace ombrik::desktop {
namespace {

using engine::testing::TempDir;
using engine::testing::write_file;

// Checks the desktop's small parsers and writers against tables of input and expected result, and
// the QR picture against the code it should show. The file tests work in temporary directories and
// look at what is left on disk as well as at the returned value, because some of the readers also
// rewrite or delete their file. For the QR tests, parse_svg turns the drawn path back into modules
// that can be compared with qr_matrix.
TEST(Stats, ReadingTable) {
  struct Case {
    const char* text;
    std::uint64_t files, bytes;
  };
  // The first two fields count and further ones are ignored. A missing or malformed field gives 0
  // without spoiling the other: 18446744073709551616 is one more than 64 bits hold, so
  // "18446744073709551616 3" reads as 0 and 3. A plus sign is accepted, a minus sign is not.
  const Case cases[] = {
      {"", 0, 0},
      {"12 3456789", 12, 3456789},
      {"7", 7, 0},
      {"5\n+9", 5, 9},
      {"  4\t\t8  \n", 4, 8},
      {"-1 2", 0, 2},
      {"18446744073709551615 1", 18446744073709551615ull, 1},
      {"18446744073709551616 3", 0, 3},
      {"1 2 3", 1, 2},
      {"+ 4", 0, 4},
      {"1x 2", 0, 2},
      {"\xe2\x80\x83"
       "6\xe2\x80\x83"
       "7",
       6, 7},            // EM SPACE is white space
      {"\xff 1", 0, 0},  // not UTF-8: unreadable
  };
  for (const auto& c : cases) {
    auto [files, bytes] = parse_stats(c.text);
    EXPECT_EQ(files, c.files) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
  TempDir dir;
  // A directory without the file reads as zeros.
  EXPECT_EQ(read_stats(dir.path()).first + read_stats(dir.path()).second, 0u);
}

TEST(Stats, SavedFilesReadBack) {
  TempDir dir;
  engine::Activity activity(3, 900, {{"Grandma", "Holiday", "a.jpg", 300, 1700000000, false}});
  save_stats(dir.path(), 3, 900);
  save_recent(dir.path(), activity);
  std::ifstream in(dir / "stats");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Compared exactly: no newline follows the numbers.
  EXPECT_EQ(text, "3 900");
  auto recent = read_recent(dir.path());
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].path, "a.jpg");
  // Valid JSON without any entries to read gives an empty list, not an error.
  write_file(dir / "recent.json", "{}");
  EXPECT_TRUE(read_recent(dir.path()).empty());
}

TEST(UpdateSeen, ReadingTable) {
  struct Case {
    const char* content;  // nullptr: no file
    std::uint64_t seen;   // what read_update_seen gives for "1.2.0" at 5000
    const char* after;    // the file afterwards
  };
  // A kept entry is the version, exactly one space and a time, with white space allowed around the
  // whole. Anything else counts as not seen yet and is replaced by the given version and time. The
  // version has to match in full: "1.2.01 1000" is no entry for 1.2.0, so the result is 5000.
  const Case cases[] = {
      {nullptr, 5000, "1.2.0 5000"},          {"1.2.0 1000", 1000, "1.2.0 1000"},
      {"1.2.0 1000\n", 1000, "1.2.0 1000\n"}, {"  1.2.0 +1000 ", 1000, "  1.2.0 +1000 "},
      {"1.2.0  1000", 5000, "1.2.0 5000"},    {"1.2.0 -1000", 5000, "1.2.0 5000"},
      {"1.2.0 10x", 5000, "1.2.0 5000"},      {"1.2.0 18446744073709551616", 5000, "1.2.0 5000"},
      {"1.2.0", 5000, "1.2.0 5000"},          {"1.2.01 1000", 5000, "1.2.0 5000"},
      {"1.2 1000", 5000, "1.2.0 5000"},       {"1.1.0 1000", 5000, "1.2.0 5000"},
      {"1.2.0 +", 5000, "1.2.0 5000"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content != nullptr)
      write_file(dir / "update-seen", c.content);
    // The call writes as well as reads: a usable entry stays byte for byte as it was, any other
    // content is overwritten.
    EXPECT_EQ(read_update_seen(dir.path(), "1.2.0", 5000), c.seen) << (c.content ? c.content : "");
    std::ifstream in(dir / "update-seen");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, c.after);
  }
}

// What a start makes of the release the last run installed, running as 0.1.0.
TEST(UpdateInstalled, ReadingTable) {
  struct Case {
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> failed;   // the release not installed again
  };
  // Only a readable version above the running 0.1.0 counts as failed. The last case repeats valid
  // JSON with 5000 spaces behind it; since white space alone is accepted above, it is the length
  // that gets it refused.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"version":"0.2.0"})", "0.2.0"},
      {" {\"version\": \"0.2.0\"}\n", "0.2.0"},
      {R"({"version":"0.1.0"})", std::nullopt},  // it took
      {R"({"version":"0.0.9"})", std::nullopt},  // a newer program runs
      {R"({"version":"banana"})", std::nullopt},
      {R"({"version":3})", std::nullopt},
      {R"(["0.2.0"])", std::nullopt},
      {"{not json", std::nullopt},
      {R"({"version":"0.2.0"})" + std::string(5000, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.content)
      write_file(dir / "update-installed.json", *c.content);
    EXPECT_EQ(load_installed_update(dir.path(), "0.1.0"), c.failed) << c.content.value_or("none");
    // The file stays only while it keeps a release from being installed again.
    EXPECT_EQ(std::filesystem::exists(dir / "update-installed.json"), c.failed.has_value())
        << c.content.value_or("none");
  }
  TempDir dir;
  ASSERT_TRUE(save_installed_update(dir.path(), "0.3.0").has_value());
  EXPECT_EQ(load_installed_update(dir.path(), "0.1.0"), "0.3.0");
  // Readable and writable by the owner only.
  EXPECT_EQ(std::filesystem::status(dir / "update-installed.json").permissions(),
            std::filesystem::perms(0600));
  EXPECT_EQ(update_not_taken("0.3.0", "0.1.0"),
            "update 0.3.0 was installed but the program runs as version 0.1.0: it is not "
            "installed again until the feed offers another version");
}

// The dark modules that the SVG's path draws, by module, and the module size.
struct DrawnGrid {
  int size = 0;
  int scale = 0;
  // Indexed by row, then column, like the matrix it is compared with.
  std::vector<std::vector<bool>> dark;
};

// Undoes the drawing, given the number of modules on a side. The picture has a margin of four
// modules all round, so a code of 21 modules is 29 wide; at 232 pixels the scale is 8. A rectangle
// M32 32h56v8h-56z then starts at 32 / 8 - 4 = 0 in both directions and darkens the first seven
// modules of the top row.
DrawnGrid parse_svg(const std::string& svg, int modules) {
  DrawnGrid grid;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(svg, m, std::regex("width=\"(\\d+)\" height=\"(\\d+)\"")));
  grid.size = std::stoi(m[1]);
  EXPECT_EQ(m[1], m[2]);
  grid.scale = grid.size / (modules + 8);
  grid.dark.assign(modules, std::vector<bool>(modules));
  std::regex rect("M(\\d+) (\\d+)h(\\d+)v(\\d+)h-(\\d+)z");
  // Starts at the path data, so that text in front of it cannot match.
  auto d = svg.substr(svg.find(" d=\""));
  for (std::sregex_iterator it(d.begin(), d.end(), rect), end; it != end; ++it) {
    int x = std::stoi((*it)[1]) / grid.scale - 4, y = std::stoi((*it)[2]) / grid.scale - 4;
    int w = std::stoi((*it)[3]) / grid.scale;
    EXPECT_EQ(std::stoi((*it)[4]), grid.scale);
    // A rectangle in the margin or beyond the code makes at() throw, which fails the test; a
    // negative index turns into a huge one.
    for (int i = 0; i < w; ++i)
      grid.dark.at(y).at(x + i) = true;
  }
  return grid;
}

TEST(QrImage, ModulesMatchTheLinksCode) {
  // Very different lengths give codes of different sizes, and so different scales.
  const std::string links[] = {
      "https://h/#x",
      "https://instance.ombrik.invalid/#3mJr7AoUXx2Wqd5q1Bq7Ve4gKcMr8wD3uBzV9fVPBdTvEoS8Ex6",
      std::string("https://h:8443/#") + std::string(400, 'a'),
  };
  for (const auto& link : links) {
    auto image = render_qr_svg(link);
    ASSERT_TRUE(image.has_value()) << image.error();
    auto matrix = qr_matrix(link);
    ASSERT_TRUE(matrix.has_value());
    int modules = static_cast<int>(matrix->size());
    auto grid = parse_svg(image->svg, modules);
    // This tests the drawing against qr_matrix, not the encoding itself.
    EXPECT_EQ(grid.dark, *matrix) << link;
    // The smallest whole module size that makes the image at least 220 pixels.
    EXPECT_GE(grid.size, 220);
    // One pixel less per module would fall short: with 29 modules across, 8 gives 232 but 7 only
    // 203.
    EXPECT_LT((grid.scale - 1) * (modules + 8), 220);
    EXPECT_EQ(grid.size, grid.scale * (modules + 8));
    // Shapes only: nothing the page could run.
    EXPECT_EQ(image->svg.find("<script"), std::string::npos);
    EXPECT_NE(image->svg.find("fill=\"#fff\""), std::string::npos);
    // Turns off the smoothing that could leave pale seams between neighbouring rectangles.
    EXPECT_NE(image->svg.find("shape-rendering=\"crispEdges\""), std::string::npos);
  }
  // The largest QR code holds 2953 bytes, so 5000 must come back as an error.
  EXPECT_EQ(render_qr_svg(std::string(5000, 'x')).error(), "data too long for a QR code");
}

TEST(QrImage, MessagingLinkEncodesEveryByteButLettersAndDigits) {
  // The dot and the hyphen are escaped too, although URLs allow them as they are.
  EXPECT_EQ(whatsapp_link("https://h.org/#a-B9"),
            "https://wa.me/?text=https%3A%2F%2Fh%2Eorg%2F%23a%2DB9");
  // Escaping works on UTF-8 bytes, so this one letter becomes two escapes.
  EXPECT_EQ(whatsapp_link("é"), "https://wa.me/?text=%C3%A9");
}

}  // namespace
}  // namespace ombrik::desktop
