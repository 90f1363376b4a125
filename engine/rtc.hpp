// The WebRTC side of a guest's share connection: the peer connections that the guest opens by
// sending Offer on a stream of its share connection. Each offer is answered with a complete SDP
// answer that carries every candidate gathered, since nothing is signalled afterwards; the guest
// then opens data channels on the peer connection, each carrying one share request
// (engine/rtc_channel.hpp). A share connection keeps at most kMaxPeerConnections of them and
// closes them all when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/lock.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"

namespace ombrik::engine {

struct SessionContext;

// The most peer connections of one share connection, working or not.
inline constexpr std::size_t kMaxPeerConnections = 8;
// The longest message a guest may send on a data channel (its request's body).
inline constexpr std::size_t kMaxGuestMessage = 1'048'576;
// The most data channels of one peer connection served at the same time.
inline constexpr std::size_t kMaxDataChannels = 64;

// The text of an offer refused because the share connection has kMaxPeerConnections.
inline constexpr std::string_view kTooManyPeerConnections =
    "too many WebRTC connections for this guest";

// The WebRTC periods and bounds, as parameters so that tests run them short.
struct RtcOptions {
  // How long an answer waits for the ICE gathering to complete.
  std::chrono::milliseconds gathering_wait{5000};
  // How often, and how long at most, a channel's buffered bytes are awaited before it closes.
  std::chrono::milliseconds drain_poll{20};
  std::chrono::milliseconds drain_limit{30'000};
  std::size_t max_channels = kMaxDataChannels;
};

// One WebRTC peer connection made for a guest.
class RtcPeerConnection {
 public:
  virtual ~RtcPeerConnection() = default;
  // Closes the connection and its data channels; returns once done.
  virtual async::Task<> close() = 0;
};

// The text of an offer answered after its share connection ended.
inline constexpr std::string_view kShareConnectionClosed = "share connection closed";

// The peer connections of one share connection. Entries are only appended, by answer_offer,
// and all are taken out by close_peer_connections when the connection ends; from then on none
// joins.
struct RtcConnections {
  async::Mutex<std::vector<std::shared_ptr<RtcPeerConnection>>> list;
  // Set by close_peer_connections, under the list's lock.
  bool closed = false;
  // Places held by offers being answered: counted with the list against kMaxPeerConnections, so
  // that offers answered at the same time never exceed it. Changed under the list's lock, except
  // by a failed offer giving its place back.
  std::atomic<std::size_t> answering{0};
};

using RtcConnectionsPtr = std::shared_ptr<RtcConnections>;

// Answers the guest's offer `sdp` for the share connection of `context`: a new peer connection
// (given every STUN server of the context, of which the stack uses the first with an IPv4
// address, see webrtc::Configuration; IPv4 candidates only) answers it, the gathering is
// awaited up to options.gathering_wait, and the answer with the candidates gathered by then is
// returned once the peer connection joins `connections`. Fails with
// kTooManyPeerConnections when `connections` is full (counting offers being answered), with
// kShareConnectionClosed once close_peer_connections ran (a peer connection made meanwhile is
// closed, never registered), with the stack's text when the offer is not valid SDP or cannot be
// answered (nothing then joins the list), and with "missing local description".
async::Task<Result<std::string>> answer_offer(std::string sdp,
                                              std::shared_ptr<const SessionContext> context,
                                              RtcConnectionsPtr connections,
                                              RtcOptions options = {});

// Marks `connections` closed, takes every peer connection out of it and closes them one after
// another, in the order they were added, holding the list's lock meanwhile. The share
// connection calls this once it accepts no more streams.
async::Task<> close_peer_connections(RtcConnectionsPtr connections);

}  // namespace ombrik::engine
