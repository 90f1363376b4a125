/*
 * Builds and frees heap-backed page buffers, hashes page bytes and tracks live allocations. A
 * buffer's Block header and its bytes form one allocation, created with a single holder and ended
 * through free_block once the last handle lets go.
 */
#include "kelm/tree_store/page_services.hpp"

#include <xxhash.h>

#include <cstring>
#include <new>

#include "platform/base/error.hpp"

namespace kelm {

Checksum xxh3_128(std::span<const std::byte> bytes, uint64_t seed) {
  const XXH128_hash_t h = XXH3_128bits_withSeed(bytes.data(), bytes.size(), seed);
  return Checksum{h.low64, h.high64};
}

namespace {
// Heap blocks keep their header in front of the bytes, at a 16-byte boundary.
constexpr size_t kHeapHeader = (sizeof(SharedBytes::Block) + 15) / 16 * 16;
}  // namespace

SharedBytes SharedBytes::filled(size_t length, std::byte fill) {
  void* raw = ::operator new(kHeapHeader + length);
  // Block{} leaves give_back null, which is how free_block later recognises a heap block.
  auto* block = new (raw) Block{};
  block->refs.store(1, std::memory_order_relaxed);
  block->length = length;
  block->data = static_cast<std::byte*>(raw) + kHeapHeader;
  std::memset(block->data, static_cast<int>(fill), length);
  return adopt(block);
}

SharedBytes SharedBytes::copy_of(std::span<const std::byte> bytes) {
  SharedBytes out = filled(bytes.size());
  // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!bytes.empty()) std::memcpy(out.mutable_data(), bytes.data(), bytes.size());
  return out;
}

void SharedBytes::free_block() noexcept {
  if (block_->give_back != nullptr) {
    // The block may be gone or reused once its allocator has it back, so nothing here touches it
    // afterwards.
    block_->give_back(block_);
    return;
  }
  block_->~Block();
  ::operator delete(block_);
}

std::span<std::byte> WritablePage::memory_mut() {
  if (!bytes_.is_unique()) ombrik::fatal("writable page buffer is shared with another handle");
  return {bytes_.mutable_data(), bytes_.size()};
}

void PageTracker::record_allocated(PageNumber page) {
  std::lock_guard lock(mutex_);
  pages_.insert(page.to_u64());
}

void PageTracker::record_freed(PageNumber page) {
  std::lock_guard lock(mutex_);
  pages_.erase(page.to_u64());
}

size_t PageTracker::size() const {
  std::lock_guard lock(mutex_);
  return pages_.size();
}

}  // namespace kelm
