// The blob index: the engine's record of the content it keeps in the blob store for the family
// groups, one Item per store tag, and its file "blobs.json" (in the store's folder "blobs").
//
// The file is one compact JSON array of objects, one per record in list order, keys in the order
// of Item's fields: "tag", "hash" (an array of the 32 byte values), "size", "file" (a string or
// null), "seen" and "version" (objects "size" then "mtime_ns"), "owner", "path", "groups",
// "complete" and "used". Every key is required when it is read.
//
// The rules on a list of records (which one is current, visible to a member, kept by a prune)
// are here as plain functions; Blobs (blobs.hpp) applies them under its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/registry.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "platform/base/error.hpp"
#include "proto/response.hpp"

namespace ombrik::engine {

namespace blobs {

// One record of the index: why the content under `tag` is kept.
struct Item {
  std::string tag;  // "ombrik-" and 16 lowercase hexadecimal digits
  ovra_blobs::Hash hash;
  std::uint64_t size = 0;  // own file: its length after hashing; fetched: the owner's size
  std::optional<std::filesystem::path> file;  // the local file that holds the content, if any
  proto::Version seen;     // the file's length and mtime after hashing; {0, 0} without one
  std::string owner;       // empty for own files; else the node id text of the file's owner
  std::string path;        // "{share id}/{path in the share}", as the owner names it
  proto::Version version;  // the file version asked for: part of the lookup key
  std::vector<std::string> groups;  // family codes attached to the content
  bool complete = false;            // the whole content is in the store
  std::uint64_t used = 0;           // Unix seconds of creation or last use
  bool operator==(const Item&) const = default;
};

}  // namespace blobs

inline constexpr std::string_view kBlobsFolder = "blobs";
inline constexpr std::string_view kBlobIndexFile = "blobs.json";
inline constexpr std::string_view kBlobIndexTempFile = "blobs.tmp";
// Where an index file that cannot be read is moved before the first save.
inline constexpr std::string_view kBlobIndexBadFile = "blobs.json.bad";

// After a prune at most this many records remain.
inline constexpr std::size_t kBlobIndexLimit = 500;
// An incomplete record is dropped this long after its last use.
inline constexpr std::uint64_t kIncompleteKeepSecs = 7 * 24 * 3600;

// The file's text. Fails with "path contains invalid UTF-8 characters" when a record's `file`
// is not UTF-8.
Result<std::string> write_blob_index_json(std::span<const blobs::Item> items);
// The records of a file's text; fails with the reader's message at the first error.
Result<std::vector<blobs::Item>> read_blob_index_json(std::string_view text);

// Complete and, when it names a file, that file (links followed) is a regular file whose length
// and modification time in nanoseconds are `seen`. A file that cannot be examined is not.
bool blob_item_is_current(const blobs::Item& item);

// Whether `member` (a node id text) may have the record's content under `registry`: an own
// record through a share with the id before the first "/" of `path` that is visible to it; a
// fetched one through a family named in `groups` that lists it. An empty or malformed node id,
// and a member whose `node` is empty, never match.
bool blob_item_visible_to(const Registry& registry, const blobs::Item& item,
                          std::string_view member);

// Sorts `items` by `used` (stable), drops the complete records that are not current and the
// incomplete ones with now >= used + kIncompleteKeepSecs, then the least recently used beyond
// kBlobIndexLimit. Gives the dropped tags in list order.
std::vector<std::string> prune_blob_items(std::vector<blobs::Item>& items, std::uint64_t now);

// The part of a record path after its first "/" (the whole path without one).
std::string_view blob_path_in_share(std::string_view path);

}  // namespace ombrik::engine
