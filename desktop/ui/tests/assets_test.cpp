/*
 * Checks the embedded web interface against the build output folder it was made from and against
 * what a browser needs to load it. One test walks the folder named by OMBRIK_UI_DIST and compares
 * each file's bytes with the embedded copy. The others stay within the table: its order, the page
 * and the two assets it names, MIME types, and lookups that must fail.
 */
#include "desktop/ui/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace ombrik::desktop::ui {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UiAssets, EveryBuiltFileIsEmbeddedByteForByte) {
  const std::filesystem::path dist = OMBRIK_UI_DIST;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file())
      continue;
    ++files;
    std::string path = entry.path().lexically_relative(dist).generic_string();
    path.insert(path.begin(), '/');
    auto asset = find_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(asset->bytes, read_file(entry.path())) << path;
  }
  // The loop proves that no built file is missing; the equal count then shows that nothing extra
  // is embedded, such as a leftover of an earlier build.
  EXPECT_EQ(all_assets().size(), files);
}

TEST(UiAssets, PathsAreSortedAndUnique) {
  auto assets = all_assets();
  ASSERT_FALSE(assets.empty());
  // Strictly less covers both claims: two equal neighbours fail just as a swapped pair does.
  for (size_t i = 1; i < assets.size(); ++i)
    EXPECT_LT(assets[i - 1].path, assets[i].path);
}

TEST(UiAssets, PageReferencesOneScriptAndOneStylesheetThatAreEmbedded) {
  auto page = find_asset("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  const std::string html(page->bytes);
  EXPECT_NE(html.find("<title>Ombrik Share</title>"), std::string::npos);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);

  const std::regex script(R"re(<script[^>]*src="(/assets/[^"]+\.js)")re");
  const std::regex style(R"re(<link[^>]*href="(/assets/[^"]+\.css)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(html, m, script));
  // The match holds iterators into `html`, so that string must outlive it, and the script's path
  // is read before the stylesheet search overwrites `m`.
  auto js = find_asset(m[1].str());
  ASSERT_TRUE(js);
  EXPECT_EQ(js->mime, "text/javascript; charset=utf-8");
  ASSERT_TRUE(std::regex_search(html, m, style));
  auto css = find_asset(m[1].str());
  ASSERT_TRUE(css);
  EXPECT_EQ(css->mime, "text/css; charset=utf-8");
}

TEST(UiAssets, EmojiDataAndFontsAreServedWithTheirTypes) {
  for (const char* lang : {"en", "es", "fr"}) {
    for (const char* file : {"data.json", "messages.json"}) {
      const std::string path = std::string("/emojibase/") + lang + "/" + file;
      auto asset = find_asset(path);
      ASSERT_TRUE(asset) << path;
      EXPECT_EQ(asset->mime, "application/json");
      EXPECT_GT(asset->bytes.size(), 100u);
    }
  }
  size_t fonts = 0;
  for (const auto& asset : all_assets()) {
    if (!asset.path.ends_with(".woff2"))
      continue;
    ++fonts;
    EXPECT_EQ(asset.mime, "font/woff2");
    // WOFF2 files open with this signature, so an emptied or mangled font fails even when its name
    // and type are right.
    EXPECT_TRUE(asset.bytes.starts_with("wOF2")) << asset.path;
  }
  EXPECT_EQ(fonts, 5u);
}

TEST(UiAssets, UnknownPathsAreNotFound) {
  // Near misses of real paths: no leading slash, other case, a trailing slash, and a ".." that the
  // lookup must not resolve.
  for (const char* path : {"/missing.js", "index.html", "/INDEX.HTML", "/index.html/",
                           "/emojibase/de/data.json", "/../index.html"}) {
    EXPECT_FALSE(find_asset(path)) << path;
  }
}

}  // namespace
}  // namespace ombrik::desktop::ui
