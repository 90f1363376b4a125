// Hash sequences: the content of a blob of format HashSeq, 32-byte hashes back to back. In
// requests, blob index 0 is the sequence itself and index i + 1 its child i.
#pragma once

#include <cstdint>
#include <optional>

#include "ovra-blobs/api/bytes.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "platform/base/error.hpp"

namespace ovra_blobs {

class HashSeq {
 public:
  // The empty sequence.
  HashSeq() = default;
  // "invalid hash sequence" when the length is not a multiple of 32; the bytes are then
  // released.
  static ombrik::Result<HashSeq> from_bytes(SharedBytes bytes);

  // The number of children: the length divided by 32.
  std::uint64_t len() const { return bytes_.size() / Hash::kSize; }
  // Child i, the 32 bytes at 32 x i; none when i is len() or more.
  std::optional<Hash> get(std::uint64_t i) const;
  const SharedBytes& bytes() const { return bytes_; }

 private:
  explicit HashSeq(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  SharedBytes bytes_;
};

}  // namespace ovra_blobs
