// The records that the family client keeps in the data folder ("family-queue.json", "family",
// the listings under "family-cache") and the blob index "blobs.json" that it reads.
//
// Writers append one compact object, every key every time in the order below. Readers take the
// whole content of a file and give the whole value or the first failure, never a part of it: a
// list with one bad element fails as a whole. Keys are matched exactly, unlisted ones skipped, a
// repeated key fails, the first absent required key fails, absent keys with a default take it,
// and only white space may follow the document.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/records/directory.hpp"
#include "platform/json/error.hpp"
#include "platform/json/writer.hpp"
#include "proto/response.hpp"

namespace ombrik::desktop {

// A BLAKE3 hash, written as an array of its 32 byte values.
using Hash = proto::Bytes32;
// The version of one file {size, mtime_ns} and one file or folder of a member's share {name (the
// path below the share's root), is_dir, version}: the share protocol's records.
using Version = proto::Version;
using Entry = proto::Entry;

// The listing of one member share.
struct Index {
  Hash hash{};  // names the listing's version
  std::vector<Entry> entries;
  bool complete = false;  // false when the member cut its listing short
  bool operator==(const Index&) const = default;
};

// One file under "family-cache": the last listing received of one member share.
struct Cached {
  std::string name;      // the share's name as the member shows it
  std::uint64_t at = 0;  // when this computer stored the listing, Unix seconds
  Index index;
  bool operator==(const Cached&) const = default;
};

// Where a download stands. The order matters: waiting and running are unfinished, done and failed
// finished, so `state >= DownloadState::kDone` tells a finished download.
enum class DownloadState { kWaiting, kRunning, kDone, kFailed };

// "waiting", "running", "done", "failed".
std::string_view download_state_text(DownloadState state);

// One queued download of one file from a member.
struct Item {
  std::uint64_t id = 0;  // unique within the queue
  std::string node;      // node id of the member who holds the file
  std::string member;    // that member's name
  std::string share;     // id of the member's share
  std::string path;      // the file's path within that share
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // as listed when the download was queued
  std::filesystem::path dest;  // the file the download creates on this computer
  DownloadState state = DownloadState::kWaiting;
  std::uint64_t done = 0;  // bytes received so far
  std::string error;       // why the download failed; empty otherwise
  bool changed = false;    // the member's file had changed, so its current version was received
  bool operator==(const Item&) const = default;
};

// This computer's data about one family group.
struct Stored {
  std::string key;   // access key for the directory service: a credential, never shown
  std::string code;  // the group's family code; empty in a record of the older one-object file
  std::vector<PendingInvite> invites;
  bool operator==(const Stored&) const = default;
};

namespace blobs {

// One entry of the blob service's index, as this application reads it.
struct Item {
  std::string tag;
  Hash hash{};
  std::uint64_t size = 0;
  std::optional<std::filesystem::path> file;
  Version seen;
  std::string owner;
  std::string path;
  Version version;
  std::vector<std::string> groups;
  bool complete = false;
  std::uint64_t used = 0;
  bool operator==(const Item&) const = default;
};

}  // namespace blobs

// Writers; none can fail. `dest` is written with json::Writer::lossless_path, so a destination
// that is not valid UTF-8 is still saved (and shown) and reads back byte for byte.
void write_version(json::Writer& out, const Version& version);
void write_entry(json::Writer& out, const Entry& entry);
void write_index(json::Writer& out, const Index& index);
void write_item(json::Writer& out, const Item& item);
void write_stored(json::Writer& out, const Stored& stored);

// Whole documents: "family-queue.json" (an array of write_item), "family" (an array of
// write_stored), a "family-cache" file (the object {"name", "at", "index"}).
std::string serialize_download_queue(std::span<const Item> queue);
std::string serialize_stored_list(std::span<const Stored> groups);
std::string serialize_cached(const Cached& cached);

json::Result<std::vector<Item>> deserialize_download_queue(std::string_view content);
json::Result<std::vector<Stored>> deserialize_stored_list(std::string_view content);
// The older form of "family": one object instead of a list.
json::Result<Stored> deserialize_stored(std::string_view content);
json::Result<Cached> deserialize_cached(std::string_view content);
json::Result<std::vector<blobs::Item>> parse_blob_items_json(std::string_view content);

}  // namespace ombrik::desktop
