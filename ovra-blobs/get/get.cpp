/*
 * Runs a get as a chain of states, where an rvalue call consumes one state and yields the next.
 * The request is sent, then each requested blob passes through start, size header, content and
 * end, until the ranges run out and closing returns the Stats. The stream reader and the
 * RequestRecord, which holds the counters and the range iterator, move along by unique_ptr, so a
 * state that has been advanced must not be used again.
 */
#include "ovra-blobs/get/get.hpp"

#include <fmt/format.h>

#include <array>

#include "platform/base/log.hpp"

namespace ovra_blobs::get {

namespace {

spdlog::logger& fsm_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::get::fsm");
  return *logger;
}

spdlog::logger& remote_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::api::remote");
  return *logger;
}

}  // namespace

std::string RequestCounters::debug() const {
  return fmt::format(
      "RequestCounters {{ payload_bytes_written: {}, other_bytes_written: {}, "
      "payload_bytes_read: {}, other_bytes_read: {} }}",
      payload_bytes_written, other_bytes_written, payload_bytes_read, other_bytes_read);
}

std::string Stats::debug() const {
  // The elapsed time is cut to whole microseconds: 1999 ns prints as 1us.
  return fmt::format("Stats {{ counters: {}, elapsed: {}us }}", counters.debug(),
                     std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

Task<ombrik::Result<std::size_t>> StreamReader::read_some(std::span<std::uint8_t> out) {
  // The stream is touched only when the read-ahead is used up. Otherwise the call returns what is
  // left, even if that is less than asked: 3 buffered bytes for a request of 64 give 3.
  if (pos_ == end_) {
    // A large read goes straight into the caller's memory and saves a copy. This is correct only
    // while nothing is buffered, or bytes would arrive out of order.
    if (out.size() >= kReadAhead)
      co_return co_await recv_->read_some(out);
    buffer_.resize(kReadAhead);
    auto n = co_await recv_->read_some(buffer_);
    // On failure or end of stream pos_ and end_ stay equal, so the buffer still counts as empty.
    if (!n || *n == 0)
      co_return n;
    pos_ = 0;
    end_ = *n;
  }
  const std::size_t n = std::min(out.size(), end_ - pos_);
  std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
  pos_ += n;
  co_return n;
}

Task<std::expected<AtConnected, InitialNextError>> AtInitial::next() && {
  auto stream = co_await connection_->open_bi();
  if (!stream)
    co_return std::unexpected(InitialNextError::open(std::move(stream.error())));
  // The clock starts once the stream is open, so Stats::elapsed leaves out the time taken to open
  // it.
  const auto start = std::chrono::steady_clock::now();
  co_return AtConnected(std::move(connection_), std::move(*stream), std::move(request_), start);
}

Task<std::expected<AtConnected::Next, ConnectedNextError>> AtConnected::next() && {
  using Out = std::expected<Next, ConnectedNextError>;
  remote_log().trace("Getting header");
  fsm_log().debug("sending request");
  const auto bytes = encode_blob_get_request(TransferRequest(request_));
  // Checked before anything is written; a request of exactly kMaxMessageSize still passes.
  if (bytes.size() > kMaxMessageSize)
    co_return Out(std::unexpect, ConnectedNextError::request_too_big());
  if (auto written = co_await stream_.send->write_all(bytes); !written)
    co_return Out(std::unexpect, ConnectedNextError::write(stream_io_error(written.error())));
  if (auto finished = co_await stream_.send->finish(); !finished)
    co_return Out(std::unexpect, ConnectedNextError::write(stream_io_error(finished.error())));
  stream_.send.reset();

  // Only the ranges are moved out of request_; its hash is still read below for the root.
  auto record = std::make_unique<RequestRecord>(RequestRecord{
      std::move(connection_), start_, RequestCounters{}, std::move(request_.ranges).into_iter()});
  record->counters.other_bytes_written = bytes.size();
  auto recv = std::make_unique<StreamReader>(std::move(stream_.recv));
  auto first = record->ranges.next();
  if (!first)
    co_return Out(AtClosing(std::move(recv), std::move(record), true));
  // Index 0 is the root. If the first entry has index 3, the root is not requested and the get
  // starts at a child, whose hash the caller must supply.
  if (first->first == 0) {
    co_return Out(
        AtStartRoot(std::move(recv), std::move(first->second), std::move(record), request_.hash));
  }
  co_return Out(
      AtStartChild(std::move(recv), std::move(first->second), std::move(record), first->first));
}

AtBlobHeader AtStartRoot::next() && {
  return AtBlobHeader(std::move(recv_), hash_, std::move(ranges_), std::move(record_));
}

AtBlobHeader AtStartChild::next(const Hash& child) && {
  return AtBlobHeader(std::move(recv_), child, std::move(ranges_), std::move(record_));
}

AtClosing AtStartChild::finish() && {
  // Stopping here leaves this child's data unread, so bytes may still follow; false makes closing
  // skip its probe for the end.
  return AtClosing(std::move(recv_), std::move(record_), false);
}

Task<std::expected<std::pair<AtBlobContent, std::uint64_t>, AtBlobHeaderNextError>>
AtBlobHeader::next() && {
  using Out = std::expected<std::pair<AtBlobContent, std::uint64_t>, AtBlobHeaderNextError>;
  std::array<std::uint8_t, 8> header{};
  if (auto read = co_await recv_exact(*recv_, header); !read) {
    if (read.error().kind() == IoErrorKind::kUnexpectedEof)
      co_return Out(std::unexpect, AtBlobHeaderNextError::not_found());
    co_return Out(std::unexpect, AtBlobHeaderNextError::read(std::move(read.error())));
  }
  std::uint64_t size = 0;
  // The size is little-endian, so the loop runs from the last byte to the first: 01 02 followed by
  // six zeros gives 0x0201 = 513.
  for (std::size_t i = 8; i-- > 0;)
    size = (size << 8) | header[i];
  record_->counters.other_bytes_read += header.size();
  auto decoder = std::make_unique<verified_tree::VerifiedRangeDecoder>(hash_.bytes(),
                                                                       std::move(ranges_), size);
  co_return Out(std::in_place,
                AtBlobContent(std::move(recv_), std::move(decoder), std::move(record_)), size);
}

Task<std::optional<std::expected<verified_tree::VerifiedItem, GetDecodeError>>>
AtBlobContent::next() {
  using Item = std::expected<verified_tree::VerifiedItem, GetDecodeError>;
  // The decoder dictates what comes next and how long it is; no want means that the blob is
  // complete.
  const auto want = decoder_->want();
  if (!want)
    co_return std::nullopt;
  std::vector<std::uint8_t> bytes(want->length);
  if (auto read = co_await recv_exact(*recv_, bytes); !read) {
    // The read may have stopped inside an item, so the decoder is given up before the error is
    // returned.
    decoder_->abandon();
    const auto error =
        want->is_parent
            ? verified_tree::io_error_to_parent_not_found(std::move(read.error()), want->node)
            : verified_tree::io_error_to_leaf_not_found(std::move(read.error()), want->start_chunk);
    co_return Item(std::unexpect, GetDecodeError::from_range(error));
  }
  auto item = decoder_->accept(std::move(bytes));
  if (!item)
    co_return Item(std::unexpect, GetDecodeError::from_range(item.error()));
  // Counted only after the decoder accepted the item, so rejected bytes do not show in the
  // counters.
  if (want->is_parent)
    record_->counters.other_bytes_read += want->length;
  else
    record_->counters.payload_bytes_read += want->length;
  co_return Item(std::move(*item));
}

Task<std::optional<std::expected<AtBlobContent::AppendedItem, GetDecodeError>>>
AtBlobContent::next_into(UninitBytes& out) {
  using Item = std::expected<AppendedItem, GetDecodeError>;
  const auto want = decoder_->want();
  if (!want)
    co_return std::nullopt;
  auto fail = [&](const verified_tree::RangeDecodeError& error) {
    return Item(std::unexpect, GetDecodeError::from_range(error));
  };
  // Parents go into a local array, so out receives leaf bytes only.
  if (want->is_parent) {
    std::array<std::uint8_t, 64> pair{};
    if (auto read = co_await recv_exact(*recv_, pair); !read) {
      decoder_->abandon();
      co_return fail(
          verified_tree::io_error_to_parent_not_found(std::move(read.error()), want->node));
    }
    auto checked = decoder_->check(pair);
    if (!checked)
      co_return fail(checked.error());
    record_->counters.other_bytes_read += want->length;
    co_return Item(std::in_place, **checked);
  }
  // The leaf is read directly behind the existing bytes, and a failed read or check cuts out back
  // to this size. With 1024 bytes held and a leaf of 1024, out grows to 2048 and returns to 1024
  // on failure.
  const std::size_t at = out.size();
  out.resize(at + want->length);
  // Taken after the resize, which may move the storage.
  const std::span<std::uint8_t> bytes = std::span(out).subspan(at);
  if (auto read = co_await recv_exact(*recv_, bytes); !read) {
    out.resize(at);
    decoder_->abandon();
    co_return fail(
        verified_tree::io_error_to_leaf_not_found(std::move(read.error()), want->start_chunk));
  }
  if (auto checked = decoder_->check(bytes); !checked) {
    out.resize(at);
    co_return fail(checked.error());
  }
  record_->counters.payload_bytes_read += want->length;
  // The offset is the leaf's place in the blob, which can differ from its place in out when only
  // some ranges were requested.
  co_return Item(std::in_place, LeafAppended{want->start_chunk.to_bytes(), want->length});
}

// Call this only after next() or next_into() has returned nullopt; otherwise the rest of the
// content would be read as the next size header.
AtEndBlob AtBlobContent::end() && {
  return AtEndBlob(std::move(recv_), std::move(record_));
}

Task<std::expected<AtEndBlob, GetDecodeError>> AtBlobContent::drain() && {
  for (;;) {
    auto item = co_await next();
    if (!item)
      co_return std::move(*this).end();
    if (!*item)
      co_return std::unexpected(std::move(item->error()));
  }
}

std::variant<AtStartChild, AtClosing> AtEndBlob::next() && {
  // Continues the iterator that AtConnected::next() began, so child indexes come from the request
  // and may skip numbers.
  auto next = record_->ranges.next();
  if (!next)
    return AtClosing(std::move(recv_), std::move(record_), true);
  return AtStartChild(std::move(recv_), std::move(next->second), std::move(record_), next->first);
}

Task<std::expected<Stats, AtClosingNextError>> AtClosing::next() && {
  if (check_) {
    std::uint8_t byte = 0;
    // One byte is enough to tell whether the stream has ended. Extra data is only logged and the
    // get still succeeds; a failed read is an error.
    auto n = co_await recv_->read_some(std::span(&byte, 1));
    if (!n)
      co_return std::unexpected(AtClosingNextError::read(stream_io_error(n.error())));
    if (*n == 1)
      fsm_log().error("Unexpected extra data at the end of the stream");
  }
  // The stats must be copied out before record_ is released below.
  Stats stats{record_->counters, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now() - record_->start)};
  recv_.reset();
  record_.reset();
  co_return stats;
}

}  // namespace ovra_blobs::get
