// Share indexes: what the bytes hold, the bounds of a build, and the cache.
#include "engine/share_index.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/blake3/blake3.hpp"
#include "proto/response.hpp"

namespace ombrik::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run;

std::vector<std::string> names(const ShareIndex& index) {
  auto entries = proto::decode_entry_list(*index.data);
  EXPECT_TRUE(entries.has_value());
  std::vector<std::string> out;
  for (const auto& e : entries.value_or(std::vector<proto::Entry>{}))
    out.push_back(e.name);
  return out;
}

TEST(ShareIndex, EntriesSortedWithoutHiddenNames) {
  testing::TempDir dir;
  testing::write_file(dir / "share" / "b.txt", "b");
  testing::write_file(dir / "share" / "a" / "z.txt", "z");
  testing::write_file(dir / "share" / "a.b", "ab");
  testing::write_file(dir / "share" / ".git" / "config", "hidden");
  testing::write_file(dir / "share" / "a" / ".cache", "hidden");
  testing::write_file(dir / "share" / "bad\xff name", "not UTF-8");
  auto index = build_share_index(dir / "share");
  ASSERT_TRUE(index.has_value()) << index.error().text();
  EXPECT_TRUE(index->complete);
  // By the bytes of the names: a prefix first, and "a.b" before "a/z.txt" ("." is 0x2e, "/" 0x2f).
  EXPECT_EQ(names(*index), (std::vector<std::string>{"a", "a.b", "a/z.txt", "b.txt"}));
  EXPECT_EQ(index->hash, blake3::hash(*index->data));
  EXPECT_EQ(index->folder, dir / "share");
  auto entries = *proto::decode_entry_list(*index->data);
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_EQ(entries[3].version.size, 1u);
}

TEST(ShareIndex, EmptyShareAndMissingFolder) {
  testing::TempDir dir;
  fs::create_directories(dir / "empty");
  auto empty = build_share_index(dir / "empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty->data, (std::vector<std::uint8_t>{0x00}));
  EXPECT_TRUE(empty->complete);
  EXPECT_EQ(empty->hash, blake3::hash(std::vector<std::uint8_t>{0x00}));
  EXPECT_FALSE(build_share_index(dir / "missing").has_value());
}

// The entry limit and the byte limit both end the index early with `complete` false; a share
// with exactly as many entries as the limit is incomplete too.
TEST(ShareIndex, Limits) {
  testing::TempDir dir;
  for (int i = 0; i < 6; ++i)
    testing::write_file(dir / "share" / (std::string(40, 'n') + std::to_string(i)), "x");
  auto full = build_share_index(dir / "share");
  ASSERT_TRUE(full.has_value());
  const auto all = *proto::decode_entry_list(*full->data);
  ASSERT_EQ(all.size(), 6u);
  // The size of an index holding the first `n` entries.
  auto size_of = [&](std::size_t n) {
    return proto::encode_entry_list(std::span(all).first(n)).size();
  };
  struct Case {
    IndexLimits limits;
    std::size_t entries;
    bool complete;
  };
  const Case cases[] = {
      {{100, kMaxIndexSize, 60s}, 6, true},
      {{6, kMaxIndexSize, 60s}, 6, false},
      {{4, kMaxIndexSize, 60s}, 4, false},
      {{100, size_of(6), 60s}, 6, true},
      {{100, size_of(6) - 1, 60s}, 5, false},
      {{100, size_of(4), 60s}, 4, false},
      {{100, 1, 60s}, 0, false},
  };
  for (const auto& c : cases) {
    auto index = build_share_index(dir / "share", c.limits);
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(names(*index).size(), c.entries) << c.limits.entries << " " << c.limits.bytes;
    EXPECT_EQ(index->complete, c.complete) << c.limits.entries << " " << c.limits.bytes;
    EXPECT_LE(index->data->size(), std::max<std::uint64_t>(c.limits.bytes, 1));
  }
}

TEST(ShareIndex, CacheAgeAndFolder) {
  testing::TempDir dir;
  testing::write_file(dir / "one" / "f", "1");
  testing::write_file(dir / "two" / "g", "2");
  IndexCache cache;
  auto first = run(current_share_index(cache, "s", dir / "one"));
  ASSERT_TRUE(first.has_value());
  testing::write_file(dir / "one" / "h", "3");
  auto again = run(current_share_index(cache, "s", dir / "one"));
  EXPECT_EQ(again->data, first->data);  // the same bytes, shared

  // Whole seconds of age: 599 still serves, 600 builds anew.
  struct Case {
    std::chrono::milliseconds age;
    bool rebuilt;
  };
  for (const Case c : {Case{599'500ms, false}, Case{600'000ms, true}}) {
    {
      std::lock_guard lock(cache.mu);
      cache.indexes.at("s") = *first;
      cache.indexes.at("s").built_at = std::chrono::steady_clock::now() - c.age;
    }
    auto got = run(current_share_index(cache, "s", dir / "one"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data != first->data, c.rebuilt) << c.age.count();
    EXPECT_EQ(names(*got).size(), c.rebuilt ? 2u : 1u);
  }

  // Another folder for the share id builds at once; "//two" names the same folder as "/two".
  auto moved = run(current_share_index(cache, "s", dir / "two"));
  EXPECT_EQ(names(*moved), std::vector<std::string>{"g"});
  auto same = run(current_share_index(cache, "s", dir.path().string() + "//two"));
  EXPECT_EQ(same->data, moved->data);

  // A failed build is returned and leaves the cache as it was.
  auto failed = run(current_share_index(cache, "s", dir / "gone"));
  EXPECT_FALSE(failed.has_value());
  std::lock_guard lock(cache.mu);
  EXPECT_EQ(cache.indexes.at("s").data, moved->data);
}

// Requests that find no current index while one is being built wait for that build and answer
// with its index: one build for all of them. The entries of shares no longer offered go.
TEST(ShareIndex, OneBuildPerShareAtATime) {
  testing::TempDir dir;
  // Enough files that a build lasts while every request arrives.
  for (int i = 0; i < 4000; ++i)
    testing::write_file(dir / "share" / std::to_string(i % 40) / std::to_string(i), "x");
  testing::write_file(dir / "other" / "f", "1");
  IndexCache cache;
  constexpr int kRequests = 12;
  std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> data(kRequests);
  std::latch start(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto index = run(current_share_index(cache, "s", dir / "share"));
      ASSERT_TRUE(index.has_value()) << index.error().text();
      data[i] = index->data;
    });
  }
  for (auto& t : threads)
    t.join();
  for (int i = 1; i < kRequests; ++i)
    EXPECT_EQ(data[i].get(), data[0].get()) << "request " << i << " built an index of its own";
  ASSERT_TRUE(run(current_share_index(cache, "t", dir / "other")).has_value());

  forget_share_indexes(cache, {"t"});
  std::lock_guard lock(cache.mu);
  EXPECT_FALSE(cache.indexes.contains("s"));
  EXPECT_TRUE(cache.indexes.contains("t"));
  EXPECT_TRUE(cache.builds.empty());
}

}  // namespace
}  // namespace ombrik::engine
