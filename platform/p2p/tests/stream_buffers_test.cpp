// The endpoint's per-stream byte buffers on their own, checked against a plain byte model.
#include "platform/p2p/detail/stream_buffers.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <type_traits>

#include "platform/p2p/testing/handlers.hpp"

namespace ombrik::p2p::detail {
namespace {

using testing::pattern;
constexpr std::size_t kBlock = SendBuffer::kBlock;

// The bytes the vectors point at, back to back.
std::vector<std::uint8_t> gather(std::span<const ngtcp2_vec> vec) {
  std::vector<std::uint8_t> out;
  for (const auto& v : vec)
    out.insert(out.end(), v.base, v.base + v.len);
  return out;
}

// Every byte of the stream, by offset: what was appended.
std::vector<std::uint8_t> stream_bytes(std::size_t size) {
  return pattern(size, 3);
}

// Appends the stream's first bytes to `buffer` in pieces of the sizes given; gives the bytes.
template <class Buffer>
std::vector<std::uint8_t> append_pieces(Buffer& buffer, const std::vector<std::size_t>& pieces) {
  std::size_t total = 0;
  for (auto n : pieces)
    total += n;
  auto bytes = stream_bytes(total);
  std::size_t at = 0;
  for (auto n : pieces) {
    if constexpr (std::is_same_v<Buffer, SendBuffer>)
      buffer.append(std::span(bytes).subspan(at, n));
    else
      buffer.append(bytes.data() + at, n);
    at += n;
  }
  return bytes;
}

TEST(SendBuffer, UnsentBytesComeInOrderUpToTheVectorCount) {
  struct Case {
    std::vector<std::size_t> appends;
    std::size_t max_vectors;
    std::size_t expect_vectors;
    std::size_t expect_bytes;
  };
  const Case cases[] = {
      {{}, 16, 0, 0},
      {{0}, 16, 0, 0},
      {{5}, 16, 1, 5},
      {{kBlock}, 16, 1, kBlock},
      {{kBlock + 1}, 16, 2, kBlock + 1},
      // Appends that cross blocks give one vector per block, not per append.
      {{100, kBlock, 7}, 16, 2, kBlock + 107},
      {{3 * kBlock + 9}, 2, 2, 2 * kBlock},
      {{3 * kBlock + 9}, 1, 1, kBlock},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.appends.size() << " appends, " << c.max_vectors << " vectors");
    SendBuffer buffer;
    auto bytes = append_pieces(buffer, c.appends);
    EXPECT_EQ(buffer.end(), bytes.size());
    EXPECT_EQ(buffer.has_unsent(), !bytes.empty());
    std::vector<ngtcp2_vec> vec(c.max_vectors);
    auto count = buffer.unsent(vec.data(), vec.size());
    EXPECT_EQ(count, c.expect_vectors);
    auto got = gather(std::span(vec).first(count));
    EXPECT_EQ(got.size(), c.expect_bytes);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
  }
}

// Random appends, sends and acknowledgements against a model: the unsent vectors always show
// the next bytes, and bytes in flight stay where ngtcp2 was pointed at them however much is
// appended or acknowledged after them.
TEST(SendBuffer, BytesInFlightNeverMove) {
  std::mt19937 random(7);
  auto bytes = stream_bytes(64 * kBlock);
  SendBuffer buffer;
  // Vectors ngtcp2 got for bytes now in flight, with their stream offsets.
  std::deque<std::pair<std::uint64_t, ngtcp2_vec>> in_flight;
  for (int step = 0; step < 2000; ++step) {
    auto room = bytes.size() - buffer.end();
    auto n = std::min<std::size_t>(room, random() % (kBlock + kBlock / 2));
    buffer.append(std::span(bytes).subspan(buffer.end(), n));
    ASSERT_EQ(buffer.unacked(), buffer.end() - buffer.acked());

    std::array<ngtcp2_vec, 4> vec;
    auto count = buffer.unsent(vec.data(), vec.size());
    auto next = gather(std::span(vec).first(count));
    ASSERT_TRUE(std::equal(next.begin(), next.end(), bytes.begin() + buffer.sent()));
    if (count > 0) {
      // Sends part of the first vector, as a packet would.
      auto part = std::min<std::size_t>(vec[0].len, 1 + random() % 20000);
      in_flight.push_back({buffer.sent(), ngtcp2_vec{vec[0].base, part}});
      buffer.mark_sent(part);
    }
    if (random() % 3 == 0 && !in_flight.empty()) {
      auto upto = in_flight.front().first + in_flight.front().second.len;
      buffer.ack(upto);
      buffer.ack(upto / 2);  // an older acknowledgement changes nothing
      in_flight.pop_front();
      EXPECT_EQ(buffer.acked(), upto);
    }
    for (const auto& [offset, v] : in_flight)
      ASSERT_EQ(0, std::memcmp(v.base, bytes.data() + offset, v.len)) << "step " << step;
  }
  buffer.release();
  EXPECT_FALSE(buffer.has_unsent());
  EXPECT_EQ(buffer.unacked(), 0u);
  std::array<ngtcp2_vec, 1> none;
  EXPECT_EQ(buffer.unsent(none.data(), none.size()), 0u);
}

TEST(RecvBuffer, ReadsGiveTheBytesInTheOrderTheyCame) {
  struct Case {
    std::vector<std::size_t> appends;
    std::vector<std::size_t> reads;
  };
  const Case cases[] = {
      {{}, {10}},
      {{1}, {0, 1, 1}},
      {{kBlock}, {kBlock}},
      {{kBlock - 1, 2}, {kBlock, 1}},
      {{3 * kBlock + 5}, {kBlock - 1, 1, kBlock + 1, 10 * kBlock}},
      {{10, 20, 30}, {5, 50, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.appends.size() << " appends, " << c.reads.size() << " reads");
    RecvBuffer buffer;
    auto bytes = append_pieces(buffer, c.appends);
    auto total = bytes.size();
    EXPECT_EQ(buffer.size(), total);
    std::size_t taken = 0;
    for (auto n : c.reads) {
      std::vector<std::uint8_t> out(n);
      auto got = buffer.read(out);
      EXPECT_EQ(got, std::min(n, total - taken));
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(got),
                             bytes.begin() + static_cast<long>(taken)));
      taken += got;
      EXPECT_EQ(buffer.size(), total - taken);
    }
  }
}

TEST(RecvBuffer, RandomAppendsAndReadsMatchAQueue) {
  std::mt19937 random(11);
  auto source = stream_bytes(8 * kBlock);
  std::deque<std::uint8_t> model;
  RecvBuffer buffer;
  std::size_t at = 0;
  for (int step = 0; step < 3000; ++step) {
    if (random() % 2) {
      auto n = random() % (kBlock + 300);
      for (std::size_t i = 0; i < n; ++i) {
        model.push_back(source[at]);
        at = (at + 1) % source.size();
      }
      std::vector<std::uint8_t> piece(model.end() - static_cast<long>(n), model.end());
      buffer.append(piece.data(), piece.size());
    } else {
      std::vector<std::uint8_t> out(random() % (2 * kBlock));
      auto got = buffer.read(out);
      ASSERT_EQ(got, std::min(out.size(), model.size()));
      ASSERT_TRUE(std::equal(out.begin(), out.begin() + static_cast<long>(got), model.begin()));
      model.erase(model.begin(), model.begin() + static_cast<long>(got));
    }
    ASSERT_EQ(buffer.size(), model.size());
  }
  buffer.clear();
  EXPECT_EQ(buffer.size(), 0u);
  std::array<std::uint8_t, 4> out;
  EXPECT_EQ(buffer.read(out), 0u);
  // A cleared buffer takes bytes again.
  buffer.append(source.data(), 3);
  EXPECT_EQ(buffer.read(out), 3u);
}

}  // namespace
}  // namespace ombrik::p2p::detail
