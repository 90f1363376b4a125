/*
 * Keeps a zero-filled buffer together with a sorted list of the byte ranges written into it, which
 * each write extends and merges in one pass.
 */
#include "ovra-blobs/store/fs/sparse_mem_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace ovra_blobs {

IoResult<void> SparseMemFile::write_all_at(std::uint64_t offset,
                                           std::span<const std::uint8_t> bytes) {
  if (bytes.empty())
    return {};
  // Compared by subtraction because offset + size could itself wrap around.
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset)
    return std::unexpected(IoError(IoErrorKind::kInvalidInput, ""));
  const std::uint64_t end = offset + bytes.size();
  if (end > buffer_.max_size())
    return std::unexpected(IoError(IoErrorKind::kInvalidInput, ""));
  // Growing fills the gap with zeros; a write inside the buffer never shortens it.
  if (buffer_.size() < end)
    buffer_.resize(static_cast<std::size_t>(end));
  std::memcpy(buffer_.data() + offset, bytes.data(), bytes.size());

  // Unite [offset, end) with the ranges it overlaps or touches.
  boost::container::small_vector<std::uint64_t, 2> out;
  std::uint64_t start = offset, stop = end;
  bool placed = false;
  for (std::size_t i = 0; i < written_.size(); i += 2) {
    const std::uint64_t a = written_[i], b = written_[i + 1];
    // Both comparisons are strict, so ranges that only touch are merged. With 0-10 and 20-30
    // recorded, writing 10-20 grows to 0-20 at the first and to 0-30 at the second.
    if (b < start) {
      out.push_back(a);
      out.push_back(b);
    } else if (a > stop) {
      if (!placed) {
        out.push_back(start);
        out.push_back(stop);
        placed = true;
      }
      out.push_back(a);
      out.push_back(b);
    } else {
      start = std::min(start, a);
      stop = std::max(stop, b);
    }
  }
  // No recorded range lay beyond the new one, so it goes last.
  if (!placed) {
    out.push_back(start);
    out.push_back(stop);
  }
  written_ = std::move(out);
  return {};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> SparseMemFile::ranges() const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i + 1 < written_.size(); i += 2)
    out.emplace_back(written_[i], written_[i + 1]);
  return out;
}

}  // namespace ovra_blobs
