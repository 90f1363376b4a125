/*
 * Checks the folder-sharing functions against a real directory tree: which relative paths are
 * accepted, what a listing, a lookup, an open or a search shows, and what is refused. Path syntax
 * is tested from a plain table without touching the disk. The other groups mostly share a fixture
 * that builds a fresh temporary share next to a folder outside it, then opens the share's root,
 * which the tests pass to the calls. Some tests add or replace entries after that, so they also
 * rely on the open root showing the current state of the disk.
 */
#include "engine/fs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>

#include "engine/tests/temp_dir.hpp"

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Kind = FsError::Kind;

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i)
    out += part;
  return out;
}

TEST(CheckRelativePath, AcceptsOrRefuses) {
  struct Case {
    std::string path;
    std::string error;  // empty: accepted unchanged
    // Compared only for refused rows, so accepted rows can leave the default. Refusals of another
    // kind have to name it.
    Kind kind = Kind::kPermissionDenied;
  };
  // Where "b" follows a hex escape the literal is split, because "\x01b" would be read as one
  // longer escape. The length rows sit on the boundary: 2047 * 2 + 1 = 4095 bytes pass and 4096 do
  // not. 3000 times "./" plus "b.txt" makes 6005 bytes, refused although it names just one short
  // file.
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"a/./b", ""},
      {"a\\b\\c", ""},
      {"a//b/", ""},
      {"caf\xc3\xa9", ""},
      {"..", "path outside the share"},
      {"a/../b", "path outside the share"},
      {"a\\..", "path outside the share"},
      {"/etc/passwd", "path outside the share"},
      {"\\etc", "path outside the share"},
      {"\\\\server\\share\\x", "path outside the share"},
      {"C:\\Windows", "invalid path"},
      {"C:", "invalid path"},
      {"file.txt:stream", "invalid path"},
      {"a\x01"
       "b",
       "invalid path"},
      {"a\nb", "invalid path"},
      {"a\x7f", "invalid path"},
      {"a\xc2\x85"
       "b",
       "invalid path"},  // U+0085
      {"a\xc2\xa0"
       "b",
       ""},  // U+00A0 is printable
      {".hidden", "not found", Kind::kNotFound},
      {"a/.git/config", "not found", Kind::kNotFound},
      {"a\\.ssh", "not found", Kind::kNotFound},
      // Outside comes before hidden, and a control character before everything.
      {".hidden/../x", "path outside the share"},
      {"../.x\x01", "invalid path"},
      // The kernel's limit on a path's length holds for the text as sent, padding included.
      {std::string(2047 * 2, 'a') + "b", ""},
      {std::string(4096, 'a'), "File name too long", Kind::kOther},
      {repeat("./", 3000) + "b.txt", "File name too long", Kind::kOther},
  };
  for (const auto& c : cases) {
    auto r = check_relative_path(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text;
      EXPECT_EQ(*r, c.path);
    } else {
      // Fatal on purpose: error() may only be read when there is no value. A failure here also
      // ends the test, so the rows after it are not tried.
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error().text, c.error) << c.path;
      EXPECT_EQ(r.error().kind, c.kind) << c.path;
    }
  }
}

// A share with folders, files, hidden entries, links and a pipe, beside a folder it must never
// reveal.
class ShareFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = dir_ / "share";
    outside_ = dir_ / "outside";
    write_file(outside_ / "secret.txt", "SECRET");
    write_file(share_ / "b.txt", "bb");
    write_file(share_ / "Z.txt", "zzz");
    write_file(share_ / "a" / "inner.txt", "inner");
    write_file(share_ / "a" / "deep" / "Inner2.TXT", "x");
    write_file(share_ / "B" / "file", "");
    write_file(share_ / ".hidden" / "inner.txt", "hidden");
    write_file(share_ / ".dotfile", "dot");
    // A relative target is resolved from the folder holding the link, not from the working
    // directory. "abs-out" and "rel-out" therefore reach the same secret file, once by an absolute
    // and once by a climbing path.
    fs::create_symlink("b.txt", share_ / "link-to-file");
    fs::create_symlink("a", share_ / "link-to-folder");
    fs::create_symlink(outside_ / "secret.txt", share_ / "abs-out");
    fs::create_symlink("../outside/secret.txt", share_ / "rel-out");
    fs::create_symlink("../outside", share_ / "folder-out");
    fs::create_symlink("missing", share_ / "broken");
    ::mkfifo((share_ / "pipe").c_str(), 0600);
    auto root = open_share_root(share_.string());
    ASSERT_TRUE(root.has_value()) << root.error().text;
    root_ = *root;
  }

  // Members are destroyed in reverse order, so the fixture drops its hold on the root before dir_
  // goes away.
  TempDir dir_;
  fs::path share_, outside_;
  ShareRootPtr root_;
};

TEST_F(ShareFolder, ListPutsFoldersFirstAndHidesWhatMustNotShow) {
  auto list = list_folder(*root_, "");
  ASSERT_TRUE(list.has_value()) << list.error().text;
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : *list)
    got.emplace_back(e.name, e.is_dir);
  // Upper case sorts before lower case; links inside are listed as their targets; links out,
  // broken links, the pipe and hidden names are left out.
  std::vector<std::pair<std::string, bool>> want = {
      {"B", true},      {"a", true},      {"link-to-folder", true},
      {"Z.txt", false}, {"b.txt", false}, {"link-to-file", false}};
  // Compares order as well as content. Folders form the first block, and within a block names sort
  // by byte value: "B" (0x42) before "a" (0x61), "Z.txt" before "b.txt".
  EXPECT_EQ(got, want);
  for (const auto& e : *list) {
    if (e.name == "link-to-file") {
      // 2 is the length of "bb", the target's content. The link's own size would be 5, the length
      // of its text "b.txt".
      EXPECT_EQ(e.version.size, 2u);
    }
  }
}

TEST_F(ShareFolder, ListOfSubfolderAndErrors) {
  // A backslash separates folders just as a slash does.
  auto list = list_folder(*root_, "a\\deep");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Inner2.TXT");

  EXPECT_EQ(list_folder(*root_, "missing").error().kind, Kind::kNotFound);
  EXPECT_EQ(list_folder(*root_, "b.txt").error().kind, Kind::kNotFound);  // not a folder
  EXPECT_EQ(list_folder(*root_, "folder-out").error().text, "path outside the share");
  EXPECT_EQ(list_folder(*root_, ".hidden").error().text, "not found");
  // A link out of a subfolder that stays inside the share is still out of that folder.
  fs::create_symlink("../b.txt", share_ / "a" / "up");
  list = list_folder(*root_, "a");
  ASSERT_TRUE(list.has_value());
  for (const auto& e : *list)
    EXPECT_NE(e.name, "up");
}

TEST_F(ShareFolder, StatDescribesOneEntry) {
  auto root = stat_entry(*root_, "");
  ASSERT_TRUE(root.has_value());
  // The empty path names the share itself, and its entry has an empty name rather than the
  // folder's name on disk.
  EXPECT_EQ(root->name, "");
  EXPECT_TRUE(root->is_dir);

  auto file = stat_entry(*root_, "a/./deep/Inner2.TXT");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->name, "Inner2.TXT");
  EXPECT_FALSE(file->is_dir);
  EXPECT_EQ(file->version.size, 1u);

  // A listing silently skips such entries, but asking for one by name gives a specific error. A
  // broken link counts as missing, not as leading outside.
  EXPECT_EQ(stat_entry(*root_, "pipe").error().text, "special file refused");
  EXPECT_EQ(stat_entry(*root_, "abs-out").error().text, "path outside the share");
  EXPECT_EQ(stat_entry(*root_, "rel-out").error().text, "path outside the share");
  EXPECT_EQ(stat_entry(*root_, "broken").error().kind, Kind::kNotFound);
}

TEST_F(ShareFolder, ModificationTimes) {
  write_file(share_ / "old.txt", "o");
  testing::set_mtime(share_ / "old.txt", -86400);
  // A time before 1970, here one day before, is reported as 0 instead of a negative or wrapped
  // number. Later times are seconds turned into nanoseconds: 1,600,000,000 s becomes 1.6e18.
  EXPECT_EQ(stat_entry(*root_, "old.txt")->version.mtime_ns, 0u);
  testing::set_mtime(share_ / "old.txt", 1'600'000'000);
  EXPECT_EQ(stat_entry(*root_, "old.txt")->version.mtime_ns, 1'600'000'000'000'000'000u);
}

TEST_F(ShareFolder, OpenForReadOnlyOpensRegularFilesInside) {
  auto file = open_for_read(*root_, "link-to-file");
  ASSERT_TRUE(file.has_value()) << file.error().text;
  EXPECT_EQ(file->size, 2u);
  char buf[8];
  EXPECT_EQ(::read(file->fd.get(), buf, sizeof buf), 2);

  EXPECT_EQ(open_for_read(*root_, "a").error().text, "not a regular file");
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so the
  // refusal must come without waiting.
  EXPECT_EQ(open_for_read(*root_, "pipe").error().text, "not a regular file");
  EXPECT_EQ(open_for_read(*root_, "abs-out").error().text, "path outside the share");
  EXPECT_EQ(open_for_read(*root_, "folder-out/secret.txt").error().text, "path outside the share");
  EXPECT_EQ(open_for_read(*root_, ".dotfile").error().text, "not found");
}

TEST_F(ShareFolder, SearchFindsVisibleNamesAndSortsWhenComplete) {
  auto far = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The arguments are the start folder, the text to find, the entry limit and the deadline. Names
  // come back relative to the start folder: "a/inner.txt" from the root is "inner.txt" when the
  // search starts in "a".
  auto found = walk_share(*root_, "", "inner", 500, far);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->complete);
  std::vector<std::string> names;
  for (const auto& e : found->entries)
    names.push_back(e.name);
  // The hidden folder is not searched, the link to "a" is not entered.
  EXPECT_EQ(names, (std::vector<std::string>{"a/deep/Inner2.TXT", "a/inner.txt"}));

  // An empty text matches every visible name, folders included. The start folder itself is not
  // among the results.
  found = walk_share(*root_, "a", "", 500, far);
  ASSERT_TRUE(found.has_value());
  names.clear();
  for (const auto& e : found->entries)
    names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"deep", "deep/Inner2.TXT", "inner.txt"}));

  // Links out of the share match by name but cannot be described: they are left out.
  found = walk_share(*root_, "", "out", 500, far);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->entries.empty());
}

TEST_F(ShareFolder, SearchStopsAtItsLimitOrDeadline) {
  for (int i = 0; i < 30; ++i)
    write_file(share_ / "many" / (fmt::format("f{}", i)), "");
  auto far = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto found = walk_share(*root_, "many", "", 30, far);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->entries.size(), 30u);
  // Reaching the limit counts as incomplete even when nothing was left to find: 30 files with a
  // limit of 30 report false, and a limit of 31 is needed to learn that the search ended by
  // itself.
  EXPECT_FALSE(found->complete);

  found = walk_share(*root_, "many", "", 31, far);
  EXPECT_EQ(found->entries.size(), 30u);
  EXPECT_TRUE(found->complete);

  auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  found = walk_share(*root_, "", "", 500, past);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->entries.empty());
  EXPECT_FALSE(found->complete);

  // A missing start folder is a finished search with no results, unlike list_folder, which reports
  // it as not found. A path leading outside is still an error.
  found = walk_share(*root_, "nowhere", "", 500, far);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->entries.empty());
  EXPECT_TRUE(found->complete);

  EXPECT_EQ(walk_share(*root_, "../outside", "", 500, far).error().text, "path outside the share");
}

TEST_F(ShareFolder, SearchIgnoresCase) {
  // "ß" has to fold to two letters for this match, so lowering each character on its own would not
  // be enough. The literal is split because the "e" would otherwise extend the hex escape.
  write_file(share_ /
                 "Stra\xc3\x9f"
                 "e.txt",
             "");  // "Straße" matches "STRASSE"
  auto far = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto found = walk_share(*root_, "", "strasse", 500, far);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->entries.size(), 1u);
}

// Reads from offset 0 with pread, so the descriptor's own position neither matters nor moves. The
// loop ends at end of file or on a read error, returning what it has by then. The caller keeps
// ownership of the descriptor.
std::string read_all(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(out.size()))) > 0;)
    out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

TEST_F(ShareFolder, LocatedFilesAreHandedOutOpen) {
  struct Case {
    std::string path;
    std::string content;  // empty: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"a/inner.txt", "inner", ""},
      {"a\\inner.txt", "inner", ""},
      {"link-to-file", "bb", ""},  // a link inside gives the file it names
      {"a", "", "not a file"},
      {"link-to-folder", "", "not a file"},
      {"rel-out", "", "path outside the share"},
      {"abs-out", "", "path outside the share"},
      {"pipe", "", "special file refused"},
      {".dotfile", "", "not found"},
      {"../outside/secret.txt", "", "path outside the share"},
  };
  for (const auto& c : cases) {
    // Takes the share as a path text and not the fixture's open root, so opening the share is part
    // of what is tested.
    auto located = locate_share_file(share_.string(), c.path);
    if (c.content.empty()) {
      ASSERT_FALSE(located.has_value()) << c.path;
      EXPECT_EQ(located.error().text, c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(located.has_value()) << c.path << ": " << located.error().text;
    EXPECT_EQ(read_all(located->fd.get()), c.content) << c.path;
    EXPECT_EQ(located->size, c.content.size()) << c.path;
    // The size and time handed out must equal the version read from the open descriptor itself.
    EXPECT_EQ(file_version(located->fd.get()), (proto::Version{located->size, located->mtime_ns}))
        << c.path;
  }
}

// What is handed out is the file that was checked: a link swapped in for its name afterwards,
// leading out of the share, changes nothing for the holder.
TEST_F(ShareFolder, ALocatedFileStaysTheFileThatWasChecked) {
  auto located = local_file(*root_, "a/inner.txt");
  ASSERT_TRUE(located.has_value()) << located.error().text;
  // Removing the name does not remove the file while a descriptor is open, so the old content
  // stays readable. A new lookup follows the name again and meets the link.
  fs::remove(share_ / "a" / "inner.txt");
  fs::create_symlink(outside_ / "secret.txt", share_ / "a" / "inner.txt");
  EXPECT_EQ(read_all(located->fd.get()), "inner");
  EXPECT_EQ(local_file(*root_, "a/inner.txt").error().text, "path outside the share");
}

TEST(OpenShareRoot, AlbumPathsAndMissingFolders) {
  // The prefix counts only at the start of the text, even with nothing after it. Further down, a
  // folder really named "photos:y" opens as an ordinary share.
  EXPECT_EQ(open_share_root("photos:Holidays").error().text, "photo library unavailable");
  EXPECT_EQ(open_share_root("photos:").error().text, "photo library unavailable");
  TempDir dir;
  fs::create_directories(dir / "x" / "photos:y");
  EXPECT_TRUE(open_share_root((dir / "x" / "photos:y").string()).has_value());
  EXPECT_EQ(open_share_root((dir / "gone").string()).error().kind, Kind::kNotFound);
}

}  // namespace
}  // namespace ombrik::engine
