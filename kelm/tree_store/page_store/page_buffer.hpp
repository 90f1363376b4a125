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
