// What the store knows about one blob (its EntryState): complete, with where its data and its
// outboard lie, or partial, with its size once verified. The stored form is the value of the
// table "blobs-0"; in memory the two Inline locations may also carry the bytes that the tables
// "inline-data-0" and "inline-outboard-0" hold, which never enter the encoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ovra-blobs/api/bytes.hpp"
#include "ovra-blobs/store/fs/meta/errors.hpp"
#include "platform/base/expected.hpp"
#include "verified-tree/small_vector.hpp"

namespace ovra_blobs {

struct DataLocation {
  // The bytes lie in "inline-data-0" under the blob's hash; in memory they may be attached.
  struct Inline {
    SharedBytes bytes;
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  // The bytes are the store's own data file of the hash.
  struct Owned {
    std::uint64_t size = 0;
    friend bool operator==(const Owned&, const Owned&) = default;
  };
  // The bytes are in files of the user's that the store reads but never deletes.
  struct External {
    std::vector<std::filesystem::path> paths;
    std::uint64_t size = 0;
    friend bool operator==(const External&, const External&) = default;
  };
  std::variant<Inline, Owned, External> value;

  bool is_inline() const { return std::holds_alternative<Inline>(value); }
  bool is_owned() const { return std::holds_alternative<Owned>(value); }
  bool is_external() const { return std::holds_alternative<External>(value); }
  friend bool operator==(const DataLocation&, const DataLocation&) = default;
};

struct OutboardLocation {
  // The outboard lies in "inline-outboard-0"; in memory the bytes may be attached.
  struct Inline {
    SharedBytes bytes;
    friend bool operator==(const Inline&, const Inline&) = default;
  };
  // The store's own outboard file of the hash.
  struct Owned {
    friend bool operator==(const Owned&, const Owned&) = default;
  };
  // No outboard: a blob of at most one chunk group (16 KiB).
  struct NotNeeded {
    friend bool operator==(const NotNeeded&, const NotNeeded&) = default;
  };
  std::variant<Inline, Owned, NotNeeded> value;

  bool is_inline() const { return std::holds_alternative<Inline>(value); }
  bool is_owned() const { return std::holds_alternative<Owned>(value); }
  friend bool operator==(const OutboardLocation&, const OutboardLocation&) = default;
};

struct EntryState {
  struct Complete {
    DataLocation data_location;
    OutboardLocation outboard_location;
    friend bool operator==(const Complete&, const Complete&) = default;
  };
  struct Partial {
    // The blob's size once it has been verified.
    std::optional<std::uint64_t> size;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  std::variant<Complete, Partial> value;

  static EntryState complete(DataLocation data, OutboardLocation outboard) {
    return {Complete{std::move(data), std::move(outboard)}};
  }
  static EntryState partial(std::optional<std::uint64_t> size) { return {Partial{size}}; }

  bool is_complete() const { return std::holds_alternative<Complete>(value); }
  const Complete* as_complete() const { return std::get_if<Complete>(&value); }
  const Partial* as_partial() const { return std::get_if<Partial>(&value); }

  // The same state without the bytes of its Inline locations.
  EntryState stored_form() const;

  friend bool operator==(const EntryState&, const EntryState&) = default;
};

// An encoded entry state: room for 128 bytes without heap memory.
using EncodedEntryState = boost::container::small_vector<std::uint8_t, 128>;

// Encodes the stored form: the variant (0x00 Complete, 0x01 Partial); for Partial a marker byte
// and, when present, the size as a LEB128 varint; for Complete the data location (0x00 Inline,
// 0x01 Owned and its size, 0x02 External with its path count, each path as a length and UTF-8
// bytes, and the size), then the outboard location (0x00 Inline, 0x01 Owned, 0x02 NotNeeded).
// Refuses, writing nothing, an External path that is not valid UTF-8 (kInvalidInput, "cannot
// store the path {path}: it is not valid UTF-8").
std::expected<EncodedEntryState, IoError> encode_entry_state(const EntryState& state);

enum class EntryStateDecodeError : std::uint8_t {
  kUnexpectedEnd,     // the input ends before the value is complete
  kVarintTooLong,     // a varint longer than its width (5 bytes for variants, 10 for sizes)
  kUndefinedVariant,  // an entry state above 1 or a location above 2
  kBadOptionMarker,   // a size marker other than 0x00 and 0x01
  kInvalidUtf8,       // a path that is not valid UTF-8
};
// "unexpected end of input", "varint too long", "undefined variant", "bad option marker",
// "path is not valid UTF-8".
const char* entry_state_decode_error_text(EntryStateDecodeError error);

// Decodes the stored form from the start of `bytes`; bytes after the value are ignored. Longer
// varint forms within the widths are accepted.
std::expected<EntryState, EntryStateDecodeError> decode_entry_state(
    std::span<const std::uint8_t> bytes);

// Merges a newly reported state into the stored one. Two partial states keep the old size if
// any, else the new; a complete state wins over a partial one; of two complete ones the outboard
// is the old one's and the data location the first of: a new Owned, an old Owned, a new Inline,
// the old one; two External locations unite their paths in path order, each once. Fails with
// Inconsistent "validated size mismatch {old} {new}" or "complete size mismatch {old} {new}".
ActorResult<EntryState> entry_state_union(const EntryState& old_state, const EntryState& new_state);

// The field-by-field form of the dump: "Partial { size: Some(5) }", "Complete { data_location:
// Owned(20000), outboard_location: NotNeeded }", Inline locations as "Inline(())", External as
// "External([\"/a\", \"/b\"], 5)".
std::string entry_state_debug(const EntryState& state);
// The short form of log lines: "Partial { size: None }", "Complete { data: Inline(12,
// addr=<three emoji>), outboard: NotNeeded }", "Owned(20000)", "External([\"/a\"], 5)",
// outboard "Inline(64)", "Owned".
std::string entry_state_fmt_short(const EntryState& state);

}  // namespace ovra_blobs
