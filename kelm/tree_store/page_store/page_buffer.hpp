// Shared page bytes: the cached file's page buffers and the read-only pages handed to readers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "kelm/tree_store/page_store/page_number.hpp"

namespace kelm {

// A reference-counted buffer of one page's bytes. Copies share the bytes; they change only
// through a WritablePage that is their only holder.
class PageBuffer {
 public:
  PageBuffer() = default;
  // A buffer of `size` zero bytes.
  static PageBuffer zeroed(size_t size);
  // A buffer of `size` bytes the caller fills at once (through mutable_bytes).
  static PageBuffer uninitialized(size_t size);

  std::span<const uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
  size_t size() const noexcept { return size_; }
  // Whether two handles share one buffer.
  bool same_buffer(const PageBuffer& o) const noexcept { return data_ == o.data_; }
  // The number of handles sharing the buffer.
  long holders() const noexcept { return data_.use_count(); }

  // Writable bytes; only the buffer's creator, before sharing it, and WritablePage use it.
  std::span<uint8_t> mutable_bytes() noexcept { return {data_.get(), size_}; }

  // Asks for the first bytes of the page (its header, and the offsets and keys a search reads
  // first) ahead of a copy of this handle. A copy counts a reference with a locked instruction
  // on a line that is cold for a page read rarely, and no later load passes it: asked for first,
  // the page's lines arrive meanwhile instead of after it.
  void prefetch_head() const noexcept {
    const uint8_t* bytes = data_.get();
    const size_t head = size_ < kPrefetchHead ? size_ : kPrefetchHead;
    for (size_t at = 0; at < head; at += 64) {
      __builtin_prefetch(bytes + at);
    }
  }

  static constexpr size_t kPrefetchHead = 512;

 private:
  std::shared_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

// A page as readers see it: its number and its shared bytes (page size << order bytes).
struct ReadOnlyPage {
  PageNumber number;
  PageBuffer buffer;

  std::span<const uint8_t> memory() const noexcept { return buffer.bytes(); }
};

}  // namespace kelm
