// In-memory byte streams and a runner for the framing tests.
#pragma once

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/stream.hpp"

namespace ombrik::proto::testing {

// Hands out `data`, at most `chunk` bytes per read, then reports the end of the stream; or, with
// `fail_at`, fails with "connection reset" once that many bytes were read.
class MemoryReader : public async::ByteReader {
 public:
  explicit MemoryReader(std::vector<std::uint8_t> data, std::size_t chunk = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk) {}

  std::optional<std::size_t> fail_at;

  async::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    if (fail_at && pos_ >= *fail_at)
      co_return fail("connection reset");
    std::size_t n = std::min({buffer.size(), chunk_, data_.size() - pos_});
    if (fail_at)
      n = std::min(n, *fail_at - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    co_return n;
  }

  std::size_t position() const { return pos_; }
  // The bytes not read yet.
  std::vector<std::uint8_t> rest() const {
    return {data_.begin() + static_cast<std::ptrdiff_t>(pos_), data_.end()};
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t chunk_;  // the most one read hands out, to exercise short reads
  std::size_t pos_ = 0;
};

// Collects what is written; each write_all is also recorded as one call. With `fail_on_write`,
// that write (counting from 0) fails with "stream reset".
class MemoryWriter : public async::ByteWriter {
 public:
  std::vector<std::uint8_t> data;
  std::size_t writes = 0;
  bool finished = false;
  std::optional<std::size_t> fail_on_write;

  async::Task<Result<>> write_all(std::span<const std::uint8_t> bytes) override {
    if (fail_on_write && writes == *fail_on_write)
      co_return fail("stream reset");
    ++writes;
    data.insert(data.end(), bytes.begin(), bytes.end());
    co_return Result<>{};
  }
  async::Task<Result<>> finish() override {
    finished = true;
    co_return Result<>{};
  }
};

// Runs `task` to completion on a fresh io_context.
template <class T>
T run(async::Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> async::Task<void> { out.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

}  // namespace ombrik::proto::testing
