/*
 * Checks how Autostart writes, reads and removes the desktop entry that starts a program at login.
 * The fixture points XDG_CONFIG_HOME at a folder of the test's own, so the real user's entries are
 * neither read nor changed. Tests either let set_enabled() write the entry or place one with
 * write_entry(), then ask enabled() for the verdict.
 */
#include "platform/shell/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace ombrik::shell {
namespace {

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() /
           ("ombrik-autostart-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write_entry(const std::string& text) {
    std::filesystem::create_directories(dir_ / "autostart");
    std::ofstream(dir_ / "autostart" / "net.ombrik.Share.desktop") << text;
  }
  std::filesystem::path dir_;
};

TEST_F(AutostartTest, EnablingWritesAnEntryThatNamesThisProgram) {
  Autostart autostart("net.ombrik.Share", "/opt/Ombrik Share/bin/ombrik-share");
  EXPECT_EQ(autostart.enabled(), false);
  ASSERT_TRUE(autostart.set_enabled(true).has_value());
  EXPECT_EQ(autostart.file(), dir_ / "autostart" / "net.ombrik.Share.desktop");
  std::ifstream in(autostart.file());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The path holds a space, so the whole program must stand in quotes to be read as one word.
  EXPECT_NE(text.find("Exec=\"/opt/Ombrik Share/bin/ombrik-share\"\n"), std::string::npos) << text;
  EXPECT_EQ(autostart.enabled(), true);
  // Another program of the same id is not this one.
  EXPECT_EQ(Autostart("net.ombrik.Share", "/usr/bin/ombrik-share").enabled(), false);
  ASSERT_TRUE(autostart.set_enabled(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(autostart.file()));
  EXPECT_TRUE(autostart.set_enabled(false).has_value());  // already gone
}

TEST_F(AutostartTest, QueryReadsEntriesWrittenByOthers) {
  struct Case {
    const char* entry;
    bool enabled;
  };
  // The program counts as enabled with arguments after it, but not with Hidden=true, nor when its
  // Exec line stands outside the [Desktop Entry] group. An empty file is simply not enabled.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=/usr/bin/ombrik-share\n", true},
      {"[Desktop Entry]\nExec=/usr/bin/ombrik-share --minimized\n", true},
      {"[Desktop Entry]\nExec=\"/usr/bin/ombrik-share\"\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/usr/bin/ombrik-share\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=/usr/bin/other\n", false},
      {"[Other]\nExec=/usr/bin/ombrik-share\n", false},
      {"", false},
  };
  Autostart autostart("net.ombrik.Share", "/usr/bin/ombrik-share");
  for (const auto& c : cases) {
    // Each pass overwrites the entry under the same Autostart object, so enabled() has to read the
    // file afresh.
    write_entry(c.entry);
    EXPECT_EQ(autostart.enabled(), c.enabled) << c.entry;
  }
}

TEST_F(AutostartTest, ReservedCharactersSurviveTheRoundTrip) {
  // The path holds a double quote, a dollar sign, a backquote and one backslash, which need
  // escaping inside a quoted Exec value.
  Autostart autostart("net.ombrik.Share", "/tmp/a\"b$c`d\\e/ombrik-share");
  ASSERT_TRUE(autostart.set_enabled(true).has_value());
  EXPECT_EQ(autostart.enabled(), true);
}

}  // namespace
}  // namespace ombrik::shell
