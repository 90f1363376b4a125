// Helpers shared by the tests of this folder.
#pragma once

#include <chrono>
#include <functional>

#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"

// ASSERT_TRUE for coroutines returning Task<>: gtest's own ASSERT_* use `return`.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace ombrik::async::testing {

inline RuntimeOptions small_runtime() {
  return RuntimeOptions{.worker_threads = 4, .blocking_threads = 2};
}

// Polls `pred` every millisecond until it holds or about five seconds passed; returns it.
// For conditions that another thread brings about; a test never sleeps on a fixed time.
inline Task<bool> eventually(std::function<bool()> pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred())
      co_return true;
    co_await sleep(std::chrono::milliseconds(1));
  }
  co_return pred();
}

// Gives other tasks time to act, for checks that something does NOT happen.
inline Task<> settle() {
  for (int i = 0; i < 5; ++i) {
    co_await yield_now();
    co_await sleep(std::chrono::milliseconds(1));
  }
}

}  // namespace ombrik::async::testing
