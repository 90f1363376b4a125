// Bounded multi-producer, single-consumer channels: the request queues of the actors.
//
//   auto [tx, rx] = channel<Command>(100);
//   co_await tx.send(cmd);                 // waits for room; fails once the receiver is gone
//   tx.try_send(cmd);                      // never waits: full and closed are told apart
//   while (auto cmd = co_await rx.recv())  // nullopt once every sender is gone and all is read
//
// Values leave in the order they were accepted. Senders waiting for room are served first come,
// first served, and a try_send never overtakes them. Every end may be used from any thread; one
// receiver is meant to be read by one task at a time.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/async/detail/wait_queue.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/base/error.hpp"
#include "platform/base/expected.hpp"

namespace ombrik::async {

template <class T>
class Sender;
template <class T>
class WeakSender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

// The receiver is gone or closed; the value comes back.
template <class T>
struct SendError {
  T value;
};

enum class SendFailure {
  kFull,    // no room now; the receiver is still there
  kClosed,  // the receiver is gone or closed
};

// Why try_send refused; the value comes back.
template <class T>
struct TrySendError {
  SendFailure reason;
  T value;
};

namespace detail {

template <class T>
struct ChannelState final : Waitable {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  // Moves values of waiting senders into the room that is free, in their order of arrival.
  void admit_senders(std::vector<Waiter>& wake) {
    while (buffer.size() < capacity && !send_waiters.empty()) {
      Waiter w = send_waiters.pop_front();
      auto* slot = static_cast<std::optional<T>*>(w.data);
      buffer.push_back(std::move(**slot));
      slot->reset();
      wake.push_back(std::move(w));
    }
  }

  // Ends sending: waiting senders get their values back, closed() returns.
  void close(std::vector<Waiter>& wake) {
    closed = true;
    send_waiters.take_all(wake);
    closed_waiters.take_all(wake);
    receiver_waiters.take_all(wake);
  }

  const std::size_t capacity;
  std::deque<T> buffer;
  // Live Sender objects; the channel ends for the receiver when this reaches 0.
  std::size_t senders = 1;
  // The receiver is gone or called close(): every send fails from now on.
  bool closed = false;
  WaitQueue receiver_waiters;
  // Each waiter's data points at the std::optional<T> holding the value it wants to send.
  WaitQueue send_waiters;
  WaitQueue closed_waiters;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other)
      *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting while the channel is full. Fails, giving the value back, when the
  // receiver is gone or closed, also while waiting. When the waiting task is cancelled this
  // throws operation_aborted and the value is dropped, unless it had already been queued.
  Task<std::expected<void, SendError<T>>> send(T value) {
    auto s = state_;
    if (!s)
      fatal("send on a moved-from channel sender");
    std::optional<T> slot(std::move(value));
    auto try_now = [&](std::vector<detail::Waiter>& wake) {
      if (s->closed)
        return true;
      if (s->buffer.size() < s->capacity && s->send_waiters.empty()) {
        s->buffer.push_back(std::move(*slot));
        slot.reset();
        s->receiver_waiters.take_all(wake);
        return true;
      }
      return false;
    };
    std::vector<detail::Waiter> wake;
    bool done;
    {
      std::lock_guard lock(s->mu);
      done = try_now(wake);
    }
    detail::wake_all(wake);
    if (!done)
      co_await detail::park(s, s->send_waiters, &slot, try_now);
    // The receiver, or try_now, empties the slot when it takes the value.
    if (slot)
      co_return std::unexpected(SendError<T>{std::move(*slot)});
    co_return std::expected<void, SendError<T>>{};
  }

  // Queues `value` if there is room now and no sender is waiting for room.
  std::expected<void, TrySendError<T>> try_send(T value) {
    if (!state_)
      fatal("send on a moved-from channel sender");
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) {
        return std::unexpected(TrySendError<T>{SendFailure::kClosed, std::move(value)});
      }
      if (state_->buffer.size() >= state_->capacity || !state_->send_waiters.empty()) {
        return std::unexpected(TrySendError<T>{SendFailure::kFull, std::move(value)});
      }
      state_->buffer.push_back(std::move(value));
      state_->receiver_waiters.take_all(wake);
    }
    detail::wake_all(wake);
    return {};
  }

  // True once the receiver is gone or closed.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  // Waits until the receiver is gone or closed. Throws operation_aborted when the waiting task
  // is cancelled.
  Task<> closed() const {
    auto s = state_;
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (s->closed)
          co_return;
      }
      co_await detail::park(s, s->closed_waiters, nullptr, [&](auto&) { return s->closed; });
    }
  }

  // A handle that does not keep the channel open.
  WeakSender<T> downgrade() const { return WeakSender<T>(state_); }

  // True when both senders feed the same channel.
  bool same_channel(const Sender& other) const { return state_ == other.state_; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  friend class WeakSender<T>;
  // Adopts one count of `s->senders` taken by the caller.
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    auto s = std::exchange(state_, nullptr);
    if (!s)
      return;
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(s->mu);
      if (--s->senders == 0)
        s->receiver_waiters.take_all(wake);
    }
    detail::wake_all(wake);
  }

  // Null only when moved from.
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A sender that does not count: the channel closes for the receiver when the last Sender goes,
// whatever WeakSenders remain.
template <class T>
class WeakSender {
 public:
  // A full sender while at least one Sender still exists, otherwise nullopt.
  std::optional<Sender<T>> upgrade() const {
    auto s = state_.lock();
    if (!s)
      return std::nullopt;
    std::lock_guard lock(s->mu);
    if (s->senders == 0)
      return std::nullopt;
    ++s->senders;
    return Sender<T>(s);
  }

 private:
  friend class Sender<T>;
  explicit WeakSender(const std::shared_ptr<detail::ChannelState<T>>& s) : state_(s) {}

  std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  // Closes the channel and drops the values still queued.
  ~Receiver() { release(); }

  // Waits for the next value; nullopt once every sender is gone (or close() was called) and
  // every queued value was read.
  // Cancellation-safe: a value is taken from the channel only by a recv() that returns it. When
  // the waiting task is cancelled, before or after a value arrived, this throws
  // operation_aborted and the value stays first in the channel for the next recv().
  Task<std::optional<T>> recv() {
    auto s = state_;
    if (!s)
      fatal("recv on a moved-from channel receiver");
    for (;;) {
      detail::throw_if_cancelled(co_await boost::asio::this_coro::cancellation_state);
      std::optional<T> out;
      bool ended = false;
      std::vector<detail::Waiter> wake;
      {
        std::lock_guard lock(s->mu);
        if (!s->buffer.empty()) {
          out.emplace(std::move(s->buffer.front()));
          s->buffer.pop_front();
          s->admit_senders(wake);
        } else {
          ended = s->senders == 0 || s->closed;
        }
      }
      detail::wake_all(wake);
      if (out || ended)
        co_return out;
      co_await detail::park(s, s->receiver_waiters, nullptr, [&](auto&) {
        return !s->buffer.empty() || s->senders == 0 || s->closed;
      });
    }
  }

  // Takes the next value if one is queued.
  std::expected<T, TryRecvError> try_recv() {
    std::optional<T> out;
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(state_->mu);
      if (state_->buffer.empty()) {
        bool ended = state_->senders == 0 || state_->closed;
        return std::unexpected(ended ? TryRecvError::kClosed : TryRecvError::kEmpty);
      }
      out.emplace(std::move(state_->buffer.front()));
      state_->buffer.pop_front();
      state_->admit_senders(wake);
    }
    detail::wake_all(wake);
    return std::move(*out);
  }

  // Refuses new values (sends fail, closed() of the senders returns); values already queued
  // can still be received.
  void close() {
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(state_->mu);
      state_->close(wake);
    }
    detail::wake_all(wake);
  }

  // Values queued now.
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    auto s = std::exchange(state_, nullptr);
    if (!s)
      return;
    // Destroyed after the lock: values may hold other channels' ends (reply senders), whose
    // release must not run under this lock.
    std::deque<T> dropped;
    std::vector<detail::Waiter> wake;
    {
      std::lock_guard lock(s->mu);
      s->close(wake);
      dropped.swap(s->buffer);
    }
    detail::wake_all(wake);
  }

  // Null only when moved from.
  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (more than 0).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0)
    fatal("mpsc bounded channel requires buffer > 0");
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace ombrik::async
