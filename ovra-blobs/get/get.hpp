// The getter: the client side of "/ovra-bytes/4" for one Get request, as a chain of explicit
// states. Each step consumes its state and gives the next one (or an error); the caller drives
// the chain and decides what happens to each verified item (remote.hpp writes them into the
// local store).
//
//   AtInitial --open the stream--> AtConnected --send the request, finish sending-->
//     AtStartRoot | AtStartChild | AtClosing
//   AtStartRoot --> AtBlobHeader;  AtStartChild --child hash--> AtBlobHeader, or --> AtClosing
//   AtBlobHeader --read the size--> AtBlobContent --item--> AtBlobContent ... --> AtEndBlob
//   AtEndBlob --> AtStartChild | AtClosing;  AtClosing --probe the end--> Stats
//
// Every item is verified against the hash it must have before it is handed on. Dropping a state
// abandons the get: an unread receiving half asks the provider to stop (code 0).
//
// Log events: ovra_blobs::get::fsm ("sending request", "Unexpected extra data at the end of the
// stream") and ovra_blobs::api::remote ("Getting header").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "ovra-blobs/api/bytes.hpp"
#include "ovra-blobs/api/protocol.hpp"
#include "ovra-blobs/get/errors.hpp"
#include "platform/p2p/connection.hpp"
#include "verified-tree/decode.hpp"

namespace ovra_blobs::get {

using ombrik::async::Task;

// What one get wrote and read.
struct RequestCounters {
  std::uint64_t payload_bytes_written = 0;  // never increased by the getter
  std::uint64_t other_bytes_written = 0;    // the encoded request
  std::uint64_t payload_bytes_read = 0;     // data of verified leaves
  std::uint64_t other_bytes_read = 0;       // 8 per size header, 64 per verified parent
  // "RequestCounters { payload_bytes_written: 0, ... }".
  std::string debug() const;
  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;
};

struct Stats {
  RequestCounters counters;
  std::chrono::nanoseconds elapsed{0};  // from the opening of the stream to the end probe
  // "Stats { counters: RequestCounters { ... }, elapsed: 1.5ms }".
  std::string debug() const;
};

// The state shared by the steps of one get, moved from state to state.
struct RequestRecord {
  // Releasing the last handle of a connection closes it, so the get keeps one to its end.
  ombrik::p2p::ConnectionPtr connection;
  std::chrono::steady_clock::time_point start;
  RequestCounters counters;
  ChunkRangesSeq::OwnedIter ranges;  // the blobs still to read, with non-empty ranges
};

// The receiving half, read ahead in pieces of up to kReadAhead bytes that are handed out in
// stream order: one wait on the stream serves many small items.
class StreamReader final : public ombrik::async::ByteReader {
 public:
  static constexpr std::size_t kReadAhead = 256 * 1024;
  explicit StreamReader(std::unique_ptr<ombrik::p2p::RecvStream> recv) : recv_(std::move(recv)) {}
  Task<ombrik::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;

 private:
  std::unique_ptr<ombrik::p2p::RecvStream> recv_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

namespace detail {
using Recv = std::unique_ptr<StreamReader>;
using Record = std::unique_ptr<RequestRecord>;
}  // namespace detail

class AtBlobHeader;

class AtClosing {
 public:
  AtClosing(detail::Recv recv, detail::Record record, bool check_extra_data)
      : recv_(std::move(recv)), record_(std::move(record)), check_(check_extra_data) {}
  const RequestCounters& counters() const { return record_->counters; }
  // With check_extra_data, reads one byte more: none is the expected end, one is logged as an
  // error and dropped. Then the Stats; the receiving half is released.
  Task<std::expected<Stats, AtClosingNextError>> next() &&;

 private:
  detail::Recv recv_;
  detail::Record record_;
  bool check_;
};

class AtStartRoot {
 public:
  AtStartRoot(detail::Recv recv, ChunkRanges ranges, detail::Record record, const Hash& hash)
      : recv_(std::move(recv)),
        ranges_(std::move(ranges)),
        record_(std::move(record)),
        hash_(hash) {}
  const Hash& hash() const { return hash_; }
  const RequestCounters& counters() const { return record_->counters; }
  AtBlobHeader next() &&;

 private:
  detail::Recv recv_;
  ChunkRanges ranges_;
  detail::Record record_;
  Hash hash_;
};

class AtStartChild {
 public:
  AtStartChild(detail::Recv recv, ChunkRanges ranges, detail::Record record, std::uint64_t offset)
      : recv_(std::move(recv)),
        ranges_(std::move(ranges)),
        record_(std::move(record)),
        offset_(offset) {}
  // The blob index (child offset - 1 of the root's sequence), at least 1.
  std::uint64_t offset() const { return offset_; }
  const RequestCounters& counters() const { return record_->counters; }
  // The child, named by its hash.
  AtBlobHeader next(const Hash& child) &&;
  // No such child: the rest of the request is not read and the end is not probed.
  AtClosing finish() &&;

 private:
  detail::Recv recv_;
  ChunkRanges ranges_;
  detail::Record record_;
  std::uint64_t offset_;
};

class AtEndBlob {
 public:
  AtEndBlob(detail::Recv recv, detail::Record record)
      : recv_(std::move(recv)), record_(std::move(record)) {}
  const RequestCounters& counters() const { return record_->counters; }
  // The next selected blob (always a child after the root), or the closing step.
  std::variant<AtStartChild, AtClosing> next() &&;

 private:
  detail::Recv recv_;
  detail::Record record_;
};

class AtBlobContent {
 public:
  AtBlobContent(detail::Recv recv, std::unique_ptr<verified_tree::VerifiedRangeDecoder> decoder,
                detail::Record record)
      : recv_(std::move(recv)), decoder_(std::move(decoder)), record_(std::move(record)) {}
  const RequestCounters& counters() const { return record_->counters; }
  // The size the provider claims, proven only once the last chunk verified.
  std::uint64_t claimed_size() const { return decoder_->unverified_size(); }

  // The next item, verified: a parent (64 bytes, counted in other_bytes_read) or a leaf (its
  // data, counted in payload_bytes_read); none once the blob is done, when end() takes over. A
  // stream that ends before an item is ParentNotFound or LeafNotFound, one that ends inside it or
  // fails otherwise Read, a hash that differs a mismatch; after an error the blob is over and
  // the state must only be dropped.
  Task<std::optional<std::expected<verified_tree::VerifiedItem, GetDecodeError>>> next();
  // What the next item is, not read yet; none once the blob is done.
  std::optional<verified_tree::VerifiedRangeDecoder::Want> peek() { return decoder_->want(); }
  // A verified leaf that next_into() left at the end of the caller's buffer.
  struct LeafAppended {
    std::uint64_t offset = 0;
    std::size_t length = 0;
  };
  using AppendedItem = std::variant<verified_tree::VerifiedParent, LeafAppended>;
  // next() for a caller that gathers leaves: a leaf's bytes are read onto the end of `out` and
  // verified there, uncopied and not zeroed first. After an error `out` holds what it held
  // before.
  Task<std::optional<std::expected<AppendedItem, GetDecodeError>>> next_into(UninitBytes& out);
  // After next() gave none.
  AtEndBlob end() &&;
  // Reads every remaining item, handing none on: the end of the blob or the first error.
  Task<std::expected<AtEndBlob, GetDecodeError>> drain() &&;

 private:
  detail::Recv recv_;
  std::unique_ptr<verified_tree::VerifiedRangeDecoder> decoder_;
  detail::Record record_;
};

class AtBlobHeader {
 public:
  AtBlobHeader(detail::Recv recv, const Hash& hash, ChunkRanges ranges, detail::Record record)
      : recv_(std::move(recv)),
        hash_(hash),
        ranges_(std::move(ranges)),
        record_(std::move(record)) {}
  const Hash& hash() const { return hash_; }
  const ChunkRanges& ranges() const { return ranges_; }
  const RequestCounters& counters() const { return record_->counters; }
  // Reads the 8-byte size: the stream ending before it is NotFound, any other failure Read.
  Task<std::expected<std::pair<AtBlobContent, std::uint64_t>, AtBlobHeaderNextError>> next() &&;

 private:
  detail::Recv recv_;
  Hash hash_;
  ChunkRanges ranges_;
  detail::Record record_;
};

class AtConnected {
 public:
  AtConnected(ombrik::p2p::ConnectionPtr connection, ombrik::p2p::BiStream stream,
              GetRequest request, std::chrono::steady_clock::time_point start)
      : connection_(std::move(connection)),
        stream_(std::move(stream)),
        request_(std::move(request)),
        start_(start) {}
  using Next = std::variant<AtStartRoot, AtStartChild, AtClosing>;
  // Writes the encoded Get (RequestTooBig past kMaxMessageSize, nothing written), finishes the
  // sending half and takes the first selected blob.
  Task<std::expected<Next, ConnectedNextError>> next() &&;

 private:
  ombrik::p2p::ConnectionPtr connection_;
  ombrik::p2p::BiStream stream_;
  GetRequest request_;
  std::chrono::steady_clock::time_point start_;
};

class AtInitial {
 public:
  AtInitial(ombrik::p2p::ConnectionPtr connection, GetRequest request)
      : connection_(std::move(connection)), request_(std::move(request)) {}
  // Opens the stream. The connection's handle goes with the states until the get ends.
  Task<std::expected<AtConnected, InitialNextError>> next() &&;

 private:
  ombrik::p2p::ConnectionPtr connection_;
  GetRequest request_;
};

}  // namespace ovra_blobs::get
