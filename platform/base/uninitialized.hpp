// Byte buffers that grow without clearing what they add: for room that is written over at once
// (a frame being built, bytes read from the network), where zeroing it first would only cost a
// pass over memory.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ombrik {

// An allocator whose value-initialising construct() (what resize() calls) leaves the new
// element default-initialised: for bytes, as they are. Every other construction is the usual.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes whose resize() leaves the new bytes unwritten: the caller writes every byte it adds.
using UninitializedBytes = std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>>;

}  // namespace ombrik
