#include "kelm/tree_store/page_store/page_buffer.hpp"

namespace kelm {

PageBuffer PageBuffer::zeroed(size_t size) {
  PageBuffer b;
  b.data_ = std::make_shared<uint8_t[]>(size);
  b.size_ = size;
  return b;
}

PageBuffer PageBuffer::uninitialized(size_t size) {
  PageBuffer b;
  b.data_ = std::make_shared_for_overwrite<uint8_t[]>(size);
  b.size_ = size;
  return b;
}

}  // namespace kelm
