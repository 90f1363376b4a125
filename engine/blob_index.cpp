/*
 * Turns the list of blob items into compact JSON and back, and decides which items stay and who
 * may see them. Writer and reader share one layout: an array of objects with eleven fields, the
 * hash as an array of byte values and a missing file as null. Pruning keeps a complete item while
 * its file on disk still matches the recorded size and modification time, and an incomplete one
 * for a limited time after its last use, then trims the rest to a fixed number. Visibility is
 * decided from the registry alone, by share for items without an owner and by family for the
 * others.
 */
#include "engine/blob_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <utility>

#include "engine/fs.hpp"
#include "engine/registry_ops.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/writer.hpp"

namespace ombrik::engine {

namespace {

using blobs::Item;
using json::Field;
using json::Reader;

void write_version(json::Writer& w, const proto::Version& v) {
  w.begin_object();
  w.key("size").u64(v.size);
  w.key("mtime_ns").u64(v.mtime_ns);
  w.end_object();
}

json::Result<proto::Version> read_version(Reader& r) {
  static constexpr Field kFields[] = {{"size"}, {"mtime_ns"}};
  proto::Version v;
  // The callback gets the field's position in kFields, so 0 is `size` and 1 is `mtime_ns`;
  // reordering the table means changing this test too.
  auto done = r.object("struct Version", kFields, [&](std::size_t i) -> json::Result<void> {
    return i == 0 ? json::assign(v.size, r.u64()) : json::assign(v.mtime_ns, r.u64());
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  return v;
}

json::Result<void> read_hash(Reader& r, ovra_blobs::Hash& hash) {
  // Read into a local array first, so a failure halfway leaves the caller's hash untouched.
  ovra_blobs::Hash::Bytes bytes{};
  auto done = r.tuple(bytes.size(), "an array of length 32",
                      [&](std::size_t i) { return json::assign(bytes[i], r.u8()); });
  if (!done)
    return done;
  hash = ovra_blobs::Hash(bytes);
  return {};
}

json::Result<Item> read_item(Reader& r) {
  // The case numbers below are positions in this table, counted from 0 along the rows: `groups` is
  // 8. A field inserted in the middle shifts all those after it.
  static constexpr Field kFields[] = {{"tag"},    {"hash"},     {"size"}, {"file"},
                                      {"seen"},   {"owner"},    {"path"}, {"version"},
                                      {"groups"}, {"complete"}, {"used"}};
  Item item;
  auto done = r.object("struct Item", kFields, [&](std::size_t i) -> json::Result<void> {
    switch (i) {
      case 0:
        return json::assign(item.tag, r.string());
      case 1:
        return read_hash(r, item.hash);
      case 2:
        return json::assign(item.size, r.u64());
      case 3: {
        // Two outcomes are told apart here: a failed read is passed on as an error, while a null
        // that was read leaves `file` empty, as the writer stores an item without a file.
        auto is_null = r.consume_null();
        if (!is_null)
          return std::unexpected(std::move(is_null.error()));
        if (*is_null)
          return {};
        return json::assign(item.file, r.lossless_path());
      }
      case 4:
        return json::assign(item.seen, read_version(r));
      case 5:
        return json::assign(item.owner, r.string());
      case 6:
        return json::assign(item.path, r.string());
      case 7:
        return json::assign(item.version, read_version(r));
      case 8:
        return json::assign(item.groups, r.string_list());
      case 9:
        return json::assign(item.complete, r.boolean());
      default:
        return json::assign(item.used, r.u64());
    }
  });
  if (!done)
    return std::unexpected(std::move(done.error()));
  return item;
}

bool keeps(const Item& item, std::uint64_t now) {
  // Age plays no part for a complete item; only its file counts. An incomplete one is dropped from
  // the very second its deadline is reached, as the comparison is strict.
  if (item.complete)
    return blob_item_is_current(item);
  // Unsigned, as the deadline is defined: a `used` near 2^64 wraps to an early deadline.
  return now < item.used + kIncompleteKeepSecs;
}

}  // namespace

Result<std::string> write_blob_index_json(std::span<const Item> items) {
  json::Writer w(json::Style::kCompact);
  w.begin_array();
  for (const Item& item : items) {
    w.begin_object();
    w.key("tag").string(item.tag);
    w.key("hash").begin_array();
    for (std::uint8_t byte : item.hash.bytes())
      w.u64(byte);
    w.end_array();
    w.key("size").u64(item.size);
    w.key("file");
    if (item.file) {
      // A path that can't be written fails the whole call, so the caller gets an error and never a
      // shortened index.
      if (auto written = w.path(*item.file); !written)
        return std::unexpected(written.error());
    } else {
      w.null();
    }
    w.key("seen");
    write_version(w, item.seen);
    w.key("owner").string(item.owner);
    w.key("path").string(item.path);
    w.key("version");
    write_version(w, item.version);
    w.key("groups").string_list(item.groups);
    w.key("complete").boolean(item.complete);
    w.key("used").u64(item.used);
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

Result<std::vector<Item>> read_blob_index_json(std::string_view text) {
  auto items = json::read_document(text, [](Reader& r) -> json::Result<std::vector<Item>> {
    std::vector<Item> out;
    auto done = json::read_array(r, out, read_item);
    if (!done)
      return std::unexpected(std::move(done.error()));
    return out;
  });
  if (!items)
    return std::unexpected(items.error().to_error());
  return std::move(*items);
}

bool blob_item_is_current(const Item& item) {
  if (!item.complete)
    return false;
  // With no file recorded there is nothing on disk to compare, so completeness alone is enough.
  if (!item.file)
    return true;
  struct ::stat st {};
  // A file that is missing, can't be examined or is no longer a regular file makes the item stale.
  // stat follows symbolic links, so a link to a regular file passes.
  if (::stat(item.file->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  return static_cast<std::uint64_t>(st.st_size) == item.seen.size &&
         mtime_ns(st) == item.seen.mtime_ns;
}

bool blob_item_visible_to(const Registry& registry, const Item& item, std::string_view member) {
  if (item.owner.empty()) {
    // The part before the first slash is the share's id: "s1/a/b.txt" gives "s1". Without a slash,
    // find returns npos and the whole path is taken as the id.
    const std::string_view share_id = std::string_view(item.path).substr(0, item.path.find('/'));
    return std::any_of(registry.shares.begin(), registry.shares.end(), [&](const Share& share) {
      return share.id == share_id && share_visible_to(registry, member, share);
    });
  }
  // One and the same family must be listed in the item's groups and have the member. Being in
  // another family doesn't help, and an item with no groups is visible to nobody here.
  return std::any_of(registry.families.begin(), registry.families.end(), [&](const Family& f) {
    return std::find(item.groups.begin(), item.groups.end(), f.code) != item.groups.end() &&
           family_has_member(f, member);
  });
}

std::vector<std::string> prune_blob_items(std::vector<Item>& items, std::uint64_t now) {
  // Least recently used first, which the trimming below relies on; items with equal `used` keep
  // their order. The survivors are handed back in this order, not the caller's.
  std::stable_sort(items.begin(), items.end(),
                   [](const Item& a, const Item& b) { return a.used < b.used; });
  std::vector<std::string> dropped;
  std::vector<Item> kept;
  kept.reserve(items.size());
  for (Item& item : items) {
    if (keeps(item, now))
      kept.push_back(std::move(item));
    else
      dropped.push_back(std::move(item.tag));
  }
  // Applied after the stale items are gone, so they don't use up places. With three survivors over
  // the limit, the first three, the longest unused, are dropped even if they are complete and
  // current.
  if (kept.size() > kBlobIndexLimit) {
    const auto excess = static_cast<std::ptrdiff_t>(kept.size() - kBlobIndexLimit);
    for (auto it = kept.begin(); it != kept.begin() + excess; ++it)
      dropped.push_back(std::move(it->tag));
    kept.erase(kept.begin(), kept.begin() + excess);
  }
  items = std::move(kept);
  return dropped;
}

// Drops the share's id: "s1/a/b.txt" gives "a/b.txt", "s1/" gives an empty view, and a path
// without a slash comes back whole. The result points into the caller's text and must not outlive
// it.
std::string_view blob_path_in_share(std::string_view path) {
  const auto slash = path.find('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace ombrik::engine
