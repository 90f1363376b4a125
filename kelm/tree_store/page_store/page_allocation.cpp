// The page manager's allocation side: the running write transaction's uncommitted pages, the
// region search, growing the file, freeing, and marking pages while the state is rebuilt.
#include <fmt/format.h>

#include <bit>

#include "kelm/tree_store/page_store/page_manager.hpp"
#include "platform/base/error.hpp"
#include "platform/base/log.hpp"

namespace kelm {

// Gives the smallest order whose block of page_size << order bytes holds the request; zero bytes
// still take one page. With 4096-byte pages, 4097 bytes make 2 pages and bit_width(1) gives order
// 1; 5 pages give bit_width(4) = 3, a block of 8.
uint8_t request_order(uint64_t bytes, uint32_t page_size) {
  const uint64_t pages = bytes / page_size + (bytes % page_size != 0 ? 1 : 0);
  if (pages <= 1) {
    return 0;
  }
  return static_cast<uint8_t>(std::bit_width(pages - 1));
}

// Picks the usable size, in bytes, that the file should grow to so a block of this order fits.
// Blocks start at multiples of their own size, so b extra bytes could straddle two of them, while
// 2 * b extra bytes surely contain a whole one.
uint64_t growth_target_bytes(const FileLayout& layout, uint8_t order) {
  const uint64_t p = layout.full_region.page_size;
  const uint64_t n = layout.full_region.num_pages;
  const uint64_t r = layout.full_regions;
  const uint64_t t = layout.trailing_region ? layout.trailing_region->num_pages : 0;
  const uint64_t b = p << order;
  if (r == 0) {
    // With no full region yet the file doubles, or gains two blocks if that is more: 16 pages and
    // order 0 give max(32, 18) = 32 pages, order 4 gives max(32, 48) = 48.
    return std::max(2 * t * p, t * p + 2 * b);
  }
  // Filling up the trailing region is enough only if the pages it gains exceed two blocks. With n
  // = 1024, t = 1000 and order 4, 32 pages are not fewer than 24, so a further whole region is
  // added as well.
  if (t == 0 || 2 * b < (n - t) * p) {
    return (r + 1) * n * p;
  }
  return (r + 2) * n * p;
}

// The largest power of two that fits in a full region, capped by kMaxPageOrder: 1000 pages have
// bit width 10, so order 9, a block of 512.
uint8_t PageManager::max_order() const {
  return static_cast<uint8_t>(std::min<uint32_t>(
      static_cast<uint32_t>(std::bit_width(region_max_data_pages_) - 1), kMaxPageOrder));
}

// Searches only the regions the file already has; unlike UncommittedPages::allocate it does not
// grow the file, so nullopt means no block was found in them.
std::optional<PageNumber> PageManager::allocate_from_state(uint8_t order, bool lowest) {
  std::lock_guard lock(state_mutex_);
  return search_locked(state_, order, lowest);
}

// The caller holds state_mutex_. An unset tracker bit says a region may have room, and the
// region's allocator has the final word. Each pass either returns a page or sets the bits of the
// region that failed, so the same region is not tried again and the loop ends.
std::optional<PageNumber> PageManager::search_locked(State& s, uint8_t order, bool lowest) {
  RegionAllocators& state = s.allocator_state.get();
  auto& orders = state.region_tracker.order_trackers();
  if (order >= orders.size()) {
    return std::nullopt;
  }
  while (auto region = orders[order].find_first_unset()) {
    if (*region < state.region_allocators.size()) {
      BuddyAllocator& allocator = state.region_allocators[*region];
      auto index = lowest ? allocator.alloc(order) : allocator.alloc_inner(order);
      if (index) {
        return PageNumber{*region, *index, order};
      }
    }
    // No block of this order or larger there: a tracker bit may err only the other way.
    for (size_t k = order; k < orders.size(); ++k) {
      orders[k].set(*region);
    }
  }
  return std::nullopt;
}

// The caller holds state_mutex_. The file is lengthened and synced before the allocators and the
// header learn of the new pages, so a failure leaves the state in memory as it was and no page is
// handed out past the end of the file. The header changes in memory only.
StoreResult<> PageManager::grow(State& s, uint8_t order) {
  const FileLayout layout = header_layout(s.header);
  const uint64_t wanted = growth_target_bytes(layout, order);
  const uint64_t region_usable = uint64_t{layout.full_region.num_pages} * page_size_;
  // The + 1 allows for a partial last region and is added even when the target is an exact
  // multiple: three whole regions count as four here.
  if (wanted / region_usable + 1 > kMaxRegions) {
    return std::unexpected(StoreError::io(
        IoError(IoErrorKind::kOther, "the database file has reached its largest layout")));
  }
  const FileLayout grown = layout_for_usable_bytes(wanted, layout.full_region.num_pages,
                                                   layout.full_region.header_pages, page_size_);
  const uint64_t length = layout_file_length(grown);
  if (length < layout_file_length(layout)) {
    ombrik::fatal("assertion failed: new_layout.len() >= layout.len()");
  }
  if (auto set = storage_->set_len(length); !set) {
    return set;
  }
  if (auto synced = storage_->sync(); !synced) {
    return synced;
  }
  s.allocator_state.get().resize(grown);
  header_set_layout(s.header, grown);
  // Lets check_page_in_file, which reads the layout without the mutex, accept the new pages.
  publish_layout(grown);
  return {};
}

// A block is allocated when it lies inside its region and neither it nor a larger block around it
// is free. The caller holds state_mutex_.
bool PageManager::is_allocated_block(const RegionAllocators& state, PageNumber page) {
  if (page.region >= state.region_allocators.size()) {
    return false;
  }
  const BuddyAllocator& a = state.region_allocators[page.region];
  if (page.order > a.max_order() || (uint64_t{page.index} + 1) << page.order > a.len()) {
    return false;
  }
  for (uint8_t k = page.order; k <= a.max_order(); ++k) {
    // Halving the index gives the enclosing block one order up: for index 5 of order 0 this asks
    // about 5 at order 0, 2 at order 1, 1 at order 2, and so on.
    if (a.is_free(page.index >> (k - page.order), k)) {
      return false;
    }
  }
  return true;
}

StoreResult<> PageManager::free_now(PageNumber page, PageTracker* tracker) {
  {
    std::lock_guard lock(state_mutex_);
    RegionAllocators& state = state_.allocator_state.get();
    // Checked before anything changes, so a page freed twice, or one named by a damaged file,
    // comes back as an error with the allocator untouched.
    if (!is_allocated_block(state, page)) {
      return corrupted(fmt::format("Page {} is not an allocated page of the file", page));
    }
    const uint8_t merged = state.region_allocators[page.region].free(page.index, page.order);
    // The region now has a free block of order merged, which can serve each smaller order too, so
    // the search must look at the region again for all of them.
    for (uint8_t k = 0; k <= merged; ++k) {
      state.region_tracker.order_trackers()[k].clear(page.region);
    }
  }
  // rollback passes no tracker.
  if (tracker != nullptr) {
    tracker->remove(page);
  }
  const uint64_t offset = page_byte_offset(page, page_size_, region_bytes_, region_header_bytes_);
  storage_->invalidate(offset, uint64_t{page_size_} << page.order);
  storage_->cancel_write(offset);
  return {};
}

// Only ever shortens the file: a target of equal or greater length succeeds without doing
// anything. The caller must know that the pages past the target are free, since that is not
// checked here. The file is cut first, so a failed cut leaves the allocators and the layout as
// they were.
StoreResult<> PageManager::shrink_to_layout(const FileLayout& target) {
  std::lock_guard lock(state_mutex_);
  const uint64_t current = layout_file_length(header_layout(state_.header));
  const uint64_t length = layout_file_length(target);
  if (length >= current) {
    return {};
  }
  if (auto set = storage_->set_len(length); !set) {
    return set;
  }
  state_.allocator_state.get().resize(target);
  header_set_layout(state_.header, target);
  publish_layout(target);
  return {};
}

// Records a page found in use while the allocator state is rebuilt. The tracker bits stay as they
// are: one that still promises room is corrected by search_locked when it finds none.
StoreResult<> PageManager::mark_page_allocated(PageNumber page) {
  if (auto order = check_page_order(page); !order) {
    return order;
  }
  std::lock_guard lock(state_mutex_);
  RegionAllocators& state = state_.allocator_state.get();
  const size_t regions = state.region_allocators.size();
  if (page.region >= regions) {
    return corrupted(fmt::format("Page {} is in region {}, but the database has {} region(s)", page,
                                 page.region, regions));
  }
  BuddyAllocator& allocator = state.region_allocators[page.region];
  // The left side is one past the block's last page: index 3 of order 2 covers pages 12 to 15 and
  // needs a region of at least 16.
  if ((uint64_t{page.index} + 1) << page.order > allocator.len()) {
    return corrupted(fmt::format("Page {} extends past the end of its region, which has {} pages",
                                 page, allocator.len()));
  }
  if (!allocator.record_alloc_inner(page.index, page.order)) {
    return corrupted(fmt::format("Page {} overlaps a page that is already allocated", page));
  }
  return {};
}

// The reference is good only while the running transaction's UncommittedPages lives, since its
// destructor takes the pointer back.
UncommittedPages& PageManager::active() const {
  UncommittedPages* pages = active_.load();
  if (pages == nullptr) {
    ombrik::fatal("page writes need a running write transaction");
  }
  return *pages;
}

StoreResult<WritablePage> PageManager::get_page_mut(PageNumber page) {
  // The order is checked first because the range check and the length both shift by it.
  if (auto order = check_page_order(page); !order) {
    return std::unexpected(order.error());
  }
  if (auto inside = check_page_in_file(page); !inside) {
    return std::unexpected(inside.error());
  }
  auto writable =
      storage_->write(page_byte_offset(page, page_size_, region_bytes_, region_header_bytes_),
                      uint64_t{page_size_} << page.order, false);
  if (writable) {
    writable->set_page_number(page);
  }
  return writable;
}

// With no write transaction running the answer is simply false; the allocating and freeing calls
// below go through active, which treats that as fatal.
bool PageManager::is_uncommitted(PageNumber page) const {
  UncommittedPages* pages = active_.load();
  return pages != nullptr && pages->is_uncommitted(page);
}

void PageManager::prefetch_uncommitted(PageNumber page) const {
  if (UncommittedPages* pages = active_.load()) {
    pages->prefetch_uncommitted(page);
  }
}

StoreResult<WritablePage> PageManager::allocate(size_t bytes, PageTracker& tracker) {
  return active().allocate(bytes, tracker);
}

void PageManager::free(PageNumber page, PageTracker& tracker) {
  active().free(page, tracker);
}

void PageManager::free_page(PageNumber page, PageTracker& tracker) {
  active().free_page(page, tracker);
}

void PageManager::free_if_uncommitted(PageNumber page, PageTracker& tracker, FreedPages& freed) {
  active().free_if_uncommitted(page, tracker, freed);
}

bool PageManager::try_free_uncommitted(PageNumber page, PageTracker& tracker) {
  return active().try_free_uncommitted(page, tracker);
}

StoreResult<> PageManager::mark_allocated(PageNumber page) {
  return mark_page_allocated(page);
}

// Leaves the manager's active_ alone: calls made through the manager reach this object only once
// active_ points to it.
UncommittedPages::UncommittedPages(std::shared_ptr<PageManager> manager,
                                   AllocationPreference preference)
    : manager_(std::move(manager)), preference_(preference) {}

UncommittedPages::~UncommittedPages() {
  UncommittedPages* self = this;
  // Clears the pointer only if it still names this object, so a late destruction cannot unseat
  // another transaction's pages.
  manager_->active_.compare_exchange_strong(self, nullptr);
}

StoreResult<WritablePage> UncommittedPages::get_page_mut(PageNumber page) {
  return manager_->get_page_mut(page);
}

bool UncommittedPages::is_uncommitted(PageNumber page) const {
  const Shard& s = shard(page);
  std::lock_guard lock(s.mutex);
  return s.pages.contains(page);
}

void UncommittedPages::prefetch_uncommitted(PageNumber page) const {
  const Shard& s = shard(page);
  std::lock_guard lock(s.mutex);
  s.pages.prefetch(page);
}

// Searches, grows the file once if nothing is found, and searches again, all under one hold of
// state_mutex_, so no other thread can take the new space in between.
StoreResult<WritablePage> UncommittedPages::allocate(size_t bytes, PageTracker& tracker) {
  PageManager& m = *manager_;
  const uint8_t order = request_order(bytes, m.page_size_);
  // Growing cannot help here, since a block must fit within one region.
  if (order > m.max_order()) {
    return std::unexpected(StoreError::value_too_large(bytes));
  }
  const bool lowest = preference_ == AllocationPreference::Lowest;
  std::optional<WritablePage> writable;
  PageNumber page;
  {
    std::lock_guard lock(m.state_mutex_);
    auto found = m.search_locked(m.state_, order, lowest);
    if (!found) {
      if (auto grown = m.grow(m.state_, order); !grown) {
        return std::unexpected(grown.error());
      }
      found = m.search_locked(m.state_, order, lowest);
      // The growth target always leaves room for the block, so a second miss means the allocator
      // state contradicts the layout.
      if (!found) {
        ombrik::fatal("no region can hold a page after the file grew");
      }
    }
    page = *found;
    auto taken = m.storage_->write(
        page_byte_offset(page, m.page_size_, m.region_bytes_, m.region_header_bytes_),
        uint64_t{m.page_size_} << order, true);
    // Gives the block back and reopens the tracker bits, as free_now does. The page is not yet in
    // the tracker or the uncommitted set, so nothing else needs undoing.
    if (!taken) {
      RegionAllocators& state = m.state_.allocator_state.get();
      const uint8_t merged = state.region_allocators[page.region].free(page.index, order);
      for (uint8_t k = 0; k <= merged; ++k) {
        state.region_tracker.order_trackers()[k].clear(page.region);
      }
      return std::unexpected(taken.error());
    }
    writable.emplace(std::move(*taken));
  }
  writable->set_page_number(page);
  tracker.insert(page);
  insert(page);
  return std::move(*writable);
}

// Does not take the page out of the uncommitted set; the callers here do that first. A refused
// free has changed nothing, so it is logged and the caller carries on.
void UncommittedPages::free(PageNumber page, PageTracker& tracker) {
  if (auto freed = manager_->free_now(page, &tracker); !freed) {
    ombrik::log::logger("kelm::page_store")->warn("not freed: {}", freed.error());
  }
}

void UncommittedPages::free_page(PageNumber page, PageTracker& tracker) {
  // The page must leave the set before its space is given back: once free, another thread may
  // allocate the same page, and insert stops on a duplicate.
  remove(page);
  free(page, tracker);
}

void UncommittedPages::free_if_uncommitted(PageNumber page, PageTracker& tracker,
                                           FreedPages& freed) {
  // A page of this transaction is given back at once; any other is only queued in freed and stays
  // allocated for now.
  if (remove(page)) {
    free(page, tracker);
    return;
  }
  std::lock_guard lock(freed.mutex);
  freed.pages.push_back(page);
}

// False means the page is not one of this transaction's, and it is left untouched.
bool UncommittedPages::try_free_uncommitted(PageNumber page, PageTracker& tracker) {
  if (!remove(page)) {
    return false;
  }
  free(page, tracker);
  return true;
}

void UncommittedPages::insert(PageNumber page) {
  Shard& s = shard(page);
  std::lock_guard lock(s.mutex);
  // A page already in the set would have been handed out twice.
  if (!s.pages.insert(page)) {
    ombrik::fatal("assertion failed: self.shard(page).lock().unwrap().insert(page)");
  }
  // Copies the set's size while the lock is held, so take_all can pass over empty shards without
  // locking them.
  s.count.store(s.pages.size(), std::memory_order_relaxed);
}

bool UncommittedPages::remove(PageNumber page) {
  Shard& s = shard(page);
  std::lock_guard lock(s.mutex);
  const bool erased = s.pages.erase(page);
  s.count.store(s.pages.size(), std::memory_order_relaxed);
  return erased;
}

// Empties the shards one at a time, not as one atomic step, so the transaction must have stopped
// allocating: a page inserted meanwhile could be missed.
PageSet UncommittedPages::take_all() {
  PageSet all;
  for (Shard& s : shards_) {
    if (s.count.load(std::memory_order_relaxed) == 0) {
      continue;
    }
    std::lock_guard lock(s.mutex);
    s.pages.for_each([&](PageNumber page) { all.insert(page); });
    s.pages.clear();
    s.count.store(0, std::memory_order_relaxed);
  }
  return all;
}

// Frees every page still in the set. A failure is logged and the loop goes on, so one bad page
// does not keep the others allocated.
void UncommittedPages::rollback() {
  for (PageNumber page : take_all()) {
    if (auto freed = manager_->free_now(page, nullptr); !freed) {
      ombrik::log::logger("kelm::page_store")->warn("not freed: {}", freed.error());
    }
  }
}

}  // namespace kelm
