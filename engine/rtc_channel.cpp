/*
 * Serves one share request on each WebRTC data channel that a guest opens. RtcHandler takes the
 * stack's callbacks: the end of gathering wakes the waiting answer_offer, and a new channel gets
 * its own task while places remain. That task decodes the first message as the request, then runs
 * two coroutines joined by a bounded pipe: one handles the request and writes the response, the
 * other moves the bytes to the channel. Both are raced against the channel's close. The count of
 * served channels is shared by the handler and its tasks, and a place is given back when its task
 * ends.
 */
#include "engine/rtc_channel.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <utility>

#include "platform/async/race.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {

using Kind = webrtc::ChannelEvent::Kind;

namespace {

std::shared_ptr<spdlog::logger> rtc_log() {
  return log::logger("ombrik_engine::rtc");
}

// The request in the first message of a channel.
Result<proto::Request> first_request(const webrtc::ChannelEvent& message) {
  if (message.dropped) {
    return fail("invalid message",
                Error(fmt::format("message too large ({} bytes)", message.size)));
  }
  return proto::decode_message<proto::Request>(message.data);
}

// The request handling's side of a channel: its end of the pipe is released when it returns.
async::Task<Result<>> answer_into(const proto::Request& request, async::PipeWriter writer,
                                  const SessionContext& context) {
  // The result is kept until the pipe is finished, even after a failure: channel_writer would
  // otherwise go on waiting for data. The outcome of finishing is ignored because the handling's
  // own result is the one that counts.
  auto handled = co_await handle_share_request(request, writer, context);
  (void)co_await writer.finish();
  co_return handled;
}

// Reads the channel's events until it closes or they end, discarding messages.
async::Task<> watch_channel(webrtc::DataChannel& channel) {
  // Starts once serve_data_channel has taken the first message, so the two loops never compete for
  // events.
  for (;;) {
    auto event = co_await channel.next_event();
    if (event.kind == Kind::kClose || event.kind == Kind::kEnd)
      co_return;
  }
}

// Closes a channel that will not be served.
async::Task<> refuse_channel(webrtc::DataChannelPtr channel) {
  (void)co_await channel->close();
}

// Serves a channel and then gives its place back.
async::Task<> serve_counted(SessionContext context, webrtc::DataChannelPtr channel,
                            RtcOptions options, std::shared_ptr<std::atomic<std::size_t>> serving) {
  // A destructor gives the place back, so this also happens when serving throws or the coroutine
  // is destroyed while suspended. `serving` is held by value, which keeps the counter alive if the
  // handler goes first.
  struct Release {
    std::atomic<std::size_t>& count;
    ~Release() { --count; }
  } release{*serving};
  co_await serve_data_channel(std::move(context), std::move(channel), options);
}

}  // namespace

RtcHandler::RtcHandler(SessionContext context, async::Sender<std::monostate> gathered,
                       async::Executor executor, RtcOptions options)
    : context_(std::move(context)),
      gathered_(std::move(gathered)),
      executor_(std::move(executor)),
      options_(options),
      serving_(std::make_shared<std::atomic<std::size_t>>(0)) {}

void RtcHandler::on_gathering_state(webrtc::GatheringState state) {
  // A full signal or one nobody awaits any more is left as it is.
  if (state == webrtc::GatheringState::kComplete)
    (void)gathered_.try_send(std::monostate{});
}

void RtcHandler::on_connection_state(webrtc::ConnectionState state) {
  rtc_log()->info("WebRTC : {}", webrtc::connection_state_name(state));
}

void RtcHandler::on_data_channel(webrtc::DataChannelPtr channel) {
  // Adding before testing keeps simultaneous callbacks from sharing the last place. fetch_add
  // gives the previous count: with a limit of 64, the 64th channel sees 63 and is served, the 65th
  // sees 64, undoes its increment and is refused.
  if (serving_->fetch_add(1) >= options_.max_channels) {
    --*serving_;
    rtc_log()->warn("WebRTC : too many data channels on one peer connection, channel closed");
    // Closing is a coroutine and this callback cannot await, so it runs as a task of its own.
    async::spawn(executor_, refuse_channel(std::move(channel)));
    return;
  }
  // The task gets copies of the context and options and so does not depend on the handler's
  // lifetime.
  async::spawn(executor_, serve_counted(context_, std::move(channel), options_, serving_));
}

// Picks the one result to report when both sides may have failed, since a failure of the writer
// usually makes the handling fail too.
Result<> service_outcome(const ChannelService& service) {
  // A broken pipe in the handling is the echo of channel_writer releasing its reader, not a cause
  // of its own.
  const bool only_broken =
      service.handling || service.handling.error().message() == async::kBrokenPipe;
  // A writer stopped by the channel's close: the channel closed first, which is no failure.
  if (!service.writer && service.writer.error().message() == webrtc::kChannelClosed && only_broken)
    return Result<>{};
  // For example, a failed send followed by a broken pipe reports the send's error.
  if (!service.writer && only_broken)
    return service.writer;
  // Any other handling error comes before the writer's, even when both failed.
  if (!service.handling)
    return service.handling;
  return service.writer;
}

async::Task<> serve_data_channel(SessionContext context, webrtc::DataChannelPtr channel,
                                 RtcOptions options) {
  webrtc::ChannelEvent first;
  // Events other than a message, a close or an end are skipped while waiting for the request.
  for (;;) {
    auto event = co_await channel->next_event();
    if (event.kind == Kind::kClose || event.kind == Kind::kEnd)
      co_return;
    if (event.kind == Kind::kMessage) {
      first = std::move(event);
      break;
    }
  }
  auto request = first_request(first);
  if (!request) {
    rtc_log()->warn("WebRTC : {}", log_escape(request.error().text()));
    co_return;
  }
  // The pipe's bounded size makes the handling wait when the channel is slower than the source.
  auto [writer, reader] = async::pipe(kChannelPipe);
  auto served = co_await serve_until_closed(*request, context, *channel, std::move(writer),
                                            std::move(reader), options);
  // Empty when the channel closed or ended before the session finished: there is no outcome to
  // log.
  if (!served)
    co_return;
  if (auto outcome = service_outcome(*served); !outcome)
    rtc_log()->warn("WebRTC : {}", log_escape(outcome.error().text()));
}

// The request, context and channel are references used across suspensions; serve_data_channel
// keeps them alive in its frame while it awaits this.
async::Task<std::optional<ChannelService>> serve_until_closed(
    const proto::Request& request, const SessionContext& context, webrtc::DataChannel& channel,
    async::PipeWriter writer, async::PipeReader reader, RtcOptions options) {
  auto raced =
      co_await async::race(share_session_webrtc(request, std::move(writer), std::move(reader),
                                                channel, context, options),
                           watch_channel(channel));
  // Index 0 is the session, the first task given to the race; otherwise the watcher saw the
  // channel close.
  if (raced.winner == 0 && raced.first)
    co_return std::move(*raced.first);
  co_return std::nullopt;
}

async::Task<ChannelService> share_session_webrtc(const proto::Request& request,
                                                 async::PipeWriter writer, async::PipeReader reader,
                                                 webrtc::DataChannel& channel,
                                                 const SessionContext& context,
                                                 RtcOptions options) {
  namespace asio = boost::asio;
  namespace ex = boost::asio::experimental;
  // Both run on this task's executor, interleaved at their waits; cancelling this task cancels
  // both.
  auto executor = co_await asio::this_coro::executor;
  // Deferred operations start only when the group is launched below, so neither side runs before
  // the other is ready.
  auto handling =
      asio::co_spawn(executor, answer_into(request, std::move(writer), context), asio::deferred);
  auto moving =
      asio::co_spawn(executor, channel_writer(std::move(reader), channel, options), asio::deferred);
  // wait_for_all does not cancel one side when the other ends, so each must release the other
  // through the pipe: finishing the writer ends the reads, and dropping the reader fails the
  // writes.
  auto [order, handling_error, handled, writer_error, written] =
      co_await ex::make_parallel_group(std::move(handling), std::move(moving))
          .async_wait(ex::wait_for_all(), asio::use_awaitable);
  (void)order;
  // Expected failures travel as Result values; these pointers hold exceptions thrown by the
  // coroutines, and the handling's is rethrown first.
  if (handling_error)
    std::rethrow_exception(handling_error);
  if (writer_error)
    std::rethrow_exception(writer_error);
  co_return ChannelService{std::move(handled), std::move(written)};
}

async::Task<Result<>> channel_writer(async::PipeReader reader, webrtc::DataChannel& channel,
                                     RtcOptions options) {
  // Optional so that the reader can be released before the coroutine ends, notably before the wait
  // for draining.
  std::optional<async::PipeReader> source(std::move(reader));
  // One buffer for every read; each message is a copy of what one read gave.
  std::vector<std::uint8_t> buffer(kChannelMessage);
  for (;;) {
    auto got = co_await source->read_some(buffer);
    if (!got)
      co_return std::unexpected(got.error());
    // Zero bytes mark the end of the response, after answer_into finished the pipe.
    if (*got == 0)
      break;
    // Sized to what was read: a read of 100 bytes gives a message of 100, not a full buffer.
    std::vector<std::uint8_t> message(buffer.begin(),
                                      buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    if (auto sent = co_await channel.send(std::move(message)); !sent) {
      // The request handling's next write now fails instead of waiting for room.
      source.reset();
      co_return sent;
    }
  }
  source.reset();
  // Reaching the limit is no error: the channel closes anyway.
  (void)co_await async::timeout(options.drain_limit, wait_drained(channel, options.drain_poll));
  // Comes after the drain so that bytes already accepted by send get time to leave; a failure to
  // close becomes the writer's result.
  co_return co_await channel.close();
}

// Has no limit of its own: the caller's timeout ends it if the buffer never empties.
async::Task<> wait_drained(webrtc::DataChannel& channel, std::chrono::milliseconds poll) {
  for (;;) {
    auto amount = channel.buffered_amount();
    // An unavailable amount ends the wait just as an empty buffer does.
    if (!amount || *amount == 0)
      co_return;
    co_await async::sleep(poll);
  }
}

}  // namespace ombrik::engine
