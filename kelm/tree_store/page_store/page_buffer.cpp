#include "kelm/tree_store/page_store/page_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace kelm {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kUseArena = false;  // slot reuse would hide use-after-free from the sanitizer
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kUseArena = false;
#else
constexpr bool kUseArena = true;
#endif
#else
constexpr bool kUseArena = true;
#endif

constexpr size_t kArenaSlot = 4096;
constexpr size_t kArenaBytes = size_t{2} << 20;

// One-page buffers come from 2 MiB arenas that the kernel may back with huge pages: a large
// cache of small pages then costs far fewer address translations than heap blocks scattered
// over ordinary pages. Freed slots return to a free list and are handed out first; arenas are
// kept for reuse, so the memory held is the peak number of pages alive at once. Slots never
// handed out still hold the zeros of the fresh mapping, so a zeroed buffer needs no clearing
// there: a new page's first write then touches only the lines the page uses.
class PageArena {
 public:
  static PageArena& instance() {
    static PageArena* arena = new PageArena;  // never destroyed: buffers may outlive statics
    return *arena;
  }

  struct Slot {
    uint8_t* bytes;    // 4096-aligned; nullptr when no arena can be mapped
    bool fresh_zeros;  // never handed out before: every byte is zero
  };

  Slot take() {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      uint8_t* slot = free_.back();
      free_.pop_back();
      return {slot, false};
    }
    if (fresh_next_ == fresh_end_ && !grow())
      return {nullptr, false};
    uint8_t* slot = fresh_next_;
    fresh_next_ += kArenaSlot;
    return {slot, true};
  }

  void give(uint8_t* slot) {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }

 private:
  bool grow() {
    // Map twice the size and trim, so the arena starts on a 2 MiB boundary.
    void* mapped =
        mmap(nullptr, 2 * kArenaBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
      return false;
    auto start = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t aligned = (start + kArenaBytes - 1) & ~(kArenaBytes - 1);
    if (aligned > start)
      munmap(mapped, aligned - start);
    uintptr_t tail = aligned + kArenaBytes;
    uintptr_t end = start + 2 * kArenaBytes;
    if (end > tail)
      munmap(reinterpret_cast<void*>(tail), end - tail);
    auto* base = reinterpret_cast<uint8_t*>(aligned);
    madvise(base, kArenaBytes, MADV_HUGEPAGE);  // advice only: ordinary pages still work
    free_.reserve(free_.size() + kArenaBytes / kArenaSlot);
    fresh_next_ = base;
    fresh_end_ = base + kArenaBytes;
    return true;
  }

  std::mutex mutex_;
  std::vector<uint8_t*> free_;  // slots handed out and given back
  // The part of the newest arena never handed out.
  uint8_t* fresh_next_ = nullptr;
  uint8_t* fresh_end_ = nullptr;
};

// The slot's bytes, and whether they are all zero.
std::pair<std::shared_ptr<uint8_t[]>, bool> arena_bytes(size_t size) {
  if (!kUseArena || size != kArenaSlot)
    return {nullptr, false};
  const PageArena::Slot slot = PageArena::instance().take();
  if (slot.bytes == nullptr)
    return {nullptr, false};
  return {std::shared_ptr<uint8_t[]>(slot.bytes, [](uint8_t* p) { PageArena::instance().give(p); }),
          slot.fresh_zeros};
}

}  // namespace

PageBuffer PageBuffer::zeroed(size_t size) {
  PageBuffer b;
  bool zeros = false;
  std::tie(b.data_, zeros) = arena_bytes(size);
  if (b.data_) {
    if (!zeros)
      std::memset(b.data_.get(), 0, size);
  } else {
    b.data_ = std::make_shared<uint8_t[]>(size);
  }
  b.size_ = size;
  return b;
}

PageBuffer PageBuffer::uninitialized(size_t size) {
  PageBuffer b;
  b.data_ = arena_bytes(size).first;
  if (!b.data_)
    b.data_ = std::make_shared_for_overwrite<uint8_t[]>(size);
  b.size_ = size;
  return b;
}

}  // namespace kelm
