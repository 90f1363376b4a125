/*
 * Treats a byte buffer as an array of 32-byte hashes, checking its length once so that lookups can
 * slice by index.
 */
#include "ovra-blobs/api/hash_seq.hpp"

namespace ovra_blobs {

ombrik::Result<HashSeq> HashSeq::from_bytes(SharedBytes bytes) {
  if (bytes.size() % Hash::kSize != 0)
    return ombrik::fail("invalid hash sequence");
  return HashSeq(std::move(bytes));
}

std::optional<Hash> HashSeq::get(std::uint64_t i) const {
  // Bounding the index first also keeps the multiplication below from overflowing.
  if (i >= len())
    return std::nullopt;
  return Hash::from_slice(bytes_.span().subspan(i * Hash::kSize, Hash::kSize));
}

}  // namespace ovra_blobs
