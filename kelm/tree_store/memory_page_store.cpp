#include "kelm/tree_store/memory_page_store.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/base/error.hpp"

namespace kelm {

namespace {
constexpr uint8_t kMaxOrder = 20;
constexpr size_t kHugePage = size_t{2} << 20;
// A pool block's header takes one cache line in front of the page bytes.
constexpr size_t kPoolHeader = 64;
static_assert(sizeof(SharedBytes::Block) <= kPoolHeader);
}  // namespace

// Page buffers carved from large anonymous mappings advised for huge pages. Blocks return to
// per-order free lists when their last holder lets go, from any thread; the pool lives until the
// store and every block are gone.
class MemoryPageStore::BufferPool {
 public:
  explicit BufferPool(uint32_t page_size) : page_size_(page_size), free_(kMaxOrder + 1) {}

  SharedBytes take(uint8_t order, std::byte fill) {
    const size_t length = size_t{page_size_} << order;
    SharedBytes::Block* block;
    {
      std::lock_guard lock(mutex_);
      auto& list = free_[order];
      if (!list.empty()) {
        block = list.back();
        list.pop_back();
      } else {
        block = carve(kPoolHeader + length);
      }
      users_.fetch_add(1, std::memory_order_relaxed);
    }
    new (block) SharedBytes::Block{};
    block->refs.store(1, std::memory_order_relaxed);
    block->length = length;
    block->data = reinterpret_cast<std::byte*>(block) + kPoolHeader;
    block->give_back = &BufferPool::give_back;
    block->owner = this;
    std::memset(block->data, static_cast<int>(fill), length);
    return SharedBytes::adopt(block);
  }

  // The store is gone; the pool follows once its last block is back.
  void release_store() { drop_user(); }

 private:
  ~BufferPool() {
    for (auto [start, length] : chunks_) munmap(start, length);
  }

  static void give_back(SharedBytes::Block* block) noexcept {
    auto* pool = static_cast<BufferPool*>(block->owner);
    uint8_t order = 0;
    while ((size_t{pool->page_size_} << order) < block->length) ++order;
    {
      std::lock_guard lock(pool->mutex_);
      pool->free_[order].push_back(block);
    }
    pool->drop_user();
  }

  void drop_user() {
    if (users_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  SharedBytes::Block* carve(size_t need) {
    need = (need + 63) / 64 * 64;
    if (left_ < need) {
      size_t length = std::max(next_chunk_, (need + kHugePage - 1) / kHugePage * kHugePage);
      next_chunk_ = std::min<size_t>(next_chunk_ * 2, size_t{64} << 20);
      // Map one huge page more than needed, so that the chunk can start on a huge-page boundary.
      void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw == MAP_FAILED) ombrik::fatal("memory page store: out of memory");
      auto* start = reinterpret_cast<std::byte*>(
          (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
      const size_t head = static_cast<size_t>(start - static_cast<std::byte*>(raw));
      if (head > 0) munmap(raw, head);
      if (kHugePage - head > 0) munmap(start + length, kHugePage - head);
      madvise(start, length, MADV_HUGEPAGE);
      chunks_.emplace_back(start, length);
      bump_ = start;
      left_ = length;
    }
    auto* block = reinterpret_cast<SharedBytes::Block*>(bump_);
    bump_ += need;
    left_ -= need;
    return block;
  }

  const uint32_t page_size_;
  std::mutex mutex_;
  std::vector<std::vector<SharedBytes::Block*>> free_;  // returned blocks, by order
  std::vector<std::pair<std::byte*, size_t>> chunks_;
  std::byte* bump_ = nullptr;  // the unused rest of the newest chunk
  size_t left_ = 0;
  size_t next_chunk_ = kHugePage;
  std::atomic<size_t> users_{1};  // blocks handed out, plus the store
};

MemoryPageStore::MemoryPageStore(Options options) : options_(options) {
  if (options_.page_size < 64 || options_.region_pages == 0 ||
      options_.region_pages > (1u << 20)) {
    ombrik::fatal("memory page store: unusable page size or region size");
  }
  free_by_order_.resize(kMaxOrder + 1);
  if (options_.huge_pages) pool_ = new BufferPool(options_.page_size);
}

MemoryPageStore::~MemoryPageStore() {
  slots_.clear();
  if (pool_ != nullptr) pool_->release_store();
}

SharedBytes MemoryPageStore::fresh_buffer(uint8_t order) {
  if (pool_ != nullptr) return pool_->take(order, options_.fresh_fill);
  return SharedBytes::filled(size_t{options_.page_size} << order, options_.fresh_fill);
}

MemoryPageStore::Slot* MemoryPageStore::find_slot(PageNumber number) {
  return const_cast<Slot*>(std::as_const(*this).find_slot(number));
}

const MemoryPageStore::Slot* MemoryPageStore::find_slot(PageNumber number) const {
  if (number.page_order > kMaxOrder) return nullptr;
  const uint64_t at = uint64_t{number.region} * options_.region_pages +
                      (uint64_t{number.page_index} << number.page_order);
  if (at >= slots_.size()) return nullptr;
  const Slot& slot = slots_[at];
  return slot.allocated && slot.order == number.page_order ? &slot : nullptr;
}

StoreResult<MemoryPageStore::Slot*> MemoryPageStore::slot_of(PageNumber number) {
  if (number.page_order > kMaxOrder) {
    return corrupted(fmt::format("Page {} has order greater than the maximum of {}", number,
                                 kMaxOrder));
  }
  if (!failing_reads_.empty() && failing_reads_.contains(number.to_u64())) {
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
      ++regions_;
      base = 0;
    }
    next_base_ = base + span;
    const uint64_t end = uint64_t{regions_ - 1} * options_.region_pages + next_base_;
    if (slots_.size() < end) slots_.resize(end);
    number = PageNumber{regions_ - 1, base >> order, order};
  }

  Slot& slot = slots_[uint64_t{number.region} * options_.region_pages +
                      (uint64_t{number.page_index} << order)];
  slot.allocated = true;
  slot.uncommitted = true;
  slot.checked_out = true;
  slot.order = order;
  uncommitted_.push_back(number);
  ++allocated_count_;
  tracker.record_allocated(number);
  return WritablePage(fresh_buffer(order), number, this);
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
  for (uint64_t at = 0; at < slots_.size(); ++at) {
    const Slot& slot = slots_[at];
    if (!slot.allocated) continue;
    const auto region = static_cast<uint32_t>(at / options_.region_pages);
    const uint64_t base = at % options_.region_pages;
    out.push_back(PageNumber{region, static_cast<uint32_t>(base >> slot.order), slot.order});
  }
  return out;
}

}  // namespace kelm
