#include "kelm/tree_store/page_store/page_buffer.hpp"

#include <sys/mman.h>

#include <cstring>
#include <mutex>
#include <new>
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
// over ordinary pages. Freed slots return to a free list; arenas are kept for reuse, so the
// memory held is the peak number of pages alive at once.
class PageArena {
 public:
  static PageArena& instance() {
    static PageArena* arena = new PageArena;  // never destroyed: buffers may outlive statics
    return *arena;
  }

  // A 4096-aligned slot, or nullptr when no arena can be mapped.
  uint8_t* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty() && !grow())
      return nullptr;
    uint8_t* slot = free_.back();
    free_.pop_back();
    return slot;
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
    for (size_t offset = kArenaBytes; offset > 0; offset -= kArenaSlot) {
      free_.push_back(base + offset - kArenaSlot);
    }
    return true;
  }

  std::mutex mutex_;
  std::vector<uint8_t*> free_;
};

std::shared_ptr<uint8_t[]> arena_bytes(size_t size) {
  if (!kUseArena || size != kArenaSlot)
    return nullptr;
  uint8_t* slot = PageArena::instance().take();
  if (slot == nullptr)
    return nullptr;
  return std::shared_ptr<uint8_t[]>(slot, [](uint8_t* p) { PageArena::instance().give(p); });
}

}  // namespace

PageBuffer PageBuffer::zeroed(size_t size) {
  PageBuffer b;
  b.data_ = arena_bytes(size);
  if (b.data_) {
    std::memset(b.data_.get(), 0, size);
  } else {
    b.data_ = std::make_shared<uint8_t[]>(size);
  }
  b.size_ = size;
  return b;
}

PageBuffer PageBuffer::uninitialized(size_t size) {
  PageBuffer b;
  b.data_ = arena_bytes(size);
  if (!b.data_)
    b.data_ = std::make_shared_for_overwrite<uint8_t[]>(size);
  b.size_ = size;
  return b;
}

}  // namespace kelm
