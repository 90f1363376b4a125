// A set of page numbers in one open-addressed table of their stored forms (linear probing,
// removal by shifting the entries behind back): a lookup reads one or two adjacent words instead
// of following a bucket to a node, which matters for the sets asked once a page on every step of
// a descent.
#pragma once

#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelm/tree_store/page_store/page_number.hpp"

namespace kelm {

// Asks for the line at `at`, as an instruction of its own: the compiler may drop a
// __builtin_prefetch whose address it computes from a vector's members.
inline void prefetch_line(const void* at) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at);
#endif
}

class FlatPageSet {
 public:
  // True when the page was not in the set.
  bool insert(PageNumber page) {
    const uint64_t key = page.to_u64();
    if ((size_ + 1) * 2 > slots_.size()) {
      rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    size_t i = home(key);
    for (; slots_[i] != kFree; i = next(i)) {
      if (slots_[i] == key) {
        return false;
      }
    }
    slots_[i] = key;
    ++size_;
    return true;
  }

  // True when the page was in the set.
  bool erase(PageNumber page) {
    size_t hole = slot_of(page.to_u64());
    if (hole == kAbsent) {
      return false;
    }
    slots_[hole] = kFree;
    --size_;
    for (size_t i = next(hole); slots_[i] != kFree; i = next(i)) {
      // The key may move into the hole when the hole lies between its home and its slot.
      const size_t mask = slots_.size() - 1;
      if (((i - home(slots_[i])) & mask) >= ((i - hole) & mask)) {
        slots_[hole] = std::exchange(slots_[i], kFree);
        hole = i;
      }
    }
    return true;
  }

  bool contains(PageNumber page) const { return slot_of(page.to_u64()) != kAbsent; }
  // Asks for the slot a lookup of `page` starts at.
  void prefetch(PageNumber page) const noexcept {
    if (!slots_.empty()) {
      prefetch_line(slots_.data() + home(page.to_u64()));
    }
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    slots_.clear();
    size_ = 0;
  }

  // f(page) for every page, in table order.
  template <class F>
  void for_each(F&& f) const {
    for (uint64_t key : slots_) {
      if (key != kFree) {
        f(page_number_from_u64(key));
      }
    }
  }

 private:
  // No page has this stored form: its order bits say 31, above any page's.
  static constexpr uint64_t kFree = ~uint64_t{0};
  static constexpr size_t kAbsent = ~size_t{0};

  size_t home(uint64_t key) const noexcept {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 20) & (slots_.size() - 1);
  }
  size_t next(size_t i) const noexcept { return (i + 1) & (slots_.size() - 1); }

  size_t slot_of(uint64_t key) const {
    if (slots_.empty()) {
      return kAbsent;
    }
    for (size_t i = home(key); slots_[i] != kFree; i = next(i)) {
      if (slots_[i] == key) {
        return i;
      }
    }
    return kAbsent;
  }

  void rehash(size_t capacity) {
    std::vector<uint64_t> old = std::exchange(slots_, std::vector<uint64_t>(capacity, kFree));
    size_ = 0;
    for (uint64_t key : old) {
      if (key != kFree) {
        size_t i = home(key);
        while (slots_[i] != kFree) {
          i = next(i);
        }
        slots_[i] = key;
        ++size_;
      }
    }
  }

  std::vector<uint64_t> slots_;  // a power of two of them, at most half used
  size_t size_ = 0;
};

}  // namespace kelm
