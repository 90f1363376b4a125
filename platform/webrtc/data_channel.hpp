// A WebRTC data channel as the engine uses it: the events the remote side causes, and sending
// binary messages. Every call is made from tasks of the asynchronous runtime; the stack's own
// threads only ever queue events, so no caller code runs on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"

namespace ombrik::webrtc {

// The text of an operation on a channel that can no longer carry messages.
inline constexpr std::string_view kChannelClosed = "data channel closed";

struct ChannelEvent {
  enum class Kind {
    kMessage,  // a message of the remote side
    kClose,    // the channel closed
    kOther,    // opened, buffered amount low, an error report, ...
    kEnd,      // no event will ever come again
  };
  Kind kind = Kind::kOther;
  // kMessage: the message's bytes, whether it was sent as text, and its length. `dropped`: its
  // bytes were not kept (it was longer than the channel's message limit, or it arrived while
  // messages already waiting held that many bytes), so `data` is empty. GStreamer hands a text
  // message on as a C string: its bytes end before its first NUL character, if it has one.
  std::vector<std::uint8_t> data;
  bool text = false;
  bool dropped = false;
  std::size_t size = 0;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  // The next event, in the order they happened; kEnd, again and again, once the channel and its
  // peer connection are gone. Throws operation_aborted when the waiting task is cancelled, and
  // then loses no event.
  virtual async::Task<ChannelEvent> next_event() = 0;

  // Queues `message` as one binary message (1 byte or more) and returns once the stack took it,
  // waiting while much more than a message is buffered. Fails with kChannelClosed once the
  // channel is closing or closed (whichever side began it), else with the stack's text.
  virtual async::Task<Result<>> send(std::vector<std::uint8_t> message) = 0;

  // Bytes queued and not yet handed to the network; fails once the channel is gone.
  virtual Result<std::uint64_t> buffered_amount() = 0;

  // Closes the channel and returns once it is closed (at once if it already was). Fails with the
  // stack's text when closing cannot start.
  virtual async::Task<Result<>> close() = 0;
};

using DataChannelPtr = std::shared_ptr<DataChannel>;

}  // namespace ombrik::webrtc
