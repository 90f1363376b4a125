/*
 * Queues channel events with one bound on their count and another on the message bytes waiting. A
 * message's bytes are reserved in an atomic counter before it is sent, and given back when the
 * reader takes it or the send fails. A mutex guards the sender, which ending the queue removes.
 */
#include "platform/webrtc/channel_events.hpp"

#include <utility>

namespace ombrik::webrtc {

ChannelEvents::ChannelEvents(std::size_t max_message, std::size_t capacity)
    : ChannelEvents(max_message, async::channel<ChannelEvent>(capacity)) {}

ChannelEvents::ChannelEvents(std::size_t max_message, Ends ends)
    : max_message_(max_message), tx_(std::move(ends.first)), rx_(std::move(ends.second)) {}

void ChannelEvents::push_message(const std::uint8_t* data, std::size_t size, bool text) {
  ChannelEvent event;
  event.kind = ChannelEvent::Kind::kMessage;
  event.text = text;
  event.size = size;
  bool keep = max_message_ == 0 || size <= max_message_;
  if (keep && max_message_ != 0) {
    // Reserves the bytes unless the waiting messages would then hold more than the limit.
    std::size_t queued = queued_bytes_.load(std::memory_order_relaxed);
    do {
      // With a limit of 100 and 60 bytes waiting, a message of 50 is over: its event goes on
      // without the bytes, its size still 50.
      if (queued + size > max_message_) {
        keep = false;
        break;
      }
    } while (!queued_bytes_.compare_exchange_weak(queued, queued + size));
  } else if (keep) {
    queued_bytes_.fetch_add(size);
  }
  if (keep) {
    if (size > 0)
      event.data.assign(data, data + size);
  } else {
    event.dropped = true;
  }
  send(std::move(event));
}

void ChannelEvents::push(ChannelEvent::Kind kind) {
  ChannelEvent event;
  event.kind = kind;
  send(std::move(event));
}

void ChannelEvents::send(ChannelEvent event) {
  // Read before the move below, which may empty the event.
  std::size_t bytes = event.data.size();
  std::lock_guard lock(mu_);
  if (!tx_ || !tx_->try_send(std::move(event)))
    queued_bytes_.fetch_sub(bytes);
}

void ChannelEvents::end() {
  // Declared outside the locked block so that the sender is destroyed after mu_ is released.
  std::optional<async::Sender<ChannelEvent>> last;
  {
    std::lock_guard lock(mu_);
    last.swap(tx_);
  }
}

async::Task<ChannelEvent> ChannelEvents::next() {
  auto event = co_await rx_.recv();
  if (!event) {
    ChannelEvent end;
    end.kind = ChannelEvent::Kind::kEnd;
    co_return end;
  }
  queued_bytes_.fetch_sub(event->data.size());
  co_return std::move(*event);
}

}  // namespace ombrik::webrtc
