// Running a task on another executor (a strand, say) and awaiting it from the calling task.
//
//   auto reply = co_await run_on(connection_strand, read_reply(conn));
//
// Cancelling the caller cancels the task: the cancellation is carried to the task's executor
// and delivered there. Asio's own forwarding for co_spawn keeps a plain pointer to a signal that
// lives in the caller's frame; when the task ends on its executor at the moment the caller is
// cancelled from another thread, the forwarded cancellation can run after that signal is gone.
// Here the signal is shared by everything that may still deliver to it.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "platform/async/stream.hpp"

namespace ombrik::async {

namespace detail {

// Clears a cancellation slot when the frame holding it ends.
class SlotClearer {
 public:
  explicit SlotClearer(boost::asio::cancellation_slot slot) : slot_(slot) {}
  SlotClearer(const SlotClearer&) = delete;
  SlotClearer& operator=(const SlotClearer&) = delete;
  ~SlotClearer() {
    if (slot_.is_connected())
      slot_.clear();
  }

 private:
  boost::asio::cancellation_slot slot_;
};

}  // namespace detail

// Runs `task` on `ex` and gives its result (or its exception) to the calling coroutine.
template <class T, class Ex>
Task<T> run_on(Ex ex, Task<T> task) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto state = co_await boost::asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected()) {
    outer.assign([signal, ex](boost::asio::cancellation_type type) {
      boost::asio::dispatch(ex, [signal, type] { signal->emit(type); });
    });
  }
  detail::SlotClearer clearer(outer);
  co_return co_await boost::asio::co_spawn(
      ex, std::move(task),
      boost::asio::bind_cancellation_slot(signal->slot(), boost::asio::use_awaitable));
}

}  // namespace ombrik::async
