// The store client: a handle on the store actor's command channel that any task may clone and
// use. Each operation builds one request record, sends it as a command with fresh reply
// channels and hands back the answer: a value, or a stream of items checked by its rules.
//
//   auto import = store.blobs_import_bytes(SharedBytes::copy_of("hello"));
//   auto tag = co_await import.finish();                 // the temp tag that protects it
//   co_await store.tags_set(Tag("greeting"), tag->value());
//   auto exported = store.blobs_export_path(tag->hash(), ExportMode::Copy, "/home/me/hello.txt");
//   auto size = co_await exported.finish();
//
// Streams start lazily: nothing is sent before their first next(). Requests for the empty hash
// (the hash of no bytes) to observe or export it are answered here, without the store. A request
// made after the store ended fails with "rpc error: Send error: Receiver closed"; one whose
// reply the store dropped unanswered with "rpc error: Oneshot recv error: Sender closed".
// The store shuts down when the last Store of it is dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "ovra-blobs/api/errors.hpp"
#include "ovra-blobs/api/proto.hpp"
#include "ovra-blobs/api/rules.hpp"
#include "platform/async/stream.hpp"
#include "platform/async/watch.hpp"

namespace ovra_blobs {

using api::proto::Command;
using ombrik::async::Task;

// Set once the store has ended completely: its tasks have finished, its files are closed and
// its database too, so that the folder may be opened again.
class ClosedSignal {
 public:
  void set();
  bool is_set() const;
  // Blocks the calling thread (never a task's) until set.
  void wait() const;
  // Waits within a task.
  Task<> wait_async() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  ombrik::async::Watch<bool> watch_{false};
};

// What the store keeps beside its command channel, shared by its clients without keeping the
// store open.
class StoreSide {
 public:
  virtual ~StoreSide() = default;
  // Asks the metadata actor to write every row of its tables to standard output.
  virtual Task<IoResult<void>> dump() = 0;
  const std::shared_ptr<ClosedSignal>& closed() const { return closed_; }

 private:
  std::shared_ptr<ClosedSignal> closed_ = std::make_shared<ClosedSignal>();
};

class Store;

// A store reference that does not keep the store open.
class WeakStore {
 public:
  WeakStore() = default;
  // A client while some Store still exists, otherwise none.
  std::optional<Store> upgrade() const;

 private:
  friend class Store;
  WeakStore(ombrik::async::WeakSender<Command> client, std::shared_ptr<StoreSide> side)
      : client_(std::move(client)), side_(std::move(side)) {}
  std::optional<ombrik::async::WeakSender<Command>> client_;
  std::shared_ptr<StoreSide> side_;
};

// ---- Streams.

// Items of one reply channel; the request goes out on the first next().
template <class Item>
class ReplyStream {
 public:
  using Make = std::move_only_function<Command(api::proto::ItemSender<Item>)>;

  ReplyStream(std::optional<Store> store, Make make, std::size_t capacity);
  // Already answered: the items of `rx`.
  explicit ReplyStream(ombrik::async::Receiver<Item> rx);
  ReplyStream(ReplyStream&&) noexcept;
  ReplyStream& operator=(ReplyStream&&) noexcept;
  ~ReplyStream();

  // The next item; none once the store dropped its end; the RPC error when the request could
  // not be sent (once, then none).
  Task<std::optional<RequestResult<Item>>> next();

 private:
  std::unique_ptr<Store> store_;
  Make make_;
  std::size_t capacity_ = kReplyCapacity;
  std::optional<ombrik::async::Receiver<Item>> rx_;
  bool failed_ = false;
};

// The blob's bitfield now, then after each change, until the caller drops it.
using BitfieldStream = ReplyStream<Bitfield>;

// A verified export, read raw (next) or checked by ExportVerifiedRules (next_checked).
class VerifiedExportStream {
 public:
  VerifiedExportStream(verified_tree::ChunkRanges ranges, ReplyStream<VerifiedExportItem> items)
      : ranges_(std::move(ranges)), items_(std::move(items)), rules_(ranges_) {}

  const verified_tree::ChunkRanges& ranges() const { return ranges_; }
  // The store's items as they come.
  Task<std::optional<RequestResult<VerifiedExportItem>>> next() { return items_.next(); }
  // The items checked in order: Size, then Parents and Leafs until everything requested has
  // come (later items are not read), then none. Failures, each the last result: the store's
  // error item (ExportVerifiedInner), a broken rule or a stream that ends (or says Done) too
  // early (ExportVerifiedIo: "protocol violation in ...", kUnexpectedEof "export verified stream
  // ended before all requested data was sent"), a request that could not be sent (Send).
  Task<std::optional<std::expected<VerifiedExportItem, ExportVerifiedError>>> next_checked();

 private:
  verified_tree::ChunkRanges ranges_;
  ReplyStream<VerifiedExportItem> items_;
  api::proto::rules::ExportVerifiedRules rules_;
  bool done_ = false;
};

// A byte-range export, raw or checked by ExportRangesRules.
class RangeExportStream {
 public:
  RangeExportStream(ByteRanges ranges, ReplyStream<RangeExportItem> items)
      : rules_(ranges), ranges_(std::move(ranges)), items_(std::move(items)) {}

  const ByteRanges& ranges() const { return ranges_; }
  Task<std::optional<RequestResult<RangeExportItem>>> next() { return items_.next(); }
  // Size and Data items until complete, then none; failures as I/O errors, each the last
  // result: the store's error, a broken rule, kUnexpectedEof "export ranges stream ended before
  // all requested data was sent", or the RPC error.
  Task<std::optional<IoResult<RangeExportItem>>> next_checked();

 private:
  api::proto::rules::ExportRangesRules rules_;
  ByteRanges ranges_;
  ReplyStream<RangeExportItem> items_;
  bool done_ = false;
};

// An export to a path.
class PathExportStream {
 public:
  explicit PathExportStream(ReplyStream<PathExportItem> items) : items_(std::move(items)) {}
  Task<std::optional<RequestResult<PathExportItem>>> next() { return items_.next(); }
  // Reads the stream to its end with ExportPathRules: the size once Done came; the store's
  // error, a broken rule, kOther "unexpected end of stream" or the RPC error otherwise.
  Task<IoResult<std::uint64_t>> finish();

 private:
  ReplyStream<PathExportItem> items_;
};

// The progress of a local import, checked by AddProgressRules: every item is handed on until
// Done or Error; a request that could not be sent, or a broken rule, is handed on as the last
// item, an Error.
class ImportStream {
 public:
  explicit ImportStream(ReplyStream<ImportItem> items) : items_(std::move(items)) {}
  Task<std::optional<ImportItem>> next();
  // Reads to the end: the temp tag of Done, or the error (kUnexpectedEof "unexpected end of
  // stream" for a stream that ends without Done or Error).
  Task<IoResult<TempTag>> finish();

 private:
  ReplyStream<ImportItem> items_;
  api::proto::rules::AddProgressRules rules_;
  bool done_ = false;
};

// A listing of tags or temporary tags: values until the end marker; an error item, or a stream
// that ends without the marker (kUnexpectedEof with the listing's early-end text), is the last.
template <class T>
class ListStream {
 public:
  ListStream(ombrik::async::Receiver<ListItem<T>> rx, std::string_view ended)
      : rx_(std::move(rx)), ended_(ended) {}
  Task<std::optional<IoResult<T>>> next();
  // Every value, or the first failure.
  Task<IoResult<std::vector<T>>> collect();

 private:
  ombrik::async::Receiver<ListItem<T>> rx_;
  std::string_view ended_;
  bool done_ = false;
};

// The hashes of the blob listing behind ListBlobsRules: first the empty hash (which the store
// never lists), then the store's hashes; the last result may be a failure: the store's error,
// "protocol violation in ovra_blobs::api::proto::rules::ListBlobsRules: the empty hash was
// listed", kUnexpectedEof "blob listing ended before completion" or the RPC error.
class HashListStream {
 public:
  explicit HashListStream(ReplyStream<BlobListItem> items) : items_(std::move(items)) {}
  Task<std::optional<IoResult<Hash>>> next();

 private:
  ReplyStream<BlobListItem> items_;
  api::proto::rules::ListBlobsRules rules_;
  bool empty_sent_ = false;
  bool done_ = false;
};

// The children of a stored hash sequence, read from its whole verified export; each failure of
// the export, and data that is not whole 32-byte hashes ("invalid hash sequence"), is one
// failure result, after which the stream ends.
class HashSeqStream {
 public:
  explicit HashSeqStream(VerifiedExportStream export_stream) : export_(std::move(export_stream)) {}
  Task<std::optional<IoResult<Hash>>> next();

 private:
  VerifiedExportStream export_;
  std::vector<Hash> pending_;
  std::size_t next_pending_ = 0;
  bool done_ = false;
};

// An open import of verified data: send the items, drop (or close) `items`, then finish().
struct ImportVerifiedHandle {
  ombrik::async::Sender<ImportVerifiedItem> items;
  ombrik::async::OneshotReceiver<IoResult<void>> reply;
  // Drops the item sender and waits for the store's answer.
  Task<RequestResult<void>> finish();
};

// An open stream import: send byte batches and then the end marker while reading `progress`:
// past the first 16 KiB the store waits for room on the progress stream before it takes the
// next batch.
struct ImportByteStreamHandle {
  ombrik::async::Sender<ImportByteStreamUpdate> updates;
  ImportStream progress;
};

// An open batch: the scope in which its temp tags count, released when `updates` is dropped.
struct BatchHandle {
  Scope scope = 0;
  ombrik::async::Sender<BatchMessage> updates;
};

// ---- The client.

class Store {
 public:
  Store(ombrik::async::Sender<Command> client, std::shared_ptr<StoreSide> side)
      : client_(std::move(client)), side_(std::move(side)) {}

  WeakStore downgrade() const { return WeakStore(client_.downgrade(), side_); }
  // Set once the store has ended completely (after its last client was dropped).
  std::shared_ptr<const ClosedSignal> closed() const { return side_->closed(); }

  // Queues `command`, waiting while the channel is full; the send failure when
  // the actor has ended (the command and its channels are then dropped).
  Task<std::expected<void, RpcError>> rpc(Command command) const;

  // ---- Blobs (trace events: target ovra_blobs::api::blobs).

  BitfieldStream blobs_observe(const Hash& hash) const;
  // The bitfield of the first item; kOther "unexpected end of stream" (inner) when none came.
  Task<RequestResult<Bitfield>> observe_first_bitfield(const Hash& hash) const;
  VerifiedExportStream blobs_export_verified(const Hash& hash, verified_tree::ChunkRanges ranges,
                                             std::size_t capacity = kReplyCapacity) const;
  RangeExportStream blobs_export_ranges(const Hash& hash, ByteRanges ranges) const;
  // `target` must be absolute ("path is not absolute" otherwise). The store writes that very
  // name, which is the caller's to choose: missing parent folders are made, and a file or a
  // symbolic link there is replaced by a rename from a temporary file beside it.
  PathExportStream blobs_export_path(const Hash& hash, ExportMode mode,
                                     std::filesystem::path target) const;
  // `path` must be absolute ("path must be absolute" otherwise).
  ImportStream blobs_import_path(std::filesystem::path path, ImportMode mode = ImportMode::Copy,
                                 BlobFormat format = BlobFormat::Raw, Scope scope = 0) const;
  // The same for the regular file open as `file`, which the store reads; `path` names it (for an
  // External location) and must be absolute.
  ImportStream blobs_import_file(std::filesystem::path path, ombrik::UniqueFd file,
                                 ImportMode mode = ImportMode::Copy,
                                 BlobFormat format = BlobFormat::Raw, Scope scope = 0) const;
  ImportStream blobs_import_bytes(SharedBytes data, BlobFormat format = BlobFormat::Raw,
                                  Scope scope = 0) const;
  // Sends the request at once; the update channel holds `capacity` messages.
  Task<RequestResult<ImportByteStreamHandle>> blobs_import_byte_stream(
      BlobFormat format = BlobFormat::Raw, Scope scope = 0,
      std::size_t capacity = kReplyCapacity) const;
  // Sends the request at once; the item channel holds `capacity` items.
  Task<RequestResult<ImportVerifiedHandle>> blobs_import_verified(
      const Hash& hash, std::uint64_t size, std::size_t capacity = kReplyCapacity) const;
  // The raw blob listing.
  ReplyStream<BlobListItem> blobs_list() const;
  HashListStream blobs_list_hashes() const;
  // BlobDeleteRequest {hashes without the empty hash, force false}: the store leaves out the
  // hashes it protects and those a live temporary tag names.
  Task<RequestResult<void>> blobs_delete(std::vector<Hash> hashes) const;
  Task<RequestResult<void>> blobs_delete_forced(std::vector<Hash> hashes) const;
  Task<RequestResult<BlobStatus>> blobs_status(const Hash& hash) const;
  HashSeqStream export_verified_hashes(const Hash& hash) const;

  // ---- Tags (trace events: target ovra_blobs::api::tags).

  Task<RequestResult<void>> tags_set(Tag name, HashAndFormat value) const;
  // Removes exactly the tag `name`.
  Task<RequestResult<void>> tags_delete(const Tag& name) const;
  // Removes the tags in [from, to); the number removed.
  Task<RequestResult<std::uint64_t>> tags_delete_range(std::optional<Tag> from,
                                                       std::optional<Tag> to) const;
  // kNotFound "tag not found" (inner) when `from` does not exist.
  Task<RequestResult<void>> tags_rename(Tag from, Tag to) const;
  // Stores `value` under a fresh automatic name, which it answers.
  Task<RequestResult<Tag>> tags_create(HashAndFormat value) const;
  Task<RequestResult<ListStream<TagEntry>>> tags_list() const;
  Task<RequestResult<ListStream<TagEntry>>> tags_list_range(ListTagsRequest request) const;
  // The tag `name`, if it exists.
  Task<RequestResult<std::optional<TagEntry>>> tags_get(const Tag& name) const;
  Task<RequestResult<ListStream<HashAndFormat>>> tags_list_temp() const;
  // A temporary tag for `value` counted in `scope`.
  Task<RequestResult<TempTag>> temp_tag_create(Scope scope, HashAndFormat value) const;
  Task<RequestResult<BatchHandle>> batch() const;

  // ---- The store as a whole.

  // Answered once everything asked for before it is durable.
  Task<RequestResult<void>> sync_db() const;
  // Answered once the store has no task running and nothing queued inside.
  Task<RequestResult<void>> wait_idle() const;
  // Ends the metadata store cleanly (its run record is removed); drop every client afterwards.
  Task<RequestResult<void>> shutdown() const;
  Task<RequestResult<void>> clear_protected() const;
  Task<IoResult<void>> dump() const { return side_->dump(); }

 private:
  template <class R, class Msg, class Request>
  Task<RequestResult<R>> call(Request request) const;

  ombrik::async::Sender<Command> client_;
  std::shared_ptr<StoreSide> side_;
};

// ---- ReplyStream, defined here because it is a template.

template <class Item>
ReplyStream<Item>::ReplyStream(std::optional<Store> store, Make make, std::size_t capacity)
    : store_(store ? std::make_unique<Store>(std::move(*store)) : nullptr),
      make_(std::move(make)),
      capacity_(capacity) {}

template <class Item>
ReplyStream<Item>::ReplyStream(ombrik::async::Receiver<Item> rx) : rx_(std::move(rx)) {}

template <class Item>
ReplyStream<Item>::ReplyStream(ReplyStream&&) noexcept = default;
template <class Item>
ReplyStream<Item>& ReplyStream<Item>::operator=(ReplyStream&&) noexcept = default;
template <class Item>
ReplyStream<Item>::~ReplyStream() = default;

template <class Item>
Task<std::optional<RequestResult<Item>>> ReplyStream<Item>::next() {
  if (!rx_) {
    if (failed_ || !store_)
      co_return std::nullopt;
    auto [tx, rx] = ombrik::async::channel<Item>(std::max<std::size_t>(1, capacity_));
    Command command = make_(std::move(tx));
    auto sent = co_await store_->rpc(std::move(command));
    store_.reset();
    if (!sent) {
      failed_ = true;
      co_return RequestResult<Item>(std::unexpect, RequestError::from_rpc(sent.error()));
    }
    rx_.emplace(std::move(rx));
  }
  auto item = co_await rx_->recv();
  if (!item)
    co_return std::nullopt;
  co_return RequestResult<Item>(std::move(*item));
}

template <class T>
Task<std::optional<IoResult<T>>> ListStream<T>::next() {
  if (done_)
    co_return std::nullopt;
  auto item = co_await rx_.recv();
  if (!item) {
    done_ = true;
    co_return IoResult<T>(std::unexpect, IoError(IoErrorKind::kUnexpectedEof, std::string(ended_)));
  }
  if (auto* value = std::get_if<typename ListItem<T>::Value>(&item->value))
    co_return IoResult<T>(std::move(value->value));
  done_ = true;
  if (auto* error = std::get_if<typename ListItem<T>::Error>(&item->value))
    co_return IoResult<T>(std::unexpect, std::move(error->error));
  co_return std::nullopt;
}

template <class T>
Task<IoResult<std::vector<T>>> ListStream<T>::collect() {
  std::vector<T> out;
  while (auto item = co_await next()) {
    if (!*item)
      co_return std::unexpected(std::move(item->error()));
    out.push_back(std::move(**item));
  }
  co_return out;
}

}  // namespace ovra_blobs
