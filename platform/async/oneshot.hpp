// One-shot replies: a sender that delivers at most one value to one receiver.
//
//   auto [reply, answer] = oneshot<Result<Entry>>();
//   co_await commands.send(Stat{path, std::move(reply)});
//   std::optional<Result<Entry>> r = co_await answer.recv();   // nullopt: the reply was dropped
//
// Both ends may live on any thread. Dropping the sender without sending wakes the receiver with
// nullopt; dropping the receiver makes a later send fail and wakes the sender's closed().
#pragma once

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/detail/wait_queue.hpp"
#include "platform/base/expected.hpp"

namespace ombrik::async {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct OneshotState final : Waitable {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitQueue receiver_waiters;
  WaitQueue closed_waiters;
};

}  // namespace detail

// Why try_recv gave nothing.
enum class TryRecvError {
  kEmpty,   // nothing yet, but a value may still come
  kClosed,  // nothing, and nothing will ever come
};

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value` and spends the sender. Gives the value back when the receiver is gone or
  // closed, or when this sender was already spent.
  std::expected<void, T> send(T value) {
    auto s = std::exchange(state_, nullptr);
    if (!s)
      return std::expected<void, T>(std::unexpect, std::move(value));
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(s->mu);
      s->sender_alive = false;
      if (!s->receiver_alive)
        return std::expected<void, T>(std::unexpect, std::move(value));
      s->value.emplace(std::move(value));
      s->receiver_waiters.take_all(wake);
    }
    detail::wake_all(wake);
    return {};
  }

  // True once the receiver is gone or closed (or this sender is spent): a value would be lost.
  bool is_closed() const {
    if (!state_)
      return true;
    std::lock_guard lock(state_->mu);
    return !state_->receiver_alive;
  }

  // Waits until the receiver is gone or closed, so that work nobody awaits any more can stop.
  // Returns at once for a spent sender. Throws operation_aborted when the waiting task is
  // cancelled.
  Task<> closed() {
    auto s = state_;
    if (!s)
      co_return;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (!s->receiver_alive)
          co_return;
      }
      co_await detail::park(s, s->closed_waiters, nullptr,
                            [&](auto&) { return !s->receiver_alive; });
    }
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  // Drops the sender without a value: the receiver learns that none will come.
  void release() {
    auto s = std::exchange(state_, nullptr);
    if (!s)
      return;
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(s->mu);
      s->sender_alive = false;
      s->receiver_waiters.take_all(wake);
    }
    detail::wake_all(wake);
  }

  // Null once spent or moved from.
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // Waits for the value; nullopt when the sender went without sending (or after close()).
  // Cancellation-safe: when the waiting task is cancelled this throws operation_aborted and a
  // value that arrived stays for the next recv(); a value is only taken by a recv() that returns.
  Task<std::optional<T>> recv() {
    auto s = state_;
    if (!s)
      co_return std::nullopt;
    for (;;) {
      detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
      std::optional<T> out;
      bool ended = false;
      {
        std::lock_guard lock(s->mu);
        if (s->value) {
          out = std::move(s->value);
          s->value.reset();
        } else if (!s->sender_alive || !s->receiver_alive) {
          ended = true;
        }
      }
      if (out || ended)
        co_return out;
      co_await detail::park(s, s->receiver_waiters, nullptr, [&](auto&) {
        return s->value.has_value() || !s->sender_alive || !s->receiver_alive;
      });
    }
  }

  // Takes the value if it is there.
  std::expected<T, TryRecvError> try_recv() {
    if (!state_)
      return std::unexpected(TryRecvError::kClosed);
    std::lock_guard lock(state_->mu);
    if (state_->value) {
      T v = std::move(*state_->value);
      state_->value.reset();
      return v;
    }
    if (!state_->sender_alive || !state_->receiver_alive) {
      return std::unexpected(TryRecvError::kClosed);
    }
    return std::unexpected(TryRecvError::kEmpty);
  }

  // Refuses any value from now on (a send fails and gives its value back); a value sent before
  // stays readable, and recv() without one returns nullopt.
  void close() {
    if (!state_)
      return;
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      state_->closed_waiters.take_all(wake);
      state_->receiver_waiters.take_all(wake);
    }
    detail::wake_all(wake);
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void release() {
    auto s = std::exchange(state_, nullptr);
    if (!s)
      return;
    std::optional<T> dropped;  // destroyed after the lock: it may hold other channels' ends
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(s->mu);
      s->receiver_alive = false;
      dropped = std::move(s->value);
      s->value.reset();
      s->closed_waiters.take_all(wake);
      s->receiver_waiters.take_all(wake);
    }
    detail::wake_all(wake);
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A connected sender and receiver.
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace ombrik::async
