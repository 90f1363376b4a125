// Power cuts at every write: a run of commits (durable one-phase ones, whose freed pages are
// free again once each is durable, or wait in memory for the next commit while a reader may need
// them, and in freed-page rows when it still does, and the two-phase commit of a clean close) is
// cut at write N, for every N, with the unsynced writes dropped, kept, torn or kept in part.
// Reopening must give exactly the last acknowledged commit, or the one in flight, never a mix; a
// repair must report its progress in order; and a full rebuild afterwards must find every page
// accounted for once.
#include <gtest/gtest.h>

#include "kelm/db/tests/db_test_support.hpp"
#include "kelm/tree_store/page_store/header.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;

// One step of the run, and the model once it is acknowledged.
struct Step {
  Model puts;
  std::vector<std::string> removes;
  bool close_and_reopen = false;
  // A reader begins before this step and ends after this many steps, this one the first.
  int reader_steps = 0;
};

std::vector<Step> steps() {
  std::vector<Step> s;
  s.push_back({entries(0, 40, 30, 'a'), {}});
  s.push_back({entries(20, 10, 200, 'b'), {"k0", "k1", "k2"}});
  s.push_back({{}, {}, true});
  s.push_back({entries(100, 120, 60, 'c'), {}});  // grows the file
  s.push_back({entries(0, 5, 10, 'd'), {"k39", "k105"}});
  s.push_back({{}, {}, true});
  s.push_back({{{"k7", std::string(2500, 'e')}}, {"k8"}});
  // A page each, then all removed at once: with no reader the next commit writes into the freed
  // pages; with one, they wait in rows that the commit after it writes, and the reader gone,
  // the next commit releases them.
  const auto removed = [](int first) {
    std::vector<std::string> keys;
    for (int i = first; i < first + 80; ++i) {
      keys.push_back(fmt::format("k{}", i));
    }
    return keys;
  };
  s.push_back({entries(300, 80, 3000, 'f'), {}});
  s.push_back({{}, removed(300)});
  s.push_back({entries(0, 3, 20, 'g'), {}});
  s.push_back({entries(400, 80, 3000, 'h'), {}});
  s.push_back({{}, removed(400), false, 2});
  s.push_back({entries(10, 3, 20, 'i'), {}});
  s.push_back({entries(500, 3, 20, 'j'), {}});
  // A reader that ends before the next commit: the pages this step frees wait in memory, and
  // the next commit releases them before it writes, into them.
  s.push_back({entries(600, 80, 3000, 'k'), {}});
  s.push_back({{}, removed(600), false, 1});
  s.push_back({entries(600, 40, 3000, 'l'), {}});
  s.push_back({entries(20, 3, 20, 'm'), {}});
  return s;
}

// The models after each acknowledged step (index 0: the empty database).
std::vector<Model> models() {
  std::vector<Model> out{Model{}};
  for (const Step& step : steps()) {
    Model next = out.back();
    apply_to(next, step.puts, step.removes);
    out.push_back(std::move(next));
  }
  return out;
}

// Runs the steps on `disk` until one fails; returns how many were acknowledged.
size_t run(const std::shared_ptr<CrashDisk>& disk) {
  std::optional<Database> db;
  if (auto opened = open_disk(disk)) {
    db.emplace(std::move(*opened));
  } else {
    return 0;
  }
  size_t acknowledged = 0;
  std::optional<ReadTransaction> reader;
  int reader_left = 0;
  for (const Step& step : steps()) {
    if (step.reader_steps > 0) {
      auto began = db->begin_read();
      if (!began) {
        return acknowledged;
      }
      reader.emplace(std::move(*began));
      reader_left = step.reader_steps;
    }
    if (step.close_and_reopen) {
      if (!db->close()) {
        return acknowledged;
      }
      db.reset();
      auto opened = open_disk(disk);
      if (!opened) {
        return acknowledged;
      }
      db.emplace(std::move(*opened));
    } else if (!commit_changes(*db, step.puts, step.removes)) {
      return acknowledged;
    }
    ++acknowledged;
    if (reader_left > 0 && --reader_left == 0) {
      reader.reset();
    }
  }
  (void)db->close();
  return acknowledged;
}

// Whether the header left in `image` says the last commit was two-phase (none when the header
// itself does not decode).
std::optional<bool> last_commit_two_phase(const std::vector<uint8_t>& image) {
  if (image.size() < kDatabaseHeaderSize) {
    return std::nullopt;
  }
  auto header = read_database_header(
      std::span<const uint8_t, kDatabaseHeaderSize>(image.data(), kDatabaseHeaderSize), 4096);
  if (!header) {
    return std::nullopt;
  }
  return header->two_phase_commit;
}

bool valid_progress(const std::vector<double>& p) {
  return p.empty() || p == std::vector<double>{0.0, 0.6, 0.9} ||
         p == std::vector<double>{0.0, 0.3, 0.6, 0.9};
}

TEST(CrashSweepTest, EveryCutGivesTheLastAcknowledgedOrTheInFlightCommit) {
  const std::vector<Model> expected = models();
  // The writes of the whole run without a cut.
  auto whole = std::make_shared<CrashDisk>();
  ASSERT_EQ(run(whole), steps().size());
  const uint64_t total = whole->writes();
  ASSERT_GT(total, 20u);

  size_t repaired = 0;
  size_t in_flight_kept = 0;
  for (uint64_t n = 1; n <= total; ++n) {
    auto disk = std::make_shared<CrashDisk>();
    disk->crash_at_write(n);
    const size_t acknowledged = run(disk);
    ASSERT_TRUE(disk->crashed()) << n;
    for (CrashMode mode : kCrashModes) {
      const auto image = disk->image(mode);
      SCOPED_TRACE(::testing::Message()
                   << "write " << n << " of " << total << ", mode " << static_cast<int>(mode)
                   << ", acknowledged " << acknowledged);
      RepairLog log;
      auto reopened = std::make_shared<CrashDisk>(image);
      auto db = open_disk(reopened, log.settings());
      if (!db) {
        // Only a file whose creation was cut may be refused.
        ASSERT_EQ(acknowledged, 0u) << db.error().text();
        EXPECT_TRUE(db.error().text().find("Not a kelm database") != std::string::npos ||
                    db.error().text().find("failed to fill whole buffer") != std::string::npos)
            << db.error().text();
        continue;
      }
      EXPECT_TRUE(valid_progress(log.progress));
      repaired += !log.progress.empty();
      auto content = read_all(*db);
      ASSERT_TRUE(content) << content.error();
      // After a one-phase commit no saved allocator state is trusted: a file holding data is
      // always rebuilt.
      if (last_commit_two_phase(image) == false && !content->empty()) {
        EXPECT_FALSE(log.progress.empty()) << "a one-phase commit opened without a repair";
      }
      const bool last = *content == expected[acknowledged];
      const bool in_flight =
          acknowledged + 1 < expected.size() && *content == expected[acknowledged + 1];
      ASSERT_TRUE(last || in_flight) << "a mix of commits";
      in_flight_kept += last ? 0 : 1;
      // The database goes on: a commit, a clean close, and a full rebuild that finds every
      // page reached once.
      Model after = *content;
      apply_to(after, {{"after", "cut"}}, {});
      ASSERT_TRUE(commit_changes(*db, {{"after", "cut"}}));
      ASSERT_TRUE(db->close());
      DatabaseSettings check;
      check.force_repair = true;
      auto again =
          open_disk(std::make_shared<CrashDisk>(reopened->image(CrashMode::DropAll)), check);
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(read_all(*again).value(), after);
    }
  }
  EXPECT_GT(repaired, 0u);
  EXPECT_GT(in_flight_kept, 0u);
}

}  // namespace
}  // namespace kelm
