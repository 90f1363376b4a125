// What part of a blob, or of each blob of a request, is meant: chunk sets (verified-tree's
// ChunkRanges) built from byte ranges, their per-blob sequences (ChunkRangesSeq) and the compact
// wire forms of both (RangeSpec, RangeSpecSeq) with the checks a received one must pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra-blobs/api/wire.hpp"
#include "platform/base/expected.hpp"
#include "verified-tree/chunk_ranges.hpp"
#include "verified-tree/small_vector.hpp"

namespace ovra_blobs {

using verified_tree::ChunkNum;
using verified_tree::ChunkRanges;

// The shared empty set, made once and never changed.
const ChunkRanges& empty_chunk_ranges();

// The chunks whose first byte lies in [offset, offset + length): [ceil(offset / 1024),
// ceil((offset + length) / 1024)). offset + length must not pass 2^64 - 1 (the process stops).
ChunkRanges chunk_ranges_of_bytes(std::uint64_t offset, std::uint64_t length);
// Whether the chunk holding the last byte of a blob of `size` bytes, ceil(size / 1024) - 1, is in
// `ranges`. For size 0 that is chunk 2^64 - 1, which only an open last range holds.
bool chunk_ranges_contains_last_chunk(std::uint64_t size, const ChunkRanges& ranges);

// The texts of a received spec that is not in its one canonical form.
inline constexpr std::string_view kSpecNotIncreasing =
    "range spec boundaries must be strictly increasing";
inline constexpr std::string_view kSpecOverflow = "range spec boundary overflow";
inline constexpr std::string_view kSeqRepeatsSpec = "range spec seq must not repeat a spec";
inline constexpr std::string_view kSeqNotIncreasing =
    "range spec seq offsets must be strictly increasing";
inline constexpr std::string_view kSeqOverflow = "range spec seq offset overflow";

// The wire form of a ChunkRanges: the first boundary, then the difference of each boundary to
// the one before. An odd count leaves the last range open.
class RangeSpec {
 public:
  using Deltas = boost::container::small_vector<std::uint64_t, 2>;

  // The empty set.
  RangeSpec() = default;
  explicit RangeSpec(Deltas deltas) : deltas_(std::move(deltas)) {}
  static RangeSpec from_chunk_ranges(const ChunkRanges& ranges);

  std::span<const std::uint64_t> deltas() const { return deltas_; }
  bool is_empty() const { return deltas_.empty(); }
  // The single delta 0: every chunk.
  bool is_all() const { return deltas_.size() == 1 && deltas_[0] == 0; }

  // The set the deltas describe: boundaries are the running sums (modulo 2^64); pieces of zero
  // length vanish, so the result is always a valid set even for an unchecked spec.
  ChunkRanges to_chunk_ranges() const;

  // A decoded spec unchanged, or kSpecNotIncreasing when a delta after the first is 0, or
  // kSpecOverflow when the running sum passes 2^64 - 1; the first failing delta decides.
  static std::expected<RangeSpec, std::string_view> validate(RangeSpec spec);

  // An unsigned LEB128 count, then each delta as a LEB128 varint.
  void encode(std::vector<std::uint8_t>& out) const;
  // Reads one spec at `pos` and moves `pos` past it (on success only). Room for the deltas is
  // reserved only when the input has at least as many bytes left as the count announces.
  static std::expected<RangeSpec, WireError> decode(std::span<const std::uint8_t> in,
                                                    std::size_t& pos);

  friend bool operator==(const RangeSpec& a, const RangeSpec& b) {
    return std::equal(a.deltas_.begin(), a.deltas_.end(), b.deltas_.begin(), b.deltas_.end());
  }

 private:
  Deltas deltas_;
};

// The wire form of a ChunkRangesSeq: pairs of (start index delta, spec).
class RangeSpecSeq {
 public:
  using Entry = std::pair<std::uint64_t, RangeSpec>;
  using Entries = boost::container::small_vector<Entry, 2>;

  RangeSpecSeq() = default;
  explicit RangeSpecSeq(Entries entries) : entries_(std::move(entries)) {}

  std::span<const Entry> entries() const { return entries_; }

  // A decoded sequence unchanged when it is canonical: no pairs, or a first spec that is not
  // empty (else kSeqRepeatsSpec) and, for each later pair in order, a delta above 0 (else
  // kSeqNotIncreasing) whose running sum stays within 2^64 - 1 (else kSeqOverflow) and a spec
  // unlike the one before (else kSeqRepeatsSpec). On failure the sequence is dropped.
  static std::expected<RangeSpecSeq, std::string_view> validate(RangeSpecSeq seq);

  // An unsigned LEB128 count of pairs; per pair the delta as a varint, then the spec's form.
  void encode(std::vector<std::uint8_t>& out) const;
  // As RangeSpec::decode, for the whole sequence.
  static std::expected<RangeSpecSeq, WireError> decode(std::span<const std::uint8_t> in,
                                                       std::size_t& pos);

  friend bool operator==(const RangeSpecSeq& a, const RangeSpecSeq& b) {
    return std::equal(a.entries_.begin(), a.entries_.end(), b.entries_.begin(), b.entries_.end());
  }

 private:
  Entries entries_;
};

// The chunks wanted of each blob of a request: entries (start index, ranges) with increasing
// start indexes; blob i gets the ranges of the last entry starting at or before i, none before
// the first entry. Ending on non-empty ranges makes the sequence infinite: those ranges apply to
// every later blob. Sequences built here are canonical: an entry only where the ranges change,
// never an empty first entry.
class ChunkRangesSeq {
 public:
  struct Entry {
    std::uint64_t start = 0;
    ChunkRanges ranges;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Entries = boost::container::small_vector<Entry, 2>;

  // Nothing wanted.
  ChunkRangesSeq() = default;
  // `entries` must have strictly increasing starts (the process stops otherwise).
  explicit ChunkRangesSeq(Entries entries);

  // [(0, r), (1, empty)] for a present, non-empty r: the root blob alone; else nothing.
  static ChunkRangesSeq from_single(std::optional<ChunkRanges> ranges);
  // One ranges element per blob from index 0: an entry where the ranges change, then (n, empty)
  // after the last element when its ranges are not empty.
  static ChunkRangesSeq from_ranges(std::span<const ChunkRanges> ranges);
  // The same without the closing empty entry: the last ranges apply to every later blob.
  static ChunkRangesSeq from_ranges_infinite(std::span<const ChunkRanges> ranges);
  // Start indexes are the running sums of the deltas (modulo 2^64), each spec decoded. A
  // validated sequence gives a canonical result.
  static ChunkRangesSeq from_spec(RangeSpecSeq spec);
  RangeSpecSeq to_spec() &&;

  std::span<const Entry> entries() const { return entries_; }
  // Exactly [(0, r), (1, empty)] with r not empty.
  bool is_blob() const;
  bool is_infinite() const { return !entries_.empty() && !entries_.back().ranges.is_empty(); }
  // The ranges of blob `index`.
  const ChunkRanges& ranges_of(std::uint64_t index) const;

  // The ranges of blob 0, 1, 2, ... without end; the shared empty set stands for nothing.
  class InfiniteIter {
   public:
    const ChunkRanges& next();

   private:
    friend class ChunkRangesSeq;
    explicit InfiniteIter(std::span<const Entry> entries) : entries_(entries) {}
    std::span<const Entry> entries_;
    std::size_t next_entry_ = 0;
    const ChunkRanges* current_ = &empty_chunk_ranges();
    std::uint64_t index_ = 0;
  };
  // Over this sequence, which must outlive the iterator.
  InfiniteIter iter_infinite() const { return InfiniteIter(entries_); }

  // (blob index, ranges) for each blob with ranges, in increasing index order. It ends when no
  // entry is left and the ranges in force are empty, or after blob 2^64 - 1; over an infinite
  // sequence it goes on for every later blob.
  class NonEmptyIter {
   public:
    std::optional<std::pair<std::uint64_t, const ChunkRanges*>> next();

   private:
    friend class ChunkRangesSeq;
    explicit NonEmptyIter(std::span<const Entry> entries) : entries_(entries) {}
    std::span<const Entry> entries_;
    std::size_t next_entry_ = 0;
    const ChunkRanges* current_ = &empty_chunk_ranges();
    std::uint64_t index_ = 0;
    bool done_ = false;
  };
  NonEmptyIter iter_non_empty() const { return NonEmptyIter(entries_); }

  // The non-empty iteration over a copy that the iterator owns, yielding copies of the ranges.
  class OwnedIter {
   public:
    std::optional<std::pair<std::uint64_t, ChunkRanges>> next();

   private:
    friend class ChunkRangesSeq;
    explicit OwnedIter(std::unique_ptr<const ChunkRangesSeq> seq)
        : seq_(std::move(seq)), iter_(seq_->iter_non_empty()) {}
    std::unique_ptr<const ChunkRangesSeq> seq_;
    NonEmptyIter iter_;
  };
  OwnedIter into_iter() && {
    return OwnedIter(std::make_unique<const ChunkRangesSeq>(std::move(*this)));
  }

  friend bool operator==(const ChunkRangesSeq& a, const ChunkRangesSeq& b) {
    return std::equal(a.entries_.begin(), a.entries_.end(), b.entries_.begin(), b.entries_.end());
  }

 private:
  static ChunkRangesSeq from_ranges_impl(std::span<const ChunkRanges> ranges, bool close);
  Entries entries_;
};

}  // namespace ovra_blobs
