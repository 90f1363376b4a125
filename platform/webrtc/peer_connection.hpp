// WebRTC peer connections over GStreamer's webrtcbin, for the answering side: a remote offer is
// set, an answer is made and set, ICE gathers candidates, and the remote side opens data
// channels.
//
//   auto pc = co_await PeerConnection::create(config, handler);
//   auto offer = SessionDescription::parse(SdpType::kOffer, text);
//   co_await (*pc)->set_remote_description(*offer);
//   auto answer = co_await (*pc)->create_answer();
//   co_await (*pc)->set_local_description(*answer);
//   ... wait for handler->on_gathering_state(kComplete) ...
//   std::optional<SessionDescription> local = (*pc)->local_description();  // with candidates
//
// GStreamer calls back on threads of its own. Every event is queued there and handed to the
// handler by a task of the asynchronous runtime that created the connection, one at a time, in
// the order they happened; no handler code runs on a GStreamer thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/webrtc/data_channel.hpp"

namespace ombrik::webrtc {

// The text of every failure to bring up a peer connection; the cause tells why.
inline constexpr std::string_view kDriverStopped =
    "peer connection driver stopped before initialization";

enum class SdpType { kOffer, kAnswer };

// A session description: its type and its SDP text.
struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;

  // `text` as a description of `type`; fails with "invalid SDP", with the parser's reason as
  // its cause, when it is not SDP with at least one media section.
  static Result<SessionDescription> parse(SdpType type, std::string_view text);
};

enum class GatheringState { kNew, kGathering, kComplete };

enum class ConnectionState {
  kNew,
  kConnecting,
  kConnected,
  kDisconnected,
  kFailed,
  kClosed,
  kUnspecified,  // a value this build does not know
};

// "new", "connecting", "connected", "disconnected", "failed", "closed", or "Unspecified".
std::string_view connection_state_name(ConnectionState state);

struct IceServer {
  std::vector<std::string> urls;  // "stun:host[:port]"
  std::string username;
  std::string credential;
};

struct Configuration {
  // The stack's ICE agent takes one STUN server: the first URL of these entries, in order, that
  // stun_server_address accepts and whose host has an IPv4 address (choose_stun_server). None
  // gathers host candidates only. Candidates are gathered on every IPv4 interface but loopback,
  // and on nothing else.
  std::vector<IceServer> ice_servers;
  // The longest message accepted from the remote side: a longer one is delivered without its
  // bytes (ChannelEvent::dropped). 0: no limit.
  std::size_t max_message_size = 0;
};

// "stun:host[:port]" (IPv6 hosts in brackets) in webrtcbin's form "stun://host:port", the port
// 3478 when none is given; nullopt for anything else (another scheme, no host, a bad port).
std::optional<std::string> stun_server_address(std::string_view url);

// Of every URL of `servers`, in order, the first that stun_server_address accepts and whose host
// is an IPv4 address or a name with one, as "stun://{IPv4 address}:{port}"; nullopt when none
// is. Blocks while names are resolved, two seconds at most: a name still unanswered then is
// given as it is ("stun://{name}:{port}"), for the stack to resolve.
std::optional<std::string> choose_stun_server(const std::vector<IceServer>& servers);

// What a peer connection tells its owner. Called on a task of the runtime, one call at a time.
class PeerConnectionHandler {
 public:
  virtual ~PeerConnectionHandler() = default;
  virtual void on_gathering_state(GatheringState state) = 0;
  virtual void on_connection_state(ConnectionState state) = 0;
  // A channel the remote side opened; the handler owns the handle from now on.
  virtual void on_data_channel(DataChannelPtr channel) = 0;
};

class PeerConnection {
 public:
  // A running peer connection whose events go to `handler`, delivered by a task on the runtime
  // of the calling task. Fails with kDriverStopped (GStreamer's reason as the cause) when
  // GStreamer, its WebRTC element or the pipeline cannot start.
  static async::Task<Result<std::shared_ptr<PeerConnection>>> create(
      Configuration config, std::shared_ptr<PeerConnectionHandler> handler);

  // Closes the connection (close()) without waiting on a worker's time: it blocks the calling
  // thread while GStreamer stops its threads.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Each completes or fails with GStreamer's text; calls are made one at a time.
  async::Task<Result<>> set_remote_description(const SessionDescription& description);
  // An answer to the remote offer, with default options.
  async::Task<Result<SessionDescription>> create_answer();
  // Sets the local description; ICE gathering starts.
  async::Task<Result<>> set_local_description(const SessionDescription& description);

  GatheringState gathering_state() const;
  // The current local description with the candidates gathered so far; nullopt before one was
  // set, or once closed.
  std::optional<SessionDescription> local_description() const;

  // Closes the peer connection and its data channels and stops GStreamer's work for it: each
  // channel handle's events end, and later operations on it fail. Idempotent; the handler gets
  // no event after this returns.
  async::Task<> close();

  class Core;

 private:
  explicit PeerConnection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

using PeerConnectionPtr = std::shared_ptr<PeerConnection>;

}  // namespace ombrik::webrtc
