// What the B-tree layers use of the page store, as an interface the page manager implements:
// reading pages, lending them out for change, allocating and freeing them, and the file's
// layout. Also where a page lies in the file.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kelm/tree_store/page_store/cached_file.hpp"
#include "kelm/tree_store/page_store/header.hpp"
#include "kelm/tree_store/page_store/page_buffer.hpp"
#include "kelm/tree_store/page_store/page_number.hpp"
#include "kelm/tree_store/page_store/page_tracker.hpp"
#include "kelm/tree_store/page_store/read_hint.hpp"
#include "kelm/tree_store/page_store/store_error.hpp"

namespace kelm {

// Corrupted "Page <p> has order greater than the maximum of 20" for orders above 20.
StoreResult<> check_page_order(PageNumber page);

// The file offset of a page: the header page, `page.region` regions of `region_bytes`, the
// region's `region_header_bytes`, then `page.index` pages of the page's own size.
constexpr uint64_t page_byte_offset(PageNumber page, uint64_t page_size, uint64_t region_bytes,
                                    uint64_t region_header_bytes) {
  return page_size + uint64_t{page.region} * region_bytes + region_header_bytes +
         uint64_t{page.index} * (page_size << page.order);
}

// The pages a write transaction freed while they were still in use by committed trees; they
// are freed after a later commit. Shared by all trees of the transaction.
struct FreedPages {
  std::mutex mutex;
  std::vector<PageNumber> pages;
};

// The write-side calls act for the running write transaction: its set of uncommitted pages
// (allocated by it and not yet committed) and its read hint.
class PageStore {
 public:
  virtual ~PageStore() = default;

  // The base page size in bytes.
  virtual uint32_t page_size() const = 0;
  // The current layout.
  virtual FileLayout layout() const = 0;

  // The page's bytes (page size << order), through the cached file with `hint`; Corrupted for
  // an order above 20.
  virtual StoreResult<ReadOnlyPage> get_page(PageNumber page, ReadHint hint) = 0;
  // The page lent out for change; the caller first releases its read-only handles on it.
  virtual StoreResult<WritablePage> get_page_mut(PageNumber page) = 0;
  // Whether the running write transaction allocated the page and has not committed it.
  virtual bool is_uncommitted(PageNumber page) const = 0;
  // Asks for the memory a coming is_uncommitted(page) reads, so that it arrives while the page
  // itself is being fetched instead of after it. Changes nothing.
  virtual void prefetch_uncommitted(PageNumber /*page*/) const {}

  // A new page of at least `bytes` bytes (order ceil(log2(ceil(bytes / page size)))), recorded
  // as uncommitted and in `tracker`; zero-filled unless the read cache still held its bytes.
  virtual StoreResult<WritablePage> allocate(size_t bytes, PageTracker& tracker) = 0;
  // Records the page in `tracker` and returns it to its region's allocator at once.
  virtual void free(PageNumber page, PageTracker& tracker) = 0;
  // Frees an uncommitted page at once, dropping its cached bytes.
  virtual void free_page(PageNumber page, PageTracker& tracker) = 0;
  // Frees an uncommitted page at once; any other page goes to `freed`.
  virtual void free_if_uncommitted(PageNumber page, PageTracker& tracker, FreedPages& freed) = 0;
  // Frees the page at once when it is uncommitted; whether it was.
  virtual bool try_free_uncommitted(PageNumber page, PageTracker& tracker) = 0;
  // Marks the page allocated while the allocator state is rebuilt; Corrupted when it overlaps
  // an allocated page or lies outside the regions.
  virtual StoreResult<> mark_allocated(PageNumber page) = 0;

  // The file itself: the lock calls and the system-table writers use it directly.
  virtual CachedFile& cached_file() = 0;
};

}  // namespace kelm
