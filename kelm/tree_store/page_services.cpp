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

SharedBytes SharedBytes::filled(size_t length, std::byte fill) {
  SharedBytes out;
  void* raw = ::operator new(sizeof(Block) + length);
  out.block_ = new (raw) Block{};
  out.block_->refs.store(1, std::memory_order_relaxed);
  out.block_->length = length;
  std::memset(out.mutable_data(), static_cast<int>(fill), length);
  return out;
}

SharedBytes SharedBytes::copy_of(std::span<const std::byte> bytes) {
  SharedBytes out = filled(bytes.size());
  if (!bytes.empty()) std::memcpy(out.mutable_data(), bytes.data(), bytes.size());
  return out;
}

void SharedBytes::release() noexcept {
  if (block_ == nullptr) return;
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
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
