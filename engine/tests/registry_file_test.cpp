#include "engine/registry_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "engine/tests/temp_dir.hpp"
#include "platform/base/tests/sync_shim.hpp"

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

mode_t mode_of(const fs::path& p) {
  struct ::stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DataDir, CreatesMissingFoldersPrivately) {
  TempDir dir;
  auto data = dir / "a" / "b" / "data";
  auto made = ensure_data_dir(data);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(*made, data);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_TRUE(ensure_data_dir(data).has_value());  // an existing folder is no error

  write_file(dir / "file", "x");
  auto blocked = ensure_data_dir(dir / "file" / "data");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(
      blocked.error().text().starts_with("creating " + (dir / "file" / "data").string() + ": "));
}

// A new folder's name lives in its parent: each folder made is synced there, the topmost new one
// included, so that host.key and registry.json do not vanish with their folder after a power cut.
TEST(DataDir, EachNewFolderIsSyncedInItsParent) {
  TempDir dir;
  const auto root = fs::canonical(dir.path());
  fs::create_directory(root / "a");
  ombrik::testing::SyncRecorder syncs;
  ASSERT_TRUE(ensure_data_dir(root / "a" / "b" / "data").has_value());
  EXPECT_EQ(syncs.synced_within(root), (std::vector<fs::path>{root / "a", root / "a" / "b"}));

  // Nothing is synced for folders that were there already.
  ASSERT_TRUE(ensure_data_dir(root / "a" / "b" / "data").has_value());
  EXPECT_EQ(syncs.synced_within(root).size(), 2u);
}

TEST(RegistryFile, MissingFileGivesTheFreshRegistryAndWritesNothing) {
  TempDir dir;
  auto r = load_registry(dir.path());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, default_registry());
  EXPECT_FALSE(fs::exists(dir / "registry.json"));
}

TEST(RegistryFile, DamagedOrUnreadableFiles) {
  TempDir dir;
  write_file(dir / "registry.json", "");
  auto r = load_registry(dir.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "invalid registry.json: EOF while parsing a value at line 1 column 0");

  write_file(dir / "registry.json", R"({"relays": 5})");
  EXPECT_TRUE(
      load_registry(dir.path())
          .error()
          .text()
          .starts_with("invalid registry.json: invalid type: integer `5`, expected a sequence"));

  fs::remove(dir / "registry.json");
  fs::create_directory(dir / "registry.json");
  r = load_registry(dir.path());
  ASSERT_FALSE(r.has_value());
  // The system's error first, as the system gave it.
  EXPECT_EQ(r.error().text(), "Is a directory: reading " + (dir / "registry.json").string());
}

TEST(RegistryFile, SaveThenLoadGivesTheSameRegistry) {
  TempDir dir;
  Registry reg = default_registry();
  reg.relays = {"https://relay"};
  reg.shares.push_back(Share{"id", "name", "/some/path", 3, true, {"G"}});
  ASSERT_TRUE(save_registry(dir.path(), reg).has_value());
  EXPECT_FALSE(fs::exists(dir / "registry.json.tmp"));
  EXPECT_EQ(*load_registry(dir.path()), reg);
  EXPECT_EQ(read_file(dir / "registry.json").back(), '}');
}

// Once the new file is in place every reader sees it: a failed sync of the folder after the
// rename does not turn the save into a failure that a retry would repeat.
TEST(RegistryFile, AFailedFolderSyncAfterTheRenameIsNoFailedSave) {
  TempDir dir;
  ASSERT_TRUE(save_registry(dir.path(), default_registry()).has_value());
  Registry changed = default_registry();
  changed.relays = {"https://relay"};
  ombrik::testing::SyncRecorder syncs;
  syncs.fail_syncs_of(fs::canonical(dir.path()), EIO);
  auto saved = save_registry(dir.path(), changed);
  EXPECT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(*load_registry(dir.path()), changed);
}

// A save whose rename fails keeps its new content in "registry.json.tmp"; the next save replaces
// it.
TEST(RegistryFile, AFailedRenameLeavesTheTemporaryFile) {
  TempDir dir;
  Registry changed = default_registry();
  changed.relays = {"https://relay"};
  fs::create_directories(dir / "registry.json" / "inside");
  auto saved = save_registry(dir.path(), changed);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "Is a directory: renaming " +
                                      (dir / "registry.json.tmp").string() + " to " +
                                      (dir / "registry.json").string());
  ASSERT_TRUE(fs::exists(dir / "registry.json.tmp"));
  EXPECT_EQ(*read_registry_json(read_file(dir / "registry.json.tmp")), changed);

  fs::remove_all(dir / "registry.json");
  ASSERT_TRUE(save_registry(dir.path(), default_registry()).has_value());
  EXPECT_EQ(*load_registry(dir.path()), default_registry());
  EXPECT_FALSE(fs::exists(dir / "registry.json.tmp"));
}

TEST(RegistryFile, UnwritableRegistryTouchesNoFile) {
  TempDir dir;
  Registry good = default_registry();
  ASSERT_TRUE(save_registry(dir.path(), good).has_value());
  auto before = read_file(dir / "registry.json");
  Registry bad = default_registry();
  bad.shares.push_back(Share{"id", "name", std::string("/\xfe"), 3, false, {}});
  auto saved = save_registry(dir.path(), bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(dir / "registry.json"), before);
  EXPECT_FALSE(fs::exists(dir / "registry.json.tmp"));
}

// Updates from many threads and from a second process never lose one another's changes.
TEST(RegistryFile, UpdatesAreSerialised) {
  TempDir dir;
  constexpr int kEach = 40;
  auto add = [&](std::string name) {
    return update_registry(dir.path(), [&](Registry& r) -> Result<> {
      r.shares.push_back(Share{name, name, "/p", 0, false, {}});
      return {};
    });
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) {
      if (!add(fmt::format("child-{}", i)))
        ::_exit(1);
    }
    ::_exit(0);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(add(fmt::format("t{}-{}", t, i)).has_value());
    });
  }
  for (auto& t : threads)
    t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto reg = load_registry(dir.path());
  ASSERT_TRUE(reg.has_value());
  std::set<std::string> names;
  for (const auto& s : reg->shares)
    names.insert(s.name);
  EXPECT_EQ(names.size(), 5u * kEach);
}

TEST(RegistryFile, FailedChangeSavesNothing) {
  TempDir dir;
  auto r = update_registry(dir.path(), [](Registry& reg) -> Result<> {
    reg.relays.push_back("x");
    return fail("no");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no");
  EXPECT_FALSE(fs::exists(dir / "registry.json"));
}

TEST(HostKey, MadeOnceAndKept) {
  TempDir dir;
  auto first = load_host_key(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  auto path = dir / "host.key";
  EXPECT_EQ(fs::file_size(path), 32u);
  EXPECT_EQ(mode_of(path), 0600u);
  auto second = load_host_key(dir.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->secret(), first->secret());
  EXPECT_EQ(second->node_id_text(), first->node_id_text());
  EXPECT_EQ(first->node_id_text().size(), 64u);
  // Only the key is left in the folder, no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(HostKey, KnownSeedGivesItsPublicKey) {
  // RFC 8032, test 1.
  std::array<std::uint8_t, 32> seed = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60,
                                       0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
                                       0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19,
                                       0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
  EXPECT_EQ(HostKey(seed).node_id_text(),
            "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(HostKey, WrongLengthIsCorruptAndKept) {
  for (std::size_t n : {0u, 31u, 33u}) {
    TempDir dir;
    std::string content(n, 'k');
    write_file(dir / "host.key", content);
    auto key = load_host_key(dir.path());
    ASSERT_FALSE(key.has_value()) << n;
    EXPECT_EQ(key.error().text(), "corrupted host.key");
    EXPECT_EQ(read_file(dir / "host.key"), content);
  }
}

// A process killed while it makes the key, right after the key's bytes were synced, leaves no
// file holding a secret: the next start makes the key and the folder holds it alone.
TEST(HostKey, AKilledFirstCallLeavesNoSecretBehind) {
  TempDir dir;
  const auto data = fs::canonical(dir.path());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ombrik::testing::SyncRecorder syncs;
    syncs.kill_after_sync_in(data);
    (void)load_host_key(data);
    ::_exit(0);  // not reached: the sync of the key kills the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 0);

  ASSERT_TRUE(load_host_key(data).has_value());
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);
}

// Temporary key files named by an earlier run that was killed are removed; others are kept.
TEST(HostKey, StrayKeyFilesAreRemoved) {
  TempDir dir;
  write_file(dir / "host.key.0123456789abcdef.tmp", std::string(32, 's'));
  write_file(dir / "host.key.backup", "mine");
  write_file(dir / "host.key.0123456789abcdeg.tmp", "not hex");
  auto key = load_host_key(dir.path());
  ASSERT_TRUE(key.has_value());
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"host.key", "host.key.backup",
                                          "host.key.0123456789abcdeg.tmp"}));
}

// Processes that start together (the lock of this process does not cover them) agree too.
TEST(HostKey, FirstCallersAgreeOnOneKey) {
  TempDir dir;
  fs::create_directory(dir / "data");
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto key = load_host_key(dir / "data");
      if (!key)
        ::_exit(1);
      write_file(dir / fmt::format("node-{}", i), key->node_id_text());
      ::_exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto mine = load_host_key(dir / "data");
  ASSERT_TRUE(mine.has_value());
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(read_file(dir / fmt::format("node-{}", i)), mine->node_id_text());
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ombrik::engine
