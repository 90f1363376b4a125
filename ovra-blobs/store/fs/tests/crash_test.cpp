// Stores that end badly: a child process imports and then shuts down cleanly or is killed, at
// work or at every step of putting an import in place; the store reopened here must hold what it
// says it holds, and nothing else.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ovra-blobs/store/fs/tests/crash_scenarios.hpp"

extern char** environ;

namespace ovra_blobs::testing {
namespace {

// Runs the child; true when it ended as `scenario` means it to (killed, or exit 0).
bool run_child(const fs::path& root, const std::string& scenario,
               const std::optional<fs::path>& file = std::nullopt) {
  const std::string program = OVRA_STORE_CHILD;
  std::vector<std::string> args{program, root.string(), scenario};
  if (file)
    args.push_back(file->string());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return false;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  const bool wanted = scenario.ends_with("shutdown") ? clean : killed;
  if (!wanted)
    ADD_FAILURE() << scenario << " ended with status " << status;
  return wanted;
}

void flip_byte(const fs::path& path, std::uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  const char c = static_cast<char>(f.get());
  f.seekp(static_cast<std::streamoff>(offset));
  f.put(static_cast<char>(c ^ 0x10));
}

TEST(Crash, RestartMidImport) {
  const struct Case {
    const char* scenario;
    bool damage;   // a byte of group 3 flipped before the reopen
    bool rebuilt;  // the bitfield is rebuilt from the outboard, not read back
    verified_tree::ChunkRanges want;
  } cases[] = {
      {"partial-shutdown", false, false, first_half()},
      {"partial-kill", false, true, first_half()},
      {"almost-kill", true, true, chunks({0, 3 * 16, 4 * 16, 39 * 16})},
      // The batch received while the first was written is not durable: only the first is there.
      {"batches-kill", false, true, first_group()},
  };
  const auto& data = crash_blob();
  const Hash hash = crash_hash();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    TempDir dir;
    const fs::path root = dir.path() / "blobs";
    ASSERT_TRUE(run_child(root, c.scenario));
    StoreDir s(root);
    if (c.damage)
      flip_byte(s.data_file(hash), 3 * 16384 + 100);
    const fs::path bitfield = s.bitfield_file(hash);
    EXPECT_EQ(!fs::exists(bitfield) || fs::file_size(bitfield) == 0, c.rebuilt);
    LogCapture log("ovra_blobs::store::fs::verified_file", "trace");
    s.open_or_fail();
    EXPECT_EQ(first_bitfield(s.store(), hash), (Bitfield{data.size(), c.want}));
    EXPECT_EQ(log.matching("reconstructing bitfield from outboard").size(), c.rebuilt ? 1u : 0u);
    // What is missing, sent again, completes the blob.
    ASSERT_TRUE(import_ranges(s.store(), data, verified_tree::ChunkRanges::all() - c.want));
    EXPECT_EQ(first_bitfield(s.store(), hash), Bitfield::complete(data.size()));
    auto exported = export_path(s.store(), hash, dir.path() / "out");
    ASSERT_TRUE(exported) << exported.error().text();
    EXPECT_TRUE(read_file(dir.path() / "out") == data);
  }
}

TEST(Crash, KilledWhileFinishingAnImport) {
  const auto data = make_data(kFinishSize, 12);
  const Hash hash = Hash::of(data);
  for (const char* step : {"moving data", "moving outboard", "recorded"}) {
    SCOPED_TRACE(step);
    TempDir dir;
    const fs::path root = dir.path() / "blobs";
    const fs::path source = dir.path() / "source";
    write_file(source, data);
    ASSERT_TRUE(run_child(root, finish_scenario(step), source));
    StoreDir s(root);
    s.open_or_fail();
    const bool kept = std::string_view(step) == "recorded";
    if (kept) {
      EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::Complete{data.size()}});
      auto items = export_verified(s.store(), hash, verified_tree::ChunkRanges::all());
      ASSERT_FALSE(items.empty());
      EXPECT_TRUE(std::holds_alternative<VerifiedExportItem::Done>(items.back().value));
      EXPECT_EQ(folder_names(s.data_dir()),
                (std::vector<std::string>{hash.to_hex() + ".data", hash.to_hex() + ".outboard4"}));
    } else {
      EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::NotFound{}});
      EXPECT_TRUE(folder_names(s.data_dir()).empty());
    }
    EXPECT_TRUE(folder_names(s.temp_dir()).empty());
    // Importing again works either way.
    auto tag = import_path(s.store(), source, ImportMode::Copy);
    ASSERT_TRUE(tag) << tag.error().text();
    EXPECT_EQ(tag->hash(), hash);
  }
}

TEST(Crash, AFailedRenameFailsTheImport) {
  TempDir dir;
  StoreDir s(dir.path() / "blobs");
  s.open_or_fail();
  const auto data = make_data(100000, 13);
  const Hash hash = Hash::of(data);
  // A folder where the data file would go: the rename into place fails.
  fs::create_directories(s.data_file(hash));
  auto tag = import_bytes(s.store(), data);
  ASSERT_FALSE(tag);
  EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::NotFound{}});
  wait_idle(s.store());
  EXPECT_TRUE(folder_names(s.temp_dir()).empty());
  fs::remove(s.data_file(hash));
  auto again = import_bytes(s.store(), data);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::Complete{data.size()}});
}

// An import whose record the metadata store cannot take fails, and so does every later import of
// the same content: none is answered from what the failed one left in memory. After a restart
// a blob first imported as bytes is absent and nothing of it is left. The verified import sends
// the group that completes a blob recorded as partial.
TEST(Crash, AnImportThatCannotBeRecordedFailsEveryTime) {
  const auto data = make_data(100000, 14);
  const Hash hash = Hash::of(data);
  const auto head = chunks({0, 6 * 16});
  for (const bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "verified" : "bytes");
    TempDir dir;
    StoreDir s(dir.path() / "blobs");
    s.open_or_fail();
    // An observer keeps the hash's worker, and what it holds in memory, alive throughout.
    auto observer = s.store().blobs_observe(hash);
    auto first = [&]() -> Task<bool> { co_return (co_await observer.next()).has_value(); };
    ASSERT_TRUE(run(first()));
    if (verified) {
      ASSERT_TRUE(import_ranges(s.store(), data, head));
    }
    auto ended = run(s.store().shutdown());  // the metadata store ends; the store goes on
    ASSERT_TRUE(ended) << ended.error().text();
    if (verified) {
      EXPECT_FALSE(import_ranges(s.store(), data, verified_tree::ChunkRanges::all() - head));
    } else {
      EXPECT_FALSE(import_bytes(s.store(), data));
    }
    EXPECT_FALSE(import_bytes(s.store(), data));
    { auto dropped = std::move(observer); }
    s.close();
    s.open_or_fail();
    if (!verified) {
      EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::NotFound{}});
      EXPECT_TRUE(folder_names(s.data_dir()).empty());
    }
    auto tag = import_bytes(s.store(), data);
    ASSERT_TRUE(tag) << tag.error().text();
    EXPECT_EQ(status(s.store(), hash), BlobStatus{BlobStatus::Complete{data.size()}});
  }
}

}  // namespace
}  // namespace ovra_blobs::testing
