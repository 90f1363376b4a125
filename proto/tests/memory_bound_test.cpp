// Forged counts and lengths: what a decoder allocates is bounded by the bytes it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "proto/frame.hpp"
#include "proto/response.hpp"
#include "proto/tests/bytes.hpp"
#include "proto/tests/memory_stream.hpp"

namespace {

// The largest single allocation since the last reset, while tracking is on.
std::atomic<bool> tracking{false};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t size) {
  if (tracking.load(std::memory_order_relaxed)) {
    std::size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size))
    return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

namespace ombrik::proto {
namespace {

using testing::Bytes;
using testing::concat;
using testing::hex;

// The largest allocation that `body` makes.
template <class F>
std::size_t largest_allocation(F&& body) {
  largest = 0;
  tracking = true;
  body();
  tracking = false;
  return largest;
}

TEST(MemoryBound, ForgedListCountReservesNothingBeyondTheInput) {
  struct Case {
    std::string name;
    Bytes body;
  };
  const Case cases[] = {
      {"Entries of 1,000,000 in 20 bytes", concat({hex("01 C0 84 3D"), Bytes(16, 0)})},
      {"Shares of 2^64-1", concat({hex("07 FF FF FF FF FF FF FF FF FF 01"), Bytes(8, 0)})},
      {"Blob groups of 2^32", concat({hex("0B"), Bytes(32, 0), hex("01 80 80 80 80 10 00")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t most = largest_allocation(
        [&] { EXPECT_EQ(decode_response(c.body).error(), DecodeError::kUnexpectedEnd); });
    EXPECT_LT(most, 4096u);
  }
}

TEST(MemoryBound, ListReservationIsCappedAtOneMebibyte) {
  // 400,000 texts announced and as many bytes present, but the first text is bad: reserving
  // room for all of them would take 400,000 strings at once.
  Bytes body = concat({hex("80 B5 18 01 FF"), Bytes(400'000, 0)});
  ASSERT_GT(400'000 * sizeof(std::string), 4 * kMaxListReserveBytes);
  std::size_t most = largest_allocation([&] {
    Decoder in(body);
    auto texts = in.list<std::string>([](Decoder& d) { return d.text(); });
    EXPECT_EQ(texts.error(), DecodeError::kBadUtf8);
  });
  EXPECT_LE(most, kMaxListReserveBytes);
}

TEST(MemoryBound, AnnouncedFrameLengthIsNotReservedAhead) {
  // 16 MiB announced, 10 bytes sent, then the stream ends.
  Bytes stream = concat({hex("01 00 00 00"), Bytes(10, 0)});
  std::size_t most = largest_allocation([&] {
    testing::MemoryReader reader(stream);
    auto read = testing::run(read_message<Response>(reader));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "truncated message");
  });
  EXPECT_LT(most, 1024u * 1024u);
}

}  // namespace
}  // namespace ombrik::proto
