// Serving get, get-many, push and observe requests out of the local store.
#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "ovra-blobs/api/lazy_hash_seq.hpp"
#include "ovra-blobs/provider/log.hpp"
#include "ovra-blobs/provider/provider.hpp"
#include "platform/async/race.hpp"
#include "verified-tree/decode.hpp"

namespace ovra_blobs::provider {

namespace {

using events::RequestReporter;

// Items the store may read ahead of the sending: two of its pieces (64 items each) and some, so
// that it reads the next piece while this one goes out, and neither side waits an item at a time.
constexpr std::size_t kExportCapacity = 160;

// The bytes of a response gathered into writes of up to kWriteBatch bytes: parent pairs and
// leaves are small, and each write is one hand-over to the connection. The leaves are written
// from the store's buffers, which the writer holds until then, not copied first.
class ResponseWriter {
 public:
  // The size that sets off a write. add() compares after it has taken a part, so a batch may pass
  // this mark by less than its last part: with 262,100 bytes pending, a 64-byte pair makes 262,164
  // and sends them all.
  static constexpr std::size_t kWriteBatch = 256 * 1024;
  // The stream is kept by reference and must outlive the writer. Nothing is sent on destruction,
  // so the owner has to call flush() for the rest of the bytes.
  explicit ResponseWriter(RequestStream& stream) : stream_(stream) {}

  // Small bytes (a size header, a parent pair), copied.
  Task<std::expected<void, ExportVerifiedError>> write(std::span<const std::uint8_t> bytes) {
    // Each copy goes into a 64-byte slot of small_, and a longer span would run past its end.
    if (bytes.size() > std::tuple_size_v<std::array<std::uint8_t, 64>>)
      ombrik::fatal("response writer: small bytes past 64");
    // The slot has to live until flush(), because add() stores only a view. An 8-byte header also
    // takes a full slot, and first() keeps its other 56 bytes off the wire.
    auto& copy = small_.emplace_back();
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    co_return co_await add(std::span<const std::uint8_t>(copy).first(bytes.size()));
  }
  // A leaf's bytes, held.
  Task<std::expected<void, ExportVerifiedError>> write(SharedBytes bytes) {
    // The view is taken before the move, so it relies on a moved SharedBytes leaving its bytes at
    // the same address. Growth of held_ relies on the same.
    const auto view = bytes.span();
    held_.push_back(std::move(bytes));
    co_return co_await add(view);
  }
  Task<std::expected<void, ExportVerifiedError>> flush() {
    // Happens when the last part had just filled a batch or a throttled leaf was already flushed.
    // It counts as success without touching the stream.
    if (parts_.empty())
      co_return std::expected<void, ExportVerifiedError>{};
    // parts_ points into held_ and small_, so these may be cleared only once the write has
    // returned. They are cleared after a failed write too, so a batch is not sent twice.
    auto written = co_await stream_.send->write_all_gathered(parts_);
    parts_.clear();
    held_.clear();
    small_.clear();
    pending_ = 0;
    if (!written)
      co_return std::unexpected(ExportVerifiedError::io(stream_io_error(written.error())));
    co_return std::expected<void, ExportVerifiedError>{};
  }

 private:
  // Queues one part and writes the batch once it is large enough. The bytes must already be owned
  // by small_ or held_, since they are read at a later flush.
  Task<std::expected<void, ExportVerifiedError>> add(std::span<const std::uint8_t> part) {
    parts_.push_back(part);
    pending_ += part.size();
    if (pending_ >= kWriteBatch)
      co_return co_await flush();
    co_return std::expected<void, ExportVerifiedError>{};
  }

  RequestStream& stream_;
  // The parts of the next write, in order; they point into small_ and held_.
  std::vector<std::span<const std::uint8_t>> parts_;
  std::size_t pending_ = 0;
  std::vector<SharedBytes> held_;
  // A deque, so that the parts keep pointing at its elements while it grows.
  std::deque<std::array<std::uint8_t, 64>> small_;
};

// Turns a decoded item into the form the store's import takes. It takes the item by value so that
// the leaf's data can be moved, not copied; what is not a parent must be a leaf, or std::get
// throws.
ImportVerifiedItem import_item_of(verified_tree::VerifiedItem item) {
  if (auto* parent = std::get_if<verified_tree::VerifiedParent>(&item))
    return ImportVerifiedItem{ImportVerifiedItem::Parent{parent->node, parent->pair}};
  auto& leaf = std::get<verified_tree::VerifiedLeaf>(item);
  return ImportVerifiedItem{
      ImportVerifiedItem::Leaf{leaf.offset, SharedBytes(std::move(leaf.data))}};
}

// Reads one pushed blob from `recv` and hands its verified items to the store's import of it.
Task<std::expected<void, RequestError>> import_pushed_blob(const Store& store, const Hash& hash,
                                                           const ChunkRanges& ranges,
                                                           ombrik::p2p::RecvStream& recv) {
  using Out = std::expected<void, RequestError>;
  // The blob's size comes first, as 8 bytes with the lowest first, so the loop below starts at the
  // last byte. For 10 27 and six zeros it ends with 0x27, then 0x2710, which is 10,000.
  std::array<std::uint8_t, 8> header{};
  if (auto read = co_await recv_exact(recv, header); !read)
    co_return Out(std::unexpect, RequestError::from_io(std::move(read.error())));
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i)
    size = (size << 8) | header[static_cast<std::size_t>(i)];
  // A blob of size zero has nothing to decode. It succeeds for the empty hash alone, and then
  // neither the store nor the rest of the stream is touched.
  if (size == 0) {
    if (hash == Hash::empty())
      co_return Out{};
    co_return Out(std::unexpect,
                  RequestError::from_io(IoError(IoErrorKind::kOther, "invalid size for hash")));
  }

  // The size is still only the sender's word here. The decoder gets it together with the hash and
  // the ranges, and from these decides which pieces to ask for.
  verified_tree::VerifiedRangeDecoder decoder(hash.bytes(), ranges, size);
  auto import = co_await store.blobs_import_verified(hash, size, kReplyCapacity);
  if (!import)
    co_return Out(std::unexpect, std::move(import.error()));

  // Decode and forward until the walk ends or something fails; the store's reply decides
  // first, the decoder's failure second.
  std::optional<IoError> decode_error;
  // want() tells how long the next piece is and whether it is a parent or a leaf, so each round
  // reads exactly one piece. The loop ends by itself when nothing more is wanted.
  while (auto want = decoder.want()) {
    std::vector<std::uint8_t> bytes(want->length);
    if (auto read = co_await recv_exact(recv, bytes); !read) {
      // The wanted bytes will not come, so the decoder is told to give up. The error is then built
      // from `want`, which still tells the node or the chunk at which the stream failed.
      decoder.abandon();
      const auto error = want->is_parent ? verified_tree::io_error_to_parent_not_found(
                                               std::move(read.error()), want->node)
                                         : verified_tree::io_error_to_leaf_not_found(
                                               std::move(read.error()), want->start_chunk);
      decode_error = verified_tree::range_decode_error_to_io(error);
      break;
    }
    // An item goes on to the store only after accept() has returned it without an error.
    auto item = decoder.accept(std::move(bytes));
    if (!item) {
      decode_error = verified_tree::range_decode_error_to_io(item.error());
      break;
    }
    ImportVerifiedItem forward = import_item_of(std::move(*item));
    if (!co_await import->items.send(std::move(forward))) {
      decode_error = IoError(IoErrorKind::kBrokenPipe, "");
      break;
    }
  }
  // Reached from every way out of the loop, also after a failure, so that the import is always
  // brought to an end. Items sent before a bad piece are not taken back here.
  auto stored = co_await import->finish();
  if (!stored)
    co_return Out(std::unexpect, std::move(stored.error()));
  if (decode_error)
    co_return Out(std::unexpect, RequestError::from_io(std::move(*decode_error)));
  co_return Out{};
}

// Writes one observe message straight to the stream, without a ResponseWriter, so that the
// observer gets each change at once. The bytes are counted only after the write succeeded.
Task<IoResult<void>> send_bitfield(RequestStream& stream, const Bitfield& bitfield) {
  const auto message = encode_observe_message(bitfield);
  auto written = co_await stream.send->write_all(message);
  if (!written)
    co_return std::unexpected(stream_io_error(written.error()));
  stream.overhead_sent += message.size();
  co_return IoResult<void>{};
}

}  // namespace

// Sends one blob as its size followed by parents and leaves in the order the store exports them.
// `index` is only passed on to the reporter. The writer is local, so the blob's last bytes are
// flushed here before the next blob begins.
Task<std::expected<void, ExportVerifiedError>> send_blob(const Store& store, std::uint64_t index,
                                                         const Hash& hash,
                                                         const ChunkRanges& ranges,
                                                         RequestStream& stream,
                                                         RequestReporter& reporter) {
  using Out = std::expected<void, ExportVerifiedError>;
  auto exported = store.blobs_export_verified(hash, ranges, kExportCapacity);
  ResponseWriter out(stream);
  for (;;) {
    auto item = co_await exported.next_checked();
    if (!item)
      co_return co_await out.flush();
    // The outer optional ends the export, while the inner value carries its failure; the two must
    // be tested in this order.
    if (!*item) {
      // What was sent before the failure goes out all the same.
      (void)co_await out.flush();
      co_return Out(std::unexpect, std::move(item->error()));
    }
    auto& value = (*item)->value;
    // The start is reported before the header is written, so a refusal leaves no byte of this blob
    // on the wire.
    if (const auto* size = std::get_if<VerifiedExportItem::Size>(&value)) {
      if (auto started = co_await reporter.report_started(index, hash, size->size); !started)
        co_return Out(std::unexpect, ExportVerifiedError::with_meta(std::move(started.error())));
      // Lowest byte first, as import_pushed_blob reads it: 100,000 is 0x186A0 and goes out as A0
      // 86 01 and five zeros.
      std::array<std::uint8_t, 8> header{};
      for (std::size_t i = 0; i < 8; ++i)
        header[i] = static_cast<std::uint8_t>(size->size >> (8 * i));
      if (auto written = co_await out.write(header); !written)
        co_return written;
      stream.overhead_sent += header.size();
    } else if (const auto* parent = std::get_if<VerifiedExportItem::Parent>(&value)) {
      if (auto written = co_await out.write(parent->pair); !written)
        co_return written;
      stream.overhead_sent += parent->pair.size();
    } else if (const auto* leaf = std::get_if<VerifiedExportItem::Leaf>(&value)) {
      const std::uint64_t length = leaf->data.size();
      if (auto written = co_await out.write(leaf->data); !written)
        co_return written;
      // A throttled transfer asks before each further run: this one is on the wire first.
      if (reporter.throttled()) {
        if (auto written = co_await out.flush(); !written)
          co_return written;
      }
      // Counted once the writer has taken the leaf, which without throttling may be before it is
      // on the wire. If the report is refused, the function returns without a flush and drops what
      // is still gathered.
      stream.payload_sent += length;
      if (auto paid = co_await reporter.report_payload(index, leaf->offset, length); !paid)
        co_return Out(std::unexpect, ExportVerifiedError::with_meta(std::move(paid.error())));
    }
  }
}

// Walks the blobs that have ranges, in order. Index 0 is the requested hash itself, and index n is
// entry n - 1 of the hash sequence stored under it. The first blob that fails ends the request.
Task<std::expected<void, HandleGetError>> serve_get(const Store& store, const GetRequest& request,
                                                    RequestStream& stream,
                                                    RequestReporter& reporter) {
  using Out = std::expected<void, HandleGetError>;
  LazyHashSeq children(store, request.hash);
  auto walk = request.ranges.iter_non_empty();
  while (auto next = walk.next()) {
    const auto& [index, ranges] = *next;
    Hash hash = request.hash;
    if (index > 0) {
      auto child = co_await children.child(index - 1);
      if (!child)
        co_return Out(std::unexpect, HandleGetError::from_hash_seq(std::move(child.error())));
      // The request may name more blobs than the sequence holds. Running past its end finishes the
      // answer normally and is no error.
      if (!*child)
        break;
      hash = **child;
    }
    if (auto sent = co_await send_blob(store, index, hash, *ranges, stream, reporter); !sent)
      co_return Out(std::unexpect, HandleGetError::export_verified(std::move(sent.error())));
  }
  co_return Out{};
}

// Pairs hashes and ranges by position. The hashes bound the loop, as the ranges iterator is not
// asked whether it has ended.
Task<std::expected<void, HandleGetManyError>> serve_get_many(const Store& store,
                                                             const GetManyRequest& request,
                                                             RequestStream& stream,
                                                             RequestReporter& reporter) {
  using Out = std::expected<void, HandleGetManyError>;
  auto ranges = request.ranges.iter_infinite();
  for (std::size_t i = 0; i < request.hashes.size(); ++i) {
    // Taken before the skip below, so that ranges and hashes stay in step. With ranges all, none,
    // all, blobs 0 and 2 are sent and reported under these indexes.
    const ChunkRanges& wanted = ranges.next();
    if (wanted.is_empty())
      continue;
    if (auto sent = co_await send_blob(store, i, request.hashes[i], wanted, stream, reporter);
        !sent) {
      co_return Out(std::unexpect, HandleGetManyError::export_verified(std::move(sent.error())));
    }
  }
  co_return Out{};
}

Task<std::expected<void, HandlePushError>> serve_push(const Store& store,
                                                      const PushRequest& request,
                                                      ombrik::p2p::RecvStream& recv) {
  using Out = std::expected<void, HandlePushError>;
  provider_log().debug("push received request hash={}", request.hash.to_hex());
  // The iterator is a temporary and gone after this line, so `root` must refer to something that
  // outlives it.
  const ChunkRanges& root = request.ranges.iter_infinite().next();
  // The root goes first because the children's hashes are read from it in the store. With empty
  // ranges nothing is read for it, and the store must already have it for the children to be
  // found.
  if (!root.is_empty()) {
    if (auto pushed = co_await import_pushed_blob(store, request.hash, root, recv); !pushed)
      co_return Out(std::unexpect, HandlePushError::request(std::move(pushed.error())));
  }
  if (request.ranges.is_blob()) {
    provider_log().debug("push request complete");
    co_return Out{};
  }
  LazyHashSeq children(store, request.hash);
  auto walk = request.ranges.iter_non_empty();
  while (auto next = walk.next()) {
    const auto& [index, ranges] = *next;
    // The root was read above; importing it again would take the next blob's bytes for its own.
    if (index == 0)
      continue;
    auto child = co_await children.child(index - 1);
    if (!child)
      co_return Out(std::unexpect, HandlePushError::from_hash_seq(std::move(child.error())));
    if (!*child)
      break;
    if (auto pushed = co_await import_pushed_blob(store, **child, *ranges, recv); !pushed)
      co_return Out(std::unexpect, HandlePushError::request(std::move(pushed.error())));
  }
  co_return Out{};
}

// Sends the whole bitfield first and then only changes, until the observer stops the stream or an
// error ends it.
Task<std::expected<void, HandleObserveError>> serve_observe(const Store& store,
                                                            const TransferObserveRequest& request,
                                                            RequestStream& stream) {
  using Out = std::expected<void, HandleObserveError>;
  auto observed = store.blobs_observe(request.hash);
  auto first = co_await observed.next();
  if (!first || !*first)
    co_return Out(std::unexpect, HandleObserveError::observe_stream_closed());
  // `current` is what the observer has been told so far, and each later change is worked out
  // against it.
  Bitfield current = std::move(**first);
  if (auto sent = co_await send_bitfield(stream, current); !sent)
    co_return Out(std::unexpect, HandleObserveError::remote_closed(std::move(sent.error())));
  for (;;) {
    // Without the race, a blob that no longer changes would keep this waiting long after the
    // observer had left.
    auto raced = co_await ombrik::async::race(observed.next(), stream.send->stopped());
    if (raced.winner == 1 || !raced.first) {
      const auto& stopped = *raced.second;
      if (!stopped)
        co_return Out(std::unexpect,
                      HandleObserveError::remote_closed(stream_io_error(stopped.error())));
      log_in(stream.span, spdlog::level::debug, "observer closed");
      co_return Out{};
    }
    auto& update = *raced.first;
    if (!update || !*update)
      co_return Out(std::unexpect, HandleObserveError::observe_stream_closed());
    // An update that adds nothing new sends no message, and `current` can stay as it is.
    Bitfield change = bitfield_diff(current, **update);
    if (change.is_empty())
      continue;
    if (auto sent = co_await send_bitfield(stream, change); !sent)
      co_return Out(std::unexpect, HandleObserveError::remote_closed(std::move(sent.error())));
    // Moved forward only after the change was sent, so that the next difference starts from what
    // went out.
    current = std::move(**update);
  }
}

}  // namespace ovra_blobs::provider
