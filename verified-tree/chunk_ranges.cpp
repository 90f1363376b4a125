#include "verified-tree/chunk_ranges.hpp"

#include <algorithm>
#include <vector>

namespace verified_tree {
namespace {

constexpr ChunkNum kAll[1] = {ChunkNum{0}};

// The sorted-boundary merge behind union, intersection and difference: walks the boundaries of
// both sets in order, tracking whether each side is inside a range, and writes a boundary
// wherever `op` of the two changes.
template <class Op>
ChunkRanges combine(ChunkRangesRef a, ChunkRangesRef b, Op op) {
  std::vector<std::uint64_t> out;
  auto ab = a.boundaries();
  auto bb = b.boundaries();
  std::size_t i = 0, j = 0;
  bool in_a = false, in_b = false, in = false;
  while (i < ab.size() || j < bb.size()) {
    ChunkNum next = i < ab.size() ? ab[i] : bb[j];
    if (j < bb.size() && bb[j] < next)
      next = bb[j];
    if (i < ab.size() && ab[i] == next) {
      in_a = !in_a;
      ++i;
    }
    if (j < bb.size() && bb[j] == next) {
      in_b = !in_b;
      ++j;
    }
    if (op(in_a, in_b) != in) {
      in = !in;
      out.push_back(next.value);
    }
  }
  return *ChunkRanges::from_boundaries(out);
}

// Index of the first boundary not below `x` (the insertion point of x).
std::size_t lower_bound(std::span<const ChunkNum> b, ChunkNum x) {
  return static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), x) - b.begin());
}

}  // namespace

ChunkRangesRef ChunkRangesRef::all() {
  return ChunkRangesRef(std::span(kAll));
}

bool ChunkRangesRef::contains(ChunkNum chunk) const {
  // Inside when an odd number of boundaries are at or below the chunk.
  auto it = std::upper_bound(boundaries_.begin(), boundaries_.end(), chunk);
  return (it - boundaries_.begin()) % 2 == 1;
}

bool operator==(ChunkRangesRef a, ChunkRangesRef b) {
  return std::equal(a.boundaries_.begin(), a.boundaries_.end(), b.boundaries_.begin(),
                    b.boundaries_.end());
}

ChunkRanges ChunkRanges::all() {
  ChunkRanges r;
  r.boundaries_.push_back(ChunkNum{0});
  return r;
}

ChunkRanges ChunkRanges::range(ChunkNum start, ChunkNum end) {
  ChunkRanges r;
  if (start < end) {
    r.boundaries_.push_back(start);
    r.boundaries_.push_back(end);
  }
  return r;
}

ChunkRanges ChunkRanges::from(ChunkNum start) {
  ChunkRanges r;
  r.boundaries_.push_back(start);
  return r;
}

std::optional<ChunkRanges> ChunkRanges::from_boundaries(std::span<const std::uint64_t> boundaries) {
  ChunkRanges r;
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    if (i > 0 && boundaries[i] <= boundaries[i - 1])
      return std::nullopt;
    r.boundaries_.push_back(ChunkNum{boundaries[i]});
  }
  return r;
}

ChunkRanges ChunkRanges::from_ref(ChunkRangesRef ranges) {
  ChunkRanges r;
  r.boundaries_.assign(ranges.boundaries().begin(), ranges.boundaries().end());
  return r;
}

void ChunkRanges::truncate(std::size_t n) {
  if (n < boundaries_.size())
    boundaries_.resize(n);
}

bool ChunkRanges::is_subset_of(const ChunkRanges& other) const {
  // The same walk as combine(): a chunk of this set outside `other` shows as a point where this
  // set is inside a range and the other is not.
  auto ab = boundaries();
  auto bb = other.boundaries();
  std::size_t i = 0, j = 0;
  bool in_a = false, in_b = false;
  while (i < ab.size() || j < bb.size()) {
    ChunkNum next = i < ab.size() ? ab[i] : bb[j];
    if (j < bb.size() && bb[j] < next)
      next = bb[j];
    if (i < ab.size() && ab[i] == next) {
      in_a = !in_a;
      ++i;
    }
    if (j < bb.size() && bb[j] == next) {
      in_b = !in_b;
      ++j;
    }
    if (in_a && !in_b)
      return false;
  }
  return true;
}

ChunkRanges& ChunkRanges::operator|=(const ChunkRanges& other) {
  if (other.is_empty())
    return *this;
  if (is_empty()) {
    boundaries_ = other.boundaries_;
    return *this;
  }
  *this = *this | other;
  return *this;
}

ChunkRanges operator|(const ChunkRanges& a, const ChunkRanges& b) {
  return combine(a.view(), b.view(), [](bool x, bool y) { return x || y; });
}

ChunkRanges operator&(const ChunkRanges& a, const ChunkRanges& b) {
  return combine(a.view(), b.view(), [](bool x, bool y) { return x && y; });
}

ChunkRanges operator-(const ChunkRanges& a, const ChunkRanges& b) {
  return combine(a.view(), b.view(), [](bool x, bool y) { return x && !y; });
}

std::string chunk_ranges_debug(ChunkRangesRef ranges) {
  std::string s = "{";
  auto b = ranges.boundaries();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i > 0)
      s += ", ";
    s += std::to_string(b[i].value) + "..";
    if (i + 1 < b.size())
      s += std::to_string(b[i + 1].value);
  }
  return s + "}";
}

std::pair<ChunkRangesRef, ChunkRangesRef> chunk_ranges_split(ChunkRangesRef ranges, ChunkNum start,
                                                             ChunkNum mid) {
  auto b = ranges.boundaries();
  if (b.empty())
    return {};
  std::span<const ChunkNum> left, right;
  // The insertion point of mid; b[f - 1] is then the last boundary below mid.
  const std::size_t f = lower_bound(b, mid);
  if (f < b.size() && b[f] == mid) {
    // A boundary sits exactly at mid: a range starts there (even index) or ends there (odd).
    left = b.first(f);
    right = f % 2 == 1 ? b.subspan(f + 1) : b.subspan(f);
  } else {
    left = b.first(f);
    // Mid inside a range (odd insertion point): the right half starts with that range.
    right = f % 2 == 1 ? b.subspan(f - 1) : b.subspan(f);
  }
  // A half that holds one open range starting at or before its first chunk is wholly requested.
  ChunkRangesRef l(left), r(right);
  if (left.size() == 1 && left[0] <= start)
    l = ChunkRangesRef::all();
  if (right.size() == 1 && right[0] <= mid)
    r = ChunkRangesRef::all();
  return {l, r};
}

std::pair<ChunkRangesRef, ChunkRangesRef> chunk_ranges_split_at_node(ChunkRangesRef ranges,
                                                                     TreeNode node) {
  return chunk_ranges_split(ranges, node.chunk_range_start(), node.mid());
}

namespace {

// How many leading boundaries ranges_prefix_for_size keeps.
std::size_t prefix_length(std::span<const ChunkNum> b, std::uint64_t size) {
  const std::size_t n = b.size();
  const ChunkNum last{size == 0 ? 0 : ChunkNum::chunks(size).value - 1};
  const std::size_t p = lower_bound(b, last);
  if (p < n && b[p] == last) {
    if (p % 2 == 0)
      return p + 1;             // a range starts at the last chunk: keep it open
    return p + 1 == n ? n : p;  // a range ends there: open it unless it is the end
  }
  if (p % 2 == 0)
    return p == n ? n : p + 1;  // outside: keep the next start, open
  return p;                     // inside a range: keep it open
}

}  // namespace

ChunkRangesRef ranges_prefix_for_size(ChunkRangesRef ranges, std::uint64_t size) {
  auto b = ranges.boundaries();
  return ChunkRangesRef(b.first(prefix_length(b, size)));
}

void ranges_prefix_for_size_owned(ChunkRanges& ranges, std::uint64_t size) {
  ranges.truncate(prefix_length(ranges.boundaries(), size));
}

ChunkRanges chunk_ranges_from_byte_ranges(std::span<const std::uint64_t> byte_boundaries) {
  ChunkRanges out;
  std::size_t i = 0;
  for (; i + 1 < byte_boundaries.size(); i += 2) {
    const std::uint64_t start = byte_boundaries[i], end = byte_boundaries[i + 1];
    if (start >= end)
      continue;
    out = out | ChunkRanges::range(ChunkNum{start / kChunkBytes}, ChunkNum::chunks(end));
  }
  if (i < byte_boundaries.size()) {
    out = out | ChunkRanges::from(ChunkNum{byte_boundaries[i] / kChunkBytes});
  }
  return out;
}

}  // namespace verified_tree
