#include "kelm/tree_store/memory_page_store.hpp"

#include "platform/base/error.hpp"

namespace kelm {

namespace {
constexpr uint8_t kMaxOrder = 20;
}

MemoryPageStore::MemoryPageStore(Options options) : options_(options) {
  if (options_.page_size < 64 || options_.region_pages == 0 ||
      options_.region_pages > (1u << 20)) {
    ombrik::fatal("memory page store: unusable page size or region size");
  }
  free_by_order_.resize(kMaxOrder + 1);
  regions_.emplace_back();
}

MemoryPageStore::Slot* MemoryPageStore::find_slot(PageNumber number) {
  return const_cast<Slot*>(std::as_const(*this).find_slot(number));
}

const MemoryPageStore::Slot* MemoryPageStore::find_slot(PageNumber number) const {
  if (number.page_order > kMaxOrder || number.region >= regions_.size()) return nullptr;
  const uint64_t base = uint64_t{number.page_index} << number.page_order;
  const auto& region = regions_[number.region];
  if (base >= region.size()) return nullptr;
  const Slot& slot = region[base];
  return slot.allocated && slot.order == number.page_order ? &slot : nullptr;
}

StoreResult<MemoryPageStore::Slot*> MemoryPageStore::slot_of(PageNumber number) {
  if (number.page_order > kMaxOrder) {
    return corrupted(fmt::format("Page {} has order greater than the maximum of {}", number,
                                 kMaxOrder));
  }
  if (failing_reads_.contains(number.to_u64())) {
    return store_fail(StoreError::io(fmt::format("injected read failure of page {}", number)));
  }
  Slot* slot = find_slot(number);
  if (slot == nullptr) return corrupted(fmt::format("Page {} is not allocated", number));
  if (slot->checked_out) ombrik::fatal(fmt::format("page {} is open for writing", number));
  return slot;
}

StoreResult<ReadOnlyPage> MemoryPageStore::get_page(PageNumber number, uint8_t) {
  auto slot = slot_of(number);
  if (!slot) return store_fail(std::move(slot.error()));
  return ReadOnlyPage((*slot)->bytes, number);
}

StoreResult<WritablePage> MemoryPageStore::get_page_mut(PageNumber number) {
  auto slot = slot_of(number);
  if (!slot) return store_fail(std::move(slot.error()));
  (*slot)->checked_out = true;
  return WritablePage(std::move((*slot)->bytes), number, this);
}

bool MemoryPageStore::is_uncommitted(PageNumber number) const {
  const Slot* slot = find_slot(number);
  return slot != nullptr && slot->uncommitted;
}

StoreResult<WritablePage> MemoryPageStore::allocate(size_t bytes, PageTracker& tracker) {
  ++allocation_attempts_;
  if (fail_allocations_at_ && allocation_attempts_ > *fail_allocations_at_) {
    return store_fail(StoreError::io("injected allocation failure"));
  }
  const size_t pages = bytes == 0 ? 1 : (bytes + options_.page_size - 1) / options_.page_size;
  uint8_t order = 0;
  while ((size_t{1} << order) < pages) ++order;
  if (order > kMaxOrder || (uint64_t{1} << order) > options_.region_pages) {
    return store_fail(
        StoreError::io(fmt::format("cannot allocate a page of {} bytes", bytes)));
  }

  PageNumber number;
  auto& free_list = free_by_order_[order];
  if (!free_list.empty()) {
    number = free_list.back();
    free_list.pop_back();
  } else {
    const uint32_t span = 1u << order;
    uint32_t base = (next_base_ + span - 1) & ~(span - 1);
    if (uint64_t{base} + span > options_.region_pages) {
      regions_.emplace_back();
      base = 0;
    }
    next_base_ = base + span;
    auto& region = regions_.back();
    if (region.size() < next_base_) region.resize(next_base_);
    number = PageNumber{static_cast<uint32_t>(regions_.size() - 1), base >> order, order};
  }

  Slot& slot = regions_[number.region][uint64_t{number.page_index} << order];
  slot.allocated = true;
  slot.uncommitted = true;
  slot.checked_out = true;
  slot.order = order;
  uncommitted_.push_back(number);
  ++allocated_count_;
  tracker.record_allocated(number);
  return WritablePage(
      SharedBytes::filled(size_t{options_.page_size} << order, options_.fresh_fill), number,
      this);
}

void MemoryPageStore::release_slot(PageNumber number, Slot& slot) {
  if (slot.checked_out) ombrik::fatal(fmt::format("page {} is freed while open for writing", number));
  slot = Slot{};
  --allocated_count_;
  free_by_order_[number.page_order].push_back(number);
}

void MemoryPageStore::free_page(PageNumber number, PageTracker& tracker) {
  Slot* slot = find_slot(number);
  if (slot == nullptr || !slot->uncommitted) {
    ombrik::fatal(fmt::format("page {} is freed at once but is not uncommitted", number));
  }
  release_slot(number, *slot);
  tracker.record_freed(number);
}

void MemoryPageStore::free_if_uncommitted(PageNumber number, PageTracker& tracker,
                                          std::vector<PageNumber>& freed) {
  if (is_uncommitted(number)) {
    free_page(number, tracker);
  } else {
    freed.push_back(number);
  }
}

void MemoryPageStore::writable_page_drop(PageNumber number, SharedBytes bytes) noexcept {
  Slot* slot = find_slot(number);
  if (slot == nullptr || !slot->checked_out) {
    ombrik::fatal(fmt::format("writable page {} is returned to an empty slot", number));
  }
  slot->bytes = std::move(bytes);
  slot->checked_out = false;
}

void MemoryPageStore::commit() {
  for (PageNumber number : uncommitted_) {
    if (Slot* slot = find_slot(number)) slot->uncommitted = false;
  }
  uncommitted_.clear();
}

void MemoryPageStore::free_committed(PageNumber number) {
  Slot* slot = find_slot(number);
  if (slot == nullptr || slot->uncommitted) {
    ombrik::fatal(fmt::format("page {} is not a committed page", number));
  }
  release_slot(number, *slot);
}

std::vector<PageNumber> MemoryPageStore::allocated_pages() const {
  std::vector<PageNumber> out;
  for (uint32_t r = 0; r < regions_.size(); ++r) {
    const auto& region = regions_[r];
    for (uint64_t base = 0; base < region.size(); ++base) {
      const Slot& slot = region[base];
      if (slot.allocated) {
        out.push_back(PageNumber{r, static_cast<uint32_t>(base >> slot.order), slot.order});
      }
    }
  }
  return out;
}

}  // namespace kelm
