/*
 * Serves the tree layer's page reads, writes and allocations from memory. Each page number maps to
 * a byte offset in the cached file and to one slot, that of its first base page, which records
 * whether the page is allocated and uncommitted and may hold its read copy. allocate fills a slot,
 * get_page loads the copy on first use, get_page_mut and release drop it, and commit clears the
 * uncommitted marks. Slots live in a vector that allocate may grow, so a Slot pointer must not be
 * kept across an allocation.
 */
#include "kelm/tree_store/memory_page_store.hpp"

#include <fmt/format.h>

#include <cstring>

#include "kelm/tree_store/btree_page.hpp"
#include "kelm/tree_store/page_store/memory_backend.hpp"
#include "platform/base/error.hpp"

namespace kelm {

MemoryPageStore::MemoryPageStore(Options options)
    : options_(options),
      file_(std::make_unique<CachedFile>(std::make_unique<MemoryBackend>(), options.page_size)),
      free_by_order_(kMaxPageOrder + 1) {
  if (options_.page_size < 64 || options_.region_pages == 0 || options_.region_pages > (1u << 20)) {
    ombrik::fatal("memory page store: unusable page size or region size");
  }
}

FileLayout MemoryPageStore::layout() const {
  FileLayout layout;
  layout.full_region = RegionLayout{options_.region_pages, 0, options_.page_size};
  layout.full_regions = regions_;
  return layout;
}

uint64_t MemoryPageStore::offset_of(PageNumber page) const {
  return page_byte_offset(page, options_.page_size,
                          uint64_t{options_.region_pages} * options_.page_size, 0);
}

MemoryPageStore::Slot* MemoryPageStore::find_slot(PageNumber page) {
  return const_cast<Slot*>(std::as_const(*this).find_slot(page));
}

const MemoryPageStore::Slot* MemoryPageStore::find_slot(PageNumber page) const {
  // A page number whose span leaves its region names no page (and must not reach a slot of the
  // next region).
  if (page.order > kMaxPageOrder ||
      (uint64_t{page.index} + 1) << page.order > options_.region_pages) {
    // With 8 region pages, order 2 and index 2 give (2 + 1) << 2 = 12 > 8, so the page is refused.
    // Testing the order first bounds the shift.
    return nullptr;
  }
  const uint64_t at =
      uint64_t{page.region} * options_.region_pages + (uint64_t{page.index} << page.order);
  if (at >= slots_.size())
    return nullptr;
  const Slot& slot = slots_[at];
  // Order 0 index 2 and order 1 index 1 both land on base page 2, so the slot's order must match
  // as well.
  return slot.allocated && slot.order == page.order ? &slot : nullptr;
}

StoreResult<MemoryPageStore::Slot*> MemoryPageStore::slot_of(PageNumber page) {
  if (auto order = check_page_order(page); !order)
    return store_fail(std::move(order.error()));
  if (!failing_reads_.empty() && failing_reads_.contains(page.to_u64())) {
    return store_fail(StoreError::io(
        IoError(IoErrorKind::Other, fmt::format("injected read failure of page {}", page))));
  }
  Slot* slot = find_slot(page);
  if (slot == nullptr)
    return corrupted(fmt::format("Page {} is not allocated", page));
  return slot;
}

StoreResult<ReadOnlyPage> MemoryPageStore::get_page(PageNumber page, ReadHint hint) {
  // The common case first: an allocated page whose read copy is at hand.
  const Slot* slot = find_slot(page);
  // Any injected read fault sends every read to read_page, since a cached copy would otherwise
  // hide the failure.
  if (slot != nullptr && slot->copy.size() != 0 && failing_reads_.empty()) [[likely]] {
    slot->copy.prefetch_head();
    return ReadOnlyPage{page, slot->copy};
  }
  return read_page(page, hint);
}

StoreResult<ReadOnlyPage> MemoryPageStore::read_page(PageNumber page, ReadHint) {
  auto slot = slot_of(page);
  if (!slot)
    return store_fail(std::move(slot.error()));
  // An empty copy means the page has not been read since it was allocated or last lent for
  // writing. MayBeDirty is passed whatever the caller's hint, as the page may have unflushed
  // writes.
  if ((*slot)->copy.size() == 0) {
    auto bytes =
        file_->read(offset_of(page), page.byte_length(options_.page_size), ReadHint::MayBeDirty);
    if (!bytes)
      return store_fail(std::move(bytes.error()));
    (*slot)->copy = std::move(*bytes);
  }
  return ReadOnlyPage{page, (*slot)->copy};
}

// Drops the read copy before lending the bytes, so the next get_page rereads them instead of
// serving the old contents.
StoreResult<WritablePage> MemoryPageStore::get_page_mut(PageNumber page) {
  auto slot = slot_of(page);
  if (!slot)
    return store_fail(std::move(slot.error()));
  (*slot)->copy = PageBuffer();
  auto writable = file_->write(offset_of(page), page.byte_length(options_.page_size));
  if (!writable)
    return writable;
  writable->set_page_number(page);
  return writable;
}

bool MemoryPageStore::is_uncommitted(PageNumber page) const {
  const Slot* slot = find_slot(page);
  return slot != nullptr && slot->uncommitted;
}

StoreResult<WritablePage> MemoryPageStore::allocate(size_t bytes, PageTracker& tracker) {
  ++allocation_attempts_;
  // fail_allocations_after(2) called after 5 attempts sets the limit to 7: attempts 6 and 7 pass
  // this test and attempt 8 fails.
  if (fail_allocations_at_ && allocation_attempts_ > *fail_allocations_at_) {
    return store_fail(StoreError::io(IoError(IoErrorKind::Other, "injected allocation failure")));
  }
  // Spans are powers of two: 9000 bytes at a page size of 4096 need 3 pages, which makes order 2,
  // a span of 4.
  const size_t pages = bytes == 0 ? 1 : (bytes + options_.page_size - 1) / options_.page_size;
  uint8_t order = 0;
  while ((size_t{1} << order) < pages)
    ++order;
  if (order > kMaxPageOrder || (uint64_t{1} << order) > options_.region_pages) {
    return store_fail(StoreError::io(
        IoError(IoErrorKind::Other, fmt::format("cannot allocate a page of {} bytes", bytes))));
  }

  PageNumber page;
  auto& free_list = free_by_order_[order];
  const bool reused = !free_list.empty();
  if (reused) {
    page = free_list.back();
  } else {
    const uint32_t span = 1u << order;
    // Rounds up to a multiple of the span, because the index drops the low bits of the base:
    // next_base_ 5 with span 4 gives base 8 and index 2. The skipped base pages 5 to 7 stay
    // unused.
    uint32_t base = (next_base_ + span - 1) & ~(span - 1);
    uint32_t region = regions_ - 1;
    if (uint64_t{base} + span > options_.region_pages) {
      ++region;
      base = 0;
    }
    page = PageNumber{region, base >> order, order};
  }
  auto writable = file_->write(offset_of(page), page.byte_length(options_.page_size),
                               /*overwrite=*/true);
  // A failure up to here has changed only the attempt counter, so the free list, regions_,
  // next_base_ and slots_ still agree.
  if (!writable)
    return writable;
  if (reused) {
    free_list.pop_back();
  } else {
    regions_ = page.region + 1;
    next_base_ = (page.index << order) + (1u << order);
    const uint64_t end = uint64_t{page.region} * options_.region_pages + next_base_;
    if (slots_.size() < end)
      slots_.resize(end);
  }
  writable->set_page_number(page);
  if (options_.fresh_fill) {
    auto mem = writable->memory_mut();
    std::memset(mem.data(), *options_.fresh_fill, mem.size());
  }
  Slot& slot =
      slots_[uint64_t{page.region} * options_.region_pages + (uint64_t{page.index} << order)];
  slot = Slot{PageBuffer(), true, true, order};
  uncommitted_.push_back(page);
  ++allocated_count_;
  tracker.insert(page);
  return writable;
}

void MemoryPageStore::release(PageNumber page, Slot& slot, PageTracker& tracker) {
  const uint64_t offset = offset_of(page);
  file_->cancel_write(offset);
  file_->invalidate(offset, page.byte_length(options_.page_size));
  // Cleared before the number joins the free list of its order, from which allocate reuses it at
  // the same size; freed spans are neither split nor merged. The entry in uncommitted_ stays
  // behind for commit to skip.
  slot = Slot{};
  --allocated_count_;
  free_by_order_[page.order].push_back(page);
  tracker.remove(page);
}

void MemoryPageStore::free(PageNumber page, PageTracker& tracker) {
  Slot* slot = find_slot(page);
  if (slot == nullptr)
    ombrik::fatal(fmt::format("page {} is freed but not allocated", page));
  release(page, *slot, tracker);
}

void MemoryPageStore::free_page(PageNumber page, PageTracker& tracker) {
  Slot* slot = find_slot(page);
  if (slot == nullptr || !slot->uncommitted) {
    ombrik::fatal(fmt::format("page {} is freed at once but is not uncommitted", page));
  }
  release(page, *slot, tracker);
}

void MemoryPageStore::free_if_uncommitted(PageNumber page, PageTracker& tracker,
                                          FreedPages& freed) {
  if (is_uncommitted(page)) {
    free_page(page, tracker);
    return;
  }
  // A committed page stays allocated here; its number is only queued in the shared list.
  std::lock_guard lock(freed.mutex);
  freed.pages.push_back(page);
}

bool MemoryPageStore::try_free_uncommitted(PageNumber page, PageTracker& tracker) {
  if (!is_uncommitted(page))
    return false;
  free_page(page, tracker);
  return true;
}

StoreResult<> MemoryPageStore::mark_allocated(PageNumber page) {
  if (auto order = check_page_order(page); !order)
    return order;
  if (find_slot(page) != nullptr) {
    return corrupted(fmt::format("Page {} overlaps a page that is already allocated", page));
  }
  return corrupted(fmt::format("Page {} cannot be marked in a memory page store", page));
}

StoreResult<> MemoryPageStore::commit() {
  if (auto flushed = file_->flush(); !flushed)
    return flushed;
  // Entries may name pages freed since, for which find_slot answers null, or name a reused page
  // twice, which just clears the same flag again.
  for (PageNumber page : uncommitted_) {
    if (Slot* slot = find_slot(page))
      slot->uncommitted = false;
  }
  uncommitted_.clear();
  return {};
}

std::vector<PageNumber> MemoryPageStore::allocated_pages() const {
  std::vector<PageNumber> out;
  for (uint64_t at = 0; at < slots_.size(); ++at) {
    const Slot& slot = slots_[at];
    if (!slot.allocated)
      continue;
    // Undoes the slot index: with 8 region pages, slot 12 of order 2 is region 1, base 4, index 1.
    const auto region = static_cast<uint32_t>(at / options_.region_pages);
    const uint64_t base = at % options_.region_pages;
    out.push_back(PageNumber{region, static_cast<uint32_t>(base >> slot.order), slot.order});
  }
  return out;
}

}  // namespace kelm
