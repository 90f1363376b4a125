/*
 * Keeps the live list of connected peers with their running transfers, plus the totals and a short
 * history of completed sends. The free functions forward to ActivityAccess, which does the work
 * under the feed's two locks, one for peers and one for the history. Adding a peer or beginning a
 * transfer returns a guard that holds the feed by shared pointer and undoes the entry when
 * dropped. Guards refer to peers by id rather than by pointer, so a call for a peer already
 * removed finds no slot and leaves the peer list as it is.
 */
#include "engine/activity.hpp"

#include <algorithm>
#include <utility>

#include "platform/base/time.hpp"

namespace ombrik::engine {

class ActivityAccess {
 public:
  static PeerGuard add(const ActivityPtr& feed, Peer peer) {
    // The counter is atomic and hands out its old value, so ids are unique without the lock and
    // the first peer of a new feed gets 0.
    std::uint64_t id = feed->next.fetch_add(1);
    peer.id = id;
    peer.since = now_secs();
    // Whatever the caller put in these two is discarded: snapshot() computes them from the slot's
    // own map of transfers.
    peer.reading.clear();
    peer.left = 0;
    {
      std::lock_guard lock(feed->peers_mu_);
      feed->peers_[id] = Activity::Slot{std::move(peer), {}};
    }
    return PeerGuard(feed, id);
  }

  static void begin(Activity& feed, std::uint64_t peer, const std::string& path,
                    std::uint64_t bytes) {
    std::lock_guard lock(feed.peers_mu_);
    auto it = feed.peers_.find(peer);
    if (it == feed.peers_.end())
      return;
    // A new path starts at count 0 and becomes 1. Parallel transfers of one path share the entry:
    // begun with 100 and then 60 bytes, it holds count 2 and bytes 60, and a snapshot adds 60
    // once.
    auto& entry = it->second.reading[path];
    entry.count += 1;
    entry.bytes = bytes;
  }

  static void end(Activity& feed, std::uint64_t peer, const std::string& path) {
    std::lock_guard lock(feed.peers_mu_);
    auto it = feed.peers_.find(peer);
    if (it == feed.peers_.end())
      return;
    auto entry = it->second.reading.find(path);
    if (entry == it->second.reading.end())
      return;
    // The path stays listed until its last transfer ends; ending one of two leaves the byte count
    // as the latest begin set it.
    if (entry->second.count <= 1) {
      it->second.reading.erase(entry);
    } else {
      entry->second.count -= 1;
    }
  }

  static void remove(Activity& feed, std::uint64_t peer) {
    std::lock_guard lock(feed.peers_mu_);
    feed.peers_.erase(peer);
  }

  static void add_bytes(Activity& feed, std::uint64_t peer, std::uint64_t n) {
    // Counted before the peer is looked up, so bytes sent to a peer that has just left still reach
    // the total.
    feed.bytes.fetch_add(n);
    std::lock_guard lock(feed.peers_mu_);
    auto it = feed.peers_.find(peer);
    if (it != feed.peers_.end())
      it->second.peer.sent += n;
  }

  static void sent(Activity& feed, std::uint64_t peer, const std::string& path,
                   std::uint64_t size) {
    feed.files.fetch_add(1);
    Sent record;
    {
      // The names are copied out while the slot is locked, since the peer may be removed as soon
      // as the lock is released. The send is then recorded even if that happens.
      std::lock_guard lock(feed.peers_mu_);
      auto it = feed.peers_.find(peer);
      if (it == feed.peers_.end())
        return;
      record.invite = it->second.peer.invite;
      record.share = it->second.peer.share;
      record.family = it->second.peer.family;
    }
    record.path = path;
    record.size = size;
    record.at = now_secs();
    std::lock_guard lock(feed.recent_mu_);
    // Newest goes to the front, so cutting from the back drops the oldest: the 21st send pushes
    // out the first.
    feed.recent_.push_front(std::move(record));
    if (feed.recent_.size() > Activity::kRecentLimit)
      feed.recent_.resize(Activity::kRecentLimit);
  }

  static std::vector<Peer> snapshot(const Activity& feed) {
    std::vector<Peer> out;
    {
      std::lock_guard lock(feed.peers_mu_);
      out.reserve(feed.peers_.size());
      for (const auto& [id, slot] : feed.peers_) {
        Peer peer = slot.peer;
        peer.reading.clear();
        peer.left = 0;
        // The map is ordered by the paths' bytes already.
        for (const auto& [path, reading] : slot.reading) {
          peer.reading.push_back(path);
          peer.left += reading.bytes;
        }
        out.push_back(std::move(peer));
      }
    }
    // The hash map yields peers in no fixed order. `since` counts whole seconds, so peers added in
    // the same second are told apart by id.
    std::sort(out.begin(), out.end(), [](const Peer& a, const Peer& b) {
      return a.since != b.since ? a.since < b.since : a.id < b.id;
    });
    return out;
  }

  static std::vector<Sent> recent(const Activity& feed) {
    std::lock_guard lock(feed.recent_mu_);
    return {feed.recent_.begin(), feed.recent_.end()};
  }

  static void restore(Activity& feed, std::vector<Sent> recent) {
    std::lock_guard lock(feed.recent_mu_);
    feed.recent_.assign(std::make_move_iterator(recent.begin()),
                        std::make_move_iterator(recent.end()));
    if (feed.recent_.size() > Activity::kRecentLimit)
      feed.recent_.resize(Activity::kRecentLimit);
  }
};

Activity::Activity(std::uint64_t files_total, std::uint64_t bytes_total, std::vector<Sent> recent)
    : files(files_total), bytes(bytes_total) {
  ActivityAccess::restore(*this, std::move(recent));
}

PeerGuard::PeerGuard(PeerGuard&& other) noexcept : feed_(std::move(other.feed_)), id_(other.id_) {}

PeerGuard& PeerGuard::operator=(PeerGuard&& other) noexcept {
  // Without this check, a self-move would release the guard's own peer and leave the guard empty.
  if (this != &other) {
    release();
    feed_ = std::move(other.feed_);
    id_ = other.id_;
  }
  return *this;
}

PeerGuard::~PeerGuard() {
  release();
}

void PeerGuard::release() {
  // Emptying feed_ first makes a second release, or the destructor of a moved-from guard, do
  // nothing. The local pointer keeps the feed alive until the removal has returned.
  if (auto feed = std::exchange(feed_, nullptr))
    ActivityAccess::remove(*feed, id_);
}

TransferGuard::TransferGuard(TransferGuard&& other) noexcept
    : feed_(std::move(other.feed_)), peer_(other.peer_), path_(std::move(other.path_)) {}

TransferGuard& TransferGuard::operator=(TransferGuard&& other) noexcept {
  if (this != &other) {
    release();
    feed_ = std::move(other.feed_);
    peer_ = other.peer_;
    path_ = std::move(other.path_);
  }
  return *this;
}

TransferGuard::~TransferGuard() {
  release();
}

void TransferGuard::release() {
  // The peer's guard may be dropped before this one: its slot is then gone, and end() returns
  // without effect.
  if (auto feed = std::exchange(feed_, nullptr))
    ActivityAccess::end(*feed, peer_, path_);
}

PeerGuard add_peer(const ActivityPtr& feed, Peer peer) {
  return ActivityAccess::add(feed, std::move(peer));
}

PeerGuard register_peer(const ActivityPtr& feed, std::string invite, std::string share) {
  Peer peer;
  peer.invite = std::move(invite);
  peer.share = std::move(share);
  peer.family = false;
  return add_peer(feed, std::move(peer));
}

TransferGuard begin_transfer(const ActivityPtr& feed, std::uint64_t peer, std::string path,
                             std::uint64_t bytes) {
  // Must come before the return, which moves `path` into the guard. For an unknown peer nothing is
  // registered, and the guard returned later ends nothing.
  ActivityAccess::begin(*feed, peer, path, bytes);
  return TransferGuard(feed, peer, std::move(path));
}

void add_peer_bytes(Activity& feed, std::uint64_t peer, std::uint64_t n) {
  ActivityAccess::add_bytes(feed, peer, n);
}

void record_sent(Activity& feed, std::uint64_t peer, const std::string& path, std::uint64_t size) {
  ActivityAccess::sent(feed, peer, path, size);
}

std::vector<Peer> activity_snapshot(const Activity& feed) {
  return ActivityAccess::snapshot(feed);
}

std::vector<Sent> recent_sent(const Activity& feed) {
  return ActivityAccess::recent(feed);
}

}  // namespace ombrik::engine
