// The branch pages of one committed snapshot, shared by every read transaction of it. While a
// snapshot can be read none of its pages is freed or rewritten, so a page found here serves a
// descent without a lookup in the page store and without a reference of its own: readers on
// many threads no longer take the page cache's locks and count references on the same few
// pages at the top of every tree.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "kelm/tree_store/page_store/page_buffer.hpp"

namespace kelm {

class SnapshotPages {
 public:
  // Room for `capacity` pages (a power of two); a full table remembers no more.
  explicit SnapshotPages(size_t capacity = 4096);

  // The page remembered under `number`, valid while this table lives; null when there is none.
  const ReadOnlyPage* find(PageNumber number) const noexcept;
  // Remembers a branch page read for this snapshot. Safe from many threads at once: each slot
  // is written once, then published.
  void remember(const ReadOnlyPage& page);

 private:
  struct Slot {
    // 0: free; kClaimed: being written; else the page number's stored form plus one.
    std::atomic<uint64_t> key{0};
    ReadOnlyPage page;
  };
  static constexpr uint64_t kClaimed = ~uint64_t{0};
  // A lookup gives up after this many slots.
  static constexpr size_t kProbes = 8;

  size_t home(uint64_t key) const noexcept;

  std::unique_ptr<Slot[]> slots_;
  size_t mask_;
};

}  // namespace kelm
