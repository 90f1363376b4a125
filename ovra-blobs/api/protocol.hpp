// The blob transfer protocol "/ovra-bytes/4": the requests a getter sends on a bidirectional
// stream of its own, their byte forms, the limits a provider holds them to while reading, the
// stream error codes, and the observe message.
//
// Request stream (getter to provider): one type byte, then the body. Get, Observe and GetMany
// bodies run to the end of the stream (at most kMaxMessageSize bytes); a Push body is framed by
// a varint length (at most kMaxMessageSize) and the pushed data follows it to the end.
//
// Response of a Get or GetMany: for each selected blob, its size (8 bytes, little-endian) and
// the verified encoding of its ranges cut to that size; nothing else, then the end of the
// stream. A refusal or failure shows only as a reset with one of the ErrorCode values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra-blobs/api/bitfield.hpp"
#include "ovra-blobs/api/errors.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/api/range_spec.hpp"
#include "platform/async/stream.hpp"

namespace ovra_blobs {

inline constexpr std::string_view kBlobsAlpn = "/ovra-bytes/4";

// The longest request body a provider reads (and a getter sends), 1 MiB; this length itself is
// allowed.
inline constexpr std::size_t kMaxMessageSize = 1024 * 1024;

// The most range values (pairs of a RangeSpecSeq plus the deltas of their specs, or the deltas
// of an Observe's spec) that one request may hold, and that the requests of one connection may
// hold together while they are served: a 1 MiB body of short varints would otherwise decode
// into some 60 MiB. A getter's requests hold a few values per blob whose wanted ranges change.
inline constexpr std::uint64_t kMaxRangeValues = 32 * 1024;
inline constexpr std::uint64_t kMaxConnectionRangeValues = 64 * 1024;

// The QUIC application codes of a refused or failed request (reset and stop) and of a refused
// connection (close, with the reason text of error_code_reason).
enum class ErrorCode : std::uint64_t {
  Permission = 1,
  Limit = 2,
  Internal = 3,
};
// "permission", "limit", "internal".
std::string_view error_code_reason(ErrorCode code);

// The texts of a request that the provider cannot read.
inline constexpr std::string_view kBadRequestType = "failed to deserialize request type";
inline constexpr std::string_view kUnexpectedData = "unexpected data";
inline constexpr std::string_view kVarintTooLarge = "Varint is too large for u64";
inline constexpr std::string_view kLengthPrefixTooLarge = "length prefix too large";
// A request past its range values (kMaxRangeValues, or what its connection has left).
inline constexpr std::string_view kTooManyRanges = "too many ranges";

enum class RequestType : std::uint8_t {
  Get = 0,
  Observe = 1,
  Push = 8,
  GetMany = 9,
};
// "Get", "Observe", "Push", "GetMany".
std::string_view request_type_name(RequestType type);

// Blob index 0 of `ranges` is the root, index k its child k - 1 read as a hash sequence.
struct GetRequest {
  Hash hash;
  ChunkRangesSeq ranges;

  // [(0, all), (1, empty)]: every chunk of the root alone.
  static GetRequest blob(const Hash& hash);
  // [(0, all)]: every chunk of the root and of every child.
  static GetRequest all(const Hash& hash);
  // GetRequest { hash: Hash(..), ranges: [(0, {0..}), (1, {})] }
  std::string debug() const;
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

// The ranges are the chunks of interest; a provider passes them to its event side only.
struct TransferObserveRequest {
  Hash hash;
  ChunkRanges ranges;
  std::string debug() const;
  friend bool operator==(const TransferObserveRequest&, const TransferObserveRequest&) = default;
};

// Blob index i of `ranges` belongs to the i-th hash of the list.
struct GetManyRequest {
  std::vector<Hash> hashes;
  ChunkRangesSeq ranges;
  std::string debug() const;
  friend bool operator==(const GetManyRequest&, const GetManyRequest&) = default;
};

// The root and the ranges of every blob whose verified data follows the request on the stream.
struct PushRequest {
  Hash hash;
  ChunkRangesSeq ranges;
  std::string debug() const;
  friend bool operator==(const PushRequest&, const PushRequest&) = default;
};

using TransferRequest =
    std::variant<GetRequest, TransferObserveRequest, PushRequest, GetManyRequest>;

RequestType request_type(const TransferRequest& request);

// Appends the RangeSpecSeq form of `ranges`: the pair count, then per pair the index delta and
// the RangeSpec, all unsigned LEB128 varints.
void encode_range_spec_seq(const ChunkRangesSeq& ranges, std::vector<std::uint8_t>& out);

// The bytes a getter writes: the type byte; Get and Push: the 32 hash bytes and the
// RangeSpecSeq; Observe: the hash and one RangeSpec; GetMany: the varint hash count, the
// hashes and the RangeSpecSeq. A Push still needs its length prefix before the body.
std::vector<std::uint8_t> encode_blob_get_request(const TransferRequest& request);

// ---- Decoders of request bytes. Each reads its fields from the start of `body`, ignores the
// bytes after the last one, and fails with an I/O error of kind kInvalidData whose message names
// the decode failure ("unexpected end of input", "bad varint"), the range check's text, or
// kTooManyRanges past kMaxRangeValues (checked before room for them is taken).

// The request type of one byte: 0, 1, 8 and 9; anything else is kBadRequestType.
IoResult<RequestType> decode_request_type(std::uint8_t byte);
IoResult<GetRequest> decode_get_request(std::span<const std::uint8_t> body);
IoResult<TransferObserveRequest> decode_observe_request(std::span<const std::uint8_t> body);
IoResult<GetManyRequest> decode_get_many_request(std::span<const std::uint8_t> body);
IoResult<PushRequest> decode_push_request(std::span<const std::uint8_t> body);
// `count` hashes at `pos` (moved past them on success). Room is reserved for no more hashes
// than the bytes left can hold, whatever the count says.
IoResult<std::vector<Hash>> decode_hash_list(std::span<const std::uint8_t> body, std::size_t& pos,
                                             std::uint64_t count);
// A RangeSpecSeq at `pos` (moved past it on success), each spec checked as it is read and then
// the sequence as a whole (the texts of range_spec.hpp); the first failure decides. More than
// `max_values` range values is kTooManyRanges.
IoResult<RangeSpecSeq> decode_chunk_ranges_seq(std::span<const std::uint8_t> body, std::size_t& pos,
                                               std::uint64_t max_values = kMaxRangeValues);
// The range values of a sequence: its pairs plus the deltas of their specs.
std::uint64_t range_values(const RangeSpecSeq& seq);

// The length prefix of a Push body, fed one byte at a time: each byte adds its low 7 bits at
// shift 0, 7, 14, ...; a byte without the high bit ends it. kVarintTooLarge once a tenth byte
// still asks for more (so at most 10 bytes are taken); kLengthPrefixTooLarge for a length above
// kMaxMessageSize.
class PushLengthPrefix {
 public:
  // The length once complete, none while more bytes are needed.
  IoResult<std::optional<std::uint64_t>> feed(std::uint8_t byte);

 private:
  std::uint64_t value_ = 0;
  std::uint32_t shift_ = 0;
};

// A request as the provider read it, and the request bytes it counts as read: the body for Get,
// Observe and GetMany; for a Push, 32 plus the length of its RangeSpecSeq form (the pushed data
// follows on the stream).
struct ReadRequest {
  TransferRequest request;
  std::uint64_t request_read = 0;
  // The range values the request holds.
  std::uint64_t range_values = 0;
};

// Reads one request from the start of a stream: the type byte, then the body (Get, Observe and
// GetMany to the end of the stream, growing the buffer as bytes come, with one probe for a byte
// past kMaxMessageSize: kUnexpectedData; a Push body up to its prefixed length, fewer bytes when
// the stream ends first). A stream that ends before a byte that is needed is kUnexpectedEof
// with an empty text; read failures of the stream become kOther with their text; a request of
// more than `max_values` range values is kTooManyRanges.
ombrik::async::Task<IoResult<ReadRequest>> read_transfer_request(
    ombrik::async::ByteReader& recv, std::uint64_t max_values = kMaxRangeValues);

// The failure of a stream operation as an I/O error: kOther with the error's text.
IoError stream_io_error(const ombrik::Error& error);

// Fills `buffer` from `recv`: an end before the first byte is kUnexpectedEof, an end after some
// bytes kInvalidData, both with an empty text; read failures as stream_io_error.
ombrik::async::Task<IoResult<void>> recv_exact(ombrik::async::ByteReader& recv,
                                               std::span<std::uint8_t> buffer);

// The byte form of a bitfield inside an observe message: the size, the boundary count, then the
// boundaries (absolute chunk numbers), all varints.
void encode_bitfield_wire(const Bitfield& bitfield, std::vector<std::uint8_t>& out);
// One observe message: the varint length of the bitfield's form, then that form. A bitfield of
// size 1500 holding every chunk is 04 DC 0B 01 00.
std::vector<std::uint8_t> encode_observe_message(const Bitfield& bitfield);

}  // namespace ovra_blobs
