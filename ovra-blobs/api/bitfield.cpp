/*
 * Merges two views of one blob, each a set of present chunks plus a size, and turns such a view
 * into a varint list and back. Both merging and decoding end in Bitfield::make, whose single form
 * lets plain equality tell whether an update changed something. The size of a merged view or a
 * difference comes from meeting_size, which judges the two inputs by where their ranges end.
 */
#include "ovra-blobs/api/bitfield.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/leb128.hpp"
#include "verified-tree/small_vector.hpp"

namespace ovra_blobs {

namespace {

// Boundaries alternate between a start and an exclusive end, so an odd count leaves the last range
// without an end: [0] is {0..}, while [2, 5] is chunks 2 to 4.
bool open_ended(const ChunkRanges& r) {
  return r.boundaries().size() % 2 == 1;
}

std::uint64_t end_of(const ChunkRanges& r) {
  return r.boundaries().empty() ? 0 : r.boundaries().back().value;
}

// The size when `a` (the current value) meets `b` (the update).
std::uint64_t meeting_size(const Bitfield& a, const Bitfield& b) {
  if (open_ended(b.ranges))
    return open_ended(a.ranges) ? std::max(a.size, b.size) : b.size;
  if (open_ended(a.ranges))
    return a.size;
  const std::uint64_t ea = end_of(a.ranges), eb = end_of(b.ranges);
  if (ea != eb)
    return ea > eb ? a.size : b.size;
  return std::max(a.size, b.size);
}

}  // namespace

Bitfield Bitfield::make(ChunkRanges ranges, std::uint64_t size) {
  // Size 0 leaves before n.value - 1 below, which would wrap for zero chunks.
  if (size == 0)
    return {0, std::move(ranges)};
  const ChunkNum n = ChunkNum::chunks(size);
  if (ChunkRanges::range(ChunkNum{0}, n).is_subset_of(ranges))
    return {size, ChunkRanges::all()};
  // Size 5000 gives 5 chunks; holding chunk 4 adds chunk 5 and all after it. The ranges are then
  // open-ended, which meeting_size takes as the mark of a validated size.
  if (ranges.contains(ChunkNum{n.value - 1}))
    ranges |= ChunkRanges::from(n);
  return {size, std::move(ranges)};
}

bool Bitfield::size_validated() const {
  if (size == 0)
    return ranges.is_all();
  return chunk_ranges_contains_last_chunk(size, ranges);
}

bool Bitfield::is_complete() const {
  if (size == 0)
    return ranges.is_all();
  return ChunkRanges::range(ChunkNum{0}, ChunkNum::chunks(size)).is_subset_of(ranges);
}

std::string Bitfield::debug() const {
  return fmt::format("Bitfield {{ size: {}, ranges: {} }}", size,
                     verified_tree::chunk_ranges_debug(ranges.view()));
}

Bitfield bitfield_diff(const Bitfield& a, const Bitfield& b) {
  const ChunkRanges both = a.ranges & b.ranges;
  return {meeting_size(a, b), (a.ranges | b.ranges) - both};
}

BitfieldUpdate bitfield_update(Bitfield& self, const Bitfield& update) {
  const BitfieldState before = self.state();
  Bitfield next = Bitfield::make(self.ranges | update.ranges, meeting_size(self, update));
  if (next == self)
    return {BitfieldUpdate::Kind::NoChange, before, before};
  self = std::move(next);
  const BitfieldState after = self.state();
  // A size that changes while unvalidated both before and after does not count here, so it is
  // reported as RangesChanged.
  const bool changed =
      before.complete != after.complete ||
      (before.size_validated && (!after.size_validated || before.size != after.size)) ||
      (!before.size_validated && after.size_validated);
  return {changed ? BitfieldUpdate::Kind::StateChanged : BitfieldUpdate::Kind::RangesChanged,
          before, after};
}

void encode_u64_list(const Bitfield& bitfield, std::vector<std::uint8_t>& out) {
  const auto boundaries = bitfield.ranges.boundaries();
  // The count covers the size too: size 100 with ranges {0..} is stored as 2, 100, 0.
  ombrik::leb128::write_u64(out, boundaries.size() + 1);
  ombrik::leb128::write_u64(out, bitfield.size);
  for (ChunkNum b : boundaries)
    ombrik::leb128::write_u64(out, b.value);
}

std::expected<Bitfield, WireError> decode_bitfield(std::span<const std::uint8_t> bytes) {
  std::size_t pos = 0;
  auto count = ombrik::leb128::read_u64(bytes, pos);
  if (!count)
    return std::unexpected(wire_error_from(count.error()));
  boost::container::small_vector<std::uint64_t, 4> values;
  // Each value takes at least one byte, so a count above the bytes left cannot be met: nothing is
  // reserved and the loop ends on a read error.
  if (*count <= bytes.size() - pos)
    values.reserve(static_cast<std::size_t>(*count));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto value = ombrik::leb128::read_u64(bytes, pos);
    if (!value)
      return std::unexpected(wire_error_from(value.error()));
    values.push_back(*value);
  }
  if (values.empty())
    return std::unexpected(WireError::kInvalidValue);
  auto ranges = ChunkRanges::from_boundaries(std::span(values).subspan(1));
  if (!ranges)
    return std::unexpected(WireError::kInvalidValue);
  return Bitfield::make(std::move(*ranges), values[0]);
}

}  // namespace ovra_blobs
