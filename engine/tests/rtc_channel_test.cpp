// Share requests over data channels, against a double of the platform's channel: what the guest
// receives, when the channel closes, what is logged, and how the service ends when either side
// fails or leaves.
#include "engine/rtc_channel.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

#include "engine/tests/host_fixture.hpp"
#include "engine/tests/runtime.hpp"
#include "engine/tests/temp_dir.hpp"
#include "platform/async/time.hpp"
#include "platform/base/tests/log_capture.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {
namespace {

using namespace std::chrono_literals;
using ombrik::testing::LogCapture;
using proto::Request;
using proto::Response;
using ::testing::HasSubstr;
using testing::run;
using Kind = webrtc::ChannelEvent::Kind;

// A data channel whose events the test feeds and whose sends it records. A send can be made to
// fail, or to wait until released; the buffered amount is whatever `buffered` says.
class FakeChannel final : public webrtc::DataChannel {
 public:
  FakeChannel() {
    auto [tx, rx] = async::channel<webrtc::ChannelEvent>(1024);
    feed_.emplace(std::move(tx));
    events_.emplace(std::move(rx));
  }

  void message(std::vector<std::uint8_t> bytes, bool text = false) {
    webrtc::ChannelEvent e;
    e.kind = Kind::kMessage;
    e.size = bytes.size();
    e.data = std::move(bytes);
    e.text = text;
    (void)feed_->try_send(std::move(e));
  }
  void dropped_message(std::size_t size) {
    webrtc::ChannelEvent e;
    e.kind = Kind::kMessage;
    e.size = size;
    e.dropped = true;
    (void)feed_->try_send(std::move(e));
  }
  void event(Kind kind) {
    webrtc::ChannelEvent e;
    e.kind = kind;
    (void)feed_->try_send(std::move(e));
  }
  void end() { feed_.reset(); }

  async::Task<webrtc::ChannelEvent> next_event() override {
    auto e = co_await events_->recv();
    if (!e) {
      webrtc::ChannelEvent end;
      end.kind = Kind::kEnd;
      co_return end;
    }
    co_return std::move(*e);
  }

  async::Task<Result<>> send(std::vector<std::uint8_t> message) override {
    std::size_t n = sends++;
    if (fail_send_at && n >= *fail_send_at)
      co_return fail("send refused by the stack");
    while (hold_sends)
      co_await async::sleep(2ms);
    std::lock_guard lock(mu_);
    sent_.push_back(std::move(message));
    co_return Result<>{};
  }

  Result<std::uint64_t> buffered_amount() override {
    ++buffered_reads;
    if (buffered_fails)
      return fail("data channel closed");
    return buffered.load();
  }

  async::Task<Result<>> close() override {
    ++closes;
    co_return close_result;
  }

  std::vector<std::vector<std::uint8_t>> sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::uint8_t> joined() {
    std::vector<std::uint8_t> all;
    for (const auto& m : sent())
      all.insert(all.end(), m.begin(), m.end());
    return all;
  }

  std::optional<std::size_t> fail_send_at;
  std::atomic<bool> hold_sends{false};
  std::atomic<std::size_t> sends{0};
  std::atomic<std::uint64_t> buffered{0};
  std::atomic<bool> buffered_fails{false};
  std::atomic<int> buffered_reads{0};
  std::atomic<int> closes{0};
  Result<> close_result;

 private:
  std::optional<async::Sender<webrtc::ChannelEvent>> feed_;
  std::optional<async::Receiver<webrtc::ChannelEvent>> events_;
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> sent_;
};

std::vector<std::uint8_t> body_of(const Request& request) {
  return proto::encode_request(request);
}

class RtcChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    share_ = dir_ / "share";
    testing::write_file(share_ / "docs" / "a.txt", "alpha");
    testing::write_file(share_ / "big.bin", testing::pattern_bytes(kBig));
    activity_ = std::make_shared<Activity>();
    guard_.emplace(register_peer(activity_, "Grandma", "Holiday"));
    context_.root = *open_share_root(share_.string());
    context_.activity = activity_;
    context_.peer = guard_->id();
    context_.browse = true;
    context_.download = true;
    options_.drain_poll = 5ms;
    options_.drain_limit = 2s;
  }

  // Serves `channel` to its end, failing the test if that takes more than 20 seconds.
  void serve(const std::shared_ptr<FakeChannel>& channel) {
    auto done = run(async::timeout(20s, serve_data_channel(context_, channel, options_)));
    EXPECT_TRUE(done.has_value()) << "the channel's task did not end";
  }

  Request read_big(std::optional<std::uint64_t> len = {}) {
    auto v = stat_entry(*context_.root, "big.bin")->version;
    return Request(Request::Read{"big.bin", 0, len, v.size, v.mtime_ns});
  }

  static constexpr std::size_t kBig = 1024 * 1024 + 1;
  testing::TempDir dir_;
  std::filesystem::path share_;
  ActivityPtr activity_;
  std::optional<PeerGuard> guard_;
  SessionContext context_;
  RtcOptions options_;
  LogCapture log_{"ombrik_engine::rtc", "warn"};
};

// A List body, sent as binary or as text, is answered with exactly one Entries frame cut into
// messages, and then the channel is closed once. A second message is ignored.
TEST_F(RtcChannel, ListAnswersOneFrameThenCloses) {
  for (bool text : {false, true}) {
    SCOPED_TRACE(text ? "text" : "binary");
    auto channel = std::make_shared<FakeChannel>();
    channel->event(Kind::kOther);  // the channel opened
    channel->message(body_of(Request(Request::List{"docs"})), text);
    channel->message(body_of(Request(Request::List{""})));
    serve(channel);
    auto all = channel->joined();
    auto frame = proto::decode_frame<Response>(all);
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_EQ(frame->frame_size, all.size());
    auto* entries = std::get_if<Response::Entries>(&frame->message.body);
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(entries->entries.size(), 1u);
    EXPECT_EQ(entries->entries[0].name, "a.txt");
    EXPECT_EQ(channel->closes, 1);
    EXPECT_EQ(log_.count("WebRTC"), 0u) << log_.joined();
  }
}

// A Read streams Data{len} and the bytes in messages of at most kChannelMessage bytes; the file
// counts as sent under the guest's existing activity entry.
TEST_F(RtcChannel, ReadStreamsTheFileInBoundedMessages) {
  auto channel = std::make_shared<FakeChannel>();
  channel->message(body_of(read_big()));
  serve(channel);
  auto sent = channel->sent();
  std::size_t largest = 0;
  for (const auto& m : sent) {
    EXPECT_GE(m.size(), 1u);
    largest = std::max(largest, m.size());
  }
  EXPECT_EQ(largest, kChannelMessage);
  auto all = channel->joined();
  auto frame = proto::decode_frame<Response>(all);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  auto* data = std::get_if<Response::Data>(&frame->message.body);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->len, kBig);
  EXPECT_EQ(std::string(all.begin() + static_cast<std::ptrdiff_t>(frame->frame_size), all.end()),
            testing::pattern_bytes(kBig));
  EXPECT_EQ(channel->closes, 1);
  auto peers = activity_snapshot(*activity_);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].sent, kBig);
  EXPECT_EQ(activity_->files, 1u);
  auto recent = recent_sent(*activity_);
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0].invite, "Grandma");
  EXPECT_EQ(recent[0].path, "big.bin");
}

// What a channel answers with an Error frame (and then closes normally), and what it refuses
// without sending anything.
TEST_F(RtcChannel, RefusalsAndInvalidFirstMessages) {
  struct Case {
    const char* what;
    std::function<void(FakeChannel&)> feed;
    std::string error;  // the Error frame's text; empty: nothing is sent
    std::string logged;
  };
  std::vector<std::uint8_t> truncated = body_of(Request(Request::List{"docs"}));
  truncated.pop_back();
  const Case cases[] = {
      {"offer", [](FakeChannel& c) { c.message(body_of(Request(Request::Offer{"v=0"}))); },
       "signaling expected on the ovra connection", ""},
      {"hello",
       [](FakeChannel& c) {
         c.message(body_of(Request(Request::Hello{"id", "secret"})));
       },
       "already authenticated", ""},
      {"family request", [](FakeChannel& c) { c.message(body_of(Request(Request::ListShares{}))); },
       "permission denied", ""},
      {"empty", [](FakeChannel& c) { c.message({}); }, "", "WebRTC : invalid message"},
      {"empty text", [](FakeChannel& c) { c.message({}, true); }, "", "WebRTC : invalid message"},
      {"truncated", [&](FakeChannel& c) { c.message(truncated); }, "", "WebRTC : invalid message"},
      {"unknown variant", [](FakeChannel& c) { c.message({0x7f}); }, "",
       "WebRTC : invalid message"},
      {"longer than the guest's limit",
       [](FakeChannel& c) { c.dropped_message(kMaxGuestMessage + 1); }, "",
       "WebRTC : invalid message: message too large (1048577 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log("ombrik_engine::rtc", "warn");
    auto channel = std::make_shared<FakeChannel>();
    c.feed(*channel);
    serve(channel);
    if (c.error.empty()) {
      EXPECT_TRUE(channel->sent().empty());
      EXPECT_EQ(channel->closes, 0);
    } else {
      auto all = channel->joined();
      auto frame = proto::decode_frame<Response>(all);
      ASSERT_TRUE(frame.has_value()) << frame.error().text();
      EXPECT_EQ(frame->frame_size, all.size());
      auto* error = std::get_if<Response::Error>(&frame->message.body);
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->text, c.error);
      EXPECT_EQ(channel->closes, 1);
    }
    if (c.logged.empty()) {
      EXPECT_EQ(log.count("WebRTC"), 0u) << log.joined();
    } else {
      EXPECT_EQ(log.count(spdlog::level::warn, c.logged), 1u) << log.joined();
    }
  }
}

// A channel that closes, or whose events end, before its first message ends its task silently.
TEST_F(RtcChannel, ClosedBeforeTheFirstMessage) {
  for (Kind last : {Kind::kClose, Kind::kEnd}) {
    auto channel = std::make_shared<FakeChannel>();
    channel->event(Kind::kOther);
    if (last == Kind::kClose)
      channel->event(Kind::kClose);
    else
      channel->end();
    serve(channel);
    EXPECT_TRUE(channel->sent().empty());
    EXPECT_EQ(channel->closes, 0);
    EXPECT_EQ(log_.count("WebRTC"), 0u);
  }
}

// A send that fails stops the request at once: the writer lets go of the pipe, the handling's
// next write fails, and the writer's error is the one logged. Without that, the handling would
// fill the pipe and wait for room forever.
TEST_F(RtcChannel, AFailedSendEndsTheRequestAtOnce) {
  auto channel = std::make_shared<FakeChannel>();
  channel->fail_send_at = 1;
  channel->message(body_of(read_big()));
  serve(channel);
  EXPECT_EQ(log_.count(spdlog::level::warn, "WebRTC : send refused by the stack"), 1u)
      << log_.joined();
  EXPECT_EQ(log_.count("broken pipe"), 0u);
  // The handling stopped within what the pipe holds and one more block.
  EXPECT_LE(activity_->bytes.load(), kChannelPipe + 3 * kReadBuffer);
  EXPECT_TRUE(recent_sent(*activity_).empty());
  EXPECT_EQ(channel->closes, 0);
  auto peers = activity_snapshot(*activity_);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].reading.empty());
}

// The guest closing the channel in the middle of a Read stops the reading of the file, and
// nothing is logged.
TEST_F(RtcChannel, ClosingDuringAReadStopsItSilently) {
  auto channel = std::make_shared<FakeChannel>();
  channel->hold_sends = true;
  channel->message(body_of(read_big()));
  std::thread closer([&] {
    testing::eventually([&] { return channel->sends > 0; });
    channel->event(Kind::kClose);
  });
  serve(channel);
  closer.join();
  EXPECT_EQ(log_.count("WebRTC"), 0u) << log_.joined();
  EXPECT_LT(activity_->bytes.load(), kBig);
  EXPECT_TRUE(recent_sent(*activity_).empty());
  auto peers = activity_snapshot(*activity_);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].reading.empty());
  EXPECT_EQ(channel->closes, 0);
}

// The writer closes the channel once the buffered amount is 0 or cannot be read, and after the
// drain limit when it never gets there; a failed close is logged.
TEST_F(RtcChannel, DrainingBeforeTheClose) {
  options_.drain_limit = 200ms;
  {
    auto channel = std::make_shared<FakeChannel>();
    channel->buffered = 1;
    channel->message(body_of(Request(Request::List{"docs"})));
    auto started = std::chrono::steady_clock::now();
    serve(channel);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, options_.drain_limit);
    EXPECT_EQ(channel->closes, 1);
    EXPECT_GE(channel->buffered_reads, 2);
    EXPECT_EQ(log_.count("WebRTC"), 0u) << log_.joined();
  }
  {
    auto channel = std::make_shared<FakeChannel>();
    channel->buffered = 1;
    channel->buffered_fails = true;
    channel->close_result = fail("close refused");
    channel->message(body_of(Request(Request::List{"docs"})));
    serve(channel);
    EXPECT_EQ(channel->buffered_reads, 1);
    EXPECT_EQ(channel->closes, 1);
    EXPECT_EQ(log_.count(spdlog::level::warn, "WebRTC : close refused"), 1u) << log_.joined();
  }
}

TEST(WaitDrained, PollsUntilNothingIsBuffered) {
  FakeChannel channel;
  channel.buffered = 10;
  std::thread drainer([&] {
    testing::eventually([&] { return channel.buffered_reads >= 3; });
    channel.buffered = 0;
  });
  run(wait_drained(channel, 1ms));
  drainer.join();
  EXPECT_GE(channel.buffered_reads, 4);
}

// Which error a channel's service logs.
TEST(ServiceOutcome, TheWritersErrorWhenTheHandlingOnlyFoundThePipeBroken) {
  const Result<> ok;
  const Result<> broken = fail(std::string(async::kBrokenPipe));
  const Result<> file = fail("\"a\" modified during transfer");
  const Result<> send = fail("send refused");
  auto text = [](const Result<>& r) { return r ? std::string("ok") : r.error().text(); };
  EXPECT_EQ(text(service_outcome({ok, ok})), "ok");
  EXPECT_EQ(text(service_outcome({file, ok})), file.error().text());
  EXPECT_EQ(text(service_outcome({broken, send})), "send refused");
  EXPECT_EQ(text(service_outcome({ok, send})), "send refused");
  EXPECT_EQ(text(service_outcome({file, send})), file.error().text());
  // A send that failed because the channel closed is the channel closing first.
  const Result<> closed = fail(std::string(webrtc::kChannelClosed));
  EXPECT_EQ(text(service_outcome({broken, closed})), "ok");
  EXPECT_EQ(text(service_outcome({ok, closed})), "ok");
  EXPECT_EQ(text(service_outcome({file, closed})), file.error().text());
}

// The handler serves at most max_channels channels at once; one more is closed at once with a
// warning, and a place that frees up serves the next.
TEST_F(RtcChannel, TheChannelAfterTheLimitIsClosed) {
  auto [tx, rx] = async::channel<std::monostate>(1);
  auto handler = std::make_shared<RtcHandler>(context_, std::move(tx),
                                              testing::runtime().executor(), options_);
  std::vector<std::shared_ptr<FakeChannel>> waiting;
  for (std::size_t i = 0; i < kMaxDataChannels; ++i) {
    waiting.push_back(std::make_shared<FakeChannel>());
    handler->on_data_channel(waiting.back());
  }
  auto extra = std::make_shared<FakeChannel>();
  handler->on_data_channel(extra);
  EXPECT_TRUE(testing::eventually([&] { return extra->closes == 1; }));
  EXPECT_EQ(log_.count(spdlog::level::warn, "WebRTC : too many data channels"), 1u)
      << log_.joined();
  for (auto& c : waiting)
    EXPECT_EQ(c->closes, 0);

  waiting.front()->event(Kind::kClose);
  // The freed place may take a moment to come back.
  EXPECT_TRUE(testing::eventually([&] {
    auto probe = std::make_shared<FakeChannel>();
    probe->message(body_of(Request(Request::List{"docs"})));
    handler->on_data_channel(probe);
    return testing::eventually([&] { return !probe->sent().empty() || probe->closes > 0; }) &&
           !probe->sent().empty();
  }));
  for (auto& c : waiting)
    c->end();
}

// The gathering signal carries one message at most, and a receiver gone is no fault.
TEST_F(RtcChannel, HandlerSignalsGatheringAndLogsStates) {
  auto [tx, rx] = async::channel<std::monostate>(1);
  auto handler = std::make_shared<RtcHandler>(context_, std::move(tx),
                                              testing::runtime().executor(), options_);
  handler->on_gathering_state(webrtc::GatheringState::kGathering);
  EXPECT_EQ(rx.size(), 0u);
  handler->on_gathering_state(webrtc::GatheringState::kComplete);
  handler->on_gathering_state(webrtc::GatheringState::kComplete);
  EXPECT_EQ(rx.size(), 1u);
  { auto gone = std::move(rx); }
  handler->on_gathering_state(webrtc::GatheringState::kComplete);

  auto logger = log::logger("ombrik_engine::rtc");
  auto level = logger->level();
  logger->set_level(spdlog::level::info);
  handler->on_connection_state(webrtc::ConnectionState::kConnected);
  handler->on_connection_state(webrtc::ConnectionState::kFailed);
  handler->on_connection_state(webrtc::ConnectionState::kUnspecified);
  logger->set_level(level);
  EXPECT_EQ(log_.count(spdlog::level::info, "WebRTC : connected"), 1u) << log_.joined();
  EXPECT_EQ(log_.count(spdlog::level::info, "WebRTC : failed"), 1u);
  EXPECT_EQ(log_.count(spdlog::level::info, "WebRTC : Unspecified"), 1u);
}

}  // namespace
}  // namespace ombrik::engine
