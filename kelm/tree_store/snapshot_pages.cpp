/*
 * Keeps pages in a fixed hash table that threads search and fill without locks. Both operations
 * walk at most kProbes slots from the key's home, wrapping at the end. Slots go from free to
 * claimed to published and are not freed again, so a search may stop at a free one.
 */
#include "kelm/tree_store/snapshot_pages.hpp"

#include <bit>

namespace kelm {

SnapshotPages::SnapshotPages(size_t capacity)
    : slots_(std::make_unique<Slot[]>(std::bit_ceil(capacity))),
      mask_(std::bit_ceil(capacity) - 1) {}

size_t SnapshotPages::home(uint64_t key) const noexcept {
  return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 24) & mask_;
}

const ReadOnlyPage* SnapshotPages::find(PageNumber number) const noexcept {
  // Adding one keeps page number 0 apart from the free mark.
  const uint64_t key = number.to_u64() + 1;
  size_t i = home(key);
  for (size_t probe = 0; probe < kProbes; ++probe, i = (i + 1) & mask_) {
    const uint64_t seen = slots_[i].key.load(std::memory_order_acquire);
    if (seen == key) {
      return &slots_[i].page;
    }
    if (seen == 0) {
      return nullptr;
    }
  }
  return nullptr;
}

void SnapshotPages::remember(const ReadOnlyPage& page) {
  const uint64_t key = page.number.to_u64() + 1;
  size_t i = home(key);
  for (size_t probe = 0; probe < kProbes; ++probe, i = (i + 1) & mask_) {
    uint64_t seen = slots_[i].key.load(std::memory_order_acquire);
    // A lost race puts the winner's key into seen, which the check below then compares.
    if (seen == 0 &&
        slots_[i].key.compare_exchange_strong(seen, kClaimed, std::memory_order_acquire)) {
      slots_[i].page = page;
      // Release pairs with the acquire in find: whoever sees the key sees the whole page.
      slots_[i].key.store(key, std::memory_order_release);
      return;
    }
    if (seen == key) {
      return;
    }
  }
}

}  // namespace kelm
