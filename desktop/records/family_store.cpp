/*
 * Turns the family client's records into JSON and back, and reads the blob index. A deserialize
 * function passes a record reader or a list reader to json::read_document. The record readers
 * share read_record, which goes through an object by its field table and fills one local record,
 * and they nest: a cached listing holds an index, that holds entries, and those hold versions. The
 * writers append to a json::Writer that the serialize functions create and finally empty into a
 * string. Key names and value kinds must agree between a field table, its switch and the matching
 * writer, since nothing here compares them.
 */
#include "desktop/records/family_store.hpp"

#include "platform/base/error.hpp"
#include "platform/json/reader.hpp"

namespace ombrik::desktop {
namespace {

// Used in both directions: download_state_text looks a name up by the enum's number, and read_item
// casts a position found here back to the enum. The order must therefore be that of DownloadState,
// where kDone is 2 and "done" stands at position 2. Swapping two names would still compile, but
// queues already saved would load with the wrong states.
constexpr std::string_view kStateNames[] = {"waiting", "running", "done", "failed"};

// Reads the object `fields` describes into a new T, `on_field(record, index)` reading each value.
template <class T, std::size_t N, class OnField>
json::Result<T> read_record(json::Reader& in, std::string_view expected,
                            const json::Field (&fields)[N], OnField&& on_field) {
  // Value-initialised, so an optional key missing from the text leaves its member at the default,
  // for example 0 for Item::done or an empty string for Stored::code.
  T record{};
  auto read = in.object(expected, fields, [&](std::size_t field) -> json::Result<void> {
    return on_field(record, field);
  });
  if (!read)
    return std::unexpected(std::move(read.error()));
  return record;
}

// An element reader for read_array from a record reader.
template <class T, class Read>
json::Result<std::vector<T>> read_list(json::Reader& in, Read&& read_one) {
  // T cannot be deduced from the arguments, so callers name it, as in read_list<Item>. An empty
  // array succeeds with an empty list; after a bad element, those already read are dropped with
  // this local.
  std::vector<T> list;
  if (auto read = json::read_array(in, list, read_one); !read)
    return std::unexpected(std::move(read.error()));
  return list;
}

// Fills the hash in place, so after a failure its first bytes may already be overwritten. The
// callers pass a member of a record that is then discarded. The element count comes from the Hash
// type while the message spells out 32, so a change of one needs a change of the other.
json::Result<void> read_hash(json::Reader& in, Hash& hash) {
  return in.tuple(hash.size(), "an array of length 32", [&](std::size_t i) -> json::Result<void> {
    return json::assign(hash[i], in.u8());
  });
}

// Each byte becomes a decimal number: a hash that starts with the bytes 0x0a 0xff is written as
// [10,255, and so on, which read_hash takes back one u8 at a time.
void write_hash(json::Writer& out, const Hash& hash) {
  out.begin_array();
  for (std::uint8_t byte : hash)
    out.u64(byte);
  out.end_array();
}

constexpr json::Field kVersionFields[] = {{"size"}, {"mtime_ns"}};

json::Result<Version> read_version(json::Reader& in) {
  return read_record<Version>(in, "struct Version", kVersionFields,
                              [&](Version& v, std::size_t field) -> json::Result<void> {
                                // With two keys, whatever is not 0 is mtime_ns; a third key in the
                                // table would need a test of its own, or it would overwrite
                                // mtime_ns.
                                if (field == 0)
                                  return json::assign(v.size, in.u64());
                                return json::assign(v.mtime_ns, in.u64());
                              });
}

// The version is required for folders as well as files, and write_entry writes it for both without
// looking at is_dir.
constexpr json::Field kEntryFields[] = {{"name"}, {"is_dir"}, {"version"}};

json::Result<Entry> read_entry(json::Reader& in) {
  return read_record<Entry>(in, "struct Entry", kEntryFields,
                            [&](Entry& e, std::size_t field) -> json::Result<void> {
                              switch (field) {
                                case 0:
                                  return json::assign(e.name, in.string());
                                case 1:
                                  return json::assign(e.is_dir, in.boolean());
                                default:
                                  return json::assign(e.version, read_version(in));
                              }
                            });
}

// "complete" is required although Index gives it a default: a listing without the key fails
// instead of passing for one that was cut short.
constexpr json::Field kIndexFields[] = {{"hash"}, {"entries"}, {"complete"}};

json::Result<Index> read_index(json::Reader& in) {
  return read_record<Index>(in, "struct Index", kIndexFields,
                            [&](Index& index, std::size_t field) -> json::Result<void> {
                              switch (field) {
                                case 0:
                                  // read_hash stores the bytes itself and already returns a
                                  // Result<void>, so json::assign is not needed here.
                                  return read_hash(in, index.hash);
                                case 1:
                                  return json::read_array(in, index.entries, read_entry);
                                default:
                                  return json::assign(index.complete, in.boolean());
                              }
                            });
}

constexpr json::Field kCachedFields[] = {{"name"}, {"at"}, {"index"}};

json::Result<Cached> read_cached(json::Reader& in) {
  return read_record<Cached>(in, "struct Cached", kCachedFields,
                             [&](Cached& c, std::size_t field) -> json::Result<void> {
                               switch (field) {
                                 case 0:
                                   return json::assign(c.name, in.string());
                                 case 1:
                                   return json::assign(c.at, in.u64());
                                 default:
                                   // A failure deep in the listing climbs back through here: a bad
                                   // size in one entry's version fails read_version, then
                                   // read_entry, the entries array, read_index and finally the
                                   // whole cached record.
                                   return json::assign(c.index, read_index(in));
                               }
                             });
}

// Positions 0 to 11 are the case numbers in read_item. An item without the last three keys loads
// with no bytes received, no error text and an unchanged file.
constexpr json::Field kItemFields[] = {
    {"id"},       {"node"}, {"member"}, {"share"},       {"path"},         {"size"},
    {"mtime_ns"}, {"dest"}, {"state"},  {"done", false}, {"error", false}, {"changed", false}};

json::Result<Item> read_item(json::Reader& in) {
  return read_record<Item>(in, "struct Item", kItemFields,
                           [&](Item& item, std::size_t field) -> json::Result<void> {
                             switch (field) {
                               case 0:
                                 return json::assign(item.id, in.u64());
                               case 1:
                                 return json::assign(item.node, in.string());
                               case 2:
                                 return json::assign(item.member, in.string());
                               case 3:
                                 return json::assign(item.share, in.string());
                               case 4:
                                 return json::assign(item.path, in.string());
                               case 5:
                                 return json::assign(item.size, in.u64());
                               case 6:
                                 return json::assign(item.mtime_ns, in.u64());
                               case 7:
                                 // Has to be the counterpart of the lossless_path call in
                                 // write_item, or a destination that is not valid UTF-8 would not
                                 // come back unchanged.
                                 return json::assign(item.dest, in.lossless_path());
                               case 8: {
                                 // The result is a position in kStateNames, so the cast below
                                 // stays within the enum: "failed" gives 3, which is
                                 // DownloadState::kFailed.
                                 auto state = in.variant(kStateNames);
                                 if (!state)
                                   return std::unexpected(std::move(state.error()));
                                 item.state = static_cast<DownloadState>(*state);
                                 return {};
                               }
                               case 9:
                                 return json::assign(item.done, in.u64());
                               case 10:
                                 return json::assign(item.error, in.string());
                               default:
                                 return json::assign(item.changed, in.boolean());
                             }
                           });
}

// Since code and invites may be absent, one reader serves both the elements of the list and the
// older single object.
constexpr json::Field kStoredFields[] = {{"key"}, {"code", false}, {"invites", false}};

json::Result<Stored> read_stored(json::Reader& in) {
  return read_record<Stored>(in, "struct Stored", kStoredFields,
                             [&](Stored& s, std::size_t field) -> json::Result<void> {
                               switch (field) {
                                 case 0:
                                   return json::assign(s.key, in.string());
                                 case 1:
                                   return json::assign(s.code, in.string());
                                 default:
                                   return json::read_array(in, s.invites, read_pending_invite);
                               }
                             });
}

constexpr json::Field kBlobItemFields[] = {{"tag"},    {"hash"},     {"size"}, {"file", false},
                                           {"seen"},   {"owner"},    {"path"}, {"version"},
                                           {"groups"}, {"complete"}, {"used"}};

json::Result<blobs::Item> read_blob_item(json::Reader& in) {
  return read_record<blobs::Item>(in, "struct Item", kBlobItemFields,
                                  [&](blobs::Item& item, std::size_t field) -> json::Result<void> {
                                    switch (field) {
                                      case 0:
                                        return json::assign(item.tag, in.string());
                                      case 1:
                                        return read_hash(in, item.hash);
                                      case 2:
                                        return json::assign(item.size, in.u64());
                                      case 3: {
                                        // Null has to be tested before the path is read. When the
                                        // answer is true, the null has been taken and file is left
                                        // empty; when it is false, the value is still ahead for
                                        // lossless_path. A missing key does not reach this case
                                        // and leaves file empty as well, so null and absence mean
                                        // the same.
                                        auto is_null = in.consume_null();
                                        if (!is_null)
                                          return std::unexpected(std::move(is_null.error()));
                                        if (*is_null) {
                                          item.file.reset();
                                          return {};
                                        }
                                        return json::assign(item.file, in.lossless_path());
                                      }
                                      case 4:
                                        return json::assign(item.seen, read_version(in));
                                      case 5:
                                        return json::assign(item.owner, in.string());
                                      case 6:
                                        return json::assign(item.path, in.string());
                                      case 7:
                                        return json::assign(item.version, read_version(in));
                                      case 8:
                                        return json::assign(item.groups, in.string_list());
                                      case 9:
                                        return json::assign(item.complete, in.boolean());
                                      default:
                                        return json::assign(item.used, in.u64());
                                    }
                                  });
}

// T is deduced from std::span<const T>, so the argument must already be a span; passing a vector
// directly would not compile. An empty span gives an empty array, which read_list accepts.
template <class T, class Write>
std::string write_list(std::span<const T> list, Write&& write_one) {
  json::Writer out;
  out.begin_array();
  for (const auto& element : list)
    write_one(out, element);
  out.end_array();
  // take is called on the writer as an rvalue, which gives up its text; the writer must not be
  // used afterwards.
  return std::move(out).take();
}

}  // namespace

std::string_view download_state_text(DownloadState state) {
  // The conversion to an unsigned type lets one comparison catch both ends: a stray 4 is too
  // large, and a stray -1 becomes a huge number. Either stops in fatal before the array is read
  // out of bounds.
  const auto index = static_cast<std::size_t>(state);
  if (index >= std::size(kStateNames))
    fatal("download_state_text: not a download state");
  return kStateNames[index];
}

void write_version(json::Writer& out, const Version& version) {
  out.begin_object();
  out.key("size").u64(version.size);
  out.key("mtime_ns").u64(version.mtime_ns);
  out.end_object();
}

void write_entry(json::Writer& out, const Entry& entry) {
  out.begin_object();
  out.key("name").string(entry.name);
  out.key("is_dir").boolean(entry.is_dir);
  // The key leaves the writer waiting for its value, which write_version supplies as a whole
  // object; nothing may be written between the two calls.
  out.key("version");
  write_version(out, entry.version);
  out.end_object();
}

void write_index(json::Writer& out, const Index& index) {
  out.begin_object();
  out.key("hash");
  write_hash(out, index.hash);
  out.key("entries").begin_array();
  for (const auto& entry : index.entries)
    write_entry(out, entry);
  out.end_array();
  out.key("complete").boolean(index.complete);
  out.end_object();
}

// Saves the state as it stands: an item written while running reads back as kRunning, and nothing
// here returns it to waiting.
void write_item(json::Writer& out, const Item& item) {
  out.begin_object();
  out.key("id").u64(item.id);
  out.key("node").string(item.node);
  out.key("member").string(item.member);
  out.key("share").string(item.share);
  out.key("path").string(item.path);
  out.key("size").u64(item.size);
  out.key("mtime_ns").u64(item.mtime_ns);
  out.key("dest").lossless_path(item.dest);
  out.key("state").string(download_state_text(item.state));
  out.key("done").u64(item.done);
  out.key("error").string(item.error);
  out.key("changed").boolean(item.changed);
  out.end_object();
}

// An empty code is written like any other, so a group loaded from the older single object can be
// saved in the list form without special treatment.
void write_stored(json::Writer& out, const Stored& stored) {
  out.begin_object();
  out.key("key").string(stored.key);
  out.key("code").string(stored.code);
  out.key("invites").begin_array();
  for (const auto& invite : stored.invites)
    write_pending_invite(out, invite);
  out.end_array();
  out.end_object();
}

std::string serialize_download_queue(std::span<const Item> queue) {
  return write_list(queue, write_item);
}

std::string serialize_stored_list(std::span<const Stored> groups) {
  return write_list(groups, write_stored);
}

std::string serialize_cached(const Cached& cached) {
  json::Writer out;
  out.begin_object();
  out.key("name").string(cached.name);
  out.key("at").u64(cached.at);
  out.key("index");
  write_index(out, cached.index);
  out.end_object();
  return std::move(out).take();
}

json::Result<std::vector<Item>> deserialize_download_queue(std::string_view content) {
  // read_document calls its argument with the reader alone, while read_list also needs the element
  // reader; the lambda binds it.
  return json::read_document(content,
                             [](json::Reader& in) { return read_list<Item>(in, read_item); });
}

json::Result<std::vector<Stored>> deserialize_stored_list(std::string_view content) {
  return json::read_document(content,
                             [](json::Reader& in) { return read_list<Stored>(in, read_stored); });
}

// Expects one object and fails on an array, just as deserialize_stored_list fails on a single
// object. Neither tries the other form, so the caller has to choose or fall back.
json::Result<Stored> deserialize_stored(std::string_view content) {
  return json::read_document(content, read_stored);
}

json::Result<Cached> deserialize_cached(std::string_view content) {
  return json::read_document(content, read_cached);
}

// The element type needs its namespace, because plain Item is the queued download. There is no
// writer for this form here: the keys in kBlobItemFields follow the blob service's index and
// cannot be changed from this side alone.
json::Result<std::vector<blobs::Item>> parse_blob_items_json(std::string_view content) {
  return json::read_document(
      content, [](json::Reader& in) { return read_list<blobs::Item>(in, read_blob_item); });
}

}  // namespace ombrik::desktop
