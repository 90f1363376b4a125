// The rules that a consumer runs over each stream the store answers with: one object per
// stream, fed every item in order. A step says whether the stream is complete (the consumer then
// stops reading) or names the first violation, which the consumer turns into the I/O error
// "protocol violation in {rules type}: {violation}" (kind InvalidData). A stream that ends
// before its rules are complete fails with the stream's own early-end error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ovra-blobs/api/proto.hpp"

namespace ovra_blobs::api::proto::rules {

inline constexpr std::string_view kExportVerifiedRules =
    "ovra_blobs::api::proto::rules::ExportVerifiedRules";
inline constexpr std::string_view kExportRangesRules =
    "ovra_blobs::api::proto::rules::ExportRangesRules";
inline constexpr std::string_view kExportPathRules =
    "ovra_blobs::api::proto::rules::ExportPathRules";
inline constexpr std::string_view kAddProgressRules =
    "ovra_blobs::api::proto::rules::AddProgressRules";
inline constexpr std::string_view kListBlobsRules = "ovra_blobs::api::proto::rules::ListBlobsRules";

// The early-end texts of the checked streams.
inline constexpr std::string_view kExportVerifiedEnded =
    "export verified stream ended before all requested data was sent";
inline constexpr std::string_view kExportRangesEnded =
    "export ranges stream ended before all requested data was sent";
inline constexpr std::string_view kBlobListingEnded = "blob listing ended before completion";
inline constexpr std::string_view kTagListingEnded = "tag listing ended before completion";
inline constexpr std::string_view kTempTagListingEnded =
    "temporary-tag listing ended before completion";
inline constexpr std::string_view kUnexpectedEndOfStream = "unexpected end of stream";

enum class RulesViolation : std::uint8_t {
  DataBeforeSize,
  SizeSentTwice,
  DataOutOfOrder,
  DataPastSize,
  EmptyHashListed,
  ProgressBeforeSize,
  ProgressWentBackwards,
  ProgressPastSize,
  DoneBeforeSize,
  CopyProgressAfterCopy,
  CopyDoneBeforeSize,
  CopyDoneAfterCopy,
  OutboardProgressBeforeSize,
};

// "data before the size", "the size was sent twice", ...
std::string_view violation_text(RulesViolation violation);
// protocol_violation(rules_type, violation_text(violation)).
IoError violation_error(std::string_view rules_type, RulesViolation violation);

using Step = std::expected<bool, RulesViolation>;

// The byte end of a chunk request: 0 for none, u64::MAX for an open one, else the last
// (exclusive) chunk boundary times 1024, u64::MAX when that does not fit.
std::uint64_t chunk_ranges_byte_bound(const verified_tree::ChunkRanges& ranges);

// Checks a verified export: the size first and once, then leaves in increasing order within the
// size. Complete once the leaves reach min(requested end, size). Done completes the stream only
// when everything requested has come: an earlier Done leaves it incomplete, so that the
// consumer reports the early end.
class ExportVerifiedRules {
 public:
  explicit ExportVerifiedRules(const verified_tree::ChunkRanges& requested)
      : requested_end_(chunk_ranges_byte_bound(requested)) {}
  Step step(const VerifiedExportItem& item);
  bool complete() const { return complete_; }

 private:
  std::uint64_t requested_end_;
  std::optional<std::uint64_t> size_;
  std::uint64_t end_ = 0;
  std::uint64_t position_ = 0;
  bool complete_ = false;
};

// Checks a byte-range export: the size first, then data in increasing order within the size;
// complete once the data reaches the end of the requested ranges cut to the size.
class ExportRangesRules {
 public:
  explicit ExportRangesRules(ByteRanges requested) : requested_(std::move(requested)) {}
  Step step(const RangeExportItem& item);

 private:
  ByteRanges requested_;
  std::optional<std::uint64_t> size_;
  std::uint64_t end_ = 0;
  std::uint64_t position_ = 0;
};

// Checks an export to a path: Size, then non-decreasing copy progress within the size, then
// Done; or an Error at any point.
class ExportPathRules {
 public:
  Step step(const PathExportItem& item);
  const std::optional<std::uint64_t>& size() const { return size_; }

 private:
  std::optional<std::uint64_t> size_;
  std::uint64_t copy_progress_ = 0;
};

// Checks an import's progress; Done and Error complete it. A violation comes back as the
// finished InvalidData error.
class AddProgressRules {
 public:
  std::expected<bool, IoError> step(const ImportItem& item);

 private:
  std::optional<std::uint64_t> size_;
  std::uint64_t copy_progress_ = 0;
  std::uint64_t outboard_progress_ = 0;
  bool copy_done_ = false;
};

// Refuses the empty hash in a blob listing; Error and Done complete it.
class ListBlobsRules {
 public:
  Step step(const BlobListItem& item);
};

}  // namespace ovra_blobs::api::proto::rules
