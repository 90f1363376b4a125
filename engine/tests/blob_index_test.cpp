/*
 * Checks the blob index without a blob store: the JSON text its records are written to and read
 * from, and the rules that decide which records are dropped, still current or visible to a member.
 * Records are built in memory and passed straight to the functions under test. Only the tests of
 * currency and of stale records need a real file, because a record with a file is current only
 * while the version it has `seen` matches the one on disk. Pruning changes the list it is given
 * and returns the tags of what it dropped.
 */
#include "engine/blob_index.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "engine/fs.hpp"
#include "engine/tests/temp_dir.hpp"

namespace ombrik::engine {
namespace {

using blobs::Item;
using testing::TempDir;

constexpr std::string_view kAlice =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kBob =
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A record of a copy kept for kBob: it has an owner and no file, so whether it is current depends
// on `complete` alone. The hash is taken from the tag, so records with different tags also differ
// in their hash.
Item fetched(std::string tag, std::uint64_t used, bool complete = true) {
  Item item;
  item.tag = std::move(tag);
  item.hash = ovra_blobs::Hash::of(std::string_view(item.tag));
  item.size = 10;
  item.owner = std::string(kBob);
  item.path = "s1/a.txt";
  item.groups = {"G1"};
  item.complete = complete;
  item.used = used;
  return item;
}

// The version a file has now, as the currency check reads it.
proto::Version version_of(const std::filesystem::path& path) {
  struct ::stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {static_cast<std::uint64_t>(st.st_size), mtime_ns(st)};
}

TEST(BlobIndexFile, CompactJsonInFieldOrder) {
  Item own;
  own.tag = "ombrik-00000000000000ff";
  own.hash = ovra_blobs::Hash(ovra_blobs::Hash::Bytes{1, 2, 3});
  own.size = 5;
  own.file = "/home/me/Photos/a b.jpg";
  own.seen = {5, 1'700'000'000'123'456'789};
  own.path = "s1/a b.jpg";
  own.version = own.seen;
  own.groups = {"G1", "G2"};
  own.complete = true;
  own.used = 1'700'000'000;
  Item kept = fetched("ombrik-0000000000000001", 7, false);
  kept.hash = ovra_blobs::Hash();

  auto text = write_blob_index_json(std::vector{own, kept});
  ASSERT_TRUE(text);
  // A hash is written as 32 numbers: the expected text spells out the first three and these 29
  // follow. The second record has a default hash, which is all zeros.
  const std::string zeros29 = "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0";
  EXPECT_EQ(*text,
            "[{\"tag\":\"ombrik-00000000000000ff\",\"hash\":[1,2,3," + zeros29 +
                "],\"size\":5,\"file\":\"/home/me/Photos/a b.jpg\",\"seen\":{\"size\":5,"
                "\"mtime_ns\":1700000000123456789},\"owner\":\"\",\"path\":\"s1/a b.jpg\","
                "\"version\":{\"size\":5,\"mtime_ns\":1700000000123456789},\"groups\":[\"G1\","
                "\"G2\"],\"complete\":true,\"used\":1700000000},"
                "{\"tag\":\"ombrik-0000000000000001\",\"hash\":[0,0,0," +
                zeros29 +
                "],\"size\":10,\"file\":null,\"seen\":{\"size\":0,\"mtime_ns\":0},\"owner\":\"" +
                std::string(kBob) +
                "\",\"path\":\"s1/a.txt\",\"version\":{\"size\":0,\"mtime_ns\":0},"
                "\"groups\":[\"G1\"],\"complete\":false,\"used\":7}]");

  auto back = read_blob_index_json(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (std::vector{own, kept}));
  EXPECT_EQ(*write_blob_index_json({}), "[]");
}

TEST(BlobIndexFile, EveryKeyIsRequired) {
  auto text = *write_blob_index_json(std::vector{fetched("t", 1)});
  struct Case {
    std::string from, to, error;
  };
  // Each case does one piece of damage to a valid text. The third puts a number in front of the
  // hash, which makes it 33 numbers long, and the reader stops at the one too many.
  const Case cases[] = {
      {R"("used":1)", R"("usedx":1)", "missing field `used`"},
      {R"("complete":true,)", "", "missing field `complete`"},
      {R"("hash":[)", R"("hash":[1,)", "trailing characters"},
      {R"("size":10)", R"("size":-1)", "invalid value: integer `-1`, expected u64"},
      {R"("groups":["G1"])", R"("groups":"G1")",
       "invalid type: string \"G1\", expected a sequence"},
  };
  for (const auto& c : cases) {
    std::string broken = text;
    // If `from` were not in the text, find would give npos and replace would throw, so a case that
    // no longer fits the format cannot pass unnoticed.
    broken.replace(broken.find(c.from), c.from.size(), c.to);
    auto read = read_blob_index_json(broken);
    ASSERT_FALSE(read) << c.from;
    EXPECT_NE(read.error().text().find(c.error), std::string::npos) << read.error().text();
  }
}

TEST(BlobIndexFile, FileThatIsNotUtf8FailsTheWholeText) {
  Item item = fetched("t", 1);
  // The byte 0xff occurs in no valid UTF-8 text, but a POSIX file name may hold it.
  item.file = std::filesystem::path(std::string("/tmp/\xff.bin"));
  auto text = write_blob_index_json(std::vector{item});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "path contains invalid UTF-8 characters");
}

TEST(BlobIndexRules, PruneKeepsTheNewest500InUseOrder) {
  std::vector<Item> items;
  // `used` runs from 100 to 349 twice, and t500 begins a third round at 100. The ties show that
  // records of equal age keep their order: once t0 is gone, t250 comes first.
  for (int i = 0; i < 501; ++i)
    items.push_back(fetched(fmt::format("t{}", i), 100 + static_cast<std::uint64_t>(i % 250)));
  // t0 and t250 share the smallest `used`; t0 came first, so it goes.
  auto dropped = prune_blob_items(items, 1000);
  EXPECT_EQ(dropped, std::vector<std::string>{"t0"});
  ASSERT_EQ(items.size(), 500u);
  EXPECT_EQ(items[0].tag, "t250");
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(),
                             [](const Item& a, const Item& b) { return a.used < b.used; }));
}

TEST(BlobIndexRules, IncompleteRecordsLastSevenDays) {
  const std::uint64_t used = 1'000'000;
  // The limit itself is already too old: one second before it the record stays, at exactly
  // kIncompleteKeepSecs it goes.
  for (auto [now, kept] : {std::pair{used + kIncompleteKeepSecs - 1, true},
                           std::pair{used + kIncompleteKeepSecs, false}}) {
    std::vector<Item> items{fetched("waiting", used, false)};
    auto dropped = prune_blob_items(items, now);
    EXPECT_EQ(items.size(), kept ? 1u : 0u) << now;
    EXPECT_EQ(dropped.size(), kept ? 0u : 1u);
  }
}

TEST(BlobIndexRules, StaleBeforeOldAndDroppedInListOrder) {
  TempDir dir;
  testing::write_file(dir / "f", "hello");
  Item own;
  own.tag = "own";
  own.file = dir / "f";
  own.seen = version_of(dir / "f");
  own.complete = true;
  own.used = 50;
  std::vector<Item> items{fetched("b", 20, false), own, fetched("a", 10, false)};

  // One nanosecond later is another version: the record is no longer current.
  EXPECT_TRUE(blob_item_is_current(items[1]));
  // The access time is left alone; the second entry is the new modification time, split into whole
  // seconds and the nanoseconds that remain, as utimensat takes it.
  struct ::timespec times[2] = {{0, UTIME_OMIT}, {}};
  times[1].tv_sec = static_cast<time_t>(own.seen.mtime_ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(own.seen.mtime_ns % 1'000'000'000 + 1);
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  EXPECT_FALSE(blob_item_is_current(items[1]));

  // At this time "a" (used at 10) has just reached the limit, while "b" (used at 20) has 10
  // seconds left. "own" is complete and recent but goes because its file changed. The tags come
  // back in the order of `used`, 10 before 50, although "own" stood before "a" in the list passed
  // in.
  auto dropped = prune_blob_items(items, 10 + kIncompleteKeepSecs);
  EXPECT_EQ(dropped, (std::vector<std::string>{"a", "own"}));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].tag, "b");
}

TEST(BlobIndexRules, Currency) {
  TempDir dir;
  testing::write_file(dir / "f", "hello");
  Item item;
  item.complete = true;
  EXPECT_TRUE(blob_item_is_current(item)) << "no file: current once complete";
  item.complete = false;
  EXPECT_FALSE(blob_item_is_current(item));

  item.complete = true;
  item.file = dir / "f";
  item.seen = version_of(dir / "f");
  EXPECT_TRUE(blob_item_is_current(item));
  item.seen.size = 4;
  EXPECT_FALSE(blob_item_is_current(item));
  item.file = dir.path();  // a folder is not a regular file
  // `seen` is the folder's true version, so only the check for a regular file can refuse this
  // record.
  item.seen = version_of(dir.path());
  EXPECT_FALSE(blob_item_is_current(item));
  item.file = dir / "gone";
  EXPECT_FALSE(blob_item_is_current(item));
}

TEST(BlobIndexRules, Visibility) {
  Registry registry;
  // The flag tells whether the share is offered to families, and the last list names the groups it
  // is for; an empty list means every group, as `anyone` shows.
  Share visible{"s1", "Docs", "/srv/docs", 0, true, {"G1"}};
  Share hidden{"s2", "Private", "/srv/private", 0, false, {}};
  Share anyone{"s3", "Open", "/srv/open", 0, true, {}};
  registry.shares = {visible, hidden, anyone};
  auto member = [](std::string name, std::string_view node) {
    Member m;
    m.name = std::move(name);
    m.node = std::string(node);
    return m;
  };
  // "Nobody" has an empty id, so a plain comparison would find an empty member id in G1. The two
  // cases with an empty id make sure that it matches nobody.
  Family g1{"One", "G1", false, {member("Alice", kAlice), member("Nobody", "")}};
  Family g2{"Two", "G2", false, {member("Bob", kBob)}};
  registry.families = {g1, g2};

  auto own = [](std::string path) {
    Item item;
    item.path = std::move(path);
    return item;
  };
  auto kept = [](std::vector<std::string> groups) {
    Item item = fetched("k", 1);
    item.groups = std::move(groups);
    return item;
  };
  struct Case {
    const char* name;
    Item item;
    std::string_view member;
    bool visible;
  };
  // An own record is judged by the share its path begins with, a kept one by its groups and their
  // members. An empty list therefore means opposite things: every group for a share, nobody for a
  // kept copy.
  const Case cases[] = {
      {"own, share of the member's group", own("s1/a.txt"), kAlice, true},
      {"own, share of another group", own("s1/a.txt"), kBob, false},
      {"own, share not offered to families", own("s2/a.txt"), kAlice, false},
      {"own, share for every group", own("s3/x/y"), kBob, true},
      {"own, path without a slash names the share", own("s3"), kBob, true},
      {"own, unknown share", own("s9/a"), kAlice, false},
      {"kept, group lists the member", kept({"G2"}), kBob, true},
      {"kept, group without the member", kept({"G1"}), kBob, false},
      {"kept, no groups", kept({}), kBob, false},
      {"kept, unknown group", kept({"G7"}), kBob, false},
      {"empty member id", kept({"G1"}), "", false},
      {"own, empty member id", own("s3/a"), "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(blob_item_visible_to(registry, c.item, c.member), c.visible) << c.name;
}

TEST(BlobIndexRules, PathInShare) {
  // The cut is after the first slash only. Without a slash the whole text comes back, and with
  // nothing behind the slash the result is empty.
  EXPECT_EQ(blob_path_in_share("s1/a/b.txt"), "a/b.txt");
  EXPECT_EQ(blob_path_in_share("s1"), "s1");
  EXPECT_EQ(blob_path_in_share("s1/"), "");
}

}  // namespace
}  // namespace ombrik::engine
