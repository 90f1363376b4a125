// The store's request interface: the 23 request records, the items of the streams that answer
// them, and the commands that carry a record to the store actor together with its reply
// channel, the channel on which the caller keeps sending (for a batch, a stream import and an
// import of verified data) and the span in which the caller made the request.
//
// A one-shot reply is sent once or dropped unanswered; an item stream is ended by the store
// dropping its sender; an update stream is ended by the caller dropping its sender. Every item
// stream opened by this package holds 32 items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ovra-blobs/api/bitfield.hpp"
#include "ovra-blobs/api/bytes.hpp"
#include "ovra-blobs/api/errors.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/api/requests.hpp"
#include "ovra-blobs/api/span.hpp"
#include "ovra-blobs/api/tag.hpp"
#include "ovra-blobs/api/temp_tag.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/base/unique_fd.hpp"
#include "verified-tree/errors.hpp"
#include "verified-tree/hash_tree.hpp"
#include "verified-tree/tree_node.hpp"

namespace ovra_blobs {

inline constexpr std::size_t kReplyCapacity = 32;

// A set of byte offsets kept as strictly increasing boundaries: start, end, start, end, ...; an
// odd count leaves the last range open towards the end of the blob.
class ByteRanges {
 public:
  using Boundaries = boost::container::small_vector<std::uint64_t, 2>;

  ByteRanges() = default;
  // [start, end); empty when start >= end.
  static ByteRanges range(std::uint64_t start, std::uint64_t end);
  // Every offset from `start` on.
  static ByteRanges from(std::uint64_t start);
  static ByteRanges all() { return from(0); }
  // The set with these boundaries, or none unless they strictly increase.
  static std::optional<ByteRanges> from_boundaries(std::span<const std::uint64_t> boundaries);

  std::span<const std::uint64_t> boundaries() const { return boundaries_; }
  bool is_empty() const { return boundaries_.empty(); }
  // The ranges as [start, end) pairs, an open last range ending at `end_of_open`.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(std::uint64_t end_of_open) const;
  // The intersection with [0, size).
  ByteRanges clipped(std::uint64_t size) const;
  // "ByteRanges{100..5000, 8000..}".
  std::string debug() const;

  friend bool operator==(const ByteRanges& a, const ByteRanges& b) {
    return std::equal(a.boundaries_.begin(), a.boundaries_.end(), b.boundaries_.begin(),
                      b.boundaries_.end());
  }

 private:
  Boundaries boundaries_;
};

// "ChunkRanges{ChunkNum(0)..ChunkNum(3), ChunkNum(5)..}": how request records show chunk sets.
std::string chunk_ranges_request_debug(const verified_tree::ChunkRanges& ranges);

enum class ImportMode : std::uint8_t {
  Copy = 0,          // the store keeps its own copy of the bytes
  TryReference = 1,  // the store may keep the caller's file in place as the data
};
enum class ExportMode : std::uint8_t {
  Copy = 0,          // the target gets its own copy; the store is not changed
  TryReference = 1,  // the target may become one of the blob's external data files
};
std::string_view import_mode_debug(ImportMode mode);
std::string_view export_mode_debug(ExportMode mode);

// ---- Request records, in the order of the command's cases. Each prints as its name and its
// fields in braces, the form the trace events show.

struct ListRequest {
  std::string debug() const { return "ListRequest"; }
};
struct BatchRequest {
  std::string debug() const { return "BatchRequest"; }
};
// BlobDeleteRequest: requests.hpp.
struct ImportVerifiedRequest {
  Hash hash;
  std::uint64_t size = 0;  // the blob's size as the sender announces it
  std::string debug() const;
};
struct ExportVerifiedRequest {
  Hash hash;
  verified_tree::ChunkRanges ranges;
  std::string debug() const;
};
struct ExportRangesRequest {
  Hash hash;
  ByteRanges ranges;
  std::string debug() const;
};
struct ObserveRequest {
  Hash hash;
  std::string debug() const;
};
// BlobStatusRequest: requests.hpp.
struct ImportBytes {
  SharedBytes data;
  BlobFormat format = BlobFormat::Raw;
  Scope scope = 0;
  // Shows `data` as its length.
  std::string debug() const;
};
struct ImportByteStreamRequest {
  BlobFormat format = BlobFormat::Raw;
  Scope scope = 0;
  std::string debug() const;
};
struct ImportPathRequest {
  std::filesystem::path path;
  ImportMode mode = ImportMode::Copy;
  BlobFormat format = BlobFormat::Raw;
  Scope scope = 0;
  // The file already opened by the caller (beneath a share's folder): read instead of opening
  // `path`, which is still what an External data location records.
  std::shared_ptr<const ombrik::UniqueFd> file;
  std::string debug() const;
};
// The store takes absolute targets only and never chooses or changes a name: the caller decides
// where the file goes (a folder of the user's, a name made safe beforehand).
struct ExportPathRequest {
  Hash hash;
  ExportMode mode = ExportMode::Copy;
  std::filesystem::path target;
  std::string debug() const;
};
struct ListTagsRequest {
  bool hash_seq = true;
  bool raw = true;
  std::optional<Tag> from;
  std::optional<Tag> to;
  std::string debug() const;
};
// SetTagRequest, DeleteTagsRequest, RenameTagRequest, CreateTagRequest: requests.hpp.
struct ListTempTagsRequest {
  std::string debug() const { return "ListTempTagsRequest"; }
};
struct CreateTempTagRequest {
  Scope scope = 0;
  HashAndFormat value;
  std::string debug() const;
};
// SyncDbRequest: requests.hpp.
struct WaitIdleRequest {
  std::string debug() const { return "WaitIdleRequest"; }
};
// ShutdownRequest, ClearProtectedRequest: requests.hpp.

// ---- Stream items.

// The progress of a local import: copy progress and the size in either order, copy done,
// outboard progress, then Done with the temporary tag that protects the content, or Error.
struct ImportItem {
  struct CopyProgress {
    std::uint64_t offset = 0;
  };
  struct Size {
    std::uint64_t size = 0;
  };
  struct CopyDone {};
  struct OutboardProgress {
    std::uint64_t offset = 0;
  };
  struct Done {
    TempTag tag;
  };
  struct Error {
    IoError error;
  };
  std::variant<CopyProgress, Size, CopyDone, OutboardProgress, Done, Error> value;

  std::string debug() const;
};

// One item of a verified export: the size, parent pairs and leaves in pre-order, then Done or
// the error that stopped it.
struct VerifiedExportItem {
  struct Size {
    std::uint64_t size = 0;
  };
  struct Parent {
    verified_tree::TreeNode node;
    verified_tree::HashPair pair{};
  };
  struct Leaf {
    std::uint64_t offset = 0;
    SharedBytes data;
  };
  struct Error {
    verified_tree::RangeEncodeError error;
  };
  struct Done {};
  std::variant<Size, Parent, Leaf, Error, Done> value;

  std::string debug() const;
};

// One item of a byte-range export: the size, then pieces of at most 1024 bytes; complete when
// it ends without an error.
struct RangeExportItem {
  struct Size {
    std::uint64_t size = 0;
  };
  struct Data {
    std::uint64_t offset = 0;
    SharedBytes data;
  };
  struct Error {
    IoError error;
  };
  std::variant<Size, Data, Error> value;
};

// One item of an export to a path.
struct PathExportItem {
  struct Size {
    std::uint64_t size = 0;
  };
  struct CopyProgress {
    std::uint64_t offset = 0;
  };
  struct Done {};
  struct Error {
    IoError error;
  };
  std::variant<Size, CopyProgress, Done, Error> value;
};

// One item of the blob listing.
struct BlobListItem {
  struct Listed {
    Hash hash;
  };
  struct Error {
    IoError error;
  };
  struct Done {};
  std::variant<Listed, Error, Done> value;
};

// One entry of the tag listing.
struct TagEntry {
  Tag name;
  Hash hash;
  BlobFormat format = BlobFormat::Raw;
  friend bool operator==(const TagEntry&, const TagEntry&) = default;
};

// One item of the tag and temporary-tag listings: values, then Done or Error.
template <class T>
struct ListItem {
  struct Value {
    T value;
  };
  struct Done {};
  struct Error {
    IoError error;
  };
  std::variant<Value, Done, Error> value;
};

// A message of a batch's update stream.
struct BatchMessage {
  // Releases one protection of the content in the batch's scope.
  struct Release {
    HashAndFormat content;
  };
  struct Noop {};
  std::variant<Release, Noop> value;
};

// The update stream of a stream import: byte batches in order, then the end marker. A stream
// that ends without the marker stores nothing.
struct ImportByteStreamUpdate {
  struct Bytes {
    SharedBytes data;
  };
  struct Done {};
  std::variant<Bytes, Done> value;
};

// One item of an import of verified data, verified by the sender before it is sent.
struct ImportVerifiedItem {
  struct Parent {
    verified_tree::TreeNode node;
    verified_tree::HashPair pair{};
  };
  struct Leaf {
    std::uint64_t offset = 0;
    SharedBytes data;
  };
  std::variant<Parent, Leaf> value;
};

}  // namespace ovra_blobs

namespace ovra_blobs::api::proto {

template <class T>
using Reply = ombrik::async::OneshotSender<T>;
template <class T>
using ItemSender = ombrik::async::Sender<T>;
template <class T>
using UpdateReceiver = ombrik::async::Receiver<T>;

struct ListMsg {
  ListRequest request;
  ItemSender<BlobListItem> tx;
  Span span;
};
struct BatchMsg {
  BatchRequest request;
  Reply<Scope> tx;
  UpdateReceiver<BatchMessage> rx;
  Span span;
};
struct BlobDeleteMsg {
  BlobDeleteRequest request;
  Reply<IoResult<void>> tx;
  Span span;
};
struct ImportVerifiedMsg {
  ImportVerifiedRequest request;
  Reply<IoResult<void>> tx;
  UpdateReceiver<ImportVerifiedItem> rx;
  Span span;
};
struct ExportVerifiedMsg {
  ExportVerifiedRequest request;
  ItemSender<VerifiedExportItem> tx;
  Span span;
};
struct ExportRangesMsg {
  ExportRangesRequest request;
  ItemSender<RangeExportItem> tx;
  Span span;
};
struct ObserveMsg {
  ObserveRequest request;
  ItemSender<Bitfield> tx;
  Span span;
};
struct BlobStatusMsg {
  BlobStatusRequest request;
  Reply<IoResult<BlobStatus>> tx;
  Span span;
};
struct ImportBytesMsg {
  ImportBytes request;
  ItemSender<ImportItem> tx;
  Span span;
};
struct ImportByteStreamMsg {
  ImportByteStreamRequest request;
  ItemSender<ImportItem> tx;
  UpdateReceiver<ImportByteStreamUpdate> rx;
  Span span;
};
struct ImportPathMsg {
  ImportPathRequest request;
  ItemSender<ImportItem> tx;
  Span span;
};
struct ExportPathMsg {
  ExportPathRequest request;
  ItemSender<PathExportItem> tx;
  Span span;
};
struct ListTagsMsg {
  ListTagsRequest request;
  ItemSender<ListItem<TagEntry>> tx;
  Span span;
};
struct SetTagMsg {
  SetTagRequest request;
  Reply<IoResult<void>> tx;
  Span span;
};
// Answered with the number of tags removed.
struct DeleteTagsMsg {
  DeleteTagsRequest request;
  Reply<IoResult<std::uint64_t>> tx;
  Span span;
};
struct RenameTagMsg {
  RenameTagRequest request;
  Reply<IoResult<void>> tx;
  Span span;
};
struct CreateTagMsg {
  CreateTagRequest request;
  Reply<IoResult<Tag>> tx;
  Span span;
};
struct ListTempTagsMsg {
  ListTempTagsRequest request;
  ItemSender<ListItem<HashAndFormat>> tx;
  Span span;
};
struct CreateTempTagMsg {
  CreateTempTagRequest request;
  Reply<TempTag> tx;
  Span span;
};
struct SyncDbMsg {
  SyncDbRequest request;
  Reply<IoResult<void>> tx;
  Span span;
};
struct WaitIdleMsg {
  WaitIdleRequest request;
  Reply<std::monostate> tx;
  Span span;
};
struct ShutdownMsg {
  ShutdownRequest request;
  Reply<std::monostate> tx;
  Span span;
};
struct ClearProtectedMsg {
  ClearProtectedRequest request;
  Reply<IoResult<void>> tx;
  Span span;
};

// The command that crosses the store's channel; the case index is the request's number.
using Command =
    std::variant<ListMsg, BatchMsg, BlobDeleteMsg, ImportVerifiedMsg, ExportVerifiedMsg,
                 ExportRangesMsg, ObserveMsg, BlobStatusMsg, ImportBytesMsg, ImportByteStreamMsg,
                 ImportPathMsg, ExportPathMsg, ListTagsMsg, SetTagMsg, DeleteTagsMsg, RenameTagMsg,
                 CreateTagMsg, ListTempTagsMsg, CreateTempTagMsg, SyncDbMsg, WaitIdleMsg,
                 ShutdownMsg, ClearProtectedMsg>;

inline constexpr std::size_t kCommandChannelCapacity = 100;

// The debug form of the command's request record.
std::string command_debug(const Command& command);
// The span the command carries.
const Span& command_span(const Command& command);

}  // namespace ovra_blobs::api::proto
