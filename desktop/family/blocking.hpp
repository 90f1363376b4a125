// File work of the family tasks (saves that sync, registry updates) runs on the runtime's pool
// for blocking work, never on a worker thread.
#pragma once

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <type_traits>
#include <utility>

#include "platform/async/runtime.hpp"

namespace ombrik::desktop::family {

// Runs `f()` on the blocking pool and gives its result. Work the pool never ran (the runtime is
// shutting down) unwinds the calling task as a cancellation does.
template <class F>
async::Task<std::invoke_result_t<F&>> blocking(F f) {
  using R = std::invoke_result_t<F&>;
  auto joined = co_await async::spawn_blocking(std::move(f));
  if (!joined) {
    if (joined.error().is_cancelled())
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    fatal("family file work failed: " + joined.error().what);
  }
  if constexpr (!std::is_void_v<R>)
    co_return std::move(*joined);
}

}  // namespace ombrik::desktop::family
