// A first start killed while it creates its database file: wherever the kill lands, the next
// open with creating allowed gives a usable database, and what is committed then survives a
// reopen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "kelm/db/tests/db_test_support.hpp"
#include "kelm/tree_store/page_store/header.hpp"
#include "kelm/tree_store/page_store/tests/test_util.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;
using Clock = std::chrono::steady_clock;

// Starts a child that opens (creating) the database at `path` and exits without closing it.
pid_t start_creating(const std::filesystem::path& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    auto db = Database::open_file(path);
    _exit(db ? 0 : 1);
  }
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// What a kill left: no file, an empty one, one without its magic number, or a database.
enum class Left { Nothing, Empty, Unfinished, Database };

Left left_at(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Left::Nothing;
  }
  std::array<char, kMagicNumber.size()> magic{};
  in.read(magic.data(), magic.size());
  if (in.gcount() == 0) {
    return Left::Empty;
  }
  const bool marked = std::equal(magic.begin(), magic.end(), kMagicNumber.begin(),
                                 [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
  return marked ? Left::Database : Left::Unfinished;
}

TEST(CreationCutOff, EveryKilledCreationOpensAgain) {
  TempDir dir;
  const auto path = dir.path() / "blobs.db";

  // How long a whole creation takes on this machine, from the fork to the child's exit.
  std::vector<Clock::duration> whole;
  for (int i = 0; i < 5; ++i) {
    std::filesystem::remove(path);
    const auto start = Clock::now();
    const int status = wait_for(start_creating(path));
    whole.push_back(Clock::now() - start);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a creation failed";
  }
  std::sort(whole.begin(), whole.end());
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(whole[2]) * 5 / 4;

  std::mt19937 rng(27);
  std::uniform_int_distribution<int64_t> delay(0, span.count());
  std::array<int, 4> outcomes{};
  constexpr int kRounds = 250;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::filesystem::remove(path);
    const auto start = Clock::now();
    const pid_t child = start_creating(path);
    std::this_thread::sleep_until(start + std::chrono::microseconds(delay(rng)));
    kill(child, SIGKILL);
    wait_for(child);
    ++outcomes[static_cast<size_t>(left_at(path))];

    const Model model{{"round", std::to_string(round)}};
    {
      auto db = Database::open_file(path);
      ASSERT_TRUE(db) << db.error().text();
      ASSERT_TRUE(commit_changes(*db, model));
      ASSERT_TRUE(db->close());
    }
    auto reopened = Database::open_file(path);
    ASSERT_TRUE(reopened) << reopened.error().text();
    auto read = read_all(*reopened);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, model);
  }
  RecordProperty("no_file", outcomes[0]);
  RecordProperty("empty", outcomes[1]);
  RecordProperty("unfinished", outcomes[2]);
  RecordProperty("database", outcomes[3]);
}

}  // namespace
}  // namespace kelm
