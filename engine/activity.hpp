// The activity feed: who is connected to this computer now, the files being sent to each peer,
// the running totals of files and bytes sent, and the latest completed sends. It lives in memory
// only; the application owns it, restores the totals at start and reads snapshots of it.
//
// Every operation is short and safe from any thread. An operation on a peer that has left does
// nothing beyond counting `files` and `bytes`.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrik::engine {

// One connected guest or family member.
struct Peer {
  std::uint64_t id = 0;
  std::string invite;  // for a guest, the invitation's name; for a member, the member's name
  std::string share;   // for a guest, the share's name
  std::uint64_t since = 0;
  std::uint64_t sent = 0;
  std::vector<std::string> reading;  // in snapshots: paths being sent now, sorted
  std::uint64_t left = 0;            // in snapshots: bytes left of the transfers in progress
  bool family = false;
  bool operator==(const Peer&) const = default;
};

// One completed send.
struct Sent {
  std::string invite;
  std::string share;
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t at = 0;
  bool family = false;
  bool operator==(const Sent&) const = default;
};

class Activity {
 public:
  // The most sends kept in the recent list.
  static constexpr std::size_t kRecentLimit = 20;

  Activity() = default;
  // A feed restored from the application's files: the totals and the recent list, newest first.
  Activity(std::uint64_t files, std::uint64_t bytes, std::vector<Sent> recent);
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;

  // The identifier that the next added peer receives.
  std::atomic<std::uint64_t> next{0};
  // Completed file sends and bytes sent, to all peers.
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> bytes{0};

 private:
  friend class PeerGuard;
  friend class TransferGuard;
  friend class ActivityAccess;

  struct Reading {
    std::uint32_t count = 0;
    std::uint64_t bytes = 0;
  };
  struct Slot {
    Peer peer;
    std::map<std::string, Reading> reading;
  };

  // Guarded by peers_mu_; record_sent takes it and recent_mu_ one after the other, never both.
  mutable std::mutex peers_mu_;
  std::unordered_map<std::uint64_t, Slot> peers_;
  mutable std::mutex recent_mu_;
  std::deque<Sent> recent_;
};

using ActivityPtr = std::shared_ptr<Activity>;

// Keeps a peer in the feed; dropping it removes the peer and its transfers.
class PeerGuard {
 public:
  PeerGuard(ActivityPtr feed, std::uint64_t id) : feed_(std::move(feed)), id_(id) {}
  PeerGuard(PeerGuard&& other) noexcept;
  PeerGuard& operator=(PeerGuard&& other) noexcept;
  ~PeerGuard();

  std::uint64_t id() const noexcept { return id_; }

 private:
  void release();
  ActivityPtr feed_;  // null once moved from
  std::uint64_t id_;
};

// Keeps one transfer of `path` to a peer in the feed; dropping it ends the transfer.
class TransferGuard {
 public:
  TransferGuard(ActivityPtr feed, std::uint64_t peer, std::string path)
      : feed_(std::move(feed)), peer_(peer), path_(std::move(path)) {}
  TransferGuard(TransferGuard&& other) noexcept;
  TransferGuard& operator=(TransferGuard&& other) noexcept;
  ~TransferGuard();

 private:
  void release();
  ActivityPtr feed_;  // null once moved from
  std::uint64_t peer_;
  std::string path_;
};

// Adds `peer` (its invite, share and family set by the caller) with the next id and since = now.
PeerGuard add_peer(const ActivityPtr& feed, Peer peer);
// add_peer for a guest.
PeerGuard register_peer(const ActivityPtr& feed, std::string invite, std::string share);
// Counts one more transfer of `path` to `peer`; its byte count becomes `bytes`.
TransferGuard begin_transfer(const ActivityPtr& feed, std::uint64_t peer, std::string path,
                             std::uint64_t bytes);
// `n` more bytes sent, to the totals and to the peer.
void add_peer_bytes(Activity& feed, std::uint64_t peer, std::uint64_t n);
// One more file sent; enters the recent list when the peer is still connected.
void record_sent(Activity& feed, std::uint64_t peer, const std::string& path, std::uint64_t size);
// The peers connected now, ordered by since, then id.
std::vector<Peer> activity_snapshot(const Activity& feed);
// The recent sends, newest first.
std::vector<Sent> recent_sent(const Activity& feed);

}  // namespace ombrik::engine
