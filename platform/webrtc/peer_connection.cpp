#include "platform/webrtc/peer_connection.hpp"

#define GST_USE_UNSTABLE_API
#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/async/watch.hpp"
#include "platform/base/log.hpp"
#include "platform/webrtc/channel_events.hpp"

namespace ombrik::webrtc {

namespace {

using namespace std::chrono_literals;

// The text of an operation on a peer connection that was closed meanwhile.
constexpr std::string_view kConnectionClosed = "peer connection closed";

// The events a peer connection queues for its handler at most; they are few (state changes and
// the channels the remote side opens), so this bound is never reached in practice.
constexpr std::size_t kConnectionEvents = 4096;

// A send waits while more than kHighWater bytes are buffered, until the stack reports that fewer
// than kLowWater remain (or at least every kRoomPoll, should that notice be missed).
constexpr std::uint64_t kHighWater = 1 << 20;
constexpr std::uint64_t kLowWater = 256 << 10;
constexpr auto kRoomPoll = 100ms;
// How long a closing peer connection waits for its open channels to close, polling every
// kGracePoll, and then lets the transports run so that the remote side learns of the closes. A
// channel closes only once the remote side has received what was queued for it, which takes
// seconds when that side is slow to read.
constexpr auto kCloseGrace = 5000ms;
constexpr auto kGracePoll = 5ms;
constexpr auto kCloseLinger = 200ms;
// A channel is closed once its connection has sent nothing for kQuiet (see close_channels), or
// after kQuietLimit of waiting for that.
constexpr auto kQuiet = 100ms;
constexpr auto kQuietLimit = 1000ms;

std::shared_ptr<spdlog::logger> rtc_log() {
  return log::logger("ombrik_webrtc");
}

// GStreamer, initialised once for the process.
Result<> gstreamer() {
  static const Result<> ready = []() -> Result<> {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      Error e(error != nullptr ? error->message : "GStreamer could not be initialised");
      g_clear_error(&error);
      return std::unexpected(e);
    }
    return {};
  }();
  return ready;
}

// The message of `error` (freed), or `fallback` without one.
Error take_error(GError* error, std::string_view fallback) {
  if (error == nullptr)
    return Error(std::string(fallback));
  Error e(error->message);
  g_error_free(error);
  return e;
}

struct StructureFree {
  void operator()(GstStructure* s) const { gst_structure_free(s); }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

// Heap data of a signal handler, freed when the handler is disconnected.
template <class T>
gulong connect(gpointer instance, const char* signal, GCallback callback, T data) {
  return g_signal_connect_data(
      instance, signal, callback, new T(std::move(data)),
      [](gpointer p, GClosure*) { delete static_cast<T*>(p); }, GConnectFlags(0));
}

template <class T>
T& data_of(gpointer p) {
  return *static_cast<T*>(p);
}

// ---- data channels ----

// The bytes a peer connection has handed to the network: counted by a probe on the sink pad of
// its ICE transport, below DTLS and SCTP, so retransmissions count too.
using WireCounter = std::atomic<std::uint64_t>;
using WireCounterPtr = std::shared_ptr<WireCounter>;

GstPadProbeReturn count_wire_bytes(GstPad*, GstPadProbeInfo* info, gpointer p) {
  auto& counter = *static_cast<WireCounterPtr*>(p);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
    *counter += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
    *counter += gst_buffer_list_calculate_size(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  return GST_PAD_PROBE_OK;
}

// Blocks until `wire` has not grown for kQuiet, or until `until`: the connection's SCTP stack
// then has nothing left to send.
void await_quiet_wire(const WireCounterPtr& wire, std::chrono::steady_clock::time_point until) {
  if (!wire)
    return;
  std::uint64_t seen = wire->load();
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until &&
         std::chrono::steady_clock::now() - quiet_since < kQuiet) {
    std::this_thread::sleep_for(kGracePoll);
    if (std::uint64_t now = wire->load(); now != seen) {
      seen = now;
      quiet_since = std::chrono::steady_clock::now();
    }
  }
}

struct ChannelStatus {
  bool closed = false;     // closed, or its peer connection shut down
  std::uint64_t lows = 0;  // buffered-amount-low notices so far
};

// Set once the stack reports a channel closed, for its peer connection's shutdown to wait on
// without calling into GStreamer meanwhile. Its signal handler lives as long as the channel.
struct StackClosed {
  void set() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  // True once set, waiting until `until` at most.
  bool wait_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, until, [&] { return closed; });
  }

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

void on_stack_closed(GstWebRTCDataChannel*, gpointer p);

// What a data channel's handle, its signal handlers and its peer connection share.
struct ChannelCore {
  // `sent` counts what the connection sends on the network (null: not counted).
  ChannelCore(std::size_t max_message, GstWebRTCDataChannel* c, WireCounterPtr sent)
      : events(max_message), status(ChannelStatus{}), channel(c), wire(std::move(sent)) {
    g_object_ref(channel);
    g_signal_connect_data(
        channel, "on-close", G_CALLBACK(on_stack_closed), new std::shared_ptr<StackClosed>(closed),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<StackClosed>*>(p); },
        GConnectFlags(0));
  }
  ~ChannelCore() { g_object_unref(channel); }
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  void mark_closed() {
    status.modify([](ChannelStatus& s) { s.closed = true; });
  }

  ChannelEvents events;
  async::Watch<ChannelStatus> status;
  GstWebRTCDataChannel* const channel;
  const WireCounterPtr wire;
  const std::shared_ptr<StackClosed> closed = std::make_shared<StackClosed>();
  // Held while a handle calls GStreamer on the channel: its peer connection's shutdown takes it
  // to set `usable` false, after which handles no longer call GStreamer.
  std::mutex ops;
  bool usable = true;
};

using ChannelCorePtr = std::shared_ptr<ChannelCore>;

void on_stack_closed(GstWebRTCDataChannel*, gpointer p) {
  (*static_cast<std::shared_ptr<StackClosed>*>(p))->set();
}

GstWebRTCDataChannelState ready_state(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  return state;
}

// The element made by `factory` inside `bin` (a new reference), or null.
GstElement* find_element(GstElement* bin, std::string_view factory) {
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (found == nullptr && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* made_by = gst_element_get_factory(element);
    if (made_by != nullptr && factory == gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(made_by)))
      found = GST_ELEMENT(gst_object_ref(element));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

void on_message_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer p) {
  gsize size = 0;
  const void* data = bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr;
  data_of<ChannelCorePtr>(p)->events.push_message(static_cast<const std::uint8_t*>(data), size,
                                                  false);
}

void on_message_string(GstWebRTCDataChannel*, const gchar* text, gpointer p) {
  std::size_t size = text != nullptr ? std::strlen(text) : 0;
  data_of<ChannelCorePtr>(p)->events.push_message(reinterpret_cast<const std::uint8_t*>(text), size,
                                                  true);
}

void on_channel_other(GstWebRTCDataChannel*, gpointer p) {
  data_of<ChannelCorePtr>(p)->events.push(ChannelEvent::Kind::kOther);
}

void on_channel_error(GstWebRTCDataChannel*, GError* error, gpointer p) {
  rtc_log()->debug("data channel error: {}", error != nullptr ? error->message : "unknown");
  data_of<ChannelCorePtr>(p)->events.push(ChannelEvent::Kind::kOther);
}

void on_buffered_amount_low(GstWebRTCDataChannel*, gpointer p) {
  auto& core = data_of<ChannelCorePtr>(p);
  core->status.modify([](ChannelStatus& s) { ++s.lows; });
  core->events.push(ChannelEvent::Kind::kOther);
}

void on_channel_close(GstWebRTCDataChannel*, gpointer p) {
  auto& core = data_of<ChannelCorePtr>(p);
  core->mark_closed();
  core->events.push(ChannelEvent::Kind::kClose);
  // A closed channel never opens again.
  core->events.end();
}

class GstChannel final : public DataChannel {
 public:
  explicit GstChannel(ChannelCorePtr core) : core_(std::move(core)) {
    auto* c = core_->channel;
    handlers_ = {
        connect(c, "on-message-data", G_CALLBACK(on_message_data), core_),
        connect(c, "on-message-string", G_CALLBACK(on_message_string), core_),
        connect(c, "on-open", G_CALLBACK(on_channel_other), core_),
        connect(c, "on-error", G_CALLBACK(on_channel_error), core_),
        connect(c, "on-buffered-amount-low", G_CALLBACK(on_buffered_amount_low), core_),
        connect(c, "on-close", G_CALLBACK(on_channel_close), core_),
    };
    g_object_set(c, "buffered-amount-low-threshold", static_cast<guint64>(kLowWater), nullptr);
  }

  ~GstChannel() override {
    for (gulong id : handlers_)
      g_signal_handler_disconnect(core_->channel, id);
  }

  async::Task<ChannelEvent> next_event() override { return core_->events.next(); }

  async::Task<Result<>> send(std::vector<std::uint8_t> message) override {
    auto core = core_;
    {
      auto* owned = new std::vector<std::uint8_t>(std::move(message));
      GBytes* bytes = g_bytes_new_with_free_func(
          owned->data(), owned->size(),
          [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
      GError* error = nullptr;
      gboolean sent = FALSE;
      bool open = false;
      {
        std::lock_guard lock(core->ops);
        if (core->usable) {
          sent = gst_webrtc_data_channel_send_data_full(core->channel, bytes, &error);
          GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
          g_object_get(core->channel, "ready-state", &state, nullptr);
          open = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
        }
      }
      g_bytes_unref(bytes);
      if (!sent && !open) {
        // Closing or closed, whichever side began it.
        g_clear_error(&error);
        co_return fail(std::string(kChannelClosed));
      }
      if (!sent)
        co_return std::unexpected(take_error(error, "the message could not be sent"));
    }
    // Back-pressure: the stack buffers whatever it is given.
    for (;;) {
      std::uint64_t seen = core->status.version();
      if (core->status.read()->closed)
        co_return Result<>{};
      auto buffered = buffered_amount();
      if (!buffered || *buffered <= kHighWater)
        co_return Result<>{};
      (void)co_await async::race(core->status.changed(seen), async::sleep(kRoomPoll));
    }
  }

  Result<std::uint64_t> buffered_amount() override {
    std::lock_guard lock(core_->ops);
    if (!core_->usable)
      return fail(std::string(kChannelClosed));
    guint64 amount = 0;
    g_object_get(core_->channel, "buffered-amount", &amount, nullptr);
    return amount;
  }

  async::Task<Result<>> close() override {
    auto core = core_;
    // What was sent leaves first (see close_channels); kQuietLimit bounds the wait while other
    // channels keep the connection busy.
    if (core->wire) {
      const auto until = async::Clock::now() + kQuietLimit;
      std::uint64_t seen = core->wire->load();
      auto quiet_since = async::Clock::now();
      while (async::Clock::now() < until && async::Clock::now() - quiet_since < kQuiet) {
        co_await async::sleep(kGracePoll);
        if (std::uint64_t now = core->wire->load(); now != seen) {
          seen = now;
          quiet_since = async::Clock::now();
        }
      }
    }
    {
      std::lock_guard lock(core->ops);
      if (!core->usable)
        co_return Result<>{};
      GstWebRTCDataChannelState state = ready_state(core->channel);
      if (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED) {
        core->mark_closed();
        co_return Result<>{};
      }
      if (state != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING)
        gst_webrtc_data_channel_close(core->channel);
    }
    for (;;) {
      std::uint64_t seen = core->status.version();
      if (core->status.read()->closed)
        co_return Result<>{};
      co_await core->status.changed(seen);
    }
  }

 private:
  ChannelCorePtr core_;
  std::vector<gulong> handlers_;
};

// ---- peer connections ----

struct ConnectionEvent {
  std::variant<GatheringState, ConnectionState, DataChannelPtr> value;
};

// What a peer connection and its signal handlers share.
struct ConnectionShared {
  explicit ConnectionShared(std::size_t max) : max_message(max) {}

  void push(ConnectionEvent event) {
    std::lock_guard lock(mu);
    if (events)
      (void)events->try_send(std::move(event));
  }

  const std::size_t max_message;
  // Set once the connection shuts down: the pump then delivers nothing more.
  std::atomic<bool> closed{false};
  std::mutex mu;
  // Reset at shutdown; guarded by mu.
  std::optional<async::Sender<ConnectionEvent>> events;
  // Every channel handed out, for the shutdown to end them; guarded by mu.
  std::vector<std::weak_ptr<ChannelCore>> channels;
  // Counts what leaves through the ICE transport, once its first channel opened; guarded by mu.
  WireCounterPtr wire;
};

using SharedPtr = std::shared_ptr<ConnectionShared>;

GatheringState gathering_of(GstWebRTCICEGatheringState state) {
  switch (state) {
    case GST_WEBRTC_ICE_GATHERING_STATE_NEW:
      return GatheringState::kNew;
    case GST_WEBRTC_ICE_GATHERING_STATE_GATHERING:
      return GatheringState::kGathering;
    case GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE:
      return GatheringState::kComplete;
  }
  return GatheringState::kGathering;
}

ConnectionState connection_of(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return ConnectionState::kNew;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return ConnectionState::kConnecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return ConnectionState::kConnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return ConnectionState::kDisconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return ConnectionState::kFailed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return ConnectionState::kClosed;
  }
  return ConnectionState::kUnspecified;
}

void on_gathering_notify(GstElement* webrtc, GParamSpec*, gpointer p) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  data_of<SharedPtr>(p)->push(ConnectionEvent{gathering_of(state)});
}

void on_connection_notify(GstElement* webrtc, GParamSpec*, gpointer p) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  data_of<SharedPtr>(p)->push(ConnectionEvent{connection_of(state)});
}

void on_data_channel(GstElement* webrtc, GstWebRTCDataChannel* channel, gpointer p) {
  auto& shared = data_of<SharedPtr>(p);
  if (shared->closed)
    return;
  WireCounterPtr wire;
  {
    std::lock_guard lock(shared->mu);
    if (!shared->wire) {
      if (GstElement* sink = find_element(webrtc, "nicesink")) {
        if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
          shared->wire = std::make_shared<WireCounter>(0);
          gst_pad_add_probe(
              pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
              count_wire_bytes, new WireCounterPtr(shared->wire),
              [](gpointer p) { delete static_cast<WireCounterPtr*>(p); });
          gst_object_unref(pad);
        }
        gst_object_unref(sink);
      }
    }
    wire = shared->wire;
  }
  auto core = std::make_shared<ChannelCore>(shared->max_message, channel, std::move(wire));
  DataChannelPtr handle = std::make_shared<GstChannel>(core);
  std::lock_guard lock(shared->mu);
  if (!shared->events)
    return;  // the handle goes after the lock, disconnecting its handlers
  std::erase_if(shared->channels, [](const auto& w) { return w.expired(); });
  shared->channels.push_back(core);
  (void)shared->events->try_send(ConnectionEvent{std::move(handle)});
}

GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
      GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
      gst_message_parse_error(message, &error, nullptr);
    else
      gst_message_parse_warning(message, &error, nullptr);
    rtc_log()->debug("GStreamer: {}", error != nullptr ? error->message : "unknown");
    g_clear_error(&error);
  }
  // Nothing reads the bus: every message is dropped here instead of piling up.
  return GST_BUS_DROP;
}

// Delivers the events of one peer connection to its handler.
async::Task<> pump(async::Receiver<ConnectionEvent> events,
                   std::shared_ptr<PeerConnectionHandler> handler, SharedPtr shared) {
  while (auto event = co_await events.recv()) {
    if (shared->closed)
      continue;
    if (auto* g = std::get_if<GatheringState>(&event->value))
      handler->on_gathering_state(*g);
    else if (auto* c = std::get_if<ConnectionState>(&event->value))
      handler->on_connection_state(*c);
    else
      handler->on_data_channel(std::move(std::get<DataChannelPtr>(event->value)));
  }
}

// ---- promises ----

struct Reply {
  GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
  StructurePtr reply;
};

struct PromiseBox {
  std::optional<async::OneshotSender<Reply>> tx;
  std::mutex mu;
};

void on_promise_changed(GstPromise* promise, gpointer p) {
  auto* box = static_cast<PromiseBox*>(p);
  Reply r;
  r.result = gst_promise_wait(promise);
  if (r.result == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* s = gst_promise_get_reply(promise))
      r.reply.reset(gst_structure_copy(s));
  }
  std::lock_guard lock(box->mu);
  if (box->tx) {
    (void)box->tx->send(std::move(r));
    box->tx.reset();
  }
}

struct Pending {
  GstPromise* promise;
  async::OneshotReceiver<Reply> rx;
};

// A promise whose reply goes to the returned receiver; dropped unanswered, the receiver gets
// nothing. The caller hands `promise` to GStreamer and unrefs it.
Pending new_promise() {
  auto [tx, rx] = async::oneshot<Reply>();
  auto* box = new PromiseBox;
  box->tx.emplace(std::move(tx));
  GstPromise* promise = gst_promise_new_with_change_func(
      on_promise_changed, box, [](gpointer p) { delete static_cast<PromiseBox*>(p); });
  return Pending{promise, std::move(rx)};
}

// The reply, or the error it carries, or kConnectionClosed when none came.
async::Task<Result<StructurePtr>> await_reply(async::OneshotReceiver<Reply> rx) {
  auto reply = co_await rx.recv();
  if (!reply || reply->result != GST_PROMISE_RESULT_REPLIED)
    co_return fail(std::string(kConnectionClosed));
  if (reply->reply && gst_structure_has_field_typed(reply->reply.get(), "error", G_TYPE_ERROR)) {
    GError* error = nullptr;
    gst_structure_get(reply->reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
    co_return std::unexpected(take_error(error, "WebRTC operation failed"));
  }
  co_return std::move(reply->reply);
}

GstWebRTCSDPType gst_type(SdpType type) {
  return type == SdpType::kOffer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
}

std::string sdp_text(const GstWebRTCSessionDescription* description) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// `text` as a GStreamer SDP message, with the checks of SessionDescription::parse.
Result<GstSDPMessage*> sdp_message(std::string_view text) {
  if (!text.starts_with("v="))
    return fail("invalid SDP", Error("the description does not begin with its \"v=\" line"));
  GstSDPMessage* message = nullptr;
  std::string copy(text);
  if (gst_sdp_message_new_from_text(copy.c_str(), &message) != GST_SDP_OK) {
    if (message != nullptr)
      gst_sdp_message_free(message);
    return fail("invalid SDP", Error("the description does not parse"));
  }
  if (gst_sdp_message_medias_len(message) == 0) {
    gst_sdp_message_free(message);
    return fail("invalid SDP", Error("the description has no media section"));
  }
  return message;
}

}  // namespace

std::string_view connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::kNew:
      return "new";
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kFailed:
      return "failed";
    case ConnectionState::kClosed:
      return "closed";
    case ConnectionState::kUnspecified:
      break;
  }
  return "Unspecified";
}

Result<SessionDescription> SessionDescription::parse(SdpType type, std::string_view text) {
  auto message = sdp_message(text);
  if (!message)
    return std::unexpected(message.error());
  gst_sdp_message_free(*message);
  return SessionDescription{type, std::string(text)};
}

namespace {

// Lets the remote side learn that `channels` end before their transports stop: each stops
// taking messages, and once what it buffered went to the SCTP stack and the connection has
// stopped sending (kQuiet without a byte on the network), the open ones are closed. A close sent
// while data is still on its way can be answered "in progress" by the remote side, and the stack
// never asks again, so the channel would stay half closed there. The closes are awaited up to
// kCloseGrace in all, and then the transports run kCloseLinger longer to carry the last
// acknowledgements. Blocks the calling thread.
void close_channels(const std::vector<ChannelCorePtr>& channels) {
  std::vector<ChannelCorePtr> closing;
  for (const auto& channel : channels) {
    std::lock_guard lock(channel->ops);
    channel->usable = false;
    if (ready_state(channel->channel) != GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED)
      closing.push_back(channel);
  }
  if (closing.empty())
    return;
  const auto started = std::chrono::steady_clock::now();
  const auto until = started + kCloseGrace;
  for (const auto& channel : closing) {
    for (;;) {
      guint64 amount = 0;
      g_object_get(channel->channel, "buffered-amount", &amount, nullptr);
      if (amount == 0 || std::chrono::steady_clock::now() > until)
        break;
      std::this_thread::sleep_for(kGracePoll);
    }
  }
  await_quiet_wire(closing.front()->wire, until);
  for (const auto& channel : closing) {
    if (ready_state(channel->channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN)
      gst_webrtc_data_channel_close(channel->channel);
  }
  std::size_t closed = 0;
  for (const auto& channel : closing)
    closed += channel->closed->wait_until(until);
  rtc_log()->debug("{} of {} data channels closed in {} ms, {} bytes sent on the network", closed,
                   closing.size(),
                   std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count(),
                   closing.front()->wire ? closing.front()->wire->load() : 0);
  std::this_thread::sleep_for(kCloseLinger);
}

}  // namespace

class PeerConnection::Core {
 public:
  explicit Core(SharedPtr s) : shared(std::move(s)) {}
  ~Core() { shutdown(); }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Ends every channel, disconnects the handlers and stops the pipeline. Idempotent; blocks
  // while GStreamer joins its threads, so it never runs on one of them.
  void shutdown() {
    std::lock_guard lock(ops);
    if (stopped)
      return;
    stopped = true;
    shared->closed = true;
    std::vector<std::weak_ptr<ChannelCore>> channels;
    {
      std::lock_guard shared_lock(shared->mu);
      shared->events.reset();
      channels.swap(shared->channels);
    }
    std::vector<ChannelCorePtr> live;
    for (auto& weak : channels) {
      if (auto channel = weak.lock())
        live.push_back(std::move(channel));
    }
    if (webrtc != nullptr)
      close_channels(live);
    for (auto& weak : channels) {
      auto channel = weak.lock();
      if (!channel)
        continue;
      channel->mark_closed();
      channel->events.push(ChannelEvent::Kind::kClose);
      channel->events.end();
    }
    if (webrtc != nullptr) {
      for (gulong id : handlers)
        g_signal_handler_disconnect(webrtc, id);
    }
    if (pipeline != nullptr) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    }
    pipeline = nullptr;
    webrtc = nullptr;
  }

  const SharedPtr shared;
  // Owned by the core; `webrtc` belongs to the pipeline. Both null once stopped.
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  std::vector<gulong> handlers;
  // Held while GStreamer is called on the connection, and by the shutdown.
  std::mutex ops;
  bool stopped = false;
};

namespace {

using CorePtr = std::shared_ptr<PeerConnection::Core>;

// Emits the action `signal` of the connection's webrtcbin with `arg` and a new promise, unless the
// connection was stopped (nullopt then); the reply goes to the returned receiver.
template <class Arg>
std::optional<async::OneshotReceiver<Reply>> emit_with_promise(PeerConnection::Core& core,
                                                               const char* signal, Arg arg) {
  std::lock_guard lock(core.ops);
  if (core.stopped)
    return std::nullopt;
  Pending pending = new_promise();
  g_signal_emit_by_name(core.webrtc, signal, arg, pending.promise);
  gst_promise_unref(pending.promise);
  return std::move(pending.rx);
}

// Sets `description` as the remote or local description (`signal`).
async::Task<Result<>> set_description(std::shared_ptr<PeerConnection::Core> core,
                                      const char* signal, SessionDescription description) {
  auto message = sdp_message(description.sdp);
  if (!message)
    co_return std::unexpected(message.error());
  auto* desc = gst_webrtc_session_description_new(gst_type(description.type), *message);
  auto rx = emit_with_promise(*core, signal, desc);
  gst_webrtc_session_description_free(desc);
  if (!rx)
    co_return fail(std::string(kConnectionClosed));
  auto reply = co_await await_reply(std::move(*rx));
  if (!reply)
    co_return std::unexpected(reply.error());
  co_return Result<>{};
}

// The IPv4 addresses of the interfaces that are up, loopback left out, as texts.
std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0)
    return out;
  for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr || at->ifa_addr->sa_family != AF_INET ||
        (at->ifa_flags & IFF_UP) == 0 || (at->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(at->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr &&
        std::find(out.begin(), out.end(), text) == out.end())
      out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

Result<CorePtr> build_core(const Configuration& config, SharedPtr shared) {
  if (auto ready = gstreamer(); !ready)
    return fail(std::string(kDriverStopped), ready.error());
  auto core = std::make_shared<PeerConnection::Core>(std::move(shared));
  core->pipeline = gst_pipeline_new(nullptr);
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (core->pipeline == nullptr || core->webrtc == nullptr) {
    if (core->webrtc != nullptr)
      gst_object_unref(core->webrtc);
    core->webrtc = nullptr;
    return fail(std::string(kDriverStopped), Error("GStreamer has no \"webrtcbin\" element"));
  }
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (auto stun = choose_stun_server(config.ice_servers))
    g_object_set(core->webrtc, "stun-server", stun->c_str(), nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    // Candidates on UDP only.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr)
      g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // On the IPv4 addresses alone: the agent gathers on every interface it finds unless it is
    // given its addresses.
    if (g_signal_lookup("add-local-ip-address", G_OBJECT_TYPE(ice)) != 0) {
      for (const auto& address : local_ipv4_addresses()) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
      }
    }
    gst_object_unref(ice);
  }
  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, on_bus_message, nullptr, nullptr);
  gst_object_unref(bus);

  core->handlers = {
      connect(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(on_gathering_notify),
              core->shared),
      connect(core->webrtc, "notify::connection-state", G_CALLBACK(on_connection_notify),
              core->shared),
      connect(core->webrtc, "on-data-channel", G_CALLBACK(on_data_channel), core->shared),
  };
  if (gst_element_set_state(core->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return fail(std::string(kDriverStopped), Error("the GStreamer pipeline did not start"));
  return core;
}

}  // namespace

PeerConnection::PeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerConnection::~PeerConnection() {
  core_->shutdown();
}

async::Task<Result<std::shared_ptr<PeerConnection>>> PeerConnection::create(
    Configuration config, std::shared_ptr<PeerConnectionHandler> handler) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = async::channel<ConnectionEvent>(kConnectionEvents);
  auto shared = std::make_shared<ConnectionShared>(config.max_message_size);
  shared->events.emplace(std::move(tx));
  auto build = [config = std::move(config), shared] { return build_core(config, shared); };
  auto built = co_await async::spawn_blocking(std::move(build));
  if (!built)
    co_return fail(std::string(kDriverStopped), Error(built.error().text()));
  if (!*built)
    co_return std::unexpected(built->error());
  async::spawn(executor, pump(std::move(rx), std::move(handler), shared));
  co_return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(**built)));
}

async::Task<Result<>> PeerConnection::set_remote_description(
    const SessionDescription& description) {
  return set_description(core_, "set-remote-description", description);
}

async::Task<Result<SessionDescription>> PeerConnection::create_answer() {
  auto rx = emit_with_promise(*core_, "create-answer", static_cast<GstStructure*>(nullptr));
  if (!rx)
    co_return fail(std::string(kConnectionClosed));
  auto reply = co_await await_reply(std::move(*rx));
  if (!reply)
    co_return std::unexpected(reply.error());
  GstWebRTCSessionDescription* answer = nullptr;
  if (!*reply ||
      !gst_structure_get(reply->get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer,
                         nullptr) ||
      answer == nullptr)
    co_return fail("no answer was created");
  SessionDescription out{SdpType::kAnswer, sdp_text(answer)};
  gst_webrtc_session_description_free(answer);
  co_return out;
}

async::Task<Result<>> PeerConnection::set_local_description(const SessionDescription& description) {
  return set_description(core_, "set-local-description", description);
}

GatheringState PeerConnection::gathering_state() const {
  std::lock_guard lock(core_->ops);
  if (core_->stopped)
    return GatheringState::kComplete;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(core_->webrtc, "ice-gathering-state", &state, nullptr);
  return gathering_of(state);
}

std::optional<SessionDescription> PeerConnection::local_description() const {
  GstWebRTCSessionDescription* desc = nullptr;
  {
    std::lock_guard lock(core_->ops);
    if (core_->stopped)
      return std::nullopt;
    g_object_get(core_->webrtc, "local-description", &desc, nullptr);
  }
  if (desc == nullptr)
    return std::nullopt;
  SessionDescription out{
      desc->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::kOffer : SdpType::kAnswer, sdp_text(desc)};
  gst_webrtc_session_description_free(desc);
  return out;
}

async::Task<> PeerConnection::close() {
  auto core = core_;
  auto stop = [core] { core->shutdown(); };
  (void)co_await async::spawn_blocking(std::move(stop));
}

}  // namespace ombrik::webrtc
