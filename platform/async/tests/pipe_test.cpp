/*
 * Checks the in-memory pipe from both ends: byte order, bounded buffering, end of stream, failed
 * writes and cancelled reads. Each test runs one coroutine to its end with block_on. Where a write
 * has to wait for room, the writer moves into a TaskSet task, the test body reads or drops the
 * reader meanwhile, and join_next then hands back the write's result.
 */
#include "platform/async/pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <numeric>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/stream.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/tests/test_util.hpp"
#include "platform/async/time.hpp"

namespace ombrik::async {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::settle;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // The `i / 256` term shifts each 256-byte block, so blocks next to each other differ: index 0
  // gives 0, index 256 gives 7937, which is 1 as a byte.
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  return v;
}

class PipeTest : public ::testing::Test {
 protected:
  Runtime rt_{testing::small_runtime()};
};

// The reader sees the end after every byte, whether the writer finished or was dropped.
TEST_F(PipeTest, ReaderSeesEndOfStreamAfterTheBytes) {
  for (bool finish : {true, false}) {
    SCOPED_TRACE(finish ? "finished" : "dropped");
    rt_.block_on([](bool finish) -> Task<> {
      auto [writer, reader] = pipe(64);
      auto data = pattern(40);
      // 40 bytes fit into the 64-byte pipe, so this write completes although nobody reads yet.
      CO_ASSERT(co_await writer.write_all(data));
      if (finish) {
        CO_ASSERT(co_await writer.finish());
      } else {
        auto gone = std::move(writer);
      }
      auto all = co_await read_to_end(reader, 1000);
      CO_ASSERT(all.has_value());
      EXPECT_EQ(*all, data);
      std::uint8_t one[1];
      // 99 stands in for an error, so a failed read cannot pass as the end.
      EXPECT_EQ((co_await reader.read_some(one)).value_or(99), 0u);  // stays at the end
    }(finish));
  }
}

// A 100-byte write into an 8-byte pipe waits for the reader, never holding more than 8 bytes.
TEST_F(PipeTest, WriterWaitsWhileThePipeIsFull) {
  rt_.block_on([]() -> Task<> {
    auto [writer, reader] = pipe(8);
    auto data = pattern(100);
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<Result<>> tasks(ex);
    // The task owns the writer and never calls finish(); the read loop below ends because `w` is
    // destroyed with the task.
    tasks.spawn([](PipeWriter w, std::vector<std::uint8_t> d) -> Task<Result<>> {
      co_return co_await w.write_all(d);
    }(std::move(writer), data));
    CO_ASSERT(co_await eventually([&] { return reader.available() == 8; }));
    // Looks again after a pause, to catch a writer that runs past the capacity.
    co_await settle();
    EXPECT_EQ(reader.available(), 8u);
    EXPECT_FALSE(tasks.try_join_next().has_value());  // still writing

    std::vector<std::uint8_t> got;
    std::uint8_t chunk[3];
    for (;;) {
      auto n = co_await reader.read_some(chunk);
      CO_ASSERT(n.has_value());
      if (*n == 0)
        break;
      EXPECT_LE(reader.available(), 8u);
      got.insert(got.end(), chunk, chunk + *n);
    }
    EXPECT_EQ(got, data);
    auto wrote = co_await tasks.join_next();
    // Three layers: a task was there, it ended without cancellation or exception, and its write
    // succeeded.
    CO_ASSERT(wrote && wrote->has_value());
    EXPECT_TRUE(**wrote);
  }());
}

TEST_F(PipeTest, WritesFailOnceTheReaderIsGone) {
  rt_.block_on([]() -> Task<> {
    {
      auto [writer, reader] = pipe(4);
      { auto gone = std::move(reader); }
      // One byte would fit into the 4, so the failure comes from the missing reader, not from lack
      // of room.
      auto r = co_await writer.write_all(pattern(1));
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().text(), "broken pipe");
    }
    {
      // A writer already waiting for room is woken with the failure.
      auto [writer, reader] = pipe(4);
      auto ex = co_await boost::asio::this_coro::executor;
      TaskSet<Result<>> tasks(ex);
      tasks.spawn([](PipeWriter w) -> Task<Result<>> {
        co_return co_await w.write_all(pattern(10));
      }(std::move(writer)));
      // 4 of the 10 bytes are buffered, so the write cannot complete before the reader goes.
      CO_ASSERT(co_await eventually([&] { return reader.available() == 4; }));
      { auto gone = std::move(reader); }
      auto r = co_await tasks.join_next();
      // The task itself ends normally; the failure is in the Result it returned.
      CO_ASSERT(r && r->has_value() && !**r);
      EXPECT_EQ((*r)->error().text(), "broken pipe");
    }
    {
      // The reader stays alive here, so only the earlier finish() can make the write fail.
      auto [writer, reader] = pipe(4);
      (void)co_await writer.finish();
      auto r = co_await writer.write_all(pattern(1));
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().text(), "write after finish");
    }
  }());
}

TEST_F(PipeTest, ReadExactStopsAtTheEnd) {
  rt_.block_on([]() -> Task<> {
    auto [writer, reader] = pipe(16);
    CO_ASSERT(co_await writer.write_all(pattern(3)));
    (void)co_await writer.finish();
    // One byte more than was written: after 3 bytes a single one is still wanted when read_some
    // returns 0.
    std::uint8_t buf[4];
    auto r = co_await read_exact(reader, buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().text(), kUnexpectedEof);
  }());
}

// A read cancelled while waiting leaves the pipe as it was.
TEST_F(PipeTest, CancelledReadTakesNothing) {
  rt_.block_on([]() -> Task<> {
    auto [writer, reader] = pipe(16);
    std::uint8_t buf[8];
    // Nothing has been written, so only the timeout can end this read.
    auto waited = co_await timeout(1ms, reader.read_some(buf));
    EXPECT_FALSE(waited.has_value());
    CO_ASSERT(co_await writer.write_all(pattern(5)));
    auto n = co_await reader.read_some(buf);
    // All five bytes must reach this read; a leftover of the cancelled one could have taken them.
    EXPECT_EQ(n.value_or(0), 5u);
  }());
}

// A megabyte across threads through a small buffer, in uneven pieces on both sides.
TEST_F(PipeTest, LargeTransferKeepsEveryByteInOrder) {
  rt_.block_on([]() -> Task<> {
    auto [writer, reader] = pipe(4096);
    auto data = pattern(1 << 20);
    auto ex = co_await boost::asio::this_coro::executor;
    TaskSet<Result<>> tasks(ex);
    tasks.spawn([](PipeWriter w, const std::vector<std::uint8_t>& d) -> Task<Result<>> {
      std::size_t at = 0, step = 1;
      while (at < d.size()) {
        std::size_t n = std::min(d.size() - at, step);
        auto r = co_await w.write_all(std::span(d).subspan(at, n));
        if (!r)
          co_return r;
        at += n;
        // Piece sizes run 1, 8, 57, 400, 2801, 9601 and stay within 1 to 10007, so some exceed the
        // 4096-byte pipe and must wait for the reader midway.
        step = step * 7 % 10007 + 1;
      }
      co_return co_await w.finish();
    }(std::move(writer), data));
    // The limit is twice the data, so it cannot cut the transfer short.
    auto got = co_await read_to_end(reader, 2 << 20);
    CO_ASSERT(got.has_value());
    EXPECT_TRUE(*got == data);
    auto wrote = co_await tasks.join_next();
    CO_ASSERT(wrote && wrote->has_value());
    EXPECT_TRUE(**wrote);
  }());
}

}  // namespace
}  // namespace ombrik::async
