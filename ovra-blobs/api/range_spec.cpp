/*
 * Converts the chunks wanted of a blob between byte ranges, chunk sets, delta lists and LEB128
 * bytes, and does the same for sequences that give each blob its own set. Received bytes pass
 * through decode, validate and then to_chunk_ranges or from_spec. decode checks only the byte
 * form, so a canonical result needs the validate call in between. The iterators replay a sequence
 * as ranges per blob index and keep pointers into it instead of copies.
 */
#include "ovra-blobs/api/range_spec.hpp"

#include <limits>

#include "platform/base/error.hpp"
#include "platform/base/leb128.hpp"

namespace ovra_blobs {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Reads a count announcing `count` items of at least one byte each; room is reserved only when
// that many bytes are left.
template <class Vector>
void reserve_for(Vector& v, std::uint64_t count, std::span<const std::uint8_t> in,
                 std::size_t pos) {
  // Needs pos <= in.size(), or the subtraction wraps. A larger count cannot be met by the bytes
  // left, so no memory is set aside for it and the caller's read loop fails when the input runs
  // out. The bound also makes the cast to size_t lossless.
  if (count <= in.size() - pos)
    v.reserve(static_cast<std::size_t>(count));
}
}  // namespace

// The reference stays valid while the process runs, so ranges_of and the iterators can return it
// or hold a pointer to it.
const ChunkRanges& empty_chunk_ranges() {
  static const ChunkRanges kEmpty;
  return kEmpty;
}

ChunkRanges chunk_ranges_of_bytes(std::uint64_t offset, std::uint64_t length) {
  // Compares by subtraction because offset + length itself could wrap and look small.
  if (length > kMax - offset)
    ombrik::fatal("chunk_ranges_of_bytes: offset + length overflows");
  // Both ends round up: offset 1000 with length 100 gives ceil(1000/1024) = 1 and ceil(1100/1024)
  // = 2, so chunk 1 alone. Chunk 0 holds bytes 1000 to 1023 but starts before the offset, so it is
  // left out.
  return ChunkRanges::range(ChunkNum::chunks(offset), ChunkNum::chunks(offset + length));
}

bool chunk_ranges_contains_last_chunk(std::uint64_t size, const ChunkRanges& ranges) {
  // For size 0 this wraps to chunk 2^64 - 1 on purpose.
  const ChunkNum last{ChunkNum::chunks(size).value - 1};
  return ranges.contains(last);
}

// ---- RangeSpec.

RangeSpec RangeSpec::from_chunk_ranges(const ChunkRanges& ranges) {
  Deltas deltas;
  std::uint64_t previous = 0;
  // Boundaries alternate between start and end, so the sets [2, 5) and [300, open) have boundaries
  // 2, 5, 300 and become deltas 2, 3, 295.
  for (ChunkNum b : ranges.boundaries()) {
    deltas.push_back(b.value - previous);
    previous = b.value;
  }
  return RangeSpec(std::move(deltas));
}

ChunkRanges RangeSpec::to_chunk_ranges() const {
  // A checked spec gives increasing pieces, which become boundaries directly; an unchecked one
  // may wrap around, and its pieces are then united one by one.
  std::vector<std::uint64_t> boundaries;
  bool in_order = true;
  ChunkRanges unordered;
  auto add = [&](std::uint64_t start, std::optional<std::uint64_t> end) {
    // Also drops a piece whose end wrapped below its start: deltas 5 and 2^64 - 3 give the sums 5
    // and 2.
    if (end && *end <= start)
      return;  // a piece of zero length vanishes
    if (in_order && !boundaries.empty() && start < boundaries.back())
      in_order = false;
    // Once one piece starts before the last boundary, this and every later piece go to the union,
    // and `boundaries` keeps the ordered part gathered so far. Deltas 5, 3, 2^64 - 6, 1 give the
    // sums 5, 8, 2, 3, so [5, 8) stays in `boundaries` and [2, 3) goes to `unordered`.
    if (!in_order) {
      unordered |= end ? ChunkRanges::range(ChunkNum{start}, ChunkNum{*end})
                       : ChunkRanges::from(ChunkNum{start});
      return;
    }
    // Deltas 3, 2, 0, 4 give [3, 5) and [5, 9); removing the shared 5 leaves 3, 9. Keeping it
    // would put equal neighbours in a list that must strictly increase.
    if (!boundaries.empty() && start == boundaries.back())
      boundaries.pop_back();  // touches the piece before: one range
    else
      boundaries.push_back(start);
    if (end)
      boundaries.push_back(*end);
  };
  std::uint64_t sum = 0, previous = 0;
  bool inside = false;
  for (std::uint64_t delta : deltas_) {
    sum += delta;  // wraps for unchecked specs
    // Sums at odd positions close a piece and the others open one, so only every second step adds
    // anything; the steps between are gaps.
    if (inside)
      add(previous, sum);
    previous = sum;
    inside = !inside;
  }
  if (inside)
    add(previous, std::nullopt);
  // The dereference relies on `add` having kept the boundaries strictly increasing.
  auto ordered = *ChunkRanges::from_boundaries(boundaries);
  return in_order ? ordered : ordered | unordered;
}

std::expected<RangeSpec, std::string_view> RangeSpec::validate(RangeSpec spec) {
  if (spec.deltas_.size() <= 1)
    return spec;
  // The first delta is exempt from the zero check, because a set may start at chunk 0.
  std::uint64_t sum = spec.deltas_[0];
  for (std::size_t i = 1; i < spec.deltas_.size(); ++i) {
    const std::uint64_t delta = spec.deltas_[i];
    if (delta == 0)
      return std::unexpected(kSpecNotIncreasing);
    if (delta > kMax - sum)
      return std::unexpected(kSpecOverflow);
    sum += delta;
  }
  return spec;
}

// Boundaries 2, 5, 300 are written as 03 02 03 A7 02: the count 3, then 2, 3 and 295, the last
// taking two bytes.
void RangeSpec::encode(std::vector<std::uint8_t>& out) const {
  ombrik::leb128::write_u64(out, deltas_.size());
  for (std::uint64_t delta : deltas_)
    ombrik::leb128::write_u64(out, delta);
}

std::expected<RangeSpec, WireError> RangeSpec::decode(std::span<const std::uint8_t> in,
                                                      std::size_t& pos) {
  // Reading advances a local copy, so a failure part way leaves the caller's `pos` where it was.
  std::size_t at = pos;
  auto count = ombrik::leb128::read_u64(in, at);
  if (!count)
    return std::unexpected(wire_error_from(count.error()));
  Deltas deltas;
  reserve_for(deltas, *count, in, at);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto delta = ombrik::leb128::read_u64(in, at);
    if (!delta)
      return std::unexpected(wire_error_from(delta.error()));
    deltas.push_back(*delta);
  }
  pos = at;
  return RangeSpec(std::move(deltas));
}

// ---- RangeSpecSeq.

std::expected<RangeSpecSeq, std::string_view> RangeSpecSeq::validate(RangeSpecSeq seq) {
  if (seq.entries_.empty())
    return seq;
  // The set in force before the first pair is the empty one, so an empty first spec would repeat
  // it.
  if (seq.entries_[0].second.is_empty())
    return std::unexpected(kSeqRepeatsSpec);
  std::uint64_t offset = seq.entries_[0].first;
  for (std::size_t i = 1; i < seq.entries_.size(); ++i) {
    const auto& [delta, spec] = seq.entries_[i];
    if (delta == 0)
      return std::unexpected(kSeqNotIncreasing);
    if (delta > kMax - offset)
      return std::unexpected(kSeqOverflow);
    // An equal neighbour would change nothing and give the same sequence a second wire form. Only
    // the pairs are checked here; the deltas inside each spec are the business of
    // RangeSpec::validate.
    if (spec == seq.entries_[i - 1].second)
      return std::unexpected(kSeqRepeatsSpec);
    offset += delta;
  }
  return seq;
}

void RangeSpecSeq::encode(std::vector<std::uint8_t>& out) const {
  ombrik::leb128::write_u64(out, entries_.size());
  for (const auto& [delta, spec] : entries_) {
    ombrik::leb128::write_u64(out, delta);
    spec.encode(out);
  }
}

std::expected<RangeSpecSeq, WireError> RangeSpecSeq::decode(std::span<const std::uint8_t> in,
                                                            std::size_t& pos) {
  std::size_t at = pos;
  auto count = ombrik::leb128::read_u64(in, at);
  if (!count)
    return std::unexpected(wire_error_from(count.error()));
  Entries entries;
  reserve_for(entries, *count, in, at);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto delta = ombrik::leb128::read_u64(in, at);
    if (!delta)
      return std::unexpected(wire_error_from(delta.error()));
    auto spec = RangeSpec::decode(in, at);
    if (!spec)
      return std::unexpected(spec.error());
    entries.emplace_back(*delta, std::move(*spec));
  }
  pos = at;
  return RangeSpecSeq(std::move(entries));
}

// ---- ChunkRangesSeq.

ChunkRangesSeq::ChunkRangesSeq(Entries entries) : entries_(std::move(entries)) {
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].start <= entries_[i - 1].start)
      ombrik::fatal("chunk ranges sequence: start indexes must strictly increase");
  }
}

ChunkRangesSeq ChunkRangesSeq::from_single(std::optional<ChunkRanges> ranges) {
  ChunkRangesSeq out;
  if (ranges && !ranges->is_empty()) {
    // Without the second entry the ranges would apply to every later blob too.
    out.entries_.push_back({0, std::move(*ranges)});
    out.entries_.push_back({1, ChunkRanges()});
  }
  return out;
}

// Given A, A, empty, B, this builds (0, A), (2, empty), (3, B), and with `close` also (4, empty).
// Starting from the empty set means leading empty elements make no entry.
ChunkRangesSeq ChunkRangesSeq::from_ranges_impl(std::span<const ChunkRanges> ranges, bool close) {
  ChunkRangesSeq out;
  const ChunkRanges* current = &empty_chunk_ranges();
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (!(ranges[i] == *current)) {
      out.entries_.push_back({i, ranges[i]});
      // Points into the input, not into entries_, whose elements may move when it grows.
      current = &ranges[i];
    }
  }
  if (close && !current->is_empty())
    out.entries_.push_back({ranges.size(), ChunkRanges()});
  return out;
}

ChunkRangesSeq ChunkRangesSeq::from_ranges(std::span<const ChunkRanges> ranges) {
  return from_ranges_impl(ranges, true);
}

ChunkRangesSeq ChunkRangesSeq::from_ranges_infinite(std::span<const ChunkRanges> ranges) {
  return from_ranges_impl(ranges, false);
}

ChunkRangesSeq ChunkRangesSeq::from_spec(RangeSpecSeq spec) {
  ChunkRangesSeq out;
  std::uint64_t index = 0;
  for (const auto& [delta, range_spec] : spec.entries()) {
    index += delta;  // wraps for unchecked sequences
    // Appends directly, without the constructor's order check, so a wrapped index from an
    // unchecked sequence does not stop the process.
    out.entries_.push_back({index, range_spec.to_chunk_ranges()});
  }
  return out;
}

RangeSpecSeq ChunkRangesSeq::to_spec() && {
  RangeSpecSeq::Entries entries;
  std::uint64_t previous = 0;
  for (Entry& e : entries_) {
    // The subtraction relies on increasing starts: 2 and 5 become deltas 2 and 3.
    entries.emplace_back(e.start - previous, RangeSpec::from_chunk_ranges(e.ranges));
    previous = e.start;
  }
  entries_.clear();
  return RangeSpecSeq(std::move(entries));
}

bool ChunkRangesSeq::is_blob() const {
  return entries_.size() == 2 && entries_[0].start == 0 && !entries_[0].ranges.is_empty() &&
         entries_[1].start == 1 && entries_[1].ranges.is_empty();
}

const ChunkRanges& ChunkRangesSeq::ranges_of(std::uint64_t index) const {
  const ChunkRanges* out = &empty_chunk_ranges();
  for (const Entry& e : entries_) {
    // Stopping at the first later start is right only because starts increase. The result refers
    // into this sequence or to the shared empty set.
    if (e.start > index)
      break;
    out = &e.ranges;
  }
  return *out;
}

const ChunkRanges& ChunkRangesSeq::InfiniteIter::next() {
  // Takes up every entry due at this index, so the last one wins if several are.
  while (next_entry_ < entries_.size() && entries_[next_entry_].start <= index_) {
    current_ = &entries_[next_entry_].ranges;
    ++next_entry_;
  }
  ++index_;
  return *current_;
}

std::optional<std::pair<std::uint64_t, const ChunkRanges*>> ChunkRangesSeq::NonEmptyIter::next() {
  while (!done_) {
    while (next_entry_ < entries_.size() && entries_[next_entry_].start <= index_) {
      current_ = &entries_[next_entry_].ranges;
      ++next_entry_;
    }
    if (current_->is_empty()) {
      // No later entry can bring ranges back, so the iteration ends here; otherwise an empty tail
      // would never finish. With (2, A), (5, empty) it jumps from 0 to 2, yields 2, 3 and 4, and
      // ends at 5.
      if (next_entry_ == entries_.size()) {
        done_ = true;
        break;
      }
      // Skip the blobs without ranges at once: they may be very many.
      index_ = entries_[next_entry_].start;
      continue;
    }
    const std::uint64_t index = index_;
    // Incrementing past the last index would wrap to 0 and start yielding again.
    if (index_ == kMax)
      done_ = true;
    else
      ++index_;
    return std::pair(index, current_);
  }
  return std::nullopt;
}

std::optional<std::pair<std::uint64_t, ChunkRanges>> ChunkRangesSeq::OwnedIter::next() {
  auto item = iter_.next();
  if (!item)
    return std::nullopt;
  // Copies the ranges because the pointer from iter_ leads into the sequence this iterator owns
  // and would dangle once it is gone.
  return std::pair(item->first, *item->second);
}

}  // namespace ovra_blobs
