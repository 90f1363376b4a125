/*
 * Reduces lock ranges with included, excluded or open ends to plain byte positions, once as an
 * offset and length that may fail, and once as a yes-or-no test against the reserved bytes that
 * cannot.
 */
#include "kelm/tree_store/page_store/storage_backend.hpp"

#include <limits>

namespace kelm {

IoResult<LockSpan> lock_span(const LockRange& range) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const auto unrepresentable = [] {
    return std::unexpected(
        IoError(IoErrorKind::kInvalidInput, "empty or unrepresentable lock range"));
  };
  uint64_t start = 0;
  switch (range.start.kind) {
    case Bound::Kind::Included:
      start = range.start.value;
      break;
    case Bound::Kind::Excluded:
      if (range.start.value == kMax) {
        return unrepresentable();
      }
      start = range.start.value + 1;
      break;
    case Bound::Kind::Unbounded:
      break;
  }
  // An open end stops at 2^64 - 1, so the very last byte position stays outside the span.
  uint64_t end = kMax;
  switch (range.end.kind) {
    case Bound::Kind::Included:
      // Adding 1 to this value would wrap the end to 0.
      if (range.end.value == kMax) {
        return unrepresentable();
      }
      end = range.end.value + 1;
      break;
    case Bound::Kind::Excluded:
      end = range.end.value;
      break;
    case Bound::Kind::Unbounded:
      break;
  }
  // Excluded 4 to Excluded 5 gives start 5 and end 5, which holds no byte.
  if (end <= start) {
    return unrepresentable();
  }
  return LockSpan{start, end - start};
}

bool overlaps_backend_reserved(const LockRange& range) {
  // The whole file spans the reserved bytes too, but is exempt.
  if (range.is_whole_file()) {
    return false;
  }
  // The first byte of the range, in 128 bits so that Excluded(2^64 - 1) lies beyond everything.
  unsigned __int128 first = 0;
  switch (range.start.kind) {
    case Bound::Kind::Included:
      first = range.start.value;
      break;
    case Bound::Kind::Excluded:
      first = static_cast<unsigned __int128>(range.start.value) + 1;
      break;
    case Bound::Kind::Unbounded:
      break;
  }
  bool reaches = true;
  switch (range.end.kind) {
    case Bound::Kind::Included:
      reaches = range.end.value >= kBackendReservedStart;
      break;
    case Bound::Kind::Excluded:
      // An excluded end equal to kBackendReservedStart stops one byte short of the reserved bytes,
      // while an included one touches them.
      reaches = range.end.value > kBackendReservedStart;
      break;
    case Bound::Kind::Unbounded:
      break;
  }
  return first < kBackendReservedEnd && reaches;
}

}  // namespace kelm
