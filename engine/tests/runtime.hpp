// The runtime the engine tests run their tasks on, and an in-memory byte sink.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/async/stream.hpp"

namespace ombrik::engine::testing {

inline async::Runtime& runtime() {
  static async::Runtime rt({.worker_threads = 4, .blocking_threads = 4});
  return rt;
}

// Runs `task` on the test runtime and waits for its result.
template <class T>
T run(async::Task<T> task) {
  return runtime().block_on(std::move(task));
}

// Collects what is written. `on_write(n)` runs before the n-th write (from 0).
class CollectingWriter : public async::ByteWriter {
 public:
  std::vector<std::uint8_t> data;
  std::size_t writes = 0;
  bool finished = false;
  std::function<void(std::size_t)> on_write;

  async::Task<Result<>> write_all(std::span<const std::uint8_t> bytes) override {
    if (on_write)
      on_write(writes);
    ++writes;
    data.insert(data.end(), bytes.begin(), bytes.end());
    co_return Result<>{};
  }
  async::Task<Result<>> finish() override {
    finished = true;
    co_return Result<>{};
  }
  std::string text() const { return {data.begin(), data.end()}; }
};

}  // namespace ombrik::engine::testing
