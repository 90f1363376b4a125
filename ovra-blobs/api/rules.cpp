/*
 * Checks that the items of a streamed answer come in a permitted order and stay within the
 * announced size. Each rules type is a small state machine fed one item at a time through step,
 * which returns a violation, false to go on, or true at an end. The size item sets the limit that
 * later offsets are measured against. Both data exports share data_step; the add rules report
 * their violations as an IoError instead.
 */
#include "ovra-blobs/api/rules.hpp"

#include <limits>

namespace ovra_blobs::api::proto::rules {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::unexpected<RulesViolation> violation(RulesViolation v) {
  return std::unexpected(v);
}

// The data step shared by both exports: position, order and size.
Step data_step(const std::optional<std::uint64_t>& size, std::uint64_t end, std::uint64_t& position,
               std::uint64_t offset, std::uint64_t length) {
  // Without a size there is no limit to check against, and `end` is not yet set.
  if (!size)
    return violation(RulesViolation::DataBeforeSize);
  // An end beyond 2^64 - 1 lies past any size, so it is reported as such before the sum below
  // could wrap.
  if (length > kMax - offset)
    return violation(RulesViolation::DataPastSize);
  const std::uint64_t stop = offset + length;
  // Only going back is an error. A gap is accepted, since the requested ranges need not touch each
  // other.
  if (offset < position)
    return violation(RulesViolation::DataOutOfOrder);
  if (stop > *size)
    return violation(RulesViolation::DataPastSize);
  position = stop;
  // With size 100, end 50 and position 10, data at 20 of length 40 moves the position to 60 and
  // returns true, as 60 >= 50. Passing `end` is allowed, passing the size is not.
  return stop >= end;
}

}  // namespace

std::string_view violation_text(RulesViolation v) {
  switch (v) {
    case RulesViolation::DataBeforeSize:
      return "data before the size";
    case RulesViolation::SizeSentTwice:
      return "the size was sent twice";
    case RulesViolation::DataOutOfOrder:
      return "data out of order";
    case RulesViolation::DataPastSize:
      return "data past the size";
    case RulesViolation::EmptyHashListed:
      return "the empty hash was listed";
    case RulesViolation::ProgressBeforeSize:
      return "progress before the size";
    case RulesViolation::ProgressWentBackwards:
      return "progress went backwards";
    case RulesViolation::ProgressPastSize:
      return "progress past the size";
    case RulesViolation::DoneBeforeSize:
      return "done before the size";
    case RulesViolation::CopyProgressAfterCopy:
      return "copy progress after the copy";
    case RulesViolation::CopyDoneBeforeSize:
      return "copy done before the size";
    case RulesViolation::CopyDoneAfterCopy:
      return "copy done after the copy";
    case RulesViolation::OutboardProgressBeforeSize:
      // Leaves the switch so that the return below serves this case and also gives the function a
      // result for a value outside the list.
      break;
  }
  return "outboard progress before the size";
}

IoError violation_error(std::string_view rules_type, RulesViolation v) {
  return protocol_violation(rules_type, violation_text(v));
}

// Gives the byte offset at which the last range ends: boundaries 2, 5 give 5 * 1024 = 5120. It is
// an upper bound that takes no account of the blob's size.
std::uint64_t chunk_ranges_byte_bound(const verified_tree::ChunkRanges& ranges) {
  const auto b = ranges.boundaries();
  if (b.empty())
    return 0;
  // An odd count means the last range is open, so there is no finite end.
  if (b.size() % 2 == 1)
    return kMax;
  const std::uint64_t last = b.back().value;
  // Above 2^54 - 1 the product would not fit in 64 bits, so the bound saturates.
  if (last > (kMax >> 10))
    return kMax;
  return last * verified_tree::kChunkBytes;
}

Step ExportVerifiedRules::step(const VerifiedExportItem& item) {
  using I = VerifiedExportItem;
  if (const auto* s = std::get_if<I::Size>(&item.value)) {
    if (size_)
      return violation(RulesViolation::SizeSentTwice);
    size_ = s->size;
    // An end past the blob is lowered to its size; otherwise the position could never reach it,
    // because data_step refuses data past the size.
    end_ = std::min(requested_end_, s->size);
    position_ = 0;
    // With nothing to wait for, the size item alone completes the export.
    complete_ = end_ == 0;
    return complete_;
  }
  if (std::holds_alternative<I::Parent>(item.value)) {
    // Parents need the size first, as data does, but do not move the position.
    if (!size_)
      return violation(RulesViolation::DataBeforeSize);
    return false;
  }
  if (const auto* leaf = std::get_if<I::Leaf>(&item.value)) {
    auto done = data_step(size_, end_, position_, leaf->offset, leaf->data.size());
    if (done && *done)
      complete_ = true;
    return done;
  }
  // Ends the stream without setting complete_, which keeps a failed export apart from a complete
  // one.
  if (std::holds_alternative<I::Error>(item.value))
    return true;
  // Done: complete only once everything requested has come.
  if (size_ && position_ >= end_)
    complete_ = true;
  return complete_;
}

Step ExportRangesRules::step(const RangeExportItem& item) {
  using I = RangeExportItem;
  if (const auto* s = std::get_if<I::Size>(&item.value)) {
    if (size_)
      return violation(RulesViolation::SizeSentTwice);
    const ByteRanges cut = requested_.clipped(s->size);
    size_ = s->size;
    // The end of the last requested range within the blob; data reaching it finishes the export.
    // An empty cut finishes at once.
    end_ = cut.is_empty() ? 0 : cut.boundaries().back();
    position_ = 0;
    return cut.is_empty();
  }
  if (const auto* d = std::get_if<I::Data>(&item.value))
    return data_step(size_, end_, position_, d->offset, d->data.size());
  return true;
}

Step ExportPathRules::step(const PathExportItem& item) {
  using I = PathExportItem;
  if (const auto* s = std::get_if<I::Size>(&item.value)) {
    if (size_)
      return violation(RulesViolation::SizeSentTwice);
    size_ = s->size;
    return false;
  }
  if (const auto* p = std::get_if<I::CopyProgress>(&item.value)) {
    if (!size_)
      return violation(RulesViolation::ProgressBeforeSize);
    // Equal offsets pass, so repeated progress is harmless; only a smaller one is refused.
    if (p->offset < copy_progress_)
      return violation(RulesViolation::ProgressWentBackwards);
    if (p->offset > *size_)
      return violation(RulesViolation::ProgressPastSize);
    copy_progress_ = p->offset;
    return false;
  }
  if (std::holds_alternative<I::Done>(item.value)) {
    if (!size_)
      return violation(RulesViolation::DoneBeforeSize);
    return true;
  }
  return true;
}

std::expected<bool, IoError> AddProgressRules::step(const ImportItem& item) {
  using I = ImportItem;
  const auto fail = [](RulesViolation v) {
    // Wraps the violation together with the name of these rules, as this step returns an IoError.
    return std::unexpected(violation_error(kAddProgressRules, v));
  };
  if (const auto* p = std::get_if<I::CopyProgress>(&item.value)) {
    if (copy_done_)
      return fail(RulesViolation::CopyProgressAfterCopy);
    if (p->offset < copy_progress_)
      return fail(RulesViolation::ProgressWentBackwards);
    // Copy progress may come before the size, so this limit applies only once the size is known.
    if (size_ && p->offset > *size_)
      return fail(RulesViolation::ProgressPastSize);
    copy_progress_ = p->offset;
    return false;
  }
  if (const auto* s = std::get_if<I::Size>(&item.value)) {
    if (size_)
      return fail(RulesViolation::SizeSentTwice);
    // Catches up on progress reported before the size: an offset of 80 followed by a size of 50
    // fails here.
    if (copy_progress_ > s->size)
      return fail(RulesViolation::ProgressPastSize);
    size_ = s->size;
    return false;
  }
  if (std::holds_alternative<I::CopyDone>(item.value)) {
    if (copy_done_)
      return fail(RulesViolation::CopyDoneAfterCopy);
    if (!size_)
      return fail(RulesViolation::CopyDoneBeforeSize);
    copy_done_ = true;
    return false;
  }
  if (const auto* p = std::get_if<I::OutboardProgress>(&item.value)) {
    if (!size_)
      return fail(RulesViolation::OutboardProgressBeforeSize);
    if (p->offset < outboard_progress_)
      return fail(RulesViolation::ProgressWentBackwards);
    if (p->offset > *size_)
      return fail(RulesViolation::ProgressPastSize);
    outboard_progress_ = p->offset;
    // Outboard progress implies that the copy is over, even without a CopyDone item. Any copy
    // progress or CopyDone after it is then a violation.
    copy_done_ = true;
    return false;
  }
  if (std::holds_alternative<I::Done>(item.value)) {
    if (!size_)
      return fail(RulesViolation::DoneBeforeSize);
    return true;
  }
  return true;
}

// Keeps no state: listed hashes may come in any order, and repeats are not noticed.
Step ListBlobsRules::step(const BlobListItem& item) {
  if (const auto* listed = std::get_if<BlobListItem::Listed>(&item.value)) {
    if (listed->hash == Hash::empty())
      return violation(RulesViolation::EmptyHashListed);
    return false;
  }
  return true;
}

}  // namespace ovra_blobs::api::proto::rules
