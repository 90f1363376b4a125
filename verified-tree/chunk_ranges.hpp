// Sets of chunk numbers, as requested from a blob, and the cuts that the tree walks make in them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "verified-tree/small_vector.hpp"
#include "verified-tree/tree_node.hpp"

namespace verified_tree {

// A read-only view of a chunk set: its strictly increasing boundaries. Boundaries 0 and 1 delimit
// the first range [b0, b1), 2 and 3 the second, and so on; an odd count leaves the last range
// open. Views made by the calls below point into the list they were cut from (or at a static
// single 0 for the full set), which must outlive them.
class ChunkRangesRef {
 public:
  constexpr ChunkRangesRef() = default;
  constexpr explicit ChunkRangesRef(std::span<const ChunkNum> boundaries)
      : boundaries_(boundaries) {}

  // Every chunk: the single boundary 0.
  static ChunkRangesRef all();

  std::span<const ChunkNum> boundaries() const { return boundaries_; }
  bool is_empty() const { return boundaries_.empty(); }
  bool is_all() const { return boundaries_.size() == 1 && boundaries_[0].value == 0; }
  bool contains(ChunkNum chunk) const;

  friend bool operator==(ChunkRangesRef a, ChunkRangesRef b);

 private:
  std::span<const ChunkNum> boundaries_;
};

// An owned chunk set, kept minimal (no empty and no touching ranges).
class ChunkRanges {
 public:
  using Boundaries = boost::container::small_vector<ChunkNum, 2>;

  // The empty set.
  ChunkRanges() = default;
  static ChunkRanges all();
  // [start, end); empty when start >= end.
  static ChunkRanges range(ChunkNum start, ChunkNum end);
  // Every chunk from `start` on.
  static ChunkRanges from(ChunkNum start);
  // The set with these boundaries, or none unless they strictly increase.
  static std::optional<ChunkRanges> from_boundaries(std::span<const std::uint64_t> boundaries);
  static ChunkRanges from_ref(ChunkRangesRef ranges);

  ChunkRangesRef view() const { return ChunkRangesRef(std::span(boundaries_)); }
  std::span<const ChunkNum> boundaries() const { return boundaries_; }
  bool is_empty() const { return boundaries_.empty(); }
  bool is_all() const { return view().is_all(); }
  bool contains(ChunkNum chunk) const { return view().contains(chunk); }

  // Drops boundaries from index `n` on (used to cut the set to a blob's size).
  void truncate(std::size_t n);

  // Whether every chunk of this set is also in `other` (the empty set is in every set).
  bool is_subset_of(const ChunkRanges& other) const;
  // Becomes the union of both sets.
  ChunkRanges& operator|=(const ChunkRanges& other);

  friend ChunkRanges operator|(const ChunkRanges& a, const ChunkRanges& b);
  friend ChunkRanges operator&(const ChunkRanges& a, const ChunkRanges& b);
  friend ChunkRanges operator-(const ChunkRanges& a, const ChunkRanges& b);
  friend bool operator==(const ChunkRanges& a, const ChunkRanges& b) {
    return a.view() == b.view();
  }

 private:
  Boundaries boundaries_;
};

// Text such as "{0..3, 5..}" for logs and test failures.
std::string chunk_ranges_debug(ChunkRangesRef ranges);

// The request restricted to the two halves of a node, [start, mid) and [mid, ...), as views of
// the same list; a half that the request covers completely comes back as the full set.
std::pair<ChunkRangesRef, ChunkRangesRef> chunk_ranges_split(ChunkRangesRef ranges, ChunkNum start,
                                                             ChunkNum mid);
std::pair<ChunkRangesRef, ChunkRangesRef> chunk_ranges_split_at_node(ChunkRangesRef ranges,
                                                                     TreeNode node);

// The leading part of the request that matters for a blob of `size` bytes. Whatever the request
// holds at or past the chunk of the last byte becomes a request for that chunk, which is what
// proves the size to a receiver.
ChunkRangesRef ranges_prefix_for_size(ChunkRangesRef ranges, std::uint64_t size);
// The same cut made in place on an owned set.
void ranges_prefix_for_size_owned(ChunkRanges& ranges, std::uint64_t size);

// The chunks that byte ranges touch. `byte_boundaries` holds pairs [start, end) (empty pairs add
// nothing); a last unpaired boundary adds everything from its chunk on.
ChunkRanges chunk_ranges_from_byte_ranges(std::span<const std::uint64_t> byte_boundaries);

}  // namespace verified_tree
