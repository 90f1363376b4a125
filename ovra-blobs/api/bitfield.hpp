// The bitfield of a blob: which chunks the local store holds and the blob's size as far as it is
// known, how two bitfields meet, and its stored form (a u64 list, which the ".bitfield" file
// keeps behind its BLAKE3 hash).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ovra-blobs/api/range_spec.hpp"
#include "ovra-blobs/api/wire.hpp"
#include "platform/base/expected.hpp"

namespace ovra_blobs {

// The summary by which bitfield changes are reported.
struct BitfieldState {
  bool size_validated = false;
  std::uint64_t size = 0;
  bool complete = false;
  friend bool operator==(const BitfieldState&, const BitfieldState&) = default;
};

struct Bitfield {
  std::uint64_t size = 0;  // bytes, as far as known
  ChunkRanges ranges;      // the chunks present

  // The canonical bitfield of `ranges` and `size`: for a non-zero size, a complete one has the
  // ranges {0} (all), and one holding its last chunk holds every chunk after it too. Size 0
  // changes nothing.
  static Bitfield make(ChunkRanges ranges, std::uint64_t size);
  // A complete blob of `size` bytes: every chunk.
  static Bitfield complete(std::uint64_t size) { return {size, ChunkRanges::all()}; }

  // Its last chunk is present (for size 0: the ranges are exactly {0}).
  bool size_validated() const;
  // Every chunk below ceil(size / 1024) is present (for size 0: the ranges are exactly {0}).
  bool is_complete() const;
  // Size 0 and no chunk.
  bool is_empty() const { return size == 0 && ranges.is_empty(); }
  BitfieldState state() const { return {size_validated(), size, is_complete()}; }

  // "Bitfield { size: 100, ranges: {0..} }".
  std::string debug() const;

  friend bool operator==(const Bitfield&, const Bitfield&) = default;
};

// What bitfield_update did.
struct BitfieldUpdate {
  enum class Kind : std::uint8_t {
    NoChange,       // neither size nor ranges changed; `after` is the state
    RangesChanged,  // the ranges or an unvalidated size changed, the state did not
    StateChanged,   // completeness or the validated size changed
  };
  Kind kind = Kind::NoChange;
  BitfieldState before;
  BitfieldState after;
};

// The chunks in exactly one of `a` and `b`, with the size of whichever reaches further (below);
// not canonicalised.
Bitfield bitfield_diff(const Bitfield& a, const Bitfield& b);
// Unites `update` into `self` and canonicalises. The size: an open-ended bitfield has a
// validated size and wins over a bounded one (the larger of two open-ended sizes); between two
// bounded ones the one whose ranges end further wins, the larger size on equal ends.
BitfieldUpdate bitfield_update(Bitfield& self, const Bitfield& update);

// The stored list: an unsigned LEB128 count (boundaries + 1), the size, then each boundary, each
// as a LEB128 varint; appended to `out`.
void encode_u64_list(const Bitfield& bitfield, std::vector<std::uint8_t>& out);
// The canonical bitfield of a stored list. kUnexpectedEnd or kBadVarint for a broken varint,
// kInvalidValue for an empty list or boundaries that do not strictly increase. A huge count
// reserves nothing until its values are read.
std::expected<Bitfield, WireError> decode_bitfield(std::span<const std::uint8_t> bytes);

}  // namespace ovra_blobs
