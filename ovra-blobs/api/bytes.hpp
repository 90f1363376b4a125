// Shared, immutable byte buffers: blob contents and outboards that several holders keep at once
// (an import, an entry state, a hash sequence) without copying. A buffer may be a slice of
// another, sharing its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/uninitialized.hpp"

namespace ovra_blobs {

// Bytes that grow by resize() without being zeroed: the caller writes every byte it adds.
using UninitBytes = ombrik::UninitializedBytes;

class SharedBytes {
 public:
  // No bytes.
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes) : SharedBytes(own(std::move(bytes))) {}
  explicit SharedBytes(UninitBytes bytes) : SharedBytes(own(std::move(bytes))) {}
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes copy_of(std::string_view text) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  std::span<const std::uint8_t> span() const {
    return bytes_ ? std::span<const std::uint8_t>(bytes_.get() + offset_, size_)
                  : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size() == 0; }
  // Where the bytes lie in memory (0 for none): what log texts fingerprint.
  std::uintptr_t address() const {
    return bytes_ ? reinterpret_cast<std::uintptr_t>(bytes_.get() + offset_) : 0;
  }
  // The `length` bytes at `offset`, sharing these bytes; past the end stops the process.
  SharedBytes slice(std::size_t offset, std::size_t length) const {
    if (offset > size_ || length > size_ - offset)
      ombrik::fatal("slice past the end of shared bytes");
    SharedBytes out = *this;
    out.offset_ = offset_ + offset;
    out.size_ = length;
    return out;
  }

  // Equal bytes, wherever they lie.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.span(), y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  // The first byte of a buffer, sharing the ownership of the vector that holds it.
  template <class Bytes>
  static std::pair<std::shared_ptr<const std::uint8_t>, std::size_t> own(Bytes bytes) {
    auto owner = std::make_shared<const Bytes>(std::move(bytes));
    const std::uint8_t* first = owner->data();
    const std::size_t size = owner->size();
    return {std::shared_ptr<const std::uint8_t>(std::move(owner), first), size};
  }
  explicit SharedBytes(std::pair<std::shared_ptr<const std::uint8_t>, std::size_t> owned)
      : bytes_(std::move(owned.first)), size_(owned.second) {}

  // The buffer's first byte; null when there are none.
  std::shared_ptr<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

}  // namespace ovra_blobs
