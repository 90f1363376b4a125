// SparseMemFile: a growable byte buffer that remembers which byte ranges were written, holding
// the data or the outboard of a blob that is still arriving while one batch is written into it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "ovra-blobs/api/errors.hpp"
#include "verified-tree/small_vector.hpp"

namespace ovra_blobs {

class SparseMemFile {
 public:
  // Writes all of `bytes` at `offset`, filling a gap before it with
  // zeros, and records [offset, offset + size) among the written ranges (merging ranges that
  // overlap or touch). An empty write changes nothing; one whose end would pass 2^64 - 1 fails
  // with kInvalidInput and changes nothing.
  IoResult<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // The buffer: as long as the end of the furthest write; zeros outside the written ranges.
  const std::vector<std::uint8_t>& bytes() const { return buffer_; }
  // The written ranges as [start, end) pairs, in order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges() const;
  std::vector<std::uint8_t> take() && { return std::move(buffer_); }

 private:
  std::vector<std::uint8_t> buffer_;
  // Strictly increasing boundaries, start and end alternately.
  boost::container::small_vector<std::uint64_t, 2> written_;
};

}  // namespace ovra_blobs
