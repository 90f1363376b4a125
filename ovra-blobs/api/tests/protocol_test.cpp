#include "ovra-blobs/api/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/async/pipe.hpp"
#include "platform/async/runtime.hpp"

namespace ovra_blobs {
namespace {

using ombrik::async::Task;
using Bytes = std::vector<std::uint8_t>;

ombrik::async::Runtime& runtime() {
  static ombrik::async::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  return rt;
}

Hash sample_hash() {
  return Hash::of(std::string_view("sample"));
}

Bytes hash_bytes(const Hash& hash) {
  return {hash.bytes().begin(), hash.bytes().end()};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ChunkRanges chunks(std::uint64_t start, std::uint64_t end) {
  return ChunkRanges::range(ChunkNum{start}, ChunkNum{end});
}

// What read_transfer_request makes of `stream` written whole to a pipe and finished (or left
// open when `finish` is false). Also gives back the first byte the reader left unread.
struct Read {
  IoResult<ReadRequest> request;
  std::optional<std::uint8_t> next_byte;
};

Read read_from(Bytes stream, bool finish = true, std::uint64_t max_values = kMaxRangeValues) {
  auto task = [](Bytes stream, bool finish, std::uint64_t max_values) -> Task<Read> {
    auto [writer, reader] = ombrik::async::pipe(stream.size() + 16);
    if (!stream.empty()) {
      auto written = co_await writer.write_all(stream);
      EXPECT_TRUE(written);
    }
    if (finish)
      (void)co_await writer.finish();
    auto request = co_await read_transfer_request(reader, max_values);
    Read out{std::move(request), std::nullopt};
    (void)co_await writer.finish();
    std::uint8_t byte = 0;
    auto n = co_await reader.read_some(std::span(&byte, 1));
    if (n && *n == 1)
      out.next_byte = byte;
    co_return out;
  };
  return runtime().block_on(task(std::move(stream), finish, max_values));
}

std::string error_text(const IoResult<ReadRequest>& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(ProtocolWire, FullRawGetIs39Bytes) {
  const Hash hash = sample_hash();
  auto bytes = encode_blob_get_request(GetRequest::blob(hash));
  Bytes expected = cat(cat({0x00}, hash_bytes(hash)), {0x02, 0x00, 0x01, 0x00, 0x01, 0x00});
  EXPECT_EQ(bytes, expected);
  ASSERT_EQ(bytes.size(), 39u);

  auto decoded = decode_get_request(std::span(bytes).subspan(1));
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, GetRequest::blob(hash));
  EXPECT_TRUE(decoded->ranges.is_blob());
}

TEST(ProtocolWire, RangeSpecSeqOfTheFirstChunk) {
  Bytes out;
  encode_range_spec_seq(ChunkRangesSeq::from_single(chunks(0, 1)), out);
  EXPECT_EQ(out, (Bytes{0x02, 0x00, 0x02, 0x00, 0x01, 0x01, 0x00}));
  std::size_t pos = 0;
  auto decoded = decode_chunk_ranges_seq(out, pos);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(pos, out.size());
  EXPECT_EQ(ChunkRangesSeq::from_spec(*decoded), ChunkRangesSeq::from_single(chunks(0, 1)));
}

TEST(ProtocolWire, ObserveMessageOfACompleteBitfield) {
  EXPECT_EQ(encode_observe_message(Bitfield{1500, ChunkRanges::all()}),
            (Bytes{0x04, 0xDC, 0x0B, 0x01, 0x00}));
  // An empty bitfield: size 0, no boundaries.
  EXPECT_EQ(encode_observe_message(Bitfield{}), (Bytes{0x02, 0x00, 0x00}));
}

TEST(ProtocolWire, EveryRequestKindRoundTrips) {
  const Hash a = sample_hash(), b = Hash::of(std::string_view("other"));
  const ChunkRanges some[] = {chunks(0, 3), ChunkRanges(), chunks(5, 9)};
  const auto ranges = ChunkRangesSeq::from_ranges(some);

  auto get = encode_blob_get_request(GetRequest{a, ranges});
  EXPECT_EQ(get[0], 0);
  EXPECT_EQ(*decode_get_request(std::span(get).subspan(1)), (GetRequest{a, ranges}));

  auto push = encode_blob_get_request(PushRequest{a, ranges});
  EXPECT_EQ(push[0], 8);
  EXPECT_EQ(*decode_push_request(std::span(push).subspan(1)), (PushRequest{a, ranges}));

  auto observe = encode_blob_get_request(TransferObserveRequest{b, chunks(2, 7)});
  EXPECT_EQ(observe[0], 1);
  EXPECT_EQ(*decode_observe_request(std::span(observe).subspan(1)),
            (TransferObserveRequest{b, chunks(2, 7)}));

  auto many = encode_blob_get_request(GetManyRequest{{a, b, a}, ranges});
  EXPECT_EQ(many[0], 9);
  EXPECT_EQ(many[1], 3);
  EXPECT_EQ(*decode_get_many_request(std::span(many).subspan(1)),
            (GetManyRequest{{a, b, a}, ranges}));
}

TEST(ProtocolWire, RequestTypeByte) {
  struct Case {
    std::uint8_t byte;
    bool ok;
  };
  const Case cases[] = {{0, true}, {1, true},   {2, false},    {7, false},    {8, true},
                        {9, true}, {10, false}, {0x7F, false}, {0x80, false}, {0xFF, false}};
  for (const auto& c : cases) {
    auto type = decode_request_type(c.byte);
    EXPECT_EQ(type.has_value(), c.ok) << int(c.byte);
    if (!type) {
      EXPECT_EQ(type.error().kind(), IoErrorKind::kInvalidData);
      EXPECT_EQ(type.error().text(), kBadRequestType);
    }
  }
}

TEST(ProtocolWire, ReceivedRangesMustBeCanonical) {
  const Bytes hash = hash_bytes(sample_hash());
  struct Case {
    const char* name;
    Bytes seq;
    std::string error;  // empty: decodes
  };
  const Case cases[] = {
      {"no pairs", {0x00}, ""},
      {"empty first spec", {0x01, 0x00, 0x00}, "range spec seq must not repeat a spec"},
      {"zero delta",
       {0x02, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01},
       "range spec seq offsets must be strictly increasing"},
      {"offset overflow",
       {0x02, 0x01, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00},
       "range spec seq offset overflow"},
      {"repeated spec",
       {0x02, 0x00, 0x01, 0x00, 0x01, 0x01, 0x00},
       "range spec seq must not repeat a spec"},
      {"spec boundary not increasing",
       {0x01, 0x00, 0x02, 0x03, 0x00},
       "range spec boundaries must be strictly increasing"},
      {"spec boundary overflow",
       {0x01, 0x00, 0x02, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "range spec boundary overflow"},
      // A spec is checked as it is read: its failure wins over an end of input after it.
      {"bad spec then truncated",
       {0x02, 0x00, 0x02, 0x03, 0x00, 0x05},
       "range spec boundaries must be strictly increasing"},
      {"truncated", {0x02, 0x00, 0x01}, "unexpected end of input"},
      {"bad varint",
       {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0x00},
       "bad varint"},
  };
  for (const auto& c : cases) {
    auto get = decode_get_request(cat(hash, c.seq));
    if (c.error.empty()) {
      EXPECT_TRUE(get) << c.name << ": " << get.error().text();
    } else {
      ASSERT_FALSE(get) << c.name;
      EXPECT_EQ(get.error().kind(), IoErrorKind::kInvalidData) << c.name;
      EXPECT_EQ(get.error().text(), c.error) << c.name;
    }
  }
}

TEST(ProtocolWire, ShortBodiesAndLargeCounts) {
  // A hash and a sequence of no pairs asks for nothing; bytes after it are ignored.
  auto empty = decode_get_request(cat(hash_bytes(sample_hash()), {0x00, 0x07, 0x07}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ranges.entries().empty());

  EXPECT_EQ(decode_get_request(Bytes(31, 0)).error().text(), "unexpected end of input");
  // Counts that promise far more than the body holds fail without reserving for them: hashes
  // at the body's end, pairs and deltas past the bound of range values at once.
  const Bytes huge_hashes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x00};
  EXPECT_EQ(decode_get_many_request(huge_hashes).error().text(), "unexpected end of input");
  const Bytes huge_pairs =
      cat(hash_bytes(sample_hash()), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x00});
  EXPECT_EQ(decode_get_request(huge_pairs).error().text(), kTooManyRanges);
  const Bytes huge_spec =
      cat(hash_bytes(sample_hash()), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x3F, 0x01});
  EXPECT_EQ(decode_observe_request(huge_spec).error().text(), kTooManyRanges);

  // A get-many of no hashes.
  auto none = decode_get_many_request(Bytes{0x00, 0x00});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->hashes.empty());
}

TEST(ProtocolStream, BodyLimit) {
  // A get body of exactly 1 MiB (a request for nothing, then filler) is read and decoded.
  Bytes body = cat(hash_bytes(sample_hash()), {0x00});
  body.resize(kMaxMessageSize, 0xAB);
  auto at_limit = read_from(cat({0x00}, body));
  ASSERT_TRUE(at_limit.request) << error_text(at_limit.request);
  EXPECT_EQ(at_limit.request->request_read, kMaxMessageSize);
  EXPECT_EQ(request_type(at_limit.request->request), RequestType::Get);

  body.push_back(0xAB);
  auto over = read_from(cat({0x00}, body));
  ASSERT_FALSE(over.request);
  EXPECT_EQ(over.request.error().kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ(over.request.error().text(), kUnexpectedData);
}

TEST(ProtocolStream, Refusals) {
  const Bytes get_body = cat(hash_bytes(sample_hash()), {0x00});
  struct Case {
    const char* name;
    Bytes stream;
    IoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"nothing", {}, IoErrorKind::kUnexpectedEof, "unexpected end of file"},
      {"type 2", cat({0x02}, get_body), IoErrorKind::kInvalidData, std::string(kBadRequestType)},
      {"type 10", cat({0x0A}, get_body), IoErrorKind::kInvalidData, std::string(kBadRequestType)},
      {"type 80 00", {0x80, 0x00}, IoErrorKind::kInvalidData, std::string(kBadRequestType)},
      {"push prefix cut", {0x08, 0x80}, IoErrorKind::kUnexpectedEof, "unexpected end of file"},
      {"push too long",
       {0x08, 0x81, 0x80, 0x40},
       IoErrorKind::kInvalidData,
       std::string(kLengthPrefixTooLarge)},
      {"get body undecodable",
       {0x00, 0x01, 0x02},
       IoErrorKind::kInvalidData,
       "unexpected end of input"},
  };
  for (const auto& c : cases) {
    auto r = read_from(c.stream);
    ASSERT_FALSE(r.request) << c.name;
    EXPECT_EQ(r.request.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.request.error().text(), c.text) << c.name;
  }
}

TEST(ProtocolStream, PushLengthPrefix) {
  // Ten bytes that all ask for more are refused before an eleventh is read.
  Bytes ten(10, 0x80);
  auto r = read_from(cat(cat({0x08}, ten), {0x42}));
  ASSERT_FALSE(r.request);
  EXPECT_EQ(r.request.error().text(), kVarintTooLarge);
  EXPECT_EQ(r.next_byte, 0x42);

  // 80 80 40 is 1,048,576 itself: accepted; the stream may end before that many bytes, and
  // what follows the announced body is the pushed data, left unread.
  const Hash hash = sample_hash();
  const auto ranges = ChunkRangesSeq::from_single(ChunkRanges::all());
  Bytes body = encode_blob_get_request(PushRequest{hash, ranges});
  body.erase(body.begin());
  auto at_limit = read_from(cat({0x08, 0x80, 0x80, 0x40}, body));
  ASSERT_TRUE(at_limit.request) << error_text(at_limit.request);
  EXPECT_EQ(std::get<PushRequest>(at_limit.request->request), (PushRequest{hash, ranges}));

  // The exact length: the data after it stays on the stream; request_read is the hash and
  // the ranges, without the type byte and the prefix.
  Bytes framed = cat({0x08, static_cast<std::uint8_t>(body.size())}, body);
  auto exact = read_from(cat(framed, {0x99, 0x98}));
  ASSERT_TRUE(exact.request) << error_text(exact.request);
  EXPECT_EQ(exact.request->request_read, body.size());
  EXPECT_EQ(exact.next_byte, 0x99);
}

}  // namespace
}  // namespace ovra_blobs

namespace ovra_blobs {
namespace {

void put_varint(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    out.push_back(byte | (v != 0 ? 0x80 : 0));
  } while (v != 0);
}

// A canonical RangeSpecSeq of `pairs` pairs, the shortest form there is: every chunk at blob 0,
// then by steps of one blob nothing, every chunk, nothing, and so on. It holds pairs plus
// (pairs + 1) / 2 range values.
Bytes alternating_seq(std::uint64_t pairs) {
  Bytes out;
  put_varint(out, pairs);
  for (std::uint64_t i = 0; i < pairs; ++i) {
    out.push_back(i == 0 ? 0x00 : 0x01);
    if (i % 2 == 0)
      out.insert(out.end(), {0x01, 0x00});
    else
      out.push_back(0x00);
  }
  return out;
}

// One spec of `deltas` deltas (0, then 1s): the first `deltas` chunk boundaries.
Bytes long_spec(std::uint64_t deltas) {
  Bytes out;
  put_varint(out, deltas);
  for (std::uint64_t i = 0; i < deltas; ++i)
    out.push_back(i == 0 ? 0x00 : 0x01);
  return out;
}

std::uint64_t values_of_alternating(std::uint64_t pairs) {
  return pairs + (pairs + 1) / 2;
}

// Requests are held to kMaxRangeValues range values, counted before room is taken for them; a
// body of 1 MiB of the shortest pairs (some 420,000) is refused, while the requests a getter
// makes, up to the bound, still decode.
TEST(ProtocolLimits, RangeValuesOfARequestAreBounded) {
  const Hash hash = sample_hash();
  const std::uint64_t fits = kMaxRangeValues * 2 / 3;  // pairs whose values reach the bound
  ASSERT_LE(values_of_alternating(fits), kMaxRangeValues);
  ASSERT_GT(values_of_alternating(fits + 2), kMaxRangeValues);
  struct Case {
    const char* name;
    Bytes stream;
    bool accepted;
    std::uint64_t values;
  };
  const Bytes get = cat({0x00}, hash_bytes(hash));
  const Bytes observe = cat({0x01}, hash_bytes(hash));
  const Bytes many = cat(cat({0x09, 0x01}, hash_bytes(hash)), {});
  const std::uint64_t flood = (kMaxMessageSize - 40) * 2 / 5;  // 2.5 bytes a pair
  const Case cases[] = {
      {"get of every chunk", encode_blob_get_request(GetRequest::all(hash)), true, 2},
      {"get up to the bound", cat(get, alternating_seq(fits)), true, values_of_alternating(fits)},
      {"get past the bound by its specs", cat(get, alternating_seq(fits + 2)), false, 0},
      {"get past the bound by its pair count", cat(get, alternating_seq(kMaxRangeValues + 1)),
       false, 0},
      {"get of a 1 MiB body of pairs", cat(get, alternating_seq(flood)), false, 0},
      {"get of one spec past the bound", cat(get, cat({0x01, 0x00}, long_spec(kMaxRangeValues))),
       false, 0},
      {"observe up to the bound", cat(observe, long_spec(kMaxRangeValues)), true, kMaxRangeValues},
      {"observe past the bound", cat(observe, long_spec(kMaxRangeValues + 1)), false, 0},
      {"get-many past the bound", cat(many, alternating_seq(kMaxRangeValues + 1)), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.stream.size(), kMaxMessageSize + 1);
    auto read = read_from(c.stream);
    ASSERT_EQ(read.request.has_value(), c.accepted) << error_text(read.request);
    if (c.accepted) {
      EXPECT_EQ(read.request->range_values, c.values);
      continue;
    }
    EXPECT_EQ(read.request.error().kind(), IoErrorKind::kInvalidData);
    EXPECT_EQ(read.request.error().message(), kTooManyRanges);
    // The body decoders hold the same bound.
    const auto body = std::span(c.stream).subspan(1);
    if (c.stream[0] == 0x00) {
      EXPECT_FALSE(decode_get_request(body));
    }
  }
}

// What a connection's other requests hold is not there for the next one: a request is read
// against what they leave.
TEST(ProtocolLimits, ARequestGetsWhatItsConnectionLeaves) {
  const Hash hash = sample_hash();
  const Bytes stream = cat(cat({0x00}, hash_bytes(hash)), alternating_seq(100));
  EXPECT_TRUE(read_from(stream, true, values_of_alternating(100)).request);
  auto refused = read_from(stream, true, values_of_alternating(100) - 1);
  ASSERT_FALSE(refused.request);
  EXPECT_EQ(refused.request.error().message(), kTooManyRanges);
}

}  // namespace
}  // namespace ovra_blobs
