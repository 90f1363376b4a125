// Frames over in-memory streams: limits on both sides, truncation, the raw tail.
#include "proto/frame.hpp"

#include <gtest/gtest.h>

#include <string>

#include "proto/tests/bytes.hpp"
#include "proto/tests/memory_stream.hpp"

namespace ombrik::proto {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hex;
using testing::MemoryReader;
using testing::MemoryWriter;
using testing::run;

// Takes one message off the stream, not the whole stream. The reader keeps its position between
// calls, so the next call starts at the following frame.
template <class M>
Result<M> read_all(MemoryReader& reader) {
  return run(read_message<M>(reader));
}

// Two plain overloads instead of a template: callers pass an alternative such as Response::Data,
// which converts to Response here, while a template would deduce the alternative's own type.
Result<> write(MemoryWriter& writer, const Response& m) {
  return run(write_message(writer, m));
}
Result<> write(MemoryWriter& writer, const Request& m) {
  return run(write_message(writer, m));
}

// An Error response whose body is exactly `body_size` bytes: variant, 4-byte length, text.
Response error_of_body_size(std::size_t body_size) {
  // The 5 is one variant byte plus a 4-byte varint length. That length takes four bytes only for
  // texts from 2^21 to 2^28-1 bytes, so the helper suits sizes near 16 MiB; below 5 the
  // subtraction would wrap around.
  return Response::Error{std::string(body_size - 5, 'x')};
}

TEST(Frame, WritesHeaderThenBodyAndReadsThemBack) {
  MemoryWriter writer;
  ASSERT_TRUE(write(writer, Request::Stat{"a/b"}));
  // The header is the body size as four big-endian bytes. The body of 5 is variant 02, text length
  // 03 and the three characters.
  EXPECT_EQ(writer.data, hex("00 00 00 05 02 03 61 2F 62"));
  // One write for the header and one for the body. StreamErrorsPassThrough counts on this split to
  // fail each of them in turn.
  EXPECT_EQ(writer.writes, 2u);
  // Writing a message must leave the stream open, since more messages or raw bytes may follow.
  EXPECT_FALSE(writer.finished);

  ASSERT_TRUE(write(writer, Response::Data{300}));
  MemoryReader reader(writer.data, 1);  // one byte per read
  // Both frames lie back to back, so this read must stop exactly at the end of the first or the
  // next one would start in the wrong place.
  EXPECT_EQ(read_all<Request>(reader), Request{Request::Stat{"a/b"}});
  EXPECT_EQ(read_all<Response>(reader), Response{Response::Data{300}});
  EXPECT_EQ(reader.rest(), Bytes{});
}

TEST(Frame, SixteenMebibyteBodyPassesBothWays) {
  MemoryWriter writer;
  Response big = error_of_body_size(kMaxMessageSize);
  ASSERT_TRUE(write(writer, big));
  // Also confirms the arithmetic of error_of_body_size: the body is exactly at the limit, which is
  // still allowed.
  ASSERT_EQ(writer.data.size(), kFrameHeaderSize + kMaxMessageSize);
  EXPECT_EQ(Bytes(writer.data.begin(), writer.data.begin() + 4), hex("01 00 00 00"));

  // The data is moved to avoid copying 16 MiB, so writer.data must not be used after this. With
  // 100,000 bytes at most per read, the body has to be put together from many reads.
  MemoryReader reader(std::move(writer.data), 100'000);
  EXPECT_EQ(read_all<Response>(reader), big);
}

TEST(Frame, OneByteMoreIsRefusedByTheWriterAndTheReader) {
  MemoryWriter writer;
  auto wrote = write(writer, error_of_body_size(kMaxMessageSize + 1));
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().text(), "message too large");
  // The size is checked before the header goes out. A header without its body would leave the peer
  // waiting for bytes that never come.
  EXPECT_EQ(writer.writes, 0u);

  // Forced onto the wire: refused from the header, the body left unread.
  Bytes frame = concat({hex("01 00 00 01"), Bytes(64, 0)});
  MemoryReader reader(frame);
  auto read = read_all<Response>(reader);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "message too large (16777217 bytes)");
  EXPECT_EQ(reader.position(), 4u);

  // The length is unsigned: four FF bytes are 4294967295, not a negative number that would slip
  // under the limit.
  MemoryReader largest(hex("FF FF FF FF"));
  EXPECT_EQ(read_all<Request>(largest).error().text(), "message too large (4294967295 bytes)");
}

TEST(Frame, ReadFailures) {
  const Bytes stat = hex("00 00 00 05 02 03 61 2F 62");
  struct Case {
    std::string name;
    Bytes stream;
    std::string error;
  };
  // The text tells how far reading got: fewer than four header bytes, a full header with a short
  // body, or a full body that doesn't decode. With length 0 the body is empty, so a 06 behind it
  // is not taken as ListShares.
  const Case cases[] = {
      {"no header", {}, "unexpected end of file"},
      {"1 header byte", hex("00"), "unexpected end of file"},
      {"2 header bytes", hex("00 00"), "unexpected end of file"},
      {"3 header bytes", hex("00 00 00"), "unexpected end of file"},
      {"header only", hex("00 00 00 05"), "truncated message"},
      {"part of the body", Bytes(stat.begin(), stat.end() - 1), "truncated message"},
      {"large length, few bytes", hex("00 10 00 00 06 06 06"), "truncated message"},
      {"length 0", hex("00 00 00 00"), "invalid message: unexpected end"},
      {"length 0 before more bytes", hex("00 00 00 00 06"), "invalid message: unexpected end"},
      {"message shorter than its body", hex("00 00 00 03 02 03 61"),
       "invalid message: unexpected end"},
      {"bad body", hex("00 00 00 02 0A 00"), "invalid message: variant out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result must not depend on how the stream splits its bytes, so each case runs with single
    // bytes and with reads as large as the buffer allows.
    for (std::size_t chunk : {std::size_t{1}, SIZE_MAX}) {
      MemoryReader reader(c.stream, chunk);
      auto read = read_all<Request>(reader);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(), c.error);
    }
    // The buffer decoder agrees with the stream reader.
    auto decoded = decode_frame<Request>(c.stream);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), c.error);
  }
}

TEST(Frame, ExtraBytesInsideTheBodyAreIgnored) {
  // The body is 06 01 02 03: ListShares needs only the 06, and the other three bytes are dropped
  // with the frame. The last five bytes lie outside it.
  Bytes stream = hex("00 00 00 04 06 01 02 03 02 03 61 2F 62");
  MemoryReader reader(stream);
  EXPECT_EQ(read_all<Request>(reader), Request{Request::ListShares{}});
  EXPECT_EQ(reader.rest(), hex("02 03 61 2F 62"));

  auto decoded = decode_frame<Request>(stream);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->message, Request{Request::ListShares{}});
  // Four header bytes plus the full body of four, ignored bytes included, so skipping frame_size
  // bytes lands on the next frame.
  EXPECT_EQ(decoded->frame_size, 8u);
}

// The reader may not read ahead: bytes taken beyond the frame would be lost to whoever reads the
// raw tail. A chunk of 3 also splits the 4-byte header over two reads.
TEST(Frame, RawTailStaysOnTheStream) {
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    MemoryWriter writer;
    ASSERT_TRUE(write(writer, Response::Data{5}));
    writer.data.insert(writer.data.end(), {'h', 'e', 'l', 'l', 'o'});
    MemoryReader reader(writer.data, chunk);
    EXPECT_EQ(read_all<Response>(reader), Response{Response::Data{5}});
    EXPECT_EQ(reader.rest(), (Bytes{'h', 'e', 'l', 'l', 'o'}));

    Bytes hash(32, 7);
    // The length 0x23 is 35: one variant byte, 32 of hash, the len 02 and the bool 01. AA BB is
    // the raw tail of two bytes and isn't counted in the frame.
    Bytes index = concat({hex("00 00 00 23 09"), hash, hex("02 01 AA BB")});
    MemoryReader index_reader(index, chunk);
    auto read = read_all<Response>(index_reader);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::get<Response::Index>(read->body).len, 2u);
    EXPECT_EQ(index_reader.rest(), hex("AA BB"));
  }
  MemoryWriter empty;
  ASSERT_TRUE(write(empty, Response::Data{0}));
  EXPECT_EQ(empty.data, hex("00 00 00 02 03 00"));
}

TEST(Frame, StreamErrorsPassThrough) {
  Bytes stream = hex("00 00 00 05 02 03 61 2F 62");
  // The failures fall before the header, inside it, between header and body, and inside the body.
  // The stream's own error must come out each time, not "unexpected end of file" or "truncated
  // message".
  for (std::size_t at : {0, 2, 4, 6}) {
    SCOPED_TRACE(at);
    MemoryReader reader(stream);
    reader.fail_at = at;
    EXPECT_EQ(read_all<Request>(reader).error().text(), "connection reset");
  }
  for (std::size_t at : {0, 1}) {
    SCOPED_TRACE(at);
    MemoryWriter writer;
    writer.fail_on_write = at;
    EXPECT_EQ(write(writer, Request::ListShares{}).error().text(), "stream reset");
  }
}

}  // namespace
}  // namespace ombrik::proto
