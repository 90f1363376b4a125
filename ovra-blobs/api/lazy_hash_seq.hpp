// Reading the children of a hash sequence held in the local store one window of 32 hashes (one
// 1 KiB chunk of the sequence) at a time, as a get or push of a sequence's children walks them in
// increasing order.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "ovra-blobs/api/errors.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/api/store.hpp"

namespace ovra_blobs {

class LazyHashSeq {
 public:
  // Hashes held per window.
  static constexpr std::uint64_t kWindow = 32;

  LazyHashSeq(Store store, const Hash& root) : store_(std::move(store)), root_(root) {}

  // The hash at child position `position` of the sequence stored under the root: from the
  // window when it holds the position, else after loading the window of 32 around it through
  // the store's byte-range export. None past the end of the sequence (and for a window whose
  // byte offset would pass 2^64 - 1). Fails with LazyHashSeqError Request when the export fails,
  // breaks its rules or ends early, and with InvalidHashSeq when the bytes of the window are not
  // whole hashes.
  Task<std::expected<std::optional<Hash>, LazyHashSeqError>> child(std::uint64_t position);

  // The window: the child position of its first hash and the bytes it holds.
  std::uint64_t base() const { return base_; }
  std::size_t window_len() const { return window_.size() / Hash::kSize; }

 private:
  Store store_;
  Hash root_;
  std::uint64_t base_ = 0;
  std::vector<std::uint8_t> window_;
};

}  // namespace ovra_blobs
