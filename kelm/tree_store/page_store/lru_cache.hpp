// A map of pages by file offset with second-chance eviction: each entry carries an accessed
// mark, and the queue of insertions gives marked entries one more round before they go.
// No locking of its own; the cached file guards each one.
//
// The entries sit in one open-addressed table (linear probing, removal by shifting the entries
// behind back), so that a lookup reads one or two adjacent slots instead of following a bucket
// to a node: with a cache much larger than the processor's, every lookup of a cold page would
// otherwise wait twice on memory before it even reaches the page.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

namespace kelm {

template <class V>
class LruCache {
 public:
  struct Entry {
    Entry(V v, uint32_t g) : value(std::move(v)), generation(g) {}
    V value;
    // Set by lookups, which may run under a shared lock: accessed through atomic_ref only.
    mutable bool accessed = false;
    uint32_t generation;

    void mark(bool on) const noexcept {
      std::atomic_ref<bool>(accessed).store(on, std::memory_order_relaxed);
    }
    bool take_mark() const noexcept {
      return std::atomic_ref<bool>(accessed).exchange(false, std::memory_order_relaxed);
    }
  };

  // Inserts `value` at `offset`; an existing entry loses its mark and its old value is
  // returned.
  std::optional<V> insert(uint64_t offset, V value) {
    if (Slot* slot = find(offset)) {
      slot->entry->mark(false);
      return std::exchange(slot->entry->value, std::move(value));
    }
    if ((size_ + 1) * 4 > slots_.size() * 3) {
      rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    const uint32_t generation = next_generation_++;
    place(offset, Entry(std::move(value), generation));
    queue_.emplace_back(offset, generation);
    return std::nullopt;
  }

  // The entry at `offset`, marked accessed; null when absent. Valid until the next change.
  const Entry* get(uint64_t offset) const {
    const Slot* slot = find(offset);
    if (slot == nullptr) {
      return nullptr;
    }
    slot->entry->mark(true);
    return &*slot->entry;
  }
  Entry* get_mut(uint64_t offset) {
    Slot* slot = find(offset);
    if (slot == nullptr) {
      return nullptr;
    }
    slot->entry->mark(true);
    return &*slot->entry;
  }
  bool contains(uint64_t offset) const { return find(offset) != nullptr; }

  // Removes and returns the oldest entry that was not accessed since it last came round.
  std::optional<std::pair<uint64_t, V>> pop_lowest_priority() {
    if (size_ == 0) {
      queue_.clear();
      return std::nullopt;
    }
    while (!queue_.empty()) {
      const auto [offset, generation] = queue_.front();
      queue_.pop_front();
      Slot* slot = find(offset);
      if (slot == nullptr || slot->entry->generation != generation) {
        continue;
      }
      if (slot->entry->take_mark()) {
        queue_.emplace_back(offset, generation);
        continue;
      }
      std::pair<uint64_t, V> out{offset, std::move(slot->entry->value)};
      erase(slot);
      return out;
    }
    return std::nullopt;
  }

  // Removes the entry at `offset`, keeping the queue within about twice the entries.
  std::optional<V> remove(uint64_t offset) {
    Slot* slot = find(offset);
    if (slot == nullptr) {
      return std::nullopt;
    }
    std::optional<V> value(std::move(slot->entry->value));
    erase(slot);
    if (queue_.size() > 2 * size_) {
      for (int i = 0; i < 2 && !queue_.empty(); ++i) {
        const auto [o, g] = queue_.front();
        queue_.pop_front();
        Slot* live = find(o);
        if (live != nullptr && live->entry->generation == g) {
          live->entry->mark(false);
          queue_.emplace_back(o, g);
        }
      }
    }
    return value;
  }

  void clear() {
    slots_.clear();
    size_ = 0;
    queue_.clear();
  }

  size_t size() const { return size_; }
  size_t queue_size() const { return queue_.size(); }

  // Visits every entry in table order: f(offset, Entry&).
  template <class F>
  void for_each(F&& f) {
    for (Slot& slot : slots_) {
      if (slot.entry) {
        f(slot.offset, *slot.entry);
      }
    }
  }

 private:
  struct Slot {
    uint64_t offset = 0;
    std::optional<Entry> entry;  // empty: a free slot
  };

  // Offsets are multiples of the page size; mixing them spreads the slots.
  size_t home(uint64_t offset) const noexcept {
    return static_cast<size_t>((offset * 0x9E3779B97F4A7C15ull) >> 17) & (slots_.size() - 1);
  }

  const Slot* find(uint64_t offset) const {
    if (slots_.empty()) {
      return nullptr;
    }
    for (size_t i = home(offset);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (!slot.entry) {
        return nullptr;
      }
      if (slot.offset == offset) {
        return &slot;
      }
    }
  }
  Slot* find(uint64_t offset) {
    return const_cast<Slot*>(static_cast<const LruCache*>(this)->find(offset));
  }

  // Puts an entry for an absent offset into the first free slot from its home; the table has
  // room.
  void place(uint64_t offset, Entry entry) {
    size_t i = home(offset);
    while (slots_[i].entry) {
      i = (i + 1) & (slots_.size() - 1);
    }
    slots_[i].offset = offset;
    slots_[i].entry.emplace(std::move(entry));
    ++size_;
  }

  // Frees `slot`, moving back the entries behind it that would otherwise no longer be found.
  void erase(Slot* slot) {
    const size_t mask = slots_.size() - 1;
    size_t hole = static_cast<size_t>(slot - slots_.data());
    slots_[hole].entry.reset();
    --size_;
    for (size_t i = (hole + 1) & mask; slots_[i].entry; i = (i + 1) & mask) {
      const size_t want = home(slots_[i].offset);
      // The entry may move into the hole when the hole lies between its home and its slot.
      if (((i - want) & mask) >= ((i - hole) & mask)) {
        slots_[hole].offset = slots_[i].offset;
        slots_[hole].entry = std::move(slots_[i].entry);
        slots_[i].entry.reset();
        hole = i;
      }
    }
  }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(std::bit_ceil(capacity)));
    size_ = 0;
    for (Slot& slot : old) {
      if (slot.entry) {
        place(slot.offset, std::move(*slot.entry));
      }
    }
  }

  std::vector<Slot> slots_;  // a power of two of them, at most three quarters used
  size_t size_ = 0;
  // (offset, generation) in insertion order; pairs whose entry is gone or replaced are stale.
  std::deque<std::pair<uint64_t, uint32_t>> queue_;
  uint32_t next_generation_ = 0;
};

}  // namespace kelm
