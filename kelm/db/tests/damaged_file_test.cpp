// A damaged database file gives errors, never a stopped process: every 512th byte of a small
// database, cleanly closed or left for repair, is flipped in turn; the file is opened (and once
// more with a forced repair), read whole, written and closed, whatever each step answers.
#include <gtest/gtest.h>

#include "kelm/db/tests/db_test_support.hpp"

namespace kelm {
namespace {

using namespace kelm::testing;

// A database of two tables; `clean` closes it, else it is left as a process that stopped.
std::vector<uint8_t> small_database(bool clean) {
  auto disk = std::make_shared<CrashDisk>();
  auto db = open_disk(disk);
  EXPECT_TRUE(db);
  EXPECT_TRUE(commit_changes(*db, entries(0, 120, 40, 'a')));
  EXPECT_TRUE(commit_changes(*db, entries(60, 30, 300, 'b'), {"k3", "k4"}));
  {
    auto txn = db->begin_write();
    EXPECT_TRUE(txn);
    {
      auto other = txn->open_table<BytesType, BytesType>("other");
      EXPECT_TRUE(other);
      EXPECT_TRUE(other->insert(bytes_of("x"), bytes_of(std::string(5000, 'x'))));
    }
    EXPECT_TRUE(txn->commit());
  }
  auto image = disk->image(CrashMode::DropAll);
  if (clean) {
    EXPECT_TRUE(db->close());
    image = disk->image(CrashMode::DropAll);
  }
  return image;
}

// Opens, reads everything, writes and closes; only errors may come back.
void exercise(std::vector<uint8_t> file, bool force_repair) {
  DatabaseSettings settings;
  settings.force_repair = force_repair;
  auto disk = std::make_shared<CrashDisk>(std::move(file));
  auto db = Database::open_or_create(std::make_unique<CrashBackend>(disk), false, settings);
  if (!db) {
    return;
  }
  if (auto txn = db->begin_read()) {
    if (auto names = txn->list_tables()) {
      for (const std::string& name : *names) {
        auto table = txn->open_table<BytesType, BytesType>(name);
        if (!table) {
          continue;
        }
        auto range = table->range(KeyBound::unbounded(), KeyBound::unbounded());
        for (int i = 0; i < 10000; ++i) {
          auto entry = range.next(i % 2 == 0 ? RangeSide::Front : RangeSide::Back);
          if (!entry || !*entry) {
            break;
          }
        }
        (void)table->get(bytes_of("k10"));
      }
    }
  }
  (void)commit_changes(*db, {{"k10", "changed"}, {"new", std::string(3000, 'n')}}, {"k11"});
  (void)db->close();
}

TEST(DamagedFileTest, FlippedBytesGiveErrorsNotAStop) {
  for (bool clean : {true, false}) {
    const std::vector<uint8_t> file = small_database(clean);
    for (size_t offset = 0; offset < file.size(); offset += 512) {
      SCOPED_TRACE(::testing::Message()
                   << (clean ? "closed" : "dropped") << " file, byte " << offset);
      std::vector<uint8_t> damaged = file;
      damaged[offset] ^= 0x5A;
      exercise(damaged, false);
      exercise(damaged, true);
    }
  }
}

}  // namespace
}  // namespace kelm
