/*
 * Exercises the activity feed through its free functions: peers are registered on a shared
 * Activity, transfers and sent bytes are reported by peer id, and snapshots of the feed are
 * compared with what was reported. Each test builds a feed of its own, so none sees the peers or
 * totals of another. A snapshot lists a peer or a path being read only while a guard for it lives,
 * so the guards are kept in named variables and ended on purpose, by a reset or a move into an
 * inner scope.
 */
#include "engine/activity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

namespace ombrik::engine {
namespace {

TEST(Activity, PeersGetIncreasingIdsAndLeaveWithTheirGuard) {
  auto feed = std::make_shared<Activity>();
  auto first = register_peer(feed, "invite", "share");
  auto second = register_peer(feed, "other", "share");
  EXPECT_EQ(first.id(), 0u);
  EXPECT_EQ(second.id(), 1u);
  auto peers = activity_snapshot(*feed);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].id, 0u);
  EXPECT_EQ(peers[0].invite, "invite");
  EXPECT_FALSE(peers[0].family);
  EXPECT_EQ(peers[1].id, 1u);
  { PeerGuard gone = std::move(first); }
  peers = activity_snapshot(*feed);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id, 1u);
  // Identifiers are not reused.
  EXPECT_EQ(register_peer(feed, "x", "y").id(), 2u);
}

TEST(Activity, TransfersOfOnePathAreCounted) {
  auto feed = std::make_shared<Activity>();
  auto peer = register_peer(feed, "i", "s");
  auto snapshot = [&] { return activity_snapshot(*feed).at(0); };
  EXPECT_TRUE(snapshot().reading.empty());
  EXPECT_EQ(snapshot().left, 0u);

  std::optional<TransferGuard> one = begin_transfer(feed, peer.id(), "b/file", 100);
  std::optional<TransferGuard> two = begin_transfer(feed, peer.id(), "b/file", 40);
  auto other = begin_transfer(feed, peer.id(), "a/file", 7);
  // One entry per path, sorted; the later byte count replaces the earlier.
  EXPECT_EQ(snapshot().reading, (std::vector<std::string>{"a/file", "b/file"}));
  // 40 + 7: the 100 given first for b/file no longer counts.
  EXPECT_EQ(snapshot().left, 47u);
  one.reset();
  EXPECT_EQ(snapshot().reading, (std::vector<std::string>{"a/file", "b/file"}));
  two.reset();
  EXPECT_EQ(snapshot().reading, (std::vector<std::string>{"a/file"}));
}

TEST(Activity, SentBytesAndFiles) {
  // The feed starts with 5 files and 1000 bytes, so that the sums below (6 and 1010) tell adding
  // to the totals from setting them.
  auto feed = std::make_shared<Activity>(5, 1000, std::vector<Sent>{});
  auto peer = register_peer(feed, "inv", "sh");
  add_peer_bytes(*feed, peer.id(), 10);
  // Counts the file but not its bytes: the total grows by the 10 of add_peer_bytes, not by 20.
  record_sent(*feed, peer.id(), "f", 10);
  EXPECT_EQ(feed->bytes.load(), 1010u);
  EXPECT_EQ(feed->files.load(), 6u);
  EXPECT_EQ(activity_snapshot(*feed).at(0).sent, 10u);
  auto recent = recent_sent(*feed);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].invite, "inv");
  EXPECT_EQ(recent[0].share, "sh");
  EXPECT_EQ(recent[0].path, "f");
  EXPECT_EQ(recent[0].size, 10u);

  // After the peer left: the totals grow, the recent list does not.
  auto id = peer.id();
  { PeerGuard gone = std::move(peer); }
  add_peer_bytes(*feed, id, 5);
  record_sent(*feed, id, "g", 5);
  auto late = begin_transfer(feed, id, "g", 5);
  EXPECT_EQ(feed->bytes.load(), 1015u);
  EXPECT_EQ(feed->files.load(), 7u);
  EXPECT_EQ(recent_sent(*feed).size(), 1u);
}

TEST(Activity, RecentKeepsTheTwentyLatest) {
  auto feed = std::make_shared<Activity>();
  Peer member;
  member.invite = "Alice";
  member.family = true;
  auto peer = add_peer(feed, member);
  // One file more than the list holds, so f0 falls out; what is left runs from the newest, f20,
  // down to f1.
  for (int i = 0; i < 21; ++i)
    record_sent(*feed, peer.id(), fmt::format("f{}", i), 1);
  auto recent = recent_sent(*feed);
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().path, "f20");
  EXPECT_EQ(recent.back().path, "f1");
  EXPECT_TRUE(recent.front().family);
}

}  // namespace
}  // namespace ombrik::engine
