// A page store held in memory, for tests and benchmarks of the tree layer: pages live in
// reference-counted buffers, a commit turns every uncommitted page into a committed one, and
// faults can be injected into allocations and reads. One thread at a time uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kelm/tree_store/page_services.hpp"

namespace kelm {

class MemoryPageStore final : public PageManager {
 public:
  struct Options {
    uint32_t page_size = 4096;
    // The byte every fresh page buffer is filled with; tests use a non-zero byte so that code
    // relying on zeroed pages shows up.
    std::byte fresh_fill{0};
    // Base pages per region (at most 2^20).
    uint32_t region_pages = 1u << 20;
    // Page buffers come from large slabs that the kernel is asked to back with huge pages,
    // sparing random reads most TLB misses. Off by default: plain heap buffers, which the
    // address sanitizer watches.
    bool huge_pages = false;
  };

  MemoryPageStore() : MemoryPageStore(Options{}) {}
  explicit MemoryPageStore(Options options);
  ~MemoryPageStore() override;
  MemoryPageStore(const MemoryPageStore&) = delete;
  MemoryPageStore& operator=(const MemoryPageStore&) = delete;

  uint32_t page_size() const noexcept override { return options_.page_size; }
  StoreResult<ReadOnlyPage> get_page(PageNumber number, uint8_t read_hint) override;
  StoreResult<WritablePage> get_page_mut(PageNumber number) override;
  bool is_uncommitted(PageNumber number) const override;
  StoreResult<WritablePage> allocate(size_t bytes, PageTracker& tracker) override;
  void free_page(PageNumber number, PageTracker& tracker) override;
  void free_if_uncommitted(PageNumber number, PageTracker& tracker,
                           std::vector<PageNumber>& freed) override;
  void writable_page_drop(PageNumber number, SharedBytes bytes) noexcept override;

  // Every uncommitted page becomes committed.
  void commit();
  // Frees a committed page (one a freed-page list held until a commit).
  void free_committed(PageNumber number);
  // Every allocated page, in no particular order.
  std::vector<PageNumber> allocated_pages() const;
  size_t allocated_count() const noexcept { return allocated_count_; }
  // Allocations so far, counting failed ones.
  uint64_t allocation_attempts() const noexcept { return allocation_attempts_; }

  // After `count` more successful allocations, every allocation fails until cleared.
  void fail_allocations_after(uint64_t count) { fail_allocations_at_ = allocation_attempts_ + count; }
  // Reads of `number` fail with an I/O error until cleared.
  void fail_reads_of(PageNumber number) { failing_reads_.insert(number.to_u64()); }
  void clear_faults() {
    fail_allocations_at_.reset();
    failing_reads_.clear();
  }

 private:
  class BufferPool;

  struct Slot {
    SharedBytes bytes;  // absent while a writable page holds the buffer
    bool allocated = false;
    bool uncommitted = false;
    bool checked_out = false;
    uint8_t order = 0;
  };

  // The slot of an allocated page, or an error naming why there is none.
  StoreResult<Slot*> slot_of(PageNumber number);
  Slot* find_slot(PageNumber number);
  const Slot* find_slot(PageNumber number) const;
  void release_slot(PageNumber number, Slot& slot);

  SharedBytes fresh_buffer(uint8_t order);

  Options options_;
  std::vector<Slot> slots_;                      // by region * region_pages + base page
  uint32_t regions_ = 1;                         // regions in use; the last one takes new pages
  uint32_t next_base_ = 0;                       // first unused base page of the last region
  BufferPool* pool_ = nullptr;                   // with huge_pages; outlives the store while its
                                                 // buffers live
  std::vector<std::vector<PageNumber>> free_by_order_;  // freed page numbers, reused first
  std::vector<PageNumber> uncommitted_;          // pages to mark committed at the next commit
  size_t allocated_count_ = 0;
  uint64_t allocation_attempts_ = 0;
  std::optional<uint64_t> fail_allocations_at_;
  std::unordered_set<uint64_t> failing_reads_;
};

}  // namespace kelm
