// The WebRTC side of a guest's share connection: the peer connections that the guest opened
// through `Offer`, and the answering of an offer. This build has no WebRTC stack: every offer is
// refused, and the guest sees "WebRTC unavailable: " followed by the reason.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/async/lock.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"

namespace ombrik::engine {

struct SessionContext;

// One WebRTC peer connection made for a guest.
class RtcPeerConnection {
 public:
  virtual ~RtcPeerConnection() = default;
  virtual async::Task<> close() = 0;
};

// The peer connections of one share connection, closed when the connection ends.
using RtcConnections = async::Mutex<std::vector<std::shared_ptr<RtcPeerConnection>>>;
using RtcConnectionsPtr = std::shared_ptr<RtcConnections>;

// Answers the guest's offer `sdp` with an answer description, adding the peer connection to
// `connections`; fails with the reason when no connection can be made.
async::Task<Result<std::string>> answer_offer(std::string sdp,
                                              std::shared_ptr<const SessionContext> context,
                                              RtcConnectionsPtr connections);

}  // namespace ombrik::engine
