// Start-up after every kind of previous run: killed or shut down cleanly, in the same boot or
// after a new one, with its files synced or not, with a record that does not decode. The first
// runs are child processes that are killed; the restart runs here.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "ovra-blobs/store/fs/meta/tests/restart_entries.hpp"

extern char** environ;

namespace ovra_blobs {
namespace {

using namespace ovra_blobs::testing;

// Runs the child program; true when it ended as `scenario` means it to (killed, or exit 0).
bool run_child(const fs::path& root, const std::string& boot, bool sync,
               const std::string& scenario) {
  const std::string program = OVRA_META_CHILD;
  std::vector<std::string> args = {program, root.string(), boot, sync ? "1" : "0", scenario};
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start " << program;
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return false;
  }
  if (scenario == "populate-shutdown")
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A sizes file: zero slots, then `size` little-endian at byte `slot`.
std::string sizes_file(std::uint64_t slot, std::uint64_t size) {
  std::string out(slot + 8, '\0');
  for (int i = 0; i < 8; ++i)
    out[slot + i] = static_cast<char>(size >> (8 * i));
  return out;
}

// Checks the entries, rows and files after a restart with or without a recovery pass.
void check_entries(MetaStore& store, bool pass) {
  auto tables = store.snapshot();
  ASSERT_TRUE(tables);
  for (const RestartEntry& e : restart_entries()) {
    SCOPED_TRACE(e.name);
    const Hash h = restart_hash(e);
    const EntryState want = pass ? e.recovered : e.state;
    EXPECT_EQ(store.get(h)->value(), want);
    const bool demoted = pass && e.sizes_slot.has_value();
    // Inline rows go with a demotion and stay otherwise.
    const auto* c = e.state.as_complete();
    const bool had_data = c && c->data_location.is_inline();
    const bool had_outboard = c && c->outboard_location.is_inline();
    EXPECT_EQ(inline_row_get(tables->inline_data, h)->has_value(), had_data && !demoted);
    EXPECT_EQ(inline_row_get(tables->inline_outboard, h)->has_value(), had_outboard && !demoted);
    // Files: the pass removes every bitfield of a partial or demoted entry and writes the
    // sizes file and the file of a part that was inline; it touches nothing else.
    for (FilePart part :
         {FilePart::Data, FilePart::Outboard, FilePart::Sizes, FilePart::Bitfield}) {
      SCOPED_TRACE(file_part_name(part));
      const auto path = part_file_path(store.paths(), h, part);
      const bool written_before = std::find(e.files.begin(), e.files.end(), part) != e.files.end();
      const bool bitfield_removed =
          pass && part == FilePart::Bitfield && (demoted || e.state.as_partial());
      if (demoted && part == FilePart::Sizes) {
        const auto size = *e.recovered.as_partial()->size;
        EXPECT_EQ(read_file(path), sizes_file(*e.sizes_slot, size));
      } else if (demoted && part == FilePart::Data && had_data) {
        EXPECT_EQ(
            read_file(path),
            std::string(std::get<DataLocation::Inline>(c->data_location.value).bytes.size(), 'i'));
      } else if (demoted && part == FilePart::Outboard && had_outboard) {
        EXPECT_EQ(read_file(path), inline_bytes('o', 64));
      } else if (bitfield_removed || !written_before) {
        EXPECT_FALSE(fs::exists(path));
      } else {
        EXPECT_EQ(read_file(path), file_part_name(part));
      }
    }
  }
}

struct Restart {
  std::optional<ActorError> error;
  std::vector<std::string> lines;  // of ovra_blobs::store::fs::meta, info and above
};

Restart restart(MetaStore& store, std::optional<std::string> boot) {
  LogCapture log("ovra_blobs::store::fs::meta", "info");
  auto error = store.start({}, {}, [boot] { return boot; });
  return {std::move(error), log.lines()};
}

constexpr const char* kSameBoot = "but the machine kept running";
constexpr const char* kSynced = "but its last run synced its files";
constexpr const char* kCheck = "and the machine may have gone down too";

std::vector<std::string> state_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find("not shut down cleanly") != std::string::npos)
      out.push_back(l);
  return out;
}

TEST(Restart, Matrix) {
  enum class Previous { Record, None, Garbage };
  for (bool same_boot : {true, false}) {
    for (bool sync : {true, false}) {
      for (Previous previous : {Previous::Record, Previous::None, Previous::Garbage}) {
        SCOPED_TRACE(fmt::format("same boot {}, sync {}, previous {}", same_boot, sync,
                                 static_cast<int>(previous)));
        TempDir dir;
        ASSERT_TRUE(run_child(dir.path(), "boot-A", sync,
                              previous == Previous::None ? "populate-shutdown" : "populate"));
        MetaStore store(dir.path());
        if (previous == Previous::Garbage)
          write_raw(store.db_path(), {.run = std::vector<std::uint8_t>{0x01, 0x00, 0x00}});
        auto r = restart(store, same_boot ? "boot-A" : "boot-B");
        ASSERT_FALSE(r.error) << r.error->report();

        const char* want = nullptr;
        if (previous == Previous::Garbage)
          want = kCheck;
        else if (previous == Previous::Record)
          want = same_boot ? kSameBoot : sync ? kSynced : kCheck;
        const auto lines = state_lines(r.lines);
        if (want == nullptr) {
          EXPECT_TRUE(lines.empty());
        } else {
          ASSERT_EQ(lines.size(), 1u);
          EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
        }
        const bool pass = want == kCheck;
        check_entries(store, pass);
        if (pass) {
          EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(),
                               "5 complete and 1 partial entries are checked against their "
                               "files when next loaded"),
                    1);
          EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(),
                               "1 entries with external data are not checked, since the data is "
                               "not ours"),
                    1);
        }
      }
    }
  }
}

// An unsynced run, a restart in the same boot with syncing on, then a new boot: the new boot
// still checks the entries of the first run.
TEST(Restart, AnUnsyncedRunIsNotHiddenByALaterSyncedOne) {
  TempDir dir;
  ASSERT_TRUE(run_child(dir.path(), "boot-A", false, "populate"));
  ASSERT_TRUE(run_child(dir.path(), "boot-A", true, "start"));
  MetaStore store(dir.path());
  auto r = restart(store, "boot-B");
  ASSERT_FALSE(r.error);
  ASSERT_EQ(state_lines(r.lines).size(), 1u);
  EXPECT_NE(state_lines(r.lines)[0].find(kCheck), std::string::npos);
  check_entries(store, true);
}

// Killed after the pass wrote its files but before its commit: the next start ends the same.
TEST(Restart, AKilledPassIsRunAgain) {
  TempDir dir;
  ASSERT_TRUE(run_child(dir.path(), "boot-A", false, "populate"));
  ASSERT_TRUE(run_child(dir.path(), "boot-B", false, "die-before-commit"));
  MetaStore store(dir.path());
  auto r = restart(store, "boot-B");
  ASSERT_FALSE(r.error);
  EXPECT_NE(state_lines(r.lines).at(0).find(kCheck), std::string::npos);
  check_entries(store, true);
  // And once committed, the next unclean stop in another boot finds nothing more to demote.
  store.stop();
  auto again = restart(store, "boot-C");
  ASSERT_FALSE(again.error);
  EXPECT_EQ(std::count(again.lines.begin(), again.lines.end(),
                       "0 complete and 6 partial entries are checked against their files when "
                       "next loaded"),
            1);
}

// Rows that no run of this store writes do not stop every later start-up.
TEST(Restart, ABadRowIsRemovedWithAWarning) {
  TempDir dir;
  MetaStore store(dir.path());
  const Hash garbled = Hash::of("garbled"), no_row = Hash::of("no inline row"),
             good = Hash::of("good");
  write_raw(store.db_path(),
            {.blobs = {{garbled, {0x00, 0x09}},
                       {no_row, encoded(complete(data_inline(""), outboard_owned()))},
                       {good, encoded(complete(data_owned(5), outboard_none()))}},
             .run = encode_run_record({"boot-A", false})});
  auto r = restart(store, "boot-B");
  ASSERT_FALSE(r.error) << r.error->report();
  std::vector<std::string> removed;
  for (const auto& line : r.lines)
    if (line.find("is removed") != std::string::npos)
      removed.push_back(line);
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_NE(removed[0].find(garbled < no_row ? garbled.to_hex() : no_row.to_hex()),
            std::string::npos);
  EXPECT_EQ(
      std::count(r.lines.begin(), r.lines.end(), "2 entries that could not be read were removed"),
      1);
  EXPECT_EQ(store.get(garbled)->value(), std::nullopt);
  EXPECT_EQ(store.get(no_row)->value(), std::nullopt);
  EXPECT_EQ(store.get(good)->value(), EntryState::partial(5));
}

TEST(Restart, ADamagedFileIsADatabaseError) {
  TempDir dir;
  MetaStore store(dir.path());
  write_file(store.db_path(), std::string(8192, 'x'));
  auto r = restart(store, "boot-A");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), ActorError::Kind::Database) << r.error->report();
}

TEST(Restart, AFailedPassLeavesTheOldRecord) {
  TempDir dir;
  ASSERT_TRUE(run_child(dir.path(), "boot-A", false, "populate"));
  MetaStore store(dir.path());
  // The data folder cannot take the data file the pass must write.
  fs::remove_all(store.paths().data_dir);
  write_file(store.paths().data_dir, "not a folder");
  auto r = restart(store, "boot-B");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), ActorError::Kind::Other) << r.error->report();
  fs::remove(store.paths().data_dir);
  fs::create_directories(store.paths().data_dir);
  auto again = restart(store, "boot-B");
  ASSERT_FALSE(again.error);
  EXPECT_NE(state_lines(again.lines).at(0).find(kCheck), std::string::npos);
}

}  // namespace
}  // namespace ovra_blobs
