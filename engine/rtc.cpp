#include "engine/rtc.hpp"

#include <boost/asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "engine/rtc_channel.hpp"
#include "engine/session.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/time.hpp"
#include "platform/webrtc/peer_connection.hpp"

namespace ombrik::engine {

namespace {

// A peer connection registered for a share connection.
class Registered final : public RtcPeerConnection {
 public:
  explicit Registered(webrtc::PeerConnectionPtr pc) : pc_(std::move(pc)) {}
  async::Task<> close() override { co_await pc_->close(); }

 private:
  webrtc::PeerConnectionPtr pc_;
};

// A place among the peer connections of a share connection, held while an offer is answered and
// given back unless the answered connection took it.
class Place {
 public:
  explicit Place(RtcConnections& connections) : connections_(&connections) {
    ++connections_->answering;
  }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  ~Place() {
    if (connections_ != nullptr)
      --connections_->answering;
  }
  // The connection now counts in the list itself (call with the list's lock held).
  void taken() {
    --connections_->answering;
    connections_ = nullptr;
  }

 private:
  RtcConnections* connections_;
};

// Steps 6 to 11 of an answer: the offer set, the answer made and set, the gathering awaited.
async::Task<Result<std::string>> negotiate(webrtc::PeerConnection& pc, const std::string& sdp,
                                           async::Receiver<std::monostate>& gathered,
                                           std::chrono::milliseconds wait) {
  auto offer = webrtc::SessionDescription::parse(webrtc::SdpType::kOffer, sdp);
  if (!offer)
    co_return std::unexpected(offer.error());
  if (auto set = co_await pc.set_remote_description(*offer); !set)
    co_return std::unexpected(set.error());
  auto answer = co_await pc.create_answer();
  if (!answer)
    co_return std::unexpected(answer.error());
  if (auto set = co_await pc.set_local_description(*answer); !set)
    co_return std::unexpected(set.error());
  // The first signal, a closed signal or the end of the wait: none is an error.
  (void)co_await async::timeout(wait, gathered.recv());
  auto local = pc.local_description();
  if (!local)
    co_return fail("missing local description");
  co_return std::move(local->sdp);
}

}  // namespace

async::Task<Result<std::string>> answer_offer(std::string sdp,
                                              std::shared_ptr<const SessionContext> context,
                                              RtcConnectionsPtr connections, RtcOptions options) {
  std::optional<Place> place;
  {
    auto list = co_await connections->list.lock();
    if (connections->closed)
      co_return fail(std::string(kShareConnectionClosed));
    if (list->size() + connections->answering >= kMaxPeerConnections)
      co_return fail(std::string(kTooManyPeerConnections));
    place.emplace(*connections);
  }

  auto [signal, gathered] = async::channel<std::monostate>(1);
  webrtc::Configuration config;
  config.ice_servers.push_back(webrtc::IceServer{context->stun, {}, {}});
  // The longest message taken from the guest; the stack would take any length.
  config.max_message_size = kMaxGuestMessage;
  auto executor = co_await boost::asio::this_coro::executor;
  auto handler = std::make_shared<RtcHandler>(*context, std::move(signal), executor, options);
  // webrtcbin gathers on every interface with ports the system chooses.
  auto built = co_await webrtc::PeerConnection::create(std::move(config), std::move(handler));
  if (!built)
    co_return std::unexpected(built.error());
  webrtc::PeerConnectionPtr pc = std::move(*built);

  auto answered = co_await negotiate(*pc, sdp, gathered, options.gathering_wait);
  if (!answered) {
    co_await pc->close();
    co_return std::unexpected(answered.error());
  }
  bool registered = false;
  {
    // Under the lock that closing takes: either the list is closed with this connection in it,
    // or it is closed already and this connection never joins.
    auto list = co_await connections->list.lock();
    if (!connections->closed) {
      list->push_back(std::make_shared<Registered>(pc));
      place->taken();
      registered = true;
    }
  }
  if (!registered) {
    co_await pc->close();
    co_return fail(std::string(kShareConnectionClosed));
  }
  co_return std::move(*answered);
}

async::Task<> close_peer_connections(RtcConnectionsPtr connections) {
  auto list = co_await connections->list.lock();
  connections->closed = true;
  std::vector<std::shared_ptr<RtcPeerConnection>> entries;
  entries.swap(*list);
  for (auto& entry : entries)
    co_await entry->close();
}

}  // namespace ombrik::engine
