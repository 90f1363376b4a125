// A page store held in memory, for tests and benchmarks of the tree layer: the cached file over
// an in-memory backend holds the pages, a flat index keeps a read copy of each page, a simple
// allocator hands out page numbers, a commit turns every uncommitted page into a committed one,
// and faults can be injected into allocations and reads. One thread at a time changes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "kelm/tree_store/page_store/cached_file.hpp"
#include "kelm/tree_store/page_store/page_store.hpp"

namespace kelm {

class MemoryPageStore final : public PageStore {
 public:
  struct Options {
    uint32_t page_size = 4096;
    // Base pages per region (at most 2^20).
    uint32_t region_pages = 1u << 20;
    // When set, every fresh page is filled with this byte instead of zeros, so that code relying
    // on zeroed pages shows up.
    std::optional<uint8_t> fresh_fill;
  };

  MemoryPageStore() : MemoryPageStore(Options{}) {}
  explicit MemoryPageStore(Options options);
  MemoryPageStore(const MemoryPageStore&) = delete;
  MemoryPageStore& operator=(const MemoryPageStore&) = delete;

  uint32_t page_size() const override { return options_.page_size; }
  FileLayout layout() const override;
  StoreResult<ReadOnlyPage> get_page(PageNumber page, ReadHint hint) override;
  StoreResult<WritablePage> get_page_mut(PageNumber page) override;
  bool is_uncommitted(PageNumber page) const override;
  StoreResult<WritablePage> allocate(size_t bytes, PageTracker& tracker) override;
  void free(PageNumber page, PageTracker& tracker) override;
  void free_page(PageNumber page, PageTracker& tracker) override;
  void free_if_uncommitted(PageNumber page, PageTracker& tracker, FreedPages& freed) override;
  bool try_free_uncommitted(PageNumber page, PageTracker& tracker) override;
  StoreResult<> mark_allocated(PageNumber page) override;
  CachedFile& cached_file() override { return *file_; }

  // Writes the cached file out and makes every uncommitted page committed. No page may be lent
  // out.
  StoreResult<> commit();
  // Every allocated page, in no particular order.
  std::vector<PageNumber> allocated_pages() const;
  size_t allocated_count() const noexcept { return allocated_count_; }
  // Allocations so far, counting failed ones.
  uint64_t allocation_attempts() const noexcept { return allocation_attempts_; }

  // After `count` more allocations, every allocation fails until cleared.
  void fail_allocations_after(uint64_t count) {
    fail_allocations_at_ = allocation_attempts_ + count;
  }
  // Reads of `page` fail with an I/O error until cleared.
  void fail_reads_of(PageNumber page) { failing_reads_.insert(page.to_u64()); }
  void clear_faults() {
    fail_allocations_at_.reset();
    failing_reads_.clear();
  }

 private:
  struct Slot {
    PageBuffer copy;  // the page's bytes as last read; empty once the page is lent for writing
    bool allocated = false;
    bool uncommitted = false;
    uint8_t order = 0;
  };

  uint64_t offset_of(PageNumber page) const;
  Slot* find_slot(PageNumber page);
  const Slot* find_slot(PageNumber page) const;
  // The slot of an allocated page, or why there is none.
  StoreResult<Slot*> slot_of(PageNumber page);
  void release(PageNumber page, Slot& slot, PageTracker& tracker);
  // get_page's path for everything but a cached read copy: faults, errors, the first read.
  StoreResult<ReadOnlyPage> read_page(PageNumber page, ReadHint hint);

  Options options_;
  std::unique_ptr<CachedFile> file_;
  std::vector<Slot> slots_;  // by region * region_pages + base page
  uint32_t regions_ = 1;     // regions in use; the last one takes new pages
  uint32_t next_base_ = 0;   // first unused base page of the last region
  std::vector<std::vector<PageNumber>> free_by_order_;  // freed page numbers, reused first
  std::vector<PageNumber> uncommitted_;                 // pages to mark committed at a commit
  size_t allocated_count_ = 0;
  uint64_t allocation_attempts_ = 0;
  std::optional<uint64_t> fail_allocations_at_;
  std::unordered_set<uint64_t> failing_reads_;
};

}  // namespace kelm
