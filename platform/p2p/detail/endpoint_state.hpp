// The records of the QUIC endpoint's core (endpoint_core.hpp): a connection, its streams, and
// where its packets go.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/p2p/connection.hpp"
#include "platform/p2p/detail/relay_client.hpp"
#include "platform/p2p/detail/stream_buffers.hpp"
#include "platform/p2p/detail/waiters.hpp"
#include "platform/p2p/stun.hpp"

namespace ombrik::p2p::detail {

// One stream of a connection, both halves. Owned by its connection's map until ngtcp2 forgets
// it, and by the handles that the application holds.
struct Stream {
  std::int64_t id = -1;
  bool control = false;

  // Sending half.
  SendBuffer send;
  bool fin_requested = false;
  bool fin_sent = false;
  bool acked_all = false;
  bool reset_local = false;
  std::optional<std::uint64_t> stop_code;
  // The peer stopped the stream and its code has not arrived yet.
  bool stopped_by_peer = false;
  bool queued = false;
  bool blocked = false;
  Waiters send_waiters;

  // Receiving half.
  RecvBuffer recv;
  // The buffer of a read waiting for bytes, filled straight from the packets (one copy less);
  // read_filled of its bytes hold data.
  std::span<std::uint8_t> read_target;
  std::size_t read_filled = 0;
  bool recv_fin = false;
  std::optional<std::uint64_t> reset_code;
  bool stopped_local = false;
  // Bytes of this stream given back to the connection's flow control window.
  std::uint64_t credited = 0;
  Waiters recv_waiters;

  // ngtcp2 has forgotten the stream: both halves are over.
  bool closed = false;
};

// Where a connection is in its life: kClosing sent a close and answers late packets with it,
// kDraining heard the peer's close; both linger for three probe timeouts, then kGone.
enum class State { kHandshake, kOpen, kClosing, kDraining, kGone };

// A socket address held by value, such as one copied out of a path that ngtcp2 owns.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  void assign(const void* addr, socklen_t addrlen) {
    std::memcpy(&storage, addr, addrlen);
    len = addrlen;
  }
  void assign(const ngtcp2_addr& addr) { assign(addr.addr, addr.addrlen); }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  bool operator==(const ngtcp2_addr& addr) const {
    return len == addr.addrlen && std::memcmp(&storage, addr.addr, len) == 0;
  }
};

// Where a connection's packets go: a UDP address, or a node id through a relay link (with an
// address of its own for ngtcp2's paths, outside any real network).
struct Route {
  std::shared_ptr<RelayClient> relay;
  NodeId relay_peer;
  SocketAddress remote;
};

class EndpointCore;

// What the candidates one peer node named cost this endpoint, across all its connections and
// for a while after the last one (endpoint_paths.cpp): closing and dialing again, or holding
// several connections, gives the node no fresh budget and an address no fresh probes.
struct PeerProbes {
  struct Address {
    SocketAddress to;
    // It answered a probe: the node's (or a host that answers anyone), probed again whenever a
    // connection needs it.
    bool answered = false;
    // Rounds of probes it had while it never answered, and how many it may have: one, and one
    // more for each change of this endpoint's candidates that gave it one.
    int rounds = 0;
    int allowed = 1;
    // When such a change last gave it one more round.
    ngtcp2_tstamp extra_at = 0;
    // When the node last named it.
    ngtcp2_tstamp named_at = 0;
  };
  std::vector<Address> addresses;
  // Addresses new to the node that its connections may still start to probe; one more comes
  // back every kProbeBudgetRefill, up to the first budget.
  std::size_t budget = 0;
  ngtcp2_tstamp budget_at = 0;
  // When a connection of the node last took candidates or started a round.
  ngtcp2_tstamp used_at = 0;
};

// A number that names a connection for its whole life, unique in this process.
std::uint64_t new_connection_id();

// The state of one connection, owned by the endpoint's core (its maps of connections and of
// connection ids) and by the handles that the application holds. Every field is read and written
// on the core's strand only, except `public_reason` under `public_mutex`.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(EndpointCore& owner, const Strand& strand)
      : core(owner), timer(strand), path_timer(strand) {}
  ~Conn() {
    if (qc)
      ngtcp2_conn_del(qc);
    if (tls)
      gnutls_deinit(tls);
  }

  EndpointCore& core;
  std::uint64_t id = new_connection_id();
  bool server = false;
  State state = State::kHandshake;
  bool confirmed = false;
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage path{};
  Route route;
  // Bytes a writer may have unacknowledged on one stream of this connection.
  std::size_t send_buffer = 0;
  std::optional<NodeId> expected;
  std::optional<NodeId> peer;
  // The digest of the peer's certificate, which names the peer's endpoint (a process of that
  // node) apart from any other endpoint on its key.
  std::optional<std::array<std::uint8_t, 32>> peer_endpoint;
  std::string alpn;
  // Why this side's certificate check refused the peer.
  std::string failure;
  std::optional<CloseReason> reason;
  // The copy of `reason` read by other threads.
  mutable std::mutex public_mutex;
  std::optional<CloseReason> public_reason;

  std::map<std::int64_t, std::shared_ptr<Stream>> streams;
  std::deque<std::shared_ptr<Stream>> accepted;
  std::deque<std::shared_ptr<Stream>> send_queue;
  // The stream on which this side tells the peer the codes of its stops, and the peer's one.
  std::shared_ptr<Stream> control_out;
  std::vector<std::uint8_t> control_in;
  Waiters waiters;

  boost::asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::vector<std::uint8_t> close_packet;
  // Where close_packet went, and goes again for each packet that arrives while closing.
  SocketAddress close_to;
  std::vector<std::string> cids;
  bool announced = false;
  // An incoming connection counted in EndpointCore::unclaimed_, and one accept() has handed out.
  bool holds_place = false;
  bool taken = false;
  bool write_posted = false;
  bool touched = false;
  // Waiting in EndpointCore::relay_held_conns_ for its relay link's queue to drain.
  bool relay_held = false;

  // Direct paths of a relayed connection (endpoint_paths.cpp): set once both ends may look
  // for one; then packets over UDP count as the connection's, and each goes out on the path
  // ngtcp2 wrote it for.
  bool paths = false;
  // ngtcp2's current path is a direct one, not the relay.
  bool on_direct = false;
  // The peer's candidates being probed, at most a few.
  struct Probe {
    SocketAddress to;
    stun::TransactionId id{};
    int sent = 0;
    // Probes of its current round sent, and when the next one goes (or, after the last, when
    // the round has ended unanswered).
    int round = 0;
    ngtcp2_tstamp due = 0;
    bool answered = false;
    ngtcp2_tstamp answered_at = 0;
    // Not probed again: it never answered within its rounds, or it is refused.
    bool failed = false;
    // Its round waits for the endpoint's rounds to addresses that never answered.
    bool held = false;
    // The round's first probe only opened this side's NAT; the next one goes as soon as the
    // peer's own probe arrives.
    bool opened = false;
    // Not the peer's: ngtcp2's validation of the path to it failed, or a dial there met another
    // node. Never probed again, also when the candidates change.
    bool refused = false;
  };
  std::vector<Probe> probes;
  // What this connection's probes carry and its peer's carry too (stun::ConnectionToken), from
  // the TLS session once the handshake is done: a request with it is the peer's from wherever it
  // comes.
  std::optional<stun::ConnectionToken> probe_token;
  // The peer's candidates, come before this side was ready for them or too soon after others.
  std::vector<std::uint8_t> peer_candidates;
  // What the peer node's candidates cost, shared with its other connections.
  std::shared_ptr<PeerProbes> peer_probes;
  // The client has asked ngtcp2 to move onto a path and waits for its validation.
  bool migrating = false;
  // Where it moves to meanwhile.
  SocketAddress migrating_to;
  // When a packet last came in over UDP (a dialer: from its direct path's address).
  ngtcp2_tstamp last_direct_rx = 0;
  // The direct path's address as last logged.
  SocketAddress direct_remote;
  // When the peer's candidates were last taken; a newer message that comes sooner waits in
  // peer_candidates.
  ngtcp2_tstamp candidates_at = 0;
  // This side's candidates as last told to the peer, and when; a change that comes sooner than
  // kCandidateGap after waits for the path timer (tell_pending).
  std::vector<std::uint8_t> told_candidates;
  ngtcp2_tstamp told_at = 0;
  bool tell_pending = false;
  // Why the path last changed, for the log line that reports the change.
  std::string path_reason;
  boost::asio::steady_timer path_timer;

  bool alive() const { return state == State::kHandshake || state == State::kOpen; }
};

}  // namespace ombrik::p2p::detail
