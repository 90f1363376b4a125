/*
 * Checks that downloads_dir() takes the folder from XDG_DOWNLOAD_DIR in user-dirs.dirs, or else
 * Downloads under HOME, and that open_url() refuses other schemes with an error that repeats the
 * address.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/shell/shell.hpp"

namespace ombrik::shell {
namespace {

TEST(Xdg, DownloadsFolderFromTheUserDirs) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / ("ombrik-xdg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("HOME", "/home/lea", 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    const char* downloads;
  };
  // An entry that is just "$HOME" counts as unset: the fourth case expects /home/lea/Downloads,
  // not /home/lea.
  const Case cases[] = {
      {nullptr, "/home/lea/Downloads"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n", "/home/lea/Téléchargements"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/lea/Downloads"},
      {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/home/lea/Downloads"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "user-dirs.dirs");
    // The temporary stream closes at the end of this statement, so the text is on file before
    // downloads_dir() reads it.
    if (c.file != nullptr)
      std::ofstream(dir / "user-dirs.dirs") << c.file;
    EXPECT_EQ(downloads_dir(), c.downloads) << (c.file ? c.file : "");
  }
  std::filesystem::remove_all(dir);
}

TEST(Xdg, OnlyWebAddressesOpen) {
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ombrik://app/", ""})
    EXPECT_EQ(open_url(url).error().text(),
              std::string("only http and https addresses are opened: ") + url);
}

}  // namespace
}  // namespace ombrik::shell
