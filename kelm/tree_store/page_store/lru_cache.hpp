// A map of pages by file offset with second-chance eviction: each entry carries an accessed
// mark, and the queue of insertions gives marked entries one more round before they go.
// No locking of its own; the cached file guards each one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace kelm {

template <class V>
class LruCache {
 public:
  struct Entry {
    Entry(V v, uint32_t g) : value(std::move(v)), generation(g) {}
    V value;
    // Set by lookups, which may run under a shared lock.
    mutable std::atomic<bool> accessed{false};
    uint32_t generation;
  };

  // Inserts `value` at `offset`; an existing entry loses its mark and its old value is
  // returned.
  std::optional<V> insert(uint64_t offset, V value) {
    auto it = map_.find(offset);
    if (it != map_.end()) {
      it->second.accessed.store(false, std::memory_order_relaxed);
      return std::exchange(it->second.value, std::move(value));
    }
    const uint32_t generation = next_generation_++;
    map_.try_emplace(offset, std::move(value), generation);
    queue_.emplace_back(offset, generation);
    return std::nullopt;
  }

  // The entry at `offset`, marked accessed; null when absent.
  const Entry* get(uint64_t offset) const {
    auto it = map_.find(offset);
    if (it == map_.end()) {
      return nullptr;
    }
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second;
  }
  Entry* get_mut(uint64_t offset) {
    auto it = map_.find(offset);
    if (it == map_.end()) {
      return nullptr;
    }
    it->second.accessed.store(true, std::memory_order_relaxed);
    return &it->second;
  }
  bool contains(uint64_t offset) const { return map_.contains(offset); }

  // Removes and returns the oldest entry that was not accessed since it last came round.
  std::optional<std::pair<uint64_t, V>> pop_lowest_priority() {
    if (map_.empty()) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const auto [offset, generation] = queue_.front();
      queue_.pop_front();
      auto it = map_.find(offset);
      if (it == map_.end() || it->second.generation != generation) {
        continue;
      }
      if (it->second.accessed.exchange(false, std::memory_order_relaxed)) {
        queue_.emplace_back(offset, generation);
        continue;
      }
      std::pair<uint64_t, V> out{offset, std::move(it->second.value)};
      map_.erase(it);
      return out;
    }
    return std::nullopt;
  }

  // Removes the entry at `offset`, keeping the queue within about twice the entries.
  std::optional<V> remove(uint64_t offset) {
    auto it = map_.find(offset);
    if (it == map_.end()) {
      return std::nullopt;
    }
    std::optional<V> value(std::move(it->second.value));
    map_.erase(it);
    if (queue_.size() > 2 * map_.size()) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const auto [o, g] = queue_.front();
        queue_.pop_front();
        auto live = map_.find(o);
        if (live != map_.end() && live->second.generation == g) {
          live->second.accessed.store(false, std::memory_order_relaxed);
          queue_.emplace_back(o, g);
        }
      }
    }
    return value;
  }

  void clear() {
    map_.clear();
    queue_.clear();
  }

  size_t size() const { return map_.size(); }
  size_t queue_size() const { return queue_.size(); }

  // Visits every entry in map order: f(offset, Entry&).
  template <class F>
  void for_each(F&& f) {
    for (auto& [offset, entry] : map_) {
      f(offset, entry);
    }
  }

 private:
  // Offsets are multiples of the page size; mixing them spreads the buckets.
  struct OffsetHash {
    size_t operator()(uint64_t v) const noexcept {
      return static_cast<size_t>((v * 0x9E3779B97F4A7C15ull) >> 17);
    }
  };

  std::unordered_map<uint64_t, Entry, OffsetHash> map_;
  // (offset, generation) in insertion order; pairs whose entry is gone or replaced are stale.
  std::deque<std::pair<uint64_t, uint32_t>> queue_;
  uint32_t next_generation_ = 0;
};

}  // namespace kelm
