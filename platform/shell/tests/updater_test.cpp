/*
 * Checks the updater from version comparison and signatures to installation, with real files and a
 * local HTTP server. The fixture gives its tests a folder with a small old program in bin, and a
 * fresh Signer whose public key goes into the settings, so that Signer's packages are the ones
 * accepted. The feed test goes through check(); the install tests build a Release by hand, call
 * download_and_install() and then look at the executable and its folder. The last two tests
 * redirect TMPDIR and cover remove_leftovers(), first on prepared leftovers, then beside a running
 * installation.
 */
#include "platform/shell/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "platform/base/tests/sync_shim.hpp"
#include "platform/http/testing/server.hpp"
#include "platform/json/value.hpp"
#include "platform/shell/testing/signing.hpp"

namespace ombrik::shell {
namespace {

using http::testing::Reply;
using http::testing::ServedRequest;
using http::testing::Server;
using testing::Signer;

TEST(VersionNewer, Table) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  // Parts compare as numbers, so 1.2.10 is above 1.2.9. A leading "v" and a missing last part are
  // accepted, and a pre-release ranks below its release. A candidate that cannot be read as a
  // version is not newer, so it never leads to an update.
  const Case cases[] = {
      {"0.2.0", "0.1.0", true},           {"0.1.0", "0.1.0", false},
      {"0.0.9", "0.1.0", false},          {"1.2.10", "1.2.9", true},
      {"v1.3.0", "1.2.0", true},          {"1.3", "1.2.9", true},
      {"1.3.0", "1.3.0-rc.1", true},      {"1.3.0-rc.1", "1.3.0", false},
      {"1.3.0-rc.2", "1.3.0-rc.1", true}, {"banana", "1.0.0", false},
      {"1..0", "0.1.0", false},           {"", "0.1.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_newer(c.candidate, c.current), c.newer) << c.candidate << " " << c.current;
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ombrik-updater-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_ / "bin");
    executable_ = dir_ / "bin" / "ombrik-share";
    // The tests compare the file with this text to see whether a refused installation left it
    // alone.
    std::ofstream(executable_) << "old program";
    ::chmod(executable_.c_str(), 0755);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The version 0.1.0 is what the feed's releases are measured against: a feed that offers 0.1.0
  // again gives no release.
  UpdateSettings settings(const std::string& feed) {
    return {.feed_url = feed,
            .public_key = signer_.public_key(),
            .current_version = "0.1.0",
            .executable = executable_};
  }
  // Only the executable is left in its folder: no sibling of a copy.
  std::size_t files_in_bin() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir_ / "bin"),
                                                  std::filesystem::directory_iterator()));
  }

  std::filesystem::path dir_, executable_;
  Signer signer_;
};

TEST_F(UpdaterTest, SignatureChecks) {
  std::string package = "new program bytes";
  auto file = write("package", package);
  EXPECT_TRUE(verify_signature(file, signer_.sign(package), signer_.public_key()).has_value());
  EXPECT_TRUE(verify_signature(file, signer_.sign(package, /*legacy=*/true), signer_.public_key())
                  .has_value());
  EXPECT_EQ(
      verify_signature(file, signer_.sign("other bytes"), signer_.public_key()).error().text(),
      "the update's signature does not match");
  // A second Signer has its own random key id, so the mismatch is reported as another key, not as
  // a signature that does not match.
  Signer other;
  EXPECT_TRUE(verify_signature(file, other.sign(package), signer_.public_key())
                  .error()
                  .text()
                  .starts_with("the update was signed with another key (key id "));
  // Malformed input has error texts of its own, one for the signature and one for the key; "!!"
  // has no base64 character in it.
  EXPECT_EQ(verify_signature(file, "bm90IGEgc2lnbmF0dXJl", signer_.public_key()).error().text(),
            "invalid update signature");
  EXPECT_EQ(verify_signature(file, signer_.sign(package), "!!").error().text(),
            "invalid update public key");
}

TEST_F(UpdaterTest, CheckReadsTheFeed) {
  // A feed may list its release under either of these two platform keys. When neither is there,
  // the error names the plain one.
  std::string key = platform_key(true), plain = platform_key(false);
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> version;  // the release found
    std::string error;                   // or the error's start
  };
  // An empty `error` means that check() must succeed, and then an empty `version` means no update,
  // as for status 204 or an equal version. The version "v0.3.0" is expected back without its "v".
  const Case cases[] = {
      {204, "", std::nullopt, ""},
      {200, R"({"version":"0.2.0","url":"https://h/p","signature":"s"})", "0.2.0", ""},
      {200,
       R"({"version":"v0.3.0","platforms":{")" + key +
           R"(":{"url":"https://h/p","signature":"s"}}})",
       "0.3.0", ""},
      {200,
       R"({"version":"0.3.0","platforms":{")" + plain +
           R"(":{"url":"https://h/p","signature":"s"}}})",
       "0.3.0", ""},
      {200, R"({"version":"0.1.0","url":"https://h/p","signature":"s"})", std::nullopt, ""},
      {200, R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       std::nullopt, "the platform `" + plain + "` was not found"},
      {500, "oops", std::nullopt,
       "Could not fetch a valid release JSON from the remote: status 500"},
      {200, "{", std::nullopt, "Could not fetch a valid release JSON from the remote: "},
      {200, R"({"url":"u","signature":"s"})", std::nullopt,
       "Could not fetch a valid release JSON from the remote: missing field `version`"},
  };
  for (const auto& c : cases) {
    // Each case has a server of its own, so the request at index 0 below belongs to this case.
    Server feed([&](const ServedRequest&) { return Reply{c.status, "X", {}, c.body}; });
    auto found = Updater(settings(feed.url("/updates/latest.json"))).check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found.has_value()) << c.body;
      // Only the start is compared, because the text after "from the remote: " can carry the JSON
      // parser's own wording.
      EXPECT_TRUE(found.error().text().starts_with(c.error)) << found.error().text();
      continue;
    }
    ASSERT_TRUE(found.has_value()) << found.error().text();
    // The result has two layers: the outer one tells success from failure, the inner one whether
    // there is a release to install.
    ASSERT_EQ(found->has_value(), c.version.has_value()) << c.body;
    if (c.version) {
      EXPECT_EQ((*found)->version, *c.version);
    }
    EXPECT_EQ(feed.requests().at(0).headers["accept"], "application/json");
  }
}

// The refusals come first and the successful installation last, since the checks in between rely
// on the old program still being in place.
TEST_F(UpdaterTest, InstallReplacesTheExecutableOnlyWithASignedPackage) {
  std::string package = "#!/bin/sh\necho new\n";
  Server server([&](const ServedRequest& r) {
    if (r.target == "/missing")
      return Reply{404, "Not Found", {}, "no"};
    return Reply{200, "OK", {}, package};
  });
  Updater updater(settings(server.url("/feed")));
  // The package is served as usual, but the signature belongs to other bytes, so the refusal can
  // only come after the download. Neither the executable nor its folder may show a trace of it.
  Release bad{"0.2.0", "", "", server.url("/p"), signer_.sign("something else")};
  EXPECT_EQ(updater.download_and_install(bad).error().text(),
            "the update's signature does not match");
  EXPECT_EQ(read(executable_), "old program");
  EXPECT_EQ(files_in_bin(), 1u);

  // The signature is a good one here, so the 404 status alone makes this fail.
  Release missing{"0.2.0", "", "", server.url("/missing"), signer_.sign(package)};
  EXPECT_EQ(updater.download_and_install(missing).error().text(),
            "Download request failed with status: 404 Not Found");

  auto small = settings(server.url("/feed"));
  // The package is 19 bytes long, well over this limit of 8.
  small.max_package = 8;
  Release good{"0.2.0", "", "", server.url("/p"), signer_.sign(package)};
  EXPECT_EQ(Updater(small).download_and_install(good).error().text(), "response too large");
  EXPECT_EQ(read(executable_), "old program");

  auto unkeyed = settings(server.url("/feed"));
  // Without a public key nothing can be verified, so even a properly signed package must be
  // refused.
  unkeyed.public_key.clear();
  EXPECT_FALSE(Updater(unkeyed).download_and_install(good).has_value());

  ASSERT_TRUE(updater.download_and_install(good).has_value());
  EXPECT_EQ(read(executable_), package);
  struct stat st {};
  ASSERT_EQ(::stat(executable_.c_str(), &st), 0);
  // The mask drops the file type bits. The new program must be executable like the one it
  // replaced, or the next start would fail.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(files_in_bin(), 1u);
  EXPECT_EQ(server.requests().back().headers["accept"], "application/octet-stream");
}

// Once the new program has been renamed over the old one, the installation is done, even when
// its folder cannot be synced: a failure there would leave the old program running and install
// the same release again at every check.
TEST_F(UpdaterTest, AnInstallInPlaceSucceedsWhenItsFolderCannotBeSynced) {
  std::string package = "#!/bin/sh\necho new\n";
  Server server([&](const ServedRequest&) { return Reply{200, "OK", {}, package}; });
  Updater updater(settings(server.url("/feed")));
  ombrik::testing::SyncRecorder syncs;
  // The canonical path has any links in the temporary folder's path resolved; the same form is
  // looked up in the record below.
  syncs.fail_syncs_of(std::filesystem::canonical(dir_ / "bin"), EIO);
  Release good{"0.2.0", "", "", server.url("/p"), signer_.sign(package)};
  auto installed = updater.download_and_install(good);
  ASSERT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(read(executable_), package);
  EXPECT_EQ(files_in_bin(), 1u);
  // The sync was asked for, and refused.
  auto synced = syncs.synced();
  EXPECT_NE(std::find(synced.begin(), synced.end(), std::filesystem::canonical(dir_ / "bin")),
            synced.end());
}

// What an interrupted installation leaves, against what only looks like it.
TEST_F(UpdaterTest, RemovesOnlyAnEarlierRunsLeftovers) {
  const auto bin = dir_ / "bin", tmp = dir_ / "tmp", elsewhere = dir_ / "elsewhere";
  // This folder has to exist before TMPDIR points to it, as a missing one is not usable as the
  // temporary folder.
  std::filesystem::create_directories(tmp);
  std::filesystem::create_directories(elsewhere / "folder");
  std::ofstream(elsewhere / "file") << "kept";
  std::ofstream(elsewhere / "folder" / "package") << "kept";
  const char* old_tmpdir = std::getenv("TMPDIR");
  // The value is copied because setenv() may invalidate the pointer from getenv(). The pointer
  // itself is still compared with null at the end, to tell an unset variable from an empty one.
  const std::string saved_tmpdir = old_tmpdir != nullptr ? old_tmpdir : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  enum Kind { kFile, kFolder, kLink, kHeldFile, kHeldFolder };
  struct Case {
    std::filesystem::path folder;
    std::string name;
    Kind kind;
    std::vector<std::string> inside;  // the files in a folder
    // Tells what the first pass does. The held entries are false here and go in the second pass,
    // after their locks are dropped.
    bool removed;
  };
  // A copy in bin is a regular file named with the program's name and exactly 12 lowercase hex
  // digits. A download folder in tmp ends in exactly 6 letters or digits and holds nothing but
  // "package", or nothing at all. The other rows each miss one of these conditions, or meet them
  // all but are locked.
  const Case cases[] = {
      {bin, ".ombrik-share.update-0123456789ab", kFile, {}, true},
      {bin, ".ombrik-share.update-0123456789AB", kFile, {}, false},
      {bin, ".ombrik-share.update-0123456789a", kFile, {}, false},
      {bin, ".ombrik-share.update-0123456789abc", kFile, {}, false},
      {bin, ".ombrik-share.update-0123456789ag", kFile, {}, false},
      {bin, ".other.update-0123456789ab", kFile, {}, false},
      {bin, "ombrik-share.update-0123456789ab", kFile, {}, false},
      {bin, ".ombrik-share.update-aaaaaaaaaaaa", kLink, {}, false},
      {bin, ".ombrik-share.update-bbbbbbbbbbbb", kFolder, {}, false},
      {bin, ".ombrik-share.update-cccccccccccc", kHeldFile, {}, false},
      {tmp, "ombrik-update-a1B2c3", kFolder, {"package"}, true},
      {tmp, "ombrik-update-d4E5f6", kFolder, {}, true},
      {tmp, "ombrik-update-g7H8i9", kFolder, {"package", "notes"}, false},
      {tmp, "ombrik-update-j0K1l2", kFolder, {"notes"}, false},
      {tmp, "ombrik-update-m3N4o5", kLink, {}, false},
      {tmp, "ombrik-update-p6Q7r8", kFile, {}, false},
      {tmp, "ombrik-update-s9T0u1", kHeldFolder, {"package"}, false},
      {tmp, "ombrik-update-abcde", kFolder, {"package"}, false},
      {tmp, "ombrik-update-abcdefg", kFolder, {"package"}, false},
      {tmp, "ombrik-update-ab-def", kFolder, {"package"}, false},
      {tmp, "ombrik-updater-abcdef", kFolder, {"package"}, false},
  };
  std::vector<int> held;
  for (const auto& c : cases) {
    auto path = c.folder / c.name;
    switch (c.kind) {
      case kFile:
      case kHeldFile:
        std::ofstream(path) << "bytes";
        break;
      case kFolder:
      case kHeldFolder:
        std::filesystem::create_directory(path);
        for (const auto& file : c.inside)
          std::ofstream(path / file) << "bytes";
        break;
      case kLink:
        // Each link points to the kind of entry expected in its place, and the target folder even
        // holds a "package", so code that followed links would take it for a leftover.
        std::filesystem::create_symlink(c.folder == bin ? elsewhere / "file" : elsewhere / "folder",
                                        path);
        break;
    }
    if (c.kind == kHeldFile || c.kind == kHeldFolder) {
      // As a running installation holds its own.
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // A flock() lock belongs to the open file description, so it also keeps out another open()
      // in this same process. That lets the test stand in for a second program.
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      // The descriptor must stay open through the first pass, since closing it drops the lock.
      held.push_back(fd);
    }
  }
  // A folder of the name that is another user's.
  const bool root = ::geteuid() == 0;
  // Only root can give a folder away, so this case is left out for other users. Its name and
  // content fit a leftover; the owner alone spares it.
  if (root) {
    std::filesystem::create_directory(tmp / "ombrik-update-v2W3x4");
    std::ofstream(tmp / "ombrik-update-v2W3x4" / "package") << "bytes";
    ASSERT_EQ(::chown((tmp / "ombrik-update-v2W3x4").c_str(), 4321, 4321), 0);
  }

  // No server runs in this test, and only remove_leftovers() is called on this updater.
  Updater updater(settings("http://127.0.0.1:9/feed"));
  // One copy in bin and two folders in tmp; a folder counts once, whatever it held.
  EXPECT_EQ(updater.remove_leftovers(), 3u);
  for (const auto& c : cases) {
    // symlink_status() looks at the link itself. Following it would report on the target and miss
    // a removed link.
    auto status = std::filesystem::symlink_status(c.folder / c.name);
    EXPECT_EQ(std::filesystem::exists(status), !c.removed) << c.name;
    for (const auto& file : c.inside) {
      if (!c.removed) {
        // A spared folder must be whole: with "package" beside "notes", the package may not be
        // deleted before the folder is given up.
        EXPECT_EQ(read(c.folder / c.name / file), "bytes") << c.name << "/" << file;
      }
    }
  }
  if (root) {
    EXPECT_EQ(read(tmp / "ombrik-update-v2W3x4" / "package"), "bytes");
  }
  EXPECT_EQ(read(elsewhere / "file"), "kept");
  EXPECT_EQ(read(elsewhere / "folder" / "package"), "kept");
  EXPECT_EQ(read(executable_), "old program");
  // Once the installation that held them has ended, they go too.
  for (int fd : held)
    ::close(fd);
  // The held file and the held folder. The pass after it finds nothing, so removed entries are not
  // counted again.
  EXPECT_EQ(updater.remove_leftovers(), 2u);
  EXPECT_EQ(updater.remove_leftovers(), 0u);

  if (old_tmpdir != nullptr)
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// An installation running meanwhile keeps its download folder and its copy.
TEST_F(UpdaterTest, RemovingLeftoversSparesARunningInstallation) {
  ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
  std::filesystem::create_directories(dir_ / "tmp");
  // The 32 MiB package keeps the installation busy long enough for many removal passes to fall
  // within it.
  std::string package(32u << 20, 'p');
  Server server([&](const ServedRequest&) {
    return Reply{200, "OK", {}, package, std::chrono::milliseconds(600), 1000};
  });
  Updater updater(settings(server.url("/feed")));
  Release good{"0.2.0", "", "", server.url("/p"), signer_.sign(package)};
  std::atomic<bool> done{false};
  Result<> installed;
  std::thread install([&] {
    installed = updater.download_and_install(good);
    // Set after `installed` is written, and on success and failure alike, so the loop below ends
    // either way. `installed` itself is read only after the join.
    done = true;
  });
  std::size_t removed = 0;
  // Passes run back to back, so they can meet the download folder and the copy at different
  // stages; a single wrong removal makes the sum nonzero.
  while (!done)
    removed += updater.remove_leftovers();
  install.join();
  ::unsetenv("TMPDIR");
  EXPECT_TRUE(installed.has_value()) << installed.error().text();
  EXPECT_EQ(removed, 0u);
  // EXPECT_EQ would print both 32 MiB strings on a mismatch.
  EXPECT_TRUE(read(executable_) == package);
  EXPECT_EQ(files_in_bin(), 1u);
}

}  // namespace
}  // namespace ombrik::shell
