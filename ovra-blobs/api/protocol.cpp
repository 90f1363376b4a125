/*
 * Turns transfer requests into bytes and back, and builds the observe messages that carry a
 * bitfield. Reading starts in read_transfer_request: the type byte decides how the body is
 * collected, then a decoder walks the buffered body with a shared position `pos` that each step
 * moves past what it read. While decoding, range values are counted against a budget, and that
 * count travels up beside the request into ReadRequest. The public decode functions run the same
 * decoders with kMaxRangeValues and drop the count. Failures travel as IoError values through
 * IoResult, so each step checks its result before the next one runs.
 */
#include "ovra-blobs/api/protocol.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "platform/base/error.hpp"
#include "platform/base/leb128.hpp"

namespace ovra_blobs {

namespace {

IoError invalid(std::string_view text) {
  return IoError(IoErrorKind::kInvalidData, std::string(text));
}

IoError invalid(WireError error) {
  return invalid(wire_error_text(error));
}

IoError unexpected_end() {
  return IoError(IoErrorKind::kUnexpectedEof, "");
}

std::string seq_debug(const ChunkRangesSeq& seq) {
  std::string out = "[";
  for (const auto& e : seq.entries()) {
    // The opening bracket alone makes the length 1, so a separator goes in from the second entry
    // on.
    if (out.size() > 1)
      out += ", ";
    out += fmt::format("({}, {})", e.start, verified_tree::chunk_ranges_debug(e.ranges.view()));
  }
  return out + "]";
}

// Needs `pos` to be at most body.size(): the subtraction is unsigned and would wrap to a huge
// count otherwise. On failure `pos` stays where it was.
IoResult<Hash> decode_hash(std::span<const std::uint8_t> body, std::size_t& pos) {
  if (body.size() - pos < Hash::kSize)
    return std::unexpected(invalid(WireError::kUnexpectedEnd));
  Hash out = Hash::from_slice(body.subspan(pos, Hash::kSize));
  pos += Hash::kSize;
  return out;
}

// Reads one RangeSpec under a budget of deltas, then has it validated, so callers get a checked
// spec or an error. A budget of 0 still admits a spec with no deltas.
IoResult<RangeSpec> decode_checked_spec(std::span<const std::uint8_t> body, std::size_t& pos,
                                        std::uint64_t max_deltas) {
  // The delta count is looked at before the spec takes room for its deltas.
  std::size_t at = pos;
  // Peeks through the copy `at`, leaving `pos` on the count for the decode below to read again. A
  // count that cannot be read is passed over here, and the decode then reports the error.
  if (auto count = ombrik::leb128::read_u64(body, at); count && *count > max_deltas)
    return std::unexpected(invalid(kTooManyRanges));
  auto spec = RangeSpec::decode(body, pos);
  if (!spec)
    return std::unexpected(invalid(spec.error()));
  auto checked = RangeSpec::validate(std::move(*spec));
  if (!checked)
    return std::unexpected(invalid(checked.error()));
  return std::move(*checked);
}

// The ranges of a request and their range values.
struct DecodedRanges {
  ChunkRangesSeq ranges;
  std::uint64_t values = 0;
};

IoResult<DecodedRanges> decode_ranges(std::span<const std::uint8_t> body, std::size_t& pos,
                                      std::uint64_t max_values) {
  auto seq = decode_chunk_ranges_seq(body, pos, max_values);
  if (!seq)
    return std::unexpected(std::move(seq.error()));
  // Counted before the sequence is moved into from_spec on the next line; afterwards its entries
  // may be gone.
  const std::uint64_t values = range_values(*seq);
  return DecodedRanges{ChunkRangesSeq::from_spec(std::move(*seq)), values};
}

// Decodes a hash followed by a range sequence, the layout that Get and Push share; a Push body
// goes through here too and is repacked by the caller. The second member of the pair is the number
// of range values held.
IoResult<std::pair<GetRequest, std::uint64_t>> decode_get(std::span<const std::uint8_t> body,
                                                          std::uint64_t max_values) {
  std::size_t pos = 0;
  auto hash = decode_hash(body, pos);
  if (!hash)
    return std::unexpected(std::move(hash.error()));
  auto ranges = decode_ranges(body, pos, max_values);
  if (!ranges)
    return std::unexpected(std::move(ranges.error()));
  return std::pair(GetRequest{*hash, std::move(ranges->ranges)}, ranges->values);
}

IoResult<std::pair<TransferObserveRequest, std::uint64_t>> decode_observe(
    std::span<const std::uint8_t> body, std::uint64_t max_values) {
  std::size_t pos = 0;
  auto hash = decode_hash(body, pos);
  if (!hash)
    return std::unexpected(std::move(hash.error()));
  auto spec = decode_checked_spec(body, pos, max_values);
  if (!spec)
    return std::unexpected(std::move(spec.error()));
  // An Observe holds a single spec and no pair list, so its deltas alone count, unlike the
  // sequence requests, where each pair adds one as well.
  const std::uint64_t values = spec->deltas().size();
  return std::pair(TransferObserveRequest{*hash, spec->to_chunk_ranges()}, values);
}

IoResult<std::pair<GetManyRequest, std::uint64_t>> decode_get_many(
    std::span<const std::uint8_t> body, std::uint64_t max_values) {
  std::size_t pos = 0;
  auto count = ombrik::leb128::read_u64(body, pos);
  if (!count)
    return std::unexpected(invalid(wire_error_from(count.error())));
  // The hash count has no limit of its own: the list decoder stops with an error once the body
  // runs out of whole hashes.
  auto hashes = decode_hash_list(body, pos, *count);
  if (!hashes)
    return std::unexpected(std::move(hashes.error()));
  auto ranges = decode_ranges(body, pos, max_values);
  if (!ranges)
    return std::unexpected(std::move(ranges.error()));
  return std::pair(GetManyRequest{std::move(*hashes), std::move(ranges->ranges)}, ranges->values);
}

// The bytes of a body that runs to the end of the stream, at most `limit` of them: the buffer
// grows with what arrives; a byte past the limit is kUnexpectedData.
ombrik::async::Task<IoResult<std::vector<std::uint8_t>>> read_body_to_end(
    ombrik::async::ByteReader& recv, std::size_t limit) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16 * 1024> chunk;
  for (;;) {
    // Ask for one byte more than may still come, so that a body at the limit is followed by
    // the probe for its end.
    const std::size_t want = std::min(chunk.size(), limit - out.size() + 1);
    auto n = co_await recv.read_some(std::span(chunk).first(want));
    if (!n)
      co_return std::unexpected(stream_io_error(n.error()));
    if (*n == 0)
      co_return out;
    if (*n > limit - out.size())
      co_return std::unexpected(invalid(kUnexpectedData));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Up to `length` bytes of a Push body; fewer when the stream ends first.
ombrik::async::Task<IoResult<std::vector<std::uint8_t>>> read_body_prefix(
    ombrik::async::ByteReader& recv, std::size_t length) {
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16 * 1024> chunk;
  while (out.size() < length) {
    // Never asks for more than the rest of the prefix, because the bytes after it are pushed data
    // that must stay on the stream for whoever reads next.
    const std::size_t want = std::min(chunk.size(), length - out.size());
    auto n = co_await recv.read_some(std::span(chunk).first(want));
    if (!n)
      co_return std::unexpected(stream_io_error(n.error()));
    // An early end is no error here. The short body goes to the decoder, which fails if a field it
    // needs is cut off.
    if (*n == 0)
      break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// One byte, or kUnexpectedEof with an empty text at the end of the stream.
ombrik::async::Task<IoResult<std::uint8_t>> read_one(ombrik::async::ByteReader& recv) {
  std::uint8_t byte = 0;
  auto n = co_await recv.read_some(std::span(&byte, 1));
  if (!n)
    co_return std::unexpected(stream_io_error(n.error()));
  if (*n == 0)
    co_return std::unexpected(unexpected_end());
  co_return byte;
}

}  // namespace

std::string_view error_code_reason(ErrorCode code) {
  switch (code) {
    case ErrorCode::Permission:
      return "permission";
    case ErrorCode::Limit:
      return "limit";
    // Internal leaves the switch for the return below, which also serves a value outside the
    // enumerators.
    case ErrorCode::Internal:
      break;
  }
  return "internal";
}

std::string_view request_type_name(RequestType type) {
  switch (type) {
    case RequestType::Get:
      return "Get";
    case RequestType::Observe:
      return "Observe";
    case RequestType::Push:
      return "Push";
    case RequestType::GetMany:
      break;
  }
  return "GetMany";
}

GetRequest GetRequest::blob(const Hash& hash) {
  return {hash, ChunkRangesSeq::from_single(ChunkRanges::all())};
}

GetRequest GetRequest::all(const Hash& hash) {
  // The infinite form lets the last listed set go on for the blobs after it, so one entry covers
  // the root and its children, however many there are.
  const ChunkRanges all[] = {ChunkRanges::all()};
  return {hash, ChunkRangesSeq::from_ranges_infinite(all)};
}

std::string GetRequest::debug() const {
  return "GetRequest { hash: " + hash.debug() + ", ranges: " + seq_debug(ranges) + " }";
}

std::string TransferObserveRequest::debug() const {
  return "ObserveRequest { hash: " + hash.debug() +
         ", ranges: " + verified_tree::chunk_ranges_debug(ranges.view()) + " }";
}

std::string GetManyRequest::debug() const {
  std::string out = "GetManyRequest { hashes: [";
  for (std::size_t i = 0; i < hashes.size(); ++i)
    out += (i == 0 ? "" : ", ") + hashes[i].debug();
  return out + "], ranges: " + seq_debug(ranges) + " }";
}

std::string PushRequest::debug() const {
  return "PushRequest { hash: " + hash.debug() + ", ranges: " + seq_debug(ranges) + " }";
}

// Maps the variant's position to the wire number, which differ from the third case on: index 2 is
// Push, sent as 8, and the last is GetMany, sent as 9. Reordering the alternatives of
// TransferRequest means changing these cases too, or requests go out under the wrong type byte.
RequestType request_type(const TransferRequest& request) {
  switch (request.index()) {
    case 0:
      return RequestType::Get;
    case 1:
      return RequestType::Observe;
    case 2:
      return RequestType::Push;
    default:
      return RequestType::GetMany;
  }
}

void encode_range_spec_seq(const ChunkRangesSeq& ranges, std::vector<std::uint8_t>& out) {
  // to_spec is called on an rvalue and may consume its object, so a copy is given up and the
  // caller's ranges stay usable.
  ChunkRangesSeq copy = ranges;
  std::move(copy).to_spec().encode(out);
}

std::vector<std::uint8_t> encode_blob_get_request(const TransferRequest& request) {
  std::vector<std::uint8_t> out;
  // The request numbers are all below 128, so this single byte is also a complete varint.
  out.push_back(static_cast<std::uint8_t>(request_type(request)));
  auto hash = [&](const Hash& h) { out.insert(out.end(), h.bytes().begin(), h.bytes().end()); };
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, TransferObserveRequest>) {
          hash(r.hash);
          RangeSpec::from_chunk_ranges(r.ranges).encode(out);
        } else if constexpr (std::is_same_v<R, GetManyRequest>) {
          ombrik::leb128::write_u64(out, r.hashes.size());
          for (const Hash& h : r.hashes)
            hash(h);
          encode_range_spec_seq(r.ranges, out);
        } else {
          hash(r.hash);
          encode_range_spec_seq(r.ranges, out);
        }
      },
      request);
  return out;
}

IoResult<RequestType> decode_request_type(std::uint8_t byte) {
  // A u32 varint of this one byte: the high bit asks for a byte that is not there.
  switch (byte) {
    case 0:
      return RequestType::Get;
    case 1:
      return RequestType::Observe;
    case 8:
      return RequestType::Push;
    case 9:
      return RequestType::GetMany;
    default:
      return std::unexpected(invalid(kBadRequestType));
  }
}

// Charges the pair count to the budget first, then each spec's deltas as they are read. With
// max_values 10 and 3 pairs, 7 are left for deltas; a first spec with 2 leaves 5 for the next.
// Entries keep index deltas, not absolute blob indexes.
IoResult<RangeSpecSeq> decode_chunk_ranges_seq(std::span<const std::uint8_t> body, std::size_t& pos,
                                               std::uint64_t max_values) {
  // Works on a copy so that `pos` moves only after the whole sequence has passed its checks.
  std::size_t at = pos;
  auto count = ombrik::leb128::read_u64(body, at);
  if (!count)
    return std::unexpected(invalid(wire_error_from(count.error())));
  if (*count > max_values)
    return std::unexpected(invalid(kTooManyRanges));
  std::uint64_t values = *count;
  RangeSpecSeq::Entries entries;
  // Each pair takes at least two bytes.
  entries.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(*count, (body.size() - at) / 2)));
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto delta = ombrik::leb128::read_u64(body, at);
    if (!delta)
      return std::unexpected(invalid(wire_error_from(delta.error())));
    // `values` never exceeds `max_values` here, since the count was checked above and each spec
    // was held to what remained, so the subtraction does not wrap.
    auto spec = decode_checked_spec(body, at, max_values - values);
    if (!spec)
      return std::unexpected(std::move(spec.error()));
    values += spec->deltas().size();
    entries.emplace_back(*delta, std::move(*spec));
  }
  // Each spec has already passed its own check; this one covers rules that need all the entries
  // together.
  auto checked = RangeSpecSeq::validate(RangeSpecSeq(std::move(entries)));
  if (!checked)
    return std::unexpected(invalid(checked.error()));
  pos = at;
  return std::move(*checked);
}

std::uint64_t range_values(const RangeSpecSeq& seq) {
  // Two pairs whose specs hold 3 and 1 deltas give 2 + 4 = 6.
  std::uint64_t values = seq.entries().size();
  for (const auto& [delta, spec] : seq.entries())
    values += spec.deltas().size();
  return values;
}

IoResult<std::vector<Hash>> decode_hash_list(std::span<const std::uint8_t> body, std::size_t& pos,
                                             std::uint64_t count) {
  std::vector<Hash> out;
  const std::uint64_t room = (body.size() - pos) / Hash::kSize;
  // 32,768 hashes of 32 bytes fill exactly 1 MiB, the longest body a provider reads. The cap
  // limits the reservation, not the list, which can still grow beyond it for a longer span.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({count, room, 32'768})));
  std::size_t at = pos;
  // A count larger than the body can back ends at the first missing hash, so the work is bounded
  // by the body's length, not by the count.
  for (std::uint64_t i = 0; i < count; ++i) {
    auto hash = decode_hash(body, at);
    if (!hash)
      return std::unexpected(std::move(hash.error()));
    out.push_back(*hash);
  }
  pos = at;
  return out;
}

IoResult<GetRequest> decode_get_request(std::span<const std::uint8_t> body) {
  auto get = decode_get(body, kMaxRangeValues);
  if (!get)
    return std::unexpected(std::move(get.error()));
  return std::move(get->first);
}

IoResult<PushRequest> decode_push_request(std::span<const std::uint8_t> body) {
  auto get = decode_get_request(body);
  if (!get)
    return std::unexpected(std::move(get.error()));
  return PushRequest{get->hash, std::move(get->ranges)};
}

IoResult<TransferObserveRequest> decode_observe_request(std::span<const std::uint8_t> body) {
  auto observe = decode_observe(body, kMaxRangeValues);
  if (!observe)
    return std::unexpected(std::move(observe.error()));
  return std::move(observe->first);
}

IoResult<GetManyRequest> decode_get_many_request(std::span<const std::uint8_t> body) {
  auto many = decode_get_many(body, kMaxRangeValues);
  if (!many)
    return std::unexpected(std::move(many.error()));
  return std::move(many->first);
}

// One object takes one prefix: value and shift build up over the calls and nothing resets them, so
// each Push needs a fresh one. The bytes 80 80 40 give 64 << 14 = 1,048,576, which is accepted; 81
// 80 40 give one more and are refused.
IoResult<std::optional<std::uint64_t>> PushLengthPrefix::feed(std::uint8_t byte) {
  value_ |= std::uint64_t{byte & 0x7Fu} << shift_;
  if ((byte & 0x80) == 0) {
    if (value_ > kMaxMessageSize)
      return std::unexpected(invalid(kLengthPrefixTooLarge));
    return value_;
  }
  shift_ += 7;
  // After the ninth byte the shift is 63 and a tenth may follow; if that one asks for more, the
  // shift reaches 70 and the prefix is refused. This also keeps the shift above below the 64 bits
  // of the value.
  if (shift_ > 63)
    return std::unexpected(invalid(kVarintTooLarge));
  return std::nullopt;
}

IoError stream_io_error(const ombrik::Error& error) {
  return IoError(IoErrorKind::kOther, error.text());
}

ombrik::async::Task<IoResult<void>> recv_exact(ombrik::async::ByteReader& recv,
                                               std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  // Loops because one read may bring fewer bytes than asked for. An empty buffer succeeds without
  // touching the stream.
  while (filled < buffer.size()) {
    auto n = co_await recv.read_some(buffer.subspan(filled));
    if (!n)
      co_return std::unexpected(stream_io_error(n.error()));
    if (*n == 0) {
      // The two kinds let a caller tell a stream that ended between items from one cut off inside
      // an item.
      co_return std::unexpected(filled == 0 ? unexpected_end()
                                            : IoError(IoErrorKind::kInvalidData, ""));
    }
    filled += *n;
  }
  co_return IoResult<void>{};
}

ombrik::async::Task<IoResult<ReadRequest>> read_transfer_request(ombrik::async::ByteReader& recv,
                                                                 std::uint64_t max_values) {
  auto type_byte = co_await read_one(recv);
  if (!type_byte)
    co_return std::unexpected(std::move(type_byte.error()));
  auto type = decode_request_type(*type_byte);
  if (!type)
    co_return std::unexpected(std::move(type.error()));

  // Push must be handled before the read to the end below, which would take the pushed data for
  // part of the request.
  if (*type == RequestType::Push) {
    PushLengthPrefix prefix;
    std::optional<std::uint64_t> length;
    while (!length) {
      auto byte = co_await read_one(recv);
      if (!byte)
        co_return std::unexpected(std::move(byte.error()));
      auto fed = prefix.feed(*byte);
      if (!fed)
        co_return std::unexpected(std::move(fed.error()));
      length = *fed;
    }
    // The prefix has already refused lengths above 1 MiB, so the cast loses nothing and the buffer
    // stays within that size.
    auto body = co_await read_body_prefix(recv, static_cast<std::size_t>(*length));
    if (!body)
      co_return std::unexpected(std::move(body.error()));
    auto push = decode_get(*body, max_values);
    if (!push)
      co_return std::unexpected(std::move(push.error()));
    // Encodes the ranges again to measure them, which has to happen before they are moved into the
    // request below. Bytes in the framed body after the last field are therefore not counted,
    // while for the other types the whole body is.
    std::vector<std::uint8_t> ranges;
    encode_range_spec_seq(push->first.ranges, ranges);
    const std::uint64_t read = Hash::kSize + ranges.size();
    PushRequest request{push->first.hash, std::move(push->first.ranges)};
    co_return ReadRequest{TransferRequest(std::move(request)), read, push->second};
  }

  auto body = co_await read_body_to_end(recv, kMaxMessageSize);
  if (!body)
    co_return std::unexpected(std::move(body.error()));
  const std::uint64_t read = body->size();
  switch (*type) {
    case RequestType::Get: {
      auto get = decode_get(*body, max_values);
      if (!get)
        co_return std::unexpected(std::move(get.error()));
      co_return ReadRequest{TransferRequest(std::move(get->first)), read, get->second};
    }
    case RequestType::Observe: {
      auto observe = decode_observe(*body, max_values);
      if (!observe)
        co_return std::unexpected(std::move(observe.error()));
      co_return ReadRequest{TransferRequest(std::move(observe->first)), read, observe->second};
    }
    // Push has returned above, so GetMany is the type left for this case.
    default: {
      auto many = decode_get_many(*body, max_values);
      if (!many)
        co_return std::unexpected(std::move(many.error()));
      co_return ReadRequest{TransferRequest(std::move(many->first)), read, many->second};
    }
  }
}

// A size of 1500 becomes DC 0B (92 with the high bit set, then 11, as 11 * 128 + 92 = 1500).
// Holding every chunk is the single boundary 0, so 01 00 follows.
void encode_bitfield_wire(const Bitfield& bitfield, std::vector<std::uint8_t>& out) {
  ombrik::leb128::write_u64(out, bitfield.size);
  const auto boundaries = bitfield.ranges.boundaries();
  ombrik::leb128::write_u64(out, boundaries.size());
  for (ChunkNum b : boundaries)
    ombrik::leb128::write_u64(out, b.value);
}

std::vector<std::uint8_t> encode_observe_message(const Bitfield& bitfield) {
  // The form is built in a buffer of its own because its length has to be written in front of it.
  std::vector<std::uint8_t> body;
  encode_bitfield_wire(bitfield, body);
  std::vector<std::uint8_t> out;
  out.reserve(body.size() + ombrik::leb128::kMaxBytesU64);
  ombrik::leb128::write_u64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace ovra_blobs
