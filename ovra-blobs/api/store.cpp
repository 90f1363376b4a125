/*
 * Turns calls on the store into commands for the actor that serves them, and checks what comes
 * back. Requests with one answer go through call(), or through rpc() with a oneshot of their own;
 * streaming requests give a command-building function to a ReplyStream, or open a channel and send
 * the command themselves. Commands carry the span that was current where the request was made.
 * Observing or exporting data of the empty hash is answered here without the store. The stream
 * classes at the end run items through their rules before handing them on, and stop reading at the
 * first failure or once the rules are complete.
 */
#include "ovra-blobs/api/store.hpp"

#include <fmt/format.h>

#include "ovra-blobs/api/span.hpp"
#include "platform/base/log.hpp"

namespace ovra_blobs {

namespace proto = api::proto;
namespace rules = api::proto::rules;
using ombrik::async::Receiver;
using ombrik::async::Sender;

namespace {

// The logger is looked up on the first call and kept in a function-local static, whose
// initialisation is thread-safe; later calls return the same one.
spdlog::logger& blobs_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::api::blobs");
  return *logger;
}

spdlog::logger& tags_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::api::tags");
  return *logger;
}

// A stream already holding `items`, its sender dropped: the answer made without the store.
template <class Item>
ReplyStream<Item> local_item_stream(std::vector<Item> items) {
  // The channel has room for all the items, so no try_send finds it full and the results can be
  // ignored; the lower limit of 1 covers an empty vector. The sender dies on return, which is how
  // the reader sees the end after the last item.
  auto [tx, rx] = ombrik::async::channel<Item>(std::max<std::size_t>(1, items.size()));
  for (auto& item : items)
    (void)tx.try_send(std::move(item));
  return ReplyStream<Item>(std::move(rx));
}

IoError rpc_io_error(const RequestError& error) {
  return error.to_io_error();
}

}  // namespace

// ---- ClosedSignal.

void ClosedSignal::set() {
  {
    // The flag changes under the mutex so that a thread in wait() cannot test it, find it false
    // and then miss the notification. Threads blocked in wait() are woken through the condition
    // variable, coroutines in wait_async() through the watch, so both have to be told.
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
  const_cast<ombrik::async::Watch<bool>&>(watch_).replace(true);
}

bool ClosedSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

// Returns at once when the signal is already set; the predicate also sends spurious wake-ups back
// to sleep.
void ClosedSignal::wait() const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return set_; });
}

Task<> ClosedSignal::wait_async() const {
  for (;;) {
    // The version is taken before the value is read. If set() lands between the read and the wait,
    // the version has moved past `seen`, so the change is noticed; taking the version after the
    // read could lose it and wait forever.
    const std::uint64_t seen = watch_.version();
    if (*watch_.read())
      co_return;
    (void)co_await watch_.changed(seen);
  }
}

// ---- WeakStore.

std::optional<Store> WeakStore::upgrade() const {
  // There are two ways to get nothing: this handle never had a client, or the client it refers to
  // can no longer be upgraded.
  if (!client_)
    return std::nullopt;
  auto client = client_->upgrade();
  if (!client)
    return std::nullopt;
  return Store(std::move(*client), side_);
}

// ---- Requests.

Task<std::expected<void, RpcError>> Store::rpc(Command command) const {
  // The client is copied into the coroutine frame, so the pending send works on its own copy and
  // not on the member of this Store.
  auto client = client_;
  auto sent = co_await client.send(std::move(command));
  if (!sent)
    co_return std::unexpected(RpcError::send());
  co_return std::expected<void, RpcError>();
}

// Sends one command and waits for its single answer. Failure can come from three places, tried in
// order: the command could not be sent, the reply sender went away without answering, or the store
// answered with an I/O error. The first two become RPC errors, the last an I/O error. With R =
// std::monostate the reply is a bare signal with no room for a store error, so the third case does
// not exist.
template <class R, class Msg, class Request>
Task<RequestResult<R>> Store::call(Request request) const {
  using Reply = std::conditional_t<std::is_same_v<R, std::monostate>, std::monostate, IoResult<R>>;
  auto [tx, rx] = ombrik::async::oneshot<Reply>();
  Command command = Msg{std::move(request), std::move(tx), Span::current()};
  auto sent = co_await rpc(std::move(command));
  if (!sent)
    co_return std::unexpected(RequestError::from_rpc(sent.error()));
  auto answer = co_await rx.recv();
  // No answer means that the command was sent but its reply sender was dropped unused.
  if (!answer)
    co_return std::unexpected(RequestError::from_rpc(RpcError::oneshot_recv()));
  if constexpr (std::is_same_v<R, std::monostate>) {
    co_return std::monostate{};
  } else {
    // `answer` has two layers: the outer one says whether a reply arrived, the inner one is the
    // store's own result. Hence the double dereference for the value below.
    if (!*answer)
      co_return std::unexpected(RequestError::from_io(std::move(answer->error())));
    if constexpr (std::is_void_v<R>)
      co_return RequestResult<void>();
    else
      co_return std::move(**answer);
  }
}

// ---- Blobs.

BitfieldStream Store::blobs_observe(const Hash& hash) const {
  ObserveRequest request{hash};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  // The content of the empty hash is known to be zero bytes, so one complete bitfield of size 0 is
  // the whole answer, and the stream ends after it.
  if (hash == Hash::empty())
    return local_item_stream<Bitfield>({Bitfield::complete(0)});
  // The span is captured now, while the caller's span is still entered; asking for it inside the
  // function would record whichever span is current when the command gets built.
  auto make = [request, span = Span::current()](proto::ItemSender<Bitfield> tx) -> Command {
    return proto::ObserveMsg{request, std::move(tx), span};
  };
  return BitfieldStream(*this, std::move(make), kReplyCapacity);
}

// Takes only the first bitfield and drops the stream with the coroutine. A stream that ends with
// nothing in it is reported as an I/O error of kind kOther.
Task<RequestResult<Bitfield>> Store::observe_first_bitfield(const Hash& hash) const {
  auto stream = blobs_observe(hash);
  auto first = co_await stream.next();
  if (!first) {
    co_return std::unexpected(RequestError::from_io(
        IoError(IoErrorKind::kOther, std::string(rules::kUnexpectedEndOfStream))));
  }
  co_return std::move(*first);
}

VerifiedExportStream Store::blobs_export_verified(const Hash& hash,
                                                  verified_tree::ChunkRanges ranges,
                                                  std::size_t capacity) const {
  // The ranges are copied into the request because they are needed twice: the store gets the copy,
  // and the returned stream takes the original to work out where the export has to end.
  ExportVerifiedRequest request{hash, ranges};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  if (hash == Hash::empty()) {
    std::vector<VerifiedExportItem> items;
    // A size of 0 is enough to satisfy the rules: the end is min(requested end, 0) = 0, so the
    // export is complete with this item and neither a leaf nor Done has to follow.
    items.push_back(VerifiedExportItem{VerifiedExportItem::Size{0}});
    return VerifiedExportStream(std::move(ranges), local_item_stream(std::move(items)));
  }
  auto make = [request = std::move(request),
               span = Span::current()](proto::ItemSender<VerifiedExportItem> tx) -> Command {
    return proto::ExportVerifiedMsg{request, std::move(tx), span};
  };
  return VerifiedExportStream(std::move(ranges),
                              ReplyStream<VerifiedExportItem>(*this, std::move(make), capacity));
}

RangeExportStream Store::blobs_export_ranges(const Hash& hash, ByteRanges ranges) const {
  ExportRangesRequest request{hash, ranges};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  if (hash == Hash::empty()) {
    std::vector<RangeExportItem> items;
    // As with the verified export, the requested ranges cut to a size of 0 leave no data to wait
    // for, so the size is the only item.
    items.push_back(RangeExportItem{RangeExportItem::Size{0}});
    return RangeExportStream(std::move(ranges), local_item_stream(std::move(items)));
  }
  auto make = [request = std::move(request),
               span = Span::current()](proto::ItemSender<RangeExportItem> tx) -> Command {
    return proto::ExportRangesMsg{request, std::move(tx), span};
  };
  return RangeExportStream(std::move(ranges),
                           ReplyStream<RangeExportItem>(*this, std::move(make), kReplyCapacity));
}

// The empty hash gets no shortcut here: the target still has to be dealt with, so the request goes
// to the store like any other.
PathExportStream Store::blobs_export_path(const Hash& hash, ExportMode mode,
                                          std::filesystem::path target) const {
  ExportPathRequest request{hash, mode, std::move(target)};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  auto make = [request = std::move(request),
               span = Span::current()](proto::ItemSender<PathExportItem> tx) -> Command {
    return proto::ExportPathMsg{request, std::move(tx), span};
  };
  return PathExportStream(ReplyStream<PathExportItem>(*this, std::move(make), kReplyCapacity));
}

ImportStream Store::blobs_import_path(std::filesystem::path path, ImportMode mode,
                                      BlobFormat format, Scope scope) const {
  // The last field is the open file; null here means that the request names the source by path
  // alone.
  ImportPathRequest request{std::move(path), mode, format, scope, nullptr};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  auto make = [request = std::move(request),
               span = Span::current()](proto::ItemSender<ImportItem> tx) -> Command {
    return proto::ImportPathMsg{request, std::move(tx), span};
  };
  return ImportStream(ReplyStream<ImportItem>(*this, std::move(make), kReplyCapacity));
}

ImportStream Store::blobs_import_file(std::filesystem::path path, ombrik::UniqueFd file,
                                      ImportMode mode, BlobFormat format, Scope scope) const {
  // UniqueFd has a single owner, but the function below copies the request into the command it
  // builds. Holding the descriptor through a shared_ptr makes that copy possible: the copies share
  // one descriptor, which closes when the last of them goes.
  ImportPathRequest request{std::move(path), mode, format, scope,
                            std::make_shared<const ombrik::UniqueFd>(std::move(file))};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  auto make = [request = std::move(request),
               span = Span::current()](proto::ItemSender<ImportItem> tx) -> Command {
    return proto::ImportPathMsg{request, std::move(tx), span};
  };
  return ImportStream(ReplyStream<ImportItem>(*this, std::move(make), kReplyCapacity));
}

ImportStream Store::blobs_import_bytes(SharedBytes data, BlobFormat format, Scope scope) const {
  ImportBytes request{std::move(data), format, scope};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  auto make = [request = std::move(request),
               span = Span::current()](proto::ItemSender<ImportItem> tx) -> Command {
    return proto::ImportBytesMsg{request, std::move(tx), span};
  };
  return ImportStream(ReplyStream<ImportItem>(*this, std::move(make), kReplyCapacity));
}

// Unlike the other imports, this one sends its command before returning, so a send failure shows
// up here and not in the progress stream. Two channels are involved: the caller feeds data through
// `updates`, and the store reports progress through the ImportStream.
Task<RequestResult<ImportByteStreamHandle>> Store::blobs_import_byte_stream(
    BlobFormat format, Scope scope, std::size_t capacity) const {
  ImportByteStreamRequest request{format, scope};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  // A capacity of 0 is raised to 1, so that the channel can hold at least one update.
  auto [updates, updates_rx] =
      ombrik::async::channel<ImportByteStreamUpdate>(std::max<std::size_t>(1, capacity));
  auto [tx, rx] = ombrik::async::channel<ImportItem>(kReplyCapacity);
  Command command =
      proto::ImportByteStreamMsg{request, std::move(tx), std::move(updates_rx), Span::current()};
  auto sent = co_await rpc(std::move(command));
  if (!sent)
    co_return std::unexpected(RequestError::from_rpc(sent.error()));
  co_return ImportByteStreamHandle{std::move(updates),
                                   ImportStream(ReplyStream<ImportItem>(std::move(rx)))};
}

// Success here means only that the command was sent. The outcome of the import arrives later on
// the oneshot, which the handle keeps for finish().
Task<RequestResult<ImportVerifiedHandle>> Store::blobs_import_verified(const Hash& hash,
                                                                       std::uint64_t size,
                                                                       std::size_t capacity) const {
  ImportVerifiedRequest request{hash, size};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  auto [items, items_rx] =
      ombrik::async::channel<ImportVerifiedItem>(std::max<std::size_t>(1, capacity));
  auto [tx, rx] = ombrik::async::oneshot<IoResult<void>>();
  Command command =
      proto::ImportVerifiedMsg{request, std::move(tx), std::move(items_rx), Span::current()};
  auto sent = co_await rpc(std::move(command));
  if (!sent)
    co_return std::unexpected(RequestError::from_rpc(sent.error()));
  co_return ImportVerifiedHandle{std::move(items), std::move(rx)};
}

// Ends the item channel first and only then waits for the outcome. The sender is moved into a
// temporary that dies at once, so the receiving side sees the end of the items; keeping it alive
// during the wait could leave both sides waiting for each other. Nothing can be sent through this
// handle afterwards.
Task<RequestResult<void>> ImportVerifiedHandle::finish() {
  { auto dropped = std::move(items); }
  auto answer = co_await reply.recv();
  if (!answer)
    co_return std::unexpected(RequestError::from_rpc(RpcError::oneshot_recv()));
  if (!*answer)
    co_return std::unexpected(RequestError::from_io(std::move(answer->error())));
  co_return RequestResult<void>();
}

ReplyStream<BlobListItem> Store::blobs_list() const {
  auto make = [span = Span::current()](proto::ItemSender<BlobListItem> tx) -> Command {
    return proto::ListMsg{ListRequest{}, std::move(tx), span};
  };
  return ReplyStream<BlobListItem>(*this, std::move(make), kReplyCapacity);
}

// The raw listing does not contain the empty hash; HashListStream puts it in front.
HashListStream Store::blobs_list_hashes() const {
  return HashListStream(blobs_list());
}

Task<RequestResult<void>> Store::blobs_delete(std::vector<Hash> hashes) const {
  BlobDeleteRequest request{std::move(hashes), false};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  // The empty hash is taken out after logging, so the trace still shows what the caller asked for.
  // A list that becomes empty is sent all the same, and the store's answer is returned.
  std::erase(request.hashes, Hash::empty());
  co_return co_await call<void, proto::BlobDeleteMsg>(std::move(request));
}

// Differs from blobs_delete() only in the flag set to true in the request; the empty hash is left
// out here as well.
Task<RequestResult<void>> Store::blobs_delete_forced(std::vector<Hash> hashes) const {
  BlobDeleteRequest request{std::move(hashes), true};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  std::erase(request.hashes, Hash::empty());
  co_return co_await call<void, proto::BlobDeleteMsg>(std::move(request));
}

// The store is asked for the empty hash too; there is no local answer as in blobs_observe().
Task<RequestResult<BlobStatus>> Store::blobs_status(const Hash& hash) const {
  BlobStatusRequest request{hash};
  log_event(blobs_log(), spdlog::level::trace, "{}", request.debug());
  co_return co_await call<BlobStatus, proto::BlobStatusMsg>(std::move(request));
}

// Requests the whole blob, since a hash sequence is read from its first byte to its last.
// HashSeqStream cuts the verified leaves into hashes.
HashSeqStream Store::export_verified_hashes(const Hash& hash) const {
  return HashSeqStream(blobs_export_verified(hash, verified_tree::ChunkRanges::all()));
}

// ---- Tags.

Task<RequestResult<void>> Store::tags_set(Tag name, HashAndFormat value) const {
  SetTagRequest request{std::move(name), value};
  log_event(tags_log(), spdlog::level::trace, "{}", request.debug());
  co_return co_await call<void, proto::SetTagMsg>(std::move(request));
}

// Deletes a single tag as the range from the name to its successor. The number of removed tags is
// dropped, so a count of 0 is a success for the caller.
Task<RequestResult<void>> Store::tags_delete(const Tag& name) const {
  Tag to = name.successor();
  auto removed = co_await tags_delete_range(name, std::move(to));
  if (!removed)
    co_return std::unexpected(std::move(removed.error()));
  co_return RequestResult<void>();
}

Task<RequestResult<std::uint64_t>> Store::tags_delete_range(std::optional<Tag> from,
                                                            std::optional<Tag> to) const {
  DeleteTagsRequest request{std::move(from), std::move(to)};
  log_event(tags_log(), spdlog::level::trace, "{}", request.debug());
  co_return co_await call<std::uint64_t, proto::DeleteTagsMsg>(std::move(request));
}

Task<RequestResult<void>> Store::tags_rename(Tag from, Tag to) const {
  RenameTagRequest request{std::move(from), std::move(to)};
  log_event(tags_log(), spdlog::level::trace, "{}", request.debug());
  co_return co_await call<void, proto::RenameTagMsg>(std::move(request));
}

Task<RequestResult<Tag>> Store::tags_create(HashAndFormat value) const {
  CreateTagRequest request{value};
  log_event(tags_log(), spdlog::level::trace, "{}", request.debug());
  co_return co_await call<Tag, proto::CreateTagMsg>(std::move(request));
}

// Leaving both bounds empty lists the tags without a limit at either end.
Task<RequestResult<ListStream<TagEntry>>> Store::tags_list() const {
  ListTagsRequest request{true, true, std::nullopt, std::nullopt};
  co_return co_await tags_list_range(std::move(request));
}

// Only a failure to send is reported by this call. Once the listing is returned, later failures
// come out of the stream itself, and kTagListingEnded is the text for a stream that stops early.
Task<RequestResult<ListStream<TagEntry>>> Store::tags_list_range(ListTagsRequest request) const {
  log_event(tags_log(), spdlog::level::trace, "{}", request.debug());
  auto [tx, rx] = ombrik::async::channel<ListItem<TagEntry>>(kReplyCapacity);
  Command command = proto::ListTagsMsg{std::move(request), std::move(tx), Span::current()};
  auto sent = co_await rpc(std::move(command));
  if (!sent)
    co_return std::unexpected(RequestError::from_rpc(sent.error()));
  co_return ListStream<TagEntry>(std::move(rx), rules::kTagListingEnded);
}

// Looks up one tag by listing the range from the name to its successor, the same bounds as in
// tags_delete(). An empty listing gives an empty optional, not an error.
Task<RequestResult<std::optional<TagEntry>>> Store::tags_get(const Tag& name) const {
  ListTagsRequest request{true, true, name, name.successor()};
  auto listing = co_await tags_list_range(std::move(request));
  if (!listing)
    co_return std::unexpected(std::move(listing.error()));
  // The listing is read to its end before the first entry is used, so an error late in the stream
  // is reported instead of being lost.
  auto all = co_await listing->collect();
  if (!all)
    co_return std::unexpected(RequestError::from_io(std::move(all.error())));
  if (all->empty())
    co_return std::optional<TagEntry>();
  co_return std::optional<TagEntry>(std::move(all->front()));
}

Task<RequestResult<ListStream<HashAndFormat>>> Store::tags_list_temp() const {
  ListTempTagsRequest request;
  log_event(tags_log(), spdlog::level::trace, "{}", request.debug());
  auto [tx, rx] = ombrik::async::channel<ListItem<HashAndFormat>>(kReplyCapacity);
  Command command = proto::ListTempTagsMsg{request, std::move(tx), Span::current()};
  auto sent = co_await rpc(std::move(command));
  if (!sent)
    co_return std::unexpected(RequestError::from_rpc(sent.error()));
  co_return ListStream<HashAndFormat>(std::move(rx), rules::kTempTagListingEnded);
}

// Does not use call(), because the reply is a bare TempTag and not an IoResult: the store can
// answer with a tag or drop the sender, but it cannot send an I/O error.
Task<RequestResult<TempTag>> Store::temp_tag_create(Scope scope, HashAndFormat value) const {
  CreateTempTagRequest request{scope, value};
  log_event(tags_log(), spdlog::level::trace, "{}", request.debug());
  auto [tx, rx] = ombrik::async::oneshot<TempTag>();
  Command command = proto::CreateTempTagMsg{request, std::move(tx), Span::current()};
  auto sent = co_await rpc(std::move(command));
  if (!sent)
    co_return std::unexpected(RequestError::from_rpc(sent.error()));
  auto tag = co_await rx.recv();
  if (!tag)
    co_return std::unexpected(RequestError::from_rpc(RpcError::oneshot_recv()));
  co_return std::move(*tag);
}

// Opens a batch in two stages: the command hands the store the receiving end of the update
// channel, then the store answers with the scope. If either stage fails, `updates` is destroyed
// with this coroutine, which closes the channel. On success the handle owns it.
Task<RequestResult<BatchHandle>> Store::batch() const {
  auto [updates, updates_rx] = ombrik::async::channel<BatchMessage>(kReplyCapacity);
  auto [tx, rx] = ombrik::async::oneshot<Scope>();
  Command command =
      proto::BatchMsg{BatchRequest{}, std::move(tx), std::move(updates_rx), Span::current()};
  auto sent = co_await rpc(std::move(command));
  if (!sent)
    co_return std::unexpected(RequestError::from_rpc(sent.error()));
  auto scope = co_await rx.recv();
  if (!scope)
    co_return std::unexpected(RequestError::from_rpc(RpcError::oneshot_recv()));
  co_return BatchHandle{*scope, std::move(updates)};
}

// ---- The store as a whole.

Task<RequestResult<void>> Store::sync_db() const {
  SyncDbRequest request;
  co_return co_await call<void, proto::SyncDbMsg>(request);
}

// The answer is a bare signal, so the only possible errors are those of the request itself; the
// monostate is turned into void for the caller.
Task<RequestResult<void>> Store::wait_idle() const {
  WaitIdleRequest request;
  auto done = co_await call<std::monostate, proto::WaitIdleMsg>(request);
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  co_return RequestResult<void>();
}

// Works like wait_idle(): it returns after the store has signalled back, not as soon as the
// command is sent.
Task<RequestResult<void>> Store::shutdown() const {
  ShutdownRequest request;
  auto done = co_await call<std::monostate, proto::ShutdownMsg>(request);
  if (!done)
    co_return std::unexpected(std::move(done.error()));
  co_return RequestResult<void>();
}

Task<RequestResult<void>> Store::clear_protected() const {
  ClearProtectedRequest request;
  co_return co_await call<void, proto::ClearProtectedMsg>(request);
}

// ---- Checked streams.

Task<std::optional<std::expected<VerifiedExportItem, ExportVerifiedError>>>
VerifiedExportStream::next_checked() {
  using Out = std::expected<VerifiedExportItem, ExportVerifiedError>;
  // After an error or the completing item, each further call returns nothing without touching the
  // stream again.
  if (done_)
    co_return std::nullopt;
  auto item = co_await items_.next();
  // The channel closed while the rules were still incomplete, since completion would have set
  // done_ earlier. It is therefore a failure and not a normal end.
  if (!item) {
    done_ = true;
    co_return Out(std::unexpect,
                  ExportVerifiedError::io(IoError(IoErrorKind::kUnexpectedEof,
                                                  std::string(rules::kExportVerifiedEnded))));
  }
  if (!*item) {
    done_ = true;
    const RequestError& e = item->error();
    co_return Out(std::unexpect, ExportVerifiedError::from_channel(*e.rpc()));
  }
  // The rules see the item before its kind is examined, so a violation takes precedence over
  // whatever the item holds.
  auto step = rules_.step(**item);
  if (!step) {
    done_ = true;
    co_return Out(std::unexpect, ExportVerifiedError::io(rules::violation_error(
                                     rules::kExportVerifiedRules, step.error())));
  }
  VerifiedExportItem& got = **item;
  if (auto* error = std::get_if<VerifiedExportItem::Error>(&got.value)) {
    done_ = true;
    co_return Out(std::unexpect, ExportVerifiedError::encode(std::move(error->error)));
  }
  // Done is not handed to the caller. With a size of 3000 and everything requested, the leaves
  // must reach byte 3000: a Done at 2048 becomes the early-end error, while one that meets a
  // complete step ends the stream normally.
  if (std::holds_alternative<VerifiedExportItem::Done>(got.value)) {
    done_ = true;
    if (*step)
      co_return std::nullopt;
    co_return Out(std::unexpect,
                  ExportVerifiedError::io(IoError(IoErrorKind::kUnexpectedEof,
                                                  std::string(rules::kExportVerifiedEnded))));
  }
  if (*step) {
    // Complete: what comes after is not read. The item itself is handed on.
    done_ = true;
  }
  co_return Out(std::move(got));
}

// Follows the same steps as the verified export, but every failure is flattened into an IoError,
// including those of the channel.
Task<std::optional<IoResult<RangeExportItem>>> RangeExportStream::next_checked() {
  if (done_)
    co_return std::nullopt;
  auto item = co_await items_.next();
  if (!item) {
    done_ = true;
    co_return IoResult<RangeExportItem>(
        std::unexpect,
        IoError(IoErrorKind::kUnexpectedEof, std::string(rules::kExportRangesEnded)));
  }
  if (!*item) {
    done_ = true;
    co_return IoResult<RangeExportItem>(std::unexpect, rpc_io_error(item->error()));
  }
  auto step = rules_.step(**item);
  if (!step) {
    done_ = true;
    co_return IoResult<RangeExportItem>(
        std::unexpect, rules::violation_error(rules::kExportRangesRules, step.error()));
  }
  if (auto* error = std::get_if<RangeExportItem::Error>(&(*item)->value)) {
    done_ = true;
    co_return IoResult<RangeExportItem>(std::unexpect, std::move(error->error));
  }
  // The item that completes the ranges is still returned; only the next call reports the end.
  if (*step)
    done_ = true;
  co_return IoResult<RangeExportItem>(std::move(**item));
}

// Reads the export to its end, discarding progress, and returns the size of the blob. The rules
// are local to the call, so it has to see the stream from its first item.
Task<IoResult<std::uint64_t>> PathExportStream::finish() {
  rules::ExportPathRules rules;
  for (;;) {
    auto item = co_await items_.next();
    if (!item) {
      co_return IoResult<std::uint64_t>(
          std::unexpect, IoError(IoErrorKind::kOther, std::string(rules::kUnexpectedEndOfStream)));
    }
    if (!*item)
      co_return IoResult<std::uint64_t>(std::unexpect, rpc_io_error(item->error()));
    auto step = rules.step(**item);
    if (!step) {
      co_return IoResult<std::uint64_t>(
          std::unexpect, rules::violation_error(rules::kExportPathRules, step.error()));
    }
    // Error also completes the rules, so it has to be handled before the completion test below,
    // which would otherwise report a failed export as a success.
    if (auto* error = std::get_if<PathExportItem::Error>(&(*item)->value))
      co_return IoResult<std::uint64_t>(std::unexpect, std::move(error->error));
    // With Error out of the way, only Done completes the rules, and Done before the size is a
    // violation. The size is therefore present when it is dereferenced.
    if (*step)
      co_return IoResult<std::uint64_t>(*rules.size());
  }
}

// Gives the caller one form of failure: channel errors and rule violations are turned into Error
// items, like the errors the store sends itself. A stream that just closes yields nothing here,
// and finish() makes an error of that.
Task<std::optional<ImportItem>> ImportStream::next() {
  if (done_)
    co_return std::nullopt;
  auto item = co_await items_.next();
  if (!item) {
    done_ = true;
    co_return std::nullopt;
  }
  if (!*item) {
    done_ = true;
    co_return ImportItem{ImportItem::Error{rpc_io_error(item->error())}};
  }
  auto step = rules_.step(**item);
  if (!step) {
    done_ = true;
    co_return ImportItem{ImportItem::Error{std::move(step.error())}};
  }
  if (*step)
    done_ = true;
  co_return std::move(**item);
}

// Skips progress until Done or Error. If next() has already handed out one of them, done_ is set
// and this reports an unexpected end, so a caller should leave the final item to one of the two
// methods.
Task<IoResult<TempTag>> ImportStream::finish() {
  while (auto item = co_await next()) {
    if (auto* done = std::get_if<ImportItem::Done>(&item->value))
      co_return IoResult<TempTag>(std::move(done->tag));
    if (auto* error = std::get_if<ImportItem::Error>(&item->value))
      co_return IoResult<TempTag>(std::unexpect, std::move(error->error));
  }
  co_return IoResult<TempTag>(std::unexpect, IoError(IoErrorKind::kUnexpectedEof,
                                                     std::string(rules::kUnexpectedEndOfStream)));
}

// The first call returns the empty hash without reading the stream, so even a listing that fails
// yields it once. The store must not list it as well: the rules refuse that, which keeps it from
// appearing twice.
Task<std::optional<IoResult<Hash>>> HashListStream::next() {
  if (!empty_sent_) {
    empty_sent_ = true;
    co_return IoResult<Hash>(Hash::empty());
  }
  if (done_)
    co_return std::nullopt;
  auto item = co_await items_.next();
  // A listing has to finish with Done or Error. A bare close may mean that hashes are lacking, so
  // it is reported rather than taken for the end.
  if (!item) {
    done_ = true;
    co_return IoResult<Hash>(
        std::unexpect, IoError(IoErrorKind::kUnexpectedEof, std::string(rules::kBlobListingEnded)));
  }
  if (!*item) {
    done_ = true;
    co_return IoResult<Hash>(std::unexpect, rpc_io_error(item->error()));
  }
  auto step = rules_.step(**item);
  if (!step) {
    done_ = true;
    co_return IoResult<Hash>(std::unexpect,
                             rules::violation_error(rules::kListBlobsRules, step.error()));
  }
  if (auto* listed = std::get_if<BlobListItem::Listed>(&(*item)->value))
    co_return IoResult<Hash>(listed->hash);
  // Anything but a listed hash is final: Error is passed on, and Done ends the listing quietly.
  done_ = true;
  if (auto* error = std::get_if<BlobListItem::Error>(&(*item)->value))
    co_return IoResult<Hash>(std::unexpect, std::move(error->error));
  co_return std::nullopt;
}

// Hands out hashes one at a time from the current leaf and fetches the next item only when that
// leaf is used up. The loop is needed because an item may bring no hashes: the size is skipped,
// and an empty leaf adds nothing.
Task<std::optional<IoResult<Hash>>> HashSeqStream::next() {
  for (;;) {
    if (next_pending_ < pending_.size())
      co_return IoResult<Hash>(pending_[next_pending_++]);
    if (done_)
      co_return std::nullopt;
    // All buffered hashes have been returned by now, so the buffer can be reused from index 0.
    pending_.clear();
    next_pending_ = 0;
    auto item = co_await export_.next_checked();
    if (!item) {
      done_ = true;
      continue;
    }
    if (!*item) {
      done_ = true;
      const ExportVerifiedError& e = item->error();
      // An I/O error inside the export error is kept with its kind; other export errors have only
      // their text to pass on, under kOther.
      const IoError io =
          e.io_error() != nullptr ? *e.io_error() : IoError(IoErrorKind::kOther, e.text());
      co_return IoResult<Hash>(std::unexpect, io);
    }
    auto* leaf = std::get_if<VerifiedExportItem::Leaf>(&(*item)->value);
    if (leaf == nullptr)
      continue;
    const auto bytes = leaf->data.span();
    // A hash may not straddle two leaves, so both the offset and the length must be multiples of
    // the hash size. A leaf at 2 * kSize holding 3 * kSize bytes yields three hashes; one byte
    // more fails the entire leaf, and none of its hashes are returned.
    if (leaf->offset % Hash::kSize != 0 || bytes.size() % Hash::kSize != 0) {
      done_ = true;
      co_return IoResult<Hash>(std::unexpect,
                               IoError(IoErrorKind::kInvalidData, "invalid hash sequence"));
    }
    for (std::size_t at = 0; at < bytes.size(); at += Hash::kSize)
      pending_.push_back(Hash::from_slice(bytes.subspan(at, Hash::kSize)));
  }
}

}  // namespace ovra_blobs
