// Share requests over WebRTC data channels. A guest opens a data channel on a peer connection
// answered by answer_offer (engine/rtc.hpp) and sends the body of one Request, without the
// frame's length prefix, as its first message (text or binary: only the bytes count; later
// messages are ignored). The host answers with the byte stream a share stream would carry
// (Response frames, and for Data the file's bytes), cut into binary messages of 1 to
// kChannelMessage bytes at arbitrary points, waits until they have left, and closes the channel.
// The request runs with the rights, share and activity entry of the share connection that made
// the peer connection.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "engine/rtc.hpp"
#include "engine/session.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/pipe.hpp"
#include "platform/async/runtime.hpp"
#include "platform/webrtc/data_channel.hpp"
#include "platform/webrtc/peer_connection.hpp"
#include "proto/request.hpp"

namespace ombrik::engine {

// The pipe between a channel's request handling and its writer holds at most this many bytes.
inline constexpr std::size_t kChannelPipe = 262'144;
// The longest message the host sends on a channel; browsers accept 64 KiB from a peer that
// announces no larger size.
inline constexpr std::size_t kChannelMessage = 65'536;

// The event handler of one guest's peer connection: it signals the end of the ICE gathering to
// the offer being answered, logs the connection's states, and serves the data channels the
// guest opens, at most options.max_channels at a time (one more is closed at once, with a
// warning).
class RtcHandler : public webrtc::PeerConnectionHandler {
 public:
  // `gathered` gets an empty message when the gathering completes; channel tasks are started on
  // the runtime of `executor`.
  RtcHandler(SessionContext context, async::Sender<std::monostate> gathered,
             async::Executor executor, RtcOptions options = {});

  void on_gathering_state(webrtc::GatheringState state) override;
  void on_connection_state(webrtc::ConnectionState state) override;
  void on_data_channel(webrtc::DataChannelPtr channel) override;

 private:
  const SessionContext context_;
  async::Sender<std::monostate> gathered_;
  const async::Executor executor_;
  const RtcOptions options_;
  // The channels being served now; their tasks give their place back when they end.
  std::shared_ptr<std::atomic<std::size_t>> serving_;
};

// Serves one data channel: waits for its first message (a close or the end of its events first
// ends the task silently), decodes it as a Request ("invalid message" otherwise, or when it was
// longer than kMaxGuestMessage: logged, nothing sent, the channel no longer read), and answers it
// with serve_until_closed. A failure is logged at warning level as "WebRTC : " and its text.
async::Task<> serve_data_channel(SessionContext context, webrtc::DataChannelPtr channel,
                                 RtcOptions options = {});

// The outcomes of a request answered over a channel: of the request handling, and of the
// channel writer.
struct ChannelService {
  Result<> handling;
  Result<> writer;
};

// The error to log for `service`, if any: the handling's error, unless it only followed from the
// writer's failure (the writer released the pipe, so the handling's write found it broken); then
// the writer's, unless that is webrtc::kChannelClosed: the channel closed first, and that is
// no failure.
Result<> service_outcome(const ChannelService& service);

// Runs share_session_webrtc and, at the same time, reads the channel's events, discarding its
// messages, until it closes or its events end; the first to finish wins, the other is cancelled,
// and which is polled first is chosen at random each time. nullopt: the channel closed first.
// `request`, `context` and `channel` must outlive the task.
async::Task<std::optional<ChannelService>> serve_until_closed(
    const proto::Request& request, const SessionContext& context, webrtc::DataChannel& channel,
    async::PipeWriter writer, async::PipeReader reader, RtcOptions options = {});

// Answers `request` into the pipe's `writer` (released as soon as the handling returns) and, side
// by side, moves the pipe's bytes onto `channel` with channel_writer; returns once both ended.
async::Task<ChannelService> share_session_webrtc(const proto::Request& request,
                                                 async::PipeWriter writer, async::PipeReader reader,
                                                 webrtc::DataChannel& channel,
                                                 const SessionContext& context,
                                                 RtcOptions options = {});

// Reads `reader` up to kChannelMessage bytes at a time into one buffer and sends what each read
// gave as one binary message, until the end of the stream; then waits up to options.drain_limit
// for the channel's buffer to drain (no error when it does not) and closes the channel. A failed
// send or close is the error; a failed send also releases `reader`, so that the pipe's writer
// fails at once instead of waiting for room.
async::Task<Result<>> channel_writer(async::PipeReader reader, webrtc::DataChannel& channel,
                                     RtcOptions options = {});

// Returns once the channel's buffered amount is 0 or cannot be read, reading it every `poll`.
async::Task<> wait_drained(webrtc::DataChannel& channel, std::chrono::milliseconds poll);

}  // namespace ombrik::engine
