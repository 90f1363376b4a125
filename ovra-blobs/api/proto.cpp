/*
 * Keeps byte ranges as a flat, strictly increasing list of boundaries, and renders requests,
 * commands and progress items as debug text. Even positions in the list open a range and odd
 * positions close it, so an odd count means the last range is open-ended. The debug methods nest:
 * a command prints its request, which in turn prints its hash, ranges, scope or tags.
 */
#include "ovra-blobs/api/proto.hpp"

#include <fmt/format.h>

#include <limits>

namespace ovra_blobs {

// ---- ByteRanges.

ByteRanges ByteRanges::range(std::uint64_t start, std::uint64_t end) {
  ByteRanges out;
  // An empty or reversed range yields the empty set, as storing equal or falling boundaries would
  // break the list's strict order.
  if (start < end) {
    out.boundaries_.push_back(start);
    out.boundaries_.push_back(end);
  }
  return out;
}

ByteRanges ByteRanges::from(std::uint64_t start) {
  ByteRanges out;
  out.boundaries_.push_back(start);
  return out;
}

std::optional<ByteRanges> ByteRanges::from_boundaries(std::span<const std::uint64_t> boundaries) {
  ByteRanges out;
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    // Equal neighbours are refused as well as falling ones, so {0, 10, 10, 20} fails while {0, 20}
    // passes. An odd count is accepted and leaves the last range open; an empty list gives the
    // empty set.
    if (i > 0 && boundaries[i] <= boundaries[i - 1])
      return std::nullopt;
    out.boundaries_.push_back(boundaries[i]);
  }
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> ByteRanges::pairs(
    std::uint64_t end_of_open) const {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < boundaries_.size(); i += 2) {
    // Only the last range can lack a closing boundary. With boundaries {5, 10, 20} and an open end
    // of 100, the pairs are (5, 10) and (20, 100). The substitute is not compared with the start,
    // so a caller passing a small one must expect a last pair that is empty or reversed.
    const std::uint64_t end = i + 1 < boundaries_.size() ? boundaries_[i + 1] : end_of_open;
    out.emplace_back(boundaries_[i], end);
  }
  return out;
}

ByteRanges ByteRanges::clipped(std::uint64_t size) const {
  ByteRanges out;
  // Open ranges take the largest 64-bit value as their end and are then cut to the size, so the
  // result has no open range. For {0, 10, 20}, size 30 gives {0, 10, 20, 30}, while size 15 turns
  // the second range into 15..15, which is dropped.
  for (auto [start, end] : pairs(std::numeric_limits<std::uint64_t>::max())) {
    start = std::min(start, size);
    end = std::min(end, size);
    if (start >= end)
      continue;
    if (!out.boundaries_.empty() && out.boundaries_.back() == start)
      out.boundaries_.back() = end;
    else {
      out.boundaries_.push_back(start);
      out.boundaries_.push_back(end);
    }
  }
  return out;
}

std::string ByteRanges::debug() const {
  std::string out = "ByteRanges{";
  // Steps from start to start, so {5, 10, 20} prints as "ByteRanges{5..10, 20..}".
  for (std::size_t i = 0; i < boundaries_.size(); i += 2) {
    if (i > 0)
      out += ", ";
    if (i + 1 < boundaries_.size())
      out += fmt::format("{}..{}", boundaries_[i], boundaries_[i + 1]);
    else
      out += fmt::format("{}..", boundaries_[i]);
  }
  return out + "}";
}

std::string chunk_ranges_request_debug(const verified_tree::ChunkRanges& ranges) {
  // Uses the same alternating layout as the byte ranges, but numbers go through the chunk
  // formatter, and an open range ends right after its two dots.
  const auto b = ranges.boundaries();
  std::string out = "ChunkRanges{";
  for (std::size_t i = 0; i < b.size(); i += 2) {
    if (i > 0)
      out += ", ";
    out += verified_tree::chunk_num_debug(b[i]) + "..";
    if (i + 1 < b.size())
      out += verified_tree::chunk_num_debug(b[i + 1]);
  }
  return out + "}";
}

std::string_view import_mode_debug(ImportMode mode) {
  // Tests for one mode only, so any other value prints as "Copy".
  return mode == ImportMode::TryReference ? "TryReference" : "Copy";
}
std::string_view export_mode_debug(ExportMode mode) {
  return mode == ExportMode::TryReference ? "TryReference" : "Copy";
}

// ---- Request records.

std::string ImportVerifiedRequest::debug() const {
  // Doubled braces in a format string print as single ones; the remaining pairs are the fields.
  return fmt::format("ImportVerifiedRequest {{ hash: {}, size: {} }}", hash.debug(), size);
}

std::string ExportVerifiedRequest::debug() const {
  return fmt::format("ExportVerifiedRequest {{ hash: {}, ranges: {} }}", hash.debug(),
                     chunk_ranges_request_debug(ranges));
}

std::string ExportRangesRequest::debug() const {
  return fmt::format("ExportRangesRequest {{ hash: {}, ranges: {} }}", hash.debug(),
                     ranges.debug());
}

std::string ObserveRequest::debug() const {
  return fmt::format("ObserveRequest {{ hash: {} }}", hash.debug());
}

std::string ImportBytes::debug() const {
  // Prints the number of data bytes rather than the bytes, which keeps the text short for large
  // imports.
  return fmt::format("ImportBytes {{ data: {}, format: {}, scope: {} }}", data.size(),
                     blob_format_debug(format), scope_debug(scope));
}

std::string ImportByteStreamRequest::debug() const {
  return fmt::format("ImportByteStreamRequest {{ format: {}, scope: {} }}",
                     blob_format_debug(format), scope_debug(scope));
}

std::string ImportPathRequest::debug() const {
  return fmt::format("ImportPathRequest {{ path: \"{}\", mode: {}, format: {}, scope: {} }}",
                     path.string(), import_mode_debug(mode), blob_format_debug(format),
                     scope_debug(scope));
}

std::string ExportPathRequest::debug() const {
  return fmt::format("ExportPathRequest {{ hash: {}, mode: {}, target: \"{}\" }}", hash.debug(),
                     export_mode_debug(mode), target.string());
}

std::string ListTagsRequest::debug() const {
  // Tells an absent bound from a present one, so a missing limit reads "None" and a set one is
  // wrapped in "Some(...)".
  const auto tag = [](const std::optional<Tag>& t) {
    return t ? fmt::format("Some({})", t->debug()) : std::string("None");
  };
  return fmt::format("ListTagsRequest {{ hash_seq: {}, raw: {}, from: {}, to: {} }}", hash_seq, raw,
                     tag(from), tag(to));
}

std::string CreateTempTagRequest::debug() const {
  return fmt::format("CreateTempTagRequest {{ scope: {}, value: {} }}", scope_debug(scope),
                     value.debug());
}

// ---- Items.

std::string ImportItem::debug() const {
  // One overload per kind of item; the visit compiles only if every alternative of the variant can
  // be handled, so a new kind needs its own overload here.
  struct Visitor {
    std::string operator()(const CopyProgress& p) const {
      return fmt::format("CopyProgress({})", p.offset);
    }
    std::string operator()(const Size& s) const { return fmt::format("Size({})", s.size); }
    std::string operator()(const CopyDone&) const { return "CopyDone"; }
    std::string operator()(const OutboardProgress& p) const {
      return fmt::format("OutboardProgress({})", p.offset);
    }
    std::string operator()(const Done& d) const { return fmt::format("Done({})", d.tag.debug()); }
    std::string operator()(const Error& e) const {
      return fmt::format("Error({})", e.error.text());
    }
  };
  return std::visit(Visitor{}, value);
}

std::string VerifiedExportItem::debug() const {
  struct Visitor {
    std::string operator()(const Size& s) const { return fmt::format("Size({})", s.size); }
    std::string operator()(const Parent& p) const {
      return fmt::format("Parent({})", verified_tree::tree_node_debug(p.node));
    }
    std::string operator()(const Leaf& l) const {
      // Leaf data appears as its offset and byte count, not its content.
      return fmt::format("Leaf {{ offset: {}, size: {} }}", l.offset, l.data.size());
    }
    std::string operator()(const Error& e) const {
      return fmt::format("Error({})", e.error.text());
    }
    std::string operator()(const Done&) const { return "Done"; }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace ovra_blobs

namespace ovra_blobs::api::proto {

std::string command_debug(const Command& command) {
  // The generic lambda is instantiated for each command type, so each must have a request member
  // with a debug method.
  return std::visit([](const auto& c) { return c.request.debug(); }, command);
}

const Span& command_span(const Command& command) {
  // The explicit reference return type matters: without it the lambda would return a copy, and the
  // function a reference to a dead temporary. The span belongs to the command, so the reference
  // must not outlive it or be kept across a reassignment.
  return std::visit([](const auto& c) -> const Span& { return c.span; }, command);
}

}  // namespace ovra_blobs::api::proto
