/*
 * Looks up children by position in a cached window, and replaces that window through a store
 * export when the position is outside it. The old window is dropped before the export starts, so a
 * failed load leaves it empty and the next call loads again. Calls on one object must not overlap,
 * since the base is shared across the awaits.
 */
#include "ovra-blobs/api/lazy_hash_seq.hpp"

#include <limits>
#include <map>

namespace ovra_blobs {

Task<std::expected<std::optional<Hash>, LazyHashSeqError>> LazyHashSeq::child(
    std::uint64_t position) {
  using Out = std::expected<std::optional<Hash>, LazyHashSeqError>;
  auto from_window = [&]() -> std::optional<Hash> {
    const std::uint64_t at = (position - base_) * Hash::kSize;
    if (position < base_ || at >= window_.size())
      return std::nullopt;
    return Hash::from_slice(std::span(window_).subspan(static_cast<std::size_t>(at), Hash::kSize));
  };
  if (position >= base_ && position - base_ < window_len())
    co_return Out(from_window());

  // Rounds down to a window start: position 70 gives base 64, hence bytes 2048 to 3072.
  base_ = position - position % kWindow;
  window_.clear();
  // 2^59 hashes of 32 bytes reach 2^64, where the byte offset would wrap.
  if (base_ >= (std::uint64_t{1} << 59))
    co_return Out(std::nullopt);
  const std::uint64_t start = base_ * Hash::kSize;
  const std::uint64_t end =
      start > std::numeric_limits<std::uint64_t>::max() - kWindow * Hash::kSize
          ? std::numeric_limits<std::uint64_t>::max()
          : start + kWindow * Hash::kSize;

  auto exported = store_.blobs_export_ranges(root_, ByteRanges::range(start, end));
  // Pieces by offset; a later piece at the same offset replaces an earlier one.
  std::map<std::uint64_t, SharedBytes> pieces;
  for (;;) {
    auto item = co_await exported.next_checked();
    if (!item)
      break;
    if (!*item)
      co_return Out(std::unexpect, LazyHashSeqError::request(RequestError::from_io(item->error())));
    if (auto* data = std::get_if<RangeExportItem::Data>(&(*item)->value))
      pieces[data->offset] = std::move(data->data);
  }
  // The map yields pieces by offset, whatever order they arrived in, and each is trimmed to the
  // requested bytes.
  for (const auto& [offset, bytes] : pieces) {
    const std::uint64_t piece_end = offset + bytes.size();
    const std::uint64_t from = std::max(offset, start), to = std::min(piece_end, end);
    if (from >= to)
      continue;
    auto part = bytes.span().subspan(static_cast<std::size_t>(from - offset),
                                     static_cast<std::size_t>(to - from));
    window_.insert(window_.end(), part.begin(), part.end());
  }
  if (window_.size() % Hash::kSize != 0) {
    window_.clear();
    co_return Out(std::unexpect, LazyHashSeqError::invalid_hash_seq());
  }
  co_return Out(from_window());
}

}  // namespace ovra_blobs
