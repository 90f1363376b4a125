// The request records of the store interface that the metadata store serves (blob deletion,
// status, tags, sync, shutdown, the protected set) and the blob status it answers with. Each
// record prints as its type name and its fields in braces, the form trace events show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/api/tag.hpp"

namespace ovra_blobs {

// Removes the entries of `hashes` and, after the commit, their files; without `force` the
// hashes set or updated since the protected set was last cleared are skipped.
struct BlobDeleteRequest {
  std::vector<Hash> hashes;
  bool force = false;
  std::string debug() const;
};

// Stores `value` under `name`, replacing what was there.
struct SetTagRequest {
  Tag name;
  HashAndFormat value;
  std::string debug() const;
};

// Stores `value` under a new automatic name, which is the answer.
struct CreateTagRequest {
  HashAndFormat value;
  std::string debug() const;
};

// Removes the tags in [from, to); an absent bound leaves that side open.
struct DeleteTagsRequest {
  std::optional<Tag> from;
  std::optional<Tag> to;
  std::string debug() const;
};

// Moves the value of `from` to `to`, replacing what `to` held.
struct RenameTagRequest {
  Tag from;
  Tag to;
  std::string debug() const;
};

// Answered once everything asked for before it is durable.
struct SyncDbRequest {
  std::string debug() const { return "SyncDbRequest"; }
};

// Ends the metadata store cleanly.
struct ShutdownRequest {
  std::string debug() const { return "ShutdownRequest"; }
};

// Empties the set of protected hashes.
struct ClearProtectedRequest {
  std::string debug() const { return "ClearProtectedRequest"; }
};

// How much of a blob the store holds.
struct BlobStatusRequest {
  Hash hash;
  std::string debug() const;
};

struct BlobStatus {
  // No entry for the hash.
  struct NotFound {
    friend bool operator==(const NotFound&, const NotFound&) = default;
  };
  // Held in part; the size once it is verified.
  struct Partial {
    std::optional<std::uint64_t> size;
    friend bool operator==(const Partial&, const Partial&) = default;
  };
  // Held completely.
  struct Complete {
    std::uint64_t size = 0;
    friend bool operator==(const Complete&, const Complete&) = default;
  };

  std::variant<NotFound, Partial, Complete> value;

  std::string debug() const;
  friend bool operator==(const BlobStatus&, const BlobStatus&) = default;
};

// "None", or "Some(" + text + ")".
std::string option_debug(const std::optional<std::string>& text);

}  // namespace ovra_blobs
