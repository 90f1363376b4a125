#include "platform/base/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/tests/sync_shim.hpp"

namespace ombrik {
namespace {

namespace fs = std::filesystem;

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ombrik-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

using testing::SyncRecorder;

TEST_F(StateFileTest, ReplacesTheFileWholeAndLeavesNoTemporary) {
  auto target = dir_ / "registry.json";
  ASSERT_TRUE(save_state_file(target, "registry.json.tmp", "first"));
  ASSERT_TRUE(save_state_file(target, "registry.json.tmp", "second, longer"));
  EXPECT_EQ(read(target), "second, longer");
  EXPECT_FALSE(fs::exists(dir_ / "registry.json.tmp"));
}

// The data folder's files hold chats and invitations as well as keys: every state file is this
// user's alone, over a looser temporary file or target left there, whatever the umask.
TEST_F(StateFileTest, EveryStateFileGetsMode0600EvenOverLooserFiles) {
  struct Case {
    const char* name;
    bool secret;
  };
  const Case cases[] = {{"host.key", true}, {"messages.json", false}, {"registry.json", false}};
  const mode_t old_mask = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = dir_ / c.name;
    const std::string temp = std::string(c.name) + ".tmp";
    std::ofstream(target) << "old";
    std::ofstream(dir_ / temp) << "older";
    fs::permissions(target, fs::perms(0644));
    fs::permissions(dir_ / temp, fs::perms::all);
    ASSERT_TRUE(save_state_file(target, temp, "new", {.secret = c.secret}));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A first save, with no file there yet.
    fs::remove(target);
    ASSERT_TRUE(save_state_file(target, temp, "first", {.secret = c.secret}));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::umask(old_mask);
}

// The system's errors come first, as the system gave them, with what was being done as their
// cause.
TEST_F(StateFileTest, AFailedSaveLeavesTheOldFileWhole) {
  auto target = dir_ / "stats";
  ASSERT_TRUE(save_state_file(target, "stats.tmp", "old contents"));

  // The temporary file cannot be created where a folder of its name stands.
  fs::create_directory(dir_ / "blocked.tmp");
  auto blocked = save_state_file(target, "blocked.tmp", "new contents");
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().in_place());
  EXPECT_EQ(blocked.error().text(), "Is a directory: creating " + (dir_ / "blocked.tmp").string());
  EXPECT_EQ(read(target), "old contents");

  // A missing folder fails cleanly.
  EXPECT_EQ(save_state_file(dir_ / "missing" / "x", "x.tmp", "x").error().message(),
            "No such file or directory");
}

// After a failed rename the temporary file is the only copy of the new content: it stays, and
// the next save replaces it.
TEST_F(StateFileTest, AFailedRenameKeepsTheNewContentBesideTheOldFile) {
  auto target = dir_ / "registry.json";
  fs::create_directories(target / "inside");
  auto over_folder = save_state_file(target, "registry.json.tmp", "new");
  ASSERT_FALSE(over_folder);
  EXPECT_FALSE(over_folder.error().in_place());
  EXPECT_EQ(over_folder.error().text(), "Is a directory: renaming " +
                                            (dir_ / "registry.json.tmp").string() + " to " +
                                            target.string());
  EXPECT_EQ(read(dir_ / "registry.json.tmp"), "new");
  EXPECT_TRUE(fs::is_directory(target / "inside"));

  fs::remove_all(target);
  ASSERT_TRUE(save_state_file(target, "registry.json.tmp", "newer"));
  EXPECT_EQ(read(target), "newer");
  EXPECT_FALSE(fs::exists(dir_ / "registry.json.tmp"));
}

// The folder of a state file may be new, made by whoever needed it: the first save into it in a
// process also syncs the folder in its parent; later saves sync the file and the folder only.
TEST_F(StateFileTest, TheFirstSaveIntoAFolderSyncsItInItsParent) {
  const auto root = fs::canonical(dir_);
  fs::create_directory(root / "blobs");
  SyncRecorder syncs;
  ASSERT_TRUE(save_state_file(root / "blobs" / "blobs.json", "blobs.tmp", "[]"));
  EXPECT_EQ(syncs.synced_within(root),
            (std::vector<fs::path>{root / "blobs" / "blobs.tmp", root / "blobs", root}));
  ASSERT_TRUE(save_state_file(root / "blobs" / "blobs.json", "blobs.tmp", "[1]"));
  EXPECT_EQ(syncs.synced_within(root).size(), 5u);
  EXPECT_EQ(syncs.synced_within(root).back(), root / "blobs");
}

TEST_F(StateFileTest, AFolderSyncFailureSaysTheNewContentIsInPlace) {
  auto target = dir_ / "registry.json";
  ASSERT_TRUE(save_state_file(target, "registry.json.tmp", "old"));

  SyncRecorder syncs;
  syncs.fail_syncs_of(fs::canonical(dir_), EIO);
  auto saved = save_state_file(target, "registry.json.tmp", "new");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().in_place());
  EXPECT_EQ(saved.error().text(), target.string() + " replaced, durability unknown: cannot sync " +
                                      dir_.string() + ": Input/output error");
  // What the error says holds: readers see the new content, and no temporary file is left.
  EXPECT_EQ(read(target), "new");
  EXPECT_FALSE(fs::exists(dir_ / "registry.json.tmp"));

  // A failure of the temporary file's own sync comes before the rename: the old file stays.
  syncs.fail_syncs_of(fs::canonical(dir_) / "registry.json.tmp", EIO);
  auto unsynced = save_state_file(target, "registry.json.tmp", "newer");
  ASSERT_FALSE(unsynced);
  EXPECT_FALSE(unsynced.error().in_place());
  EXPECT_EQ(read(target), "new");
}

}  // namespace
}  // namespace ombrik
