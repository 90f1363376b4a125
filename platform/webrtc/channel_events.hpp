// The queue between the stack's threads, which report what happens on a data channel, and the
// task that reads the channel's events. Pushing never waits, so a GStreamer thread is never
// held; what the queue cannot take is dropped, and the reader still learns of the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/async/channel.hpp"
#include "platform/webrtc/data_channel.hpp"

namespace ombrik::webrtc {

class ChannelEvents {
 public:
  // The events a queue holds at most.
  static constexpr std::size_t kCapacity = 256;

  // Messages longer than `max_message` bytes lose their bytes, and so does a message that would
  // make the waiting messages hold more than `max_message` bytes; 0: no limit on either.
  explicit ChannelEvents(std::size_t max_message, std::size_t capacity = kCapacity);

  // From any thread. Dropped when the queue is full or has ended.
  void push_message(const std::uint8_t* data, std::size_t size, bool text);
  void push(ChannelEvent::Kind kind);
  // No event comes after the ones queued: the reader gets kEnd once it has read them.
  void end();

  // The next event, kEnd once ended and read. One reader at a time; a cancelled wait throws
  // operation_aborted and leaves the event queued.
  async::Task<ChannelEvent> next();

 private:
  using Ends = std::pair<async::Sender<ChannelEvent>, async::Receiver<ChannelEvent>>;
  ChannelEvents(std::size_t max_message, Ends ends);
  void send(ChannelEvent event);

  const std::size_t max_message_;
  std::mutex mu_;
  // Reset by end(); guarded by mu_.
  std::optional<async::Sender<ChannelEvent>> tx_;
  async::Receiver<ChannelEvent> rx_;
  // The bytes of the messages queued and not yet read.
  std::atomic<std::size_t> queued_bytes_{0};
};

}  // namespace ombrik::webrtc
