// Shared, immutable byte buffers: blob contents and outboards that several holders keep at once
// (an import, an entry state, a hash sequence) without copying.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace ovra_blobs {

class SharedBytes {
 public:
  // No bytes.
  SharedBytes() = default;
  explicit SharedBytes(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes) {
    return SharedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  static SharedBytes copy_of(std::string_view text) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  std::span<const std::uint8_t> span() const {
    return bytes_ ? std::span<const std::uint8_t>(*bytes_) : std::span<const std::uint8_t>();
  }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }
  // Where the bytes lie in memory (0 for none): what log texts fingerprint.
  std::uintptr_t address() const {
    return bytes_ ? reinterpret_cast<std::uintptr_t>(bytes_->data()) : 0;
  }

  // Equal bytes, wherever they lie.
  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    auto x = a.span(), y = b.span();
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
  }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

}  // namespace ovra_blobs
