// The QUIC endpoint's core: one UDP socket, the relay links, and the connections that ngtcp2
// runs over them, on one strand. The public handles (endpoint.cpp) call it; its work is split
// by concern:
//   endpoint_core.cpp         set-up, relay links, closing everything
//   endpoint_io.cpp           the UDP socket (receive loop, GRO, GSO, a queue while it is full)
//                             and the packets of relay links
//   endpoint_connections.cpp  making and admitting connections, reading their packets, timers,
//                             closing one
//   endpoint_callbacks.cpp    ngtcp2's callbacks, its settings and the TLS session
//   endpoint_write.cpp        writing a connection's packets
//   endpoint_streams.cpp      stream operations and the control stream of stop codes
//   endpoint_discovery.cpp    the candidates: interface addresses, STUN, the router's port
//                             mapping (port_mapping.cpp)
//   endpoint_reset.cpp        stateless resets, and the connections of a peer's endpoint before
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/p2p/detail/endpoint_state.hpp"
#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/detail/port_mapping.hpp"
#include "platform/p2p/detail/reset_budget.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/relay_frame.hpp"
#include "platform/p2p/source_limiter.hpp"
#include "platform/p2p/stun.hpp"

namespace ombrik::p2p::detail {

inline constexpr std::size_t kCidLen = 18;
inline constexpr std::size_t kMaxGsoSegments = 64;
// The most bytes one UDP send may carry (65535 less the IPv4 and UDP headers), GSO trains
// included: the kernel refuses a larger train whole.
inline constexpr std::size_t kMaxGsoBytes = 65507;
inline constexpr std::size_t kTxBufferSize = 65536;
// Trains of datagrams one write() may send back to back while pacing allows.
inline constexpr std::size_t kMaxTrainsPerWrite = 8;
inline constexpr std::size_t kRecvBatch = 16;
inline constexpr std::size_t kRecvBufferSize = 65536;
inline constexpr std::size_t kDefaultUdpPayload = 1452;
// Relay links carry packets over TCP, so they need not fit a network's MTU: the largest packet a
// relay takes costs the least per byte at every hop.
inline constexpr std::size_t kRelayUdpPayload = relay::kMaxPacket;
// QUIC's smallest datagram size.
inline constexpr std::size_t kMinUdpPayload = 1200;
inline constexpr std::size_t kMaxReasonLength = 1000;
// How often a connection held back by a full relay queue still handles its timers.
inline constexpr ngtcp2_duration kHeldTimerFloor = 5'000'000;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * 1'000'000;
}

// A connection id as the key of EndpointCore's map of them.
inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(boost::asio::any_io_executor executor, const SecretKey& secret,
               EndpointOptions options);

  // Makes the node's certificate, then opens and binds the UDP socket; fails with "cannot bind
  // {port}" and the system's reason.
  Result<> bind();
  // Starts the receive loop and the relay links. Call once, on the strand, after bind().
  void start();

  // The strand that serialises every call below but the ones said to be safe from any thread.
  const Strand& strand() const { return strand_; }
  // Any thread.
  const NodeId& node_id() const { return key_.public_key(); }
  // Any thread: this node's id, its first relay and the addresses the socket is reachable at.
  NodeAddr addr() const;
  // Any thread: the addresses learnt by address discovery (endpoint_discovery.cpp).
  std::vector<Candidate> candidates() const;
  // Any thread: the protocols incoming connections may ask for.
  void set_alpns(std::vector<std::string> alpns);
  // Waits until the first relay has accepted this node (at once without a relay); fails with
  // "endpoint closed" once closed.
  async::Task<Result<>> online();
  // Any thread: closes every connection and stops listening, once.
  void close();
  // Once close() was called: waits until what it leaves running has ended, the removal of the
  // port mapping from the router (PortMapper::stop), at most twice kRemovalWait.
  async::Task<void> closed();
  // Any thread.
  bool is_closed() const { return closed_flag_; }
  EndpointStats stats() const;
  // Tests: sends `list` as this endpoint's candidates on every connection that looks for a
  // direct path, as a hostile peer may.
  void send_candidates(std::span<const boost::asio::ip::udp::endpoint> list);

  // Dials `addr` for `alpn` through its relay, at its first direct address, or both. With both
  // known, one attempt goes first and the other follows once the first failed or after
  // kSecondAttempt (the relay's once its link is up): with direct_paths on and the relay link up,
  // the relay goes first and the direct addresses get probes as the peer's first candidates (the
  // connection moves onto one that answers); else the direct address goes first. The first
  // handshake that proves the node id wins and the other attempt is closed; an address where
  // another node answered is logged and never used. Gives the connection once its handshake is
  // confirmed, or once the peer accepted it and closed it at once. Fails with "invalid ALPN",
  // "endpoint closed" or "connection to {id} failed" with the reason of each attempt, within
  // handshake_timeout; a cancelled dial closes its attempts.
  async::Task<Result<std::shared_ptr<Conn>>> connect(NodeAddr addr, std::string alpn);
  // The next incoming connection that has not ended, its handshake under way or done; fails with
  // "endpoint closed" once closed.
  async::Task<Result<std::shared_ptr<Conn>>> accept();
  // Waits for an incoming connection's handshake: the connection, or "handshake failed" with the
  // reason. A cancelled wait closes the connection.
  async::Task<Result<std::shared_ptr<Conn>>> handshake(std::shared_ptr<Conn> c);
  // Closes `c` with an application code and reason (cut to 1000 bytes) unless it has ended.
  void app_close(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string reason);
  // Waits until `c` has ended and gives why; nothing when the wait is cancelled.
  async::Task<std::optional<CloseReason>> wait_closed(std::shared_ptr<Conn> c);

  // Opens a stream on `c`, waiting while the peer allows no more; fails with the close reason once
  // the connection has ended.
  async::Task<Result<std::shared_ptr<Stream>>> open_bi(std::shared_ptr<Conn> c);
  // The next stream the peer opened on `c`; fails with the close reason once it has ended.
  async::Task<Result<std::shared_ptr<Stream>>> accept_bi(std::shared_ptr<Conn> c);
  // Queues `data` on the sending half, waiting while the connection's send buffer for one stream
  // is full; fails with send_error()'s text when the half cannot take bytes.
  async::Task<Result<>> stream_write(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s,
                                     std::span<const std::uint8_t> data);
  // Ends the sending half after the queued bytes; fails as stream_write() does.
  async::Task<Result<>> stream_finish(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s);
  // Abandons the sending half with `code`, unless it was reset or acknowledged whole before.
  void stream_reset(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                    std::uint64_t code);
  // Waits until the peer stops the stream (its code), or every byte after the finish was
  // acknowledged or the half was reset here (nothing); fails once the connection has ended.
  async::Task<Result<std::optional<std::uint64_t>>> stream_stopped(std::shared_ptr<Conn> c,
                                                                   std::shared_ptr<Stream> s);
  // Reads into `buffer`: the count, 0 at the end of the stream. Fails with "stream reset by peer:
  // error {code}", "stream was stopped", "cancelled" or the close reason.
  async::Task<Result<std::size_t>> stream_read(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s,
                                               std::span<std::uint8_t> buffer);
  // Tells the peer to stop sending on `s`, with `code`; bytes received and not read are dropped.
  void stream_stop(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                   std::uint64_t code);

 private:
  // --- connections (endpoint_connections.cpp) -----------------------------------------------

  // Makes a dialling connection over `route` that expects the peer `expected`; its first packet
  // goes out on the first write().
  Result<std::shared_ptr<Conn>> create_client(Route route, const NodeId& expected,
                                              const std::string& alpn);
  // Wakes when `c` changes state (false when the wait was cancelled).
  async::Task<bool> wait_conn(std::shared_ptr<Conn> c);
  // Wakes once `relay` is up or closed.
  async::Task<bool> wait_relay(std::shared_ptr<RelayClient> relay);
  // Wakes at `at`.
  async::Task<bool> wait_until(std::chrono::steady_clock::time_point at);
  // Makes `c` the owner of connection id `data` for packets coming in.
  void register_cid(const std::shared_ptr<Conn>& c, const std::uint8_t* data, std::size_t len);
  // Hands a packet that came in over `route` to its connection; one that names none goes to
  // accept_new() (a long header) or on_unknown_short().
  void on_datagram(const Route& route, const std::uint8_t* data, std::size_t len);
  // A long-header packet that names no connection: a dialer's first, which gets a place, a
  // Retry, a wait in waiting_initials_ or nothing.
  void accept_new(const Route& route, const std::uint8_t* data, std::size_t len);
  // From this many unclaimed connections on, a dialer over UDP must prove its address with a
  // Retry round trip before it gets a place: a flood of first packets from addresses that never
  // answer then costs no state. Packets through a relay come from a node the relay authenticated.
  std::size_t retry_from() const;
  // The most first packets waiting_initials_ holds (and kMaxWaitingBytes their bytes).
  std::size_t max_waiting() const;
  // Answers a first packet with a Retry whose token proves, when it comes back, that the dialer
  // receives at its address. Nothing is kept.
  void send_retry(const Route& route, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts);
  // Ends a dialer's attempt without keeping anything, with a QUIC transport error `code`.
  void send_stateless_close(const Route& route, const ngtcp2_pkt_hd& hd, std::uint64_t code);
  // Keeps the first packet of a proven dialer until a place frees; a copy of one already kept
  // (the dialer sent it again) or one over the bounds is dropped, and the dialer sends it again.
  void wait_for_place(const Route& route, const ngtcp2_cid& dcid, const std::uint8_t* data,
                      std::size_t len, ngtcp2_tstamp ts);
  // An incoming connection gives its place back: the application has it open, or it ended.
  void release_place(Conn& c);
  // Gives the waiting first packets the places that are free.
  void admit_waiting();
  // Gives ngtcp2 one packet of `c` that came over `path`; the connection is written once the
  // packets of this read are in (flush_touched()).
  void read_packet(const std::shared_ptr<Conn>& c, const ngtcp2_path& path,
                   const std::uint8_t* data, std::size_t len);
  // Queues an incoming connection for accept() once its ALPN is known.
  void announce(const std::shared_ptr<Conn>& c);
  // Marks `c` for a write once the packets of the current read are in.
  void touch(const std::shared_ptr<Conn>& c);
  void flush_touched();
  // Arms the connection's timer for ngtcp2's next expiry, or at least `floor` from now. A timer
  // already armed for an earlier moment stays: when it fires, on_timer() finds nothing due and
  // arms it again, which costs far less than re-arming after every write.
  void update_timer(const std::shared_ptr<Conn>& c, ngtcp2_duration floor = 0);
  void on_timer(const std::shared_ptr<Conn>& c);
  // Calls `fire` with `c` after `delay`, unless the timer is re-armed or cancelled first or the
  // connection is gone.
  void arm_timer(const std::shared_ptr<Conn>& c, std::chrono::nanoseconds delay,
                 void (EndpointCore::*fire)(const std::shared_ptr<Conn>&));
  // The same with another of the connection's timers.
  void arm_timer_on(boost::asio::steady_timer& timer, const std::shared_ptr<Conn>& c,
                    std::chrono::nanoseconds delay,
                    void (EndpointCore::*fire)(const std::shared_ptr<Conn>&));
  // Why the peer closed `c`, from its CONNECTION_CLOSE.
  CloseReason remote_reason(Conn& c);
  // Ends `c` after ngtcp2 failed with `rv`: drained, timed out, dropped or closed with an error.
  void on_error(const std::shared_ptr<Conn>& c, int rv);
  // Sends a CONNECTION_CLOSE with `cc` and lingers in kClosing.
  void start_close(const std::shared_ptr<Conn>& c, const ngtcp2_ccerr& cc, CloseReason reason);
  // Keeps a closed connection's ids for three probe timeouts, to answer or absorb late packets.
  void linger(const std::shared_ptr<Conn>& c, State state);
  // Forgets `c`: its ids, its place, ngtcp2's and the TLS session's state.
  void remove(const std::shared_ptr<Conn>& c);
  // The first reason given sticks; every waiter on `c` and its streams wakes.
  void set_reason(Conn& c, CloseReason reason);

  // --- ngtcp2's callbacks, settings and TLS sessions (endpoint_callbacks.cpp) ----------------
  // The callbacks get the connection as `user` and a stream as `stream_user`.

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*);
  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                        void* user);
  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int on_handshake_completed(ngtcp2_conn*, void* user);
  static int on_handshake_confirmed(ngtcp2_conn*, void* user);
  // The stream ngtcp2 names by `id` or by its user data; null for one already forgotten.
  static Stream* stream_of(Conn* c, std::int64_t id, void* stream_user);
  static int on_stream_open(ngtcp2_conn* qc, std::int64_t id, void* user);
  // Copies the bytes straight into a waiting read's buffer when there is one, else into the
  // stream's receive buffer.
  static int on_recv_stream_data(ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t len,
                                 void* user, void* stream_user);
  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                      void* user, void* stream_user);
  static int on_stream_close(ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id,
                             std::uint64_t code, void* user, void* stream_user);
  static int on_stream_reset(ngtcp2_conn* qc, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t code, void* user, void* stream_user);
  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                   void* stream_user);
  static int on_extend_local_bidi(ngtcp2_conn*, std::uint64_t, void* user);
  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
  // Checks the peer's certificate: an Ed25519 node key, the expected one when dialling; keeps
  // its digest, which names the peer's endpoint.
  static int verify_peer(gnutls_session_t session);
  ngtcp2_callbacks callbacks(bool server) const;
  // Packet sizes by path: the largest a relay takes, a loopback path's, a network's.
  void settings_for(ngtcp2_settings& s, const Route& route) const;
  void params_for(ngtcp2_transport_params& p) const;
  // Bytes a writer may have unacknowledged on one stream of a connection over `route`.
  std::size_t send_buffer_for(const Route& route) const;
  // Sets the connection's path from its route.
  void set_path(Conn& c);
  // The TLS session of `c`, offering or accepting `protocols` as ALPN.
  Result<> setup_tls(Conn& c, bool server, const std::vector<std::string>& protocols);

  // --- writing packets (endpoint_write.cpp) --------------------------------------------------

  // Writes `c` soon, once however often this is called before.
  void schedule_write(Conn& c);
  // Queues `s` for the connection's writes (and schedules one when `schedule`).
  void enqueue_send(Conn& c, const std::shared_ptr<Stream>& s, bool schedule);
  // The first queued stream with something to send; drops those with nothing.
  std::shared_ptr<Stream> next_send_stream(Conn& c);
  void drop_front(Conn& c, const std::shared_ptr<Stream>& s);
  // True when the connection's relay link has a full queue; the connection is then written
  // again once the link drains.
  bool relay_held(const std::shared_ptr<Conn>& c);
  // Writes what ngtcp2 has for `c`, in trains of datagrams, while pacing allows, then arms its
  // timer.
  void write(const std::shared_ptr<Conn>& c);
  // Counts `ndatalen` bytes of `s` as sent by the packet just written.
  static void account(Stream& s, ngtcp2_ssize ndatalen, bool fin);

  // --- the UDP socket and the relay links (endpoint_io.cpp) -----------------------------------

  // Reads datagrams in batches, splitting coalesced ones. `self` keeps the core alive meanwhile.
  async::Task<void> recv_loop(std::shared_ptr<EndpointCore> self);
  // The segment size of a coalesced receive, or 0 when the buffer holds one datagram.
  static std::size_t gro_segment(msghdr& msg);
  void on_relay_packet(const std::string& url, const NodeId& from,
                       std::span<const std::uint8_t> packet);
  // Writes the connections that waited for a relay link's queue to drain.
  void on_relay_drained();
  // Sends datagrams of the connection: through its relay link, or over UDP to `to`.
  void send_out(Conn& c, const SocketAddress& to, const std::uint8_t* data, std::size_t len,
                std::size_t gso_size);
  // Sends a packet of no connection (a Retry, a stateless close) back over `route`.
  void send_stateless(const Route& route, const std::uint8_t* data, std::size_t len);
  // Sends one batch of equal-sized datagrams (the last may be shorter); false when the kernel
  // had no room and the batch was queued.
  bool udp_send(const SocketAddress& to, const std::uint8_t* data, std::size_t len,
                std::size_t gso_size);
  // Queues datagrams behind those the kernel refused; at most 256 batches.
  void queue_tx(const SocketAddress& to, const std::uint8_t* data, std::size_t len,
                std::size_t gso);
  void wait_writable();
  // Sends the queued batches, then writes the connections that waited for them.
  void on_writable();

  // --- streams (endpoint_streams.cpp) --------------------------------------------------------

  // Reads the peer's stop codes from its control stream, and the endpoint's own messages: a
  // stop code for kControlMessage, a stream id no stream can have, is the length of one.
  void on_control_data(Conn& c, const std::uint8_t* data, std::size_t len);
  // Opens this side's control stream unless it is open; false when ngtcp2 refuses.
  bool open_control(const std::shared_ptr<Conn>& c);
  // Sends a message of the endpoint's own (at most kMaxControlMessage bytes) on it.
  void send_control_message(const std::shared_ptr<Conn>& c, std::span<const std::uint8_t> payload);
  static constexpr std::uint64_t kControlMessage = UINT64_MAX;
  static constexpr std::uint64_t kMaxControlMessage = 512;
  // Tells the peer, on this side's control stream, the code with which `sid` was stopped.
  void send_stop_code(const std::shared_ptr<Conn>& c, std::int64_t sid, std::uint64_t code);
  // Why the sending half of `s` takes no more bytes, if it does not.
  std::optional<Error> send_error(const Conn& c, const Stream& s) const;
  // Gives `done` read bytes back to the peer's flow control windows.
  std::size_t credit_read(Conn& c, Stream& s, std::size_t done);

  // --- address discovery (endpoint_discovery.cpp) -------------------------------------------

  // Learns the candidates, again every options_.discovery_refresh, until closed.
  async::Task<void> discovery_loop(std::shared_ptr<EndpointCore> self);
  // One round: the interfaces' addresses, then the STUN servers' answers within their retries.
  async::Task<void> discover_once();
  // The STUN servers' addresses, as the socket sends to them.
  async::Task<std::vector<SocketAddress>> resolve_stun_servers();
  // The addresses of `host` (a name or an address). A name is looked up on a thread of its own
  // rather than by the executor's resolver, whose thread the runtime's shutdown joins: where the
  // name server does not answer, closing within a lookup would wait for its timeout (about 5 s).
  // close_all() ends a lookup under way with no addresses.
  async::Task<std::vector<boost::asio::ip::udp::endpoint>> look_up(std::string host,
                                                                   std::uint16_t port);
  // The interfaces' addresses with the socket's port: no link-local one, and loopback only for
  // a socket bound to it.
  std::vector<boost::asio::ip::udp::endpoint> local_addresses() const;
  // A STUN message that came in on the UDP socket: an answer to one of this endpoint's requests
  // from the server it went to, or nothing.
  void on_stun(const SocketAddress& from, std::span<const std::uint8_t> data);
  // Asks the router for a mapping of the socket's port (options_.map_port); the mapped address
  // goes into the candidates by set_mapped().
  void start_port_mapping();
  // The router's address for the socket's port, or nothing once the mapping is lost.
  void set_mapped(std::optional<boost::asio::ip::udp::endpoint> mapped);
  // Takes `found` as the candidates, the router's mapping put in, and logs a change.
  void update_candidates(std::vector<Candidate> found);
  // Sends a datagram of no connection over UDP.
  void send_udp(const SocketAddress& to, std::span<const std::uint8_t> data);
  // The same with `hops` as its time to live (IPv4) or hop limit (IPv6); nothing is sent while
  // the socket has datagrams queued, or when the kernel refuses the option.
  void send_udp_hops(const SocketAddress& to, std::span<const std::uint8_t> data, int hops);

  // A binding request waiting for its answer.
  struct StunTransaction {
    stun::TransactionId id;
    SocketAddress server;
    std::optional<boost::asio::ip::udp::endpoint> answer;
  };

  // --- direct paths of relayed connections (endpoint_paths.cpp) -----------------------------

  // Whether `c` looks for a direct path: relayed, and the option on.
  bool wants_direct(const Conn& c) const { return options_.direct_paths && c.route.relay; }
  // Once the handshake is confirmed: tells the peer this endpoint's candidates and starts the
  // path timer.
  void start_paths(const std::shared_ptr<Conn>& c);
  // The peer's candidates, from its control stream; the ones worth a probe are probed. A message
  // that comes within kCandidateGap of the last one taken waits for it (the latest one wins), so
  // that a peer that sends many costs a few probes a second at most.
  void on_peer_candidates(const std::shared_ptr<Conn>& c, std::span<const std::uint8_t> payload);
  // Probing rounds, the move onto a path that answered, and the fallback to the relay.
  void on_path_timer(const std::shared_ptr<Conn>& c);
  // A probe's answer or a peer's probe, from on_stun().
  void on_probe_message(const stun::Message& m, const SocketAddress& from);
  // The connection whose binding request `m` from `from` is to answer: the live one looking for
  // a direct path whose token it carries, else one that probes or runs on `from`. Nobody's for
  // anyone else's: the endpoint is nobody's reflector.
  std::shared_ptr<Conn> probe_asker(const stun::Message& m, const SocketAddress& from) const;
  // Whether a connection already runs on `to` or had a probe to it answered: both NATs on the
  // way are open for it.
  bool reached_both_ways(const SocketAddress& to) const;
  // Derives the connection token of `c` from its TLS session, once.
  void make_probe_token(Conn& c);
  // Asks ngtcp2 to move `c` onto `remote` (a direct candidate) or back onto its relay.
  void migrate(const std::shared_ptr<Conn>& c, const SocketAddress* remote, std::string reason);
  // After ngtcp2 has read or written: logs a change of the path `c` runs on.
  void note_path(const std::shared_ptr<Conn>& c);
  // Whether the dialer's ngtcp2 takes packets that came over `path`: its current path, or the
  // one it moves to. ngtcp2 drops a dialer's packets from any other path whole, PATH_CHALLENGE
  // included, but the host checks the path it left after each move (and follows no move back
  // onto it meanwhile): on_datagram() gives such packets to ngtcp2 as the current path's, so
  // that the check is answered (over the current path) and nothing the host sent is lost.
  static bool dialer_knows_path(const Conn& c, const ngtcp2_path& path);
  // A packet of `c` came in over UDP from `from`: a dialer on a direct path hears it only from
  // that path's address.
  static void note_direct_rx(Conn& c, const SocketAddress& from);
  // This endpoint's candidates changed (a new network, a NAT's new mapping, a late STUN answer):
  // every connection that looks for a direct path tells its peer the new ones
  // (tell_candidates()).
  void on_candidates_changed();
  // Tells the peer of `c` this endpoint's candidates when they differ from the ones told last,
  // at most once per kCandidateGap (a change that comes sooner goes out from the path timer),
  // and gives the peer's candidates that did not answer one more round, an address that never
  // answered at most one per kExtraRoundGap and kMaxExtraRounds in all: the peer probes the
  // new ones, which opens its NAT for this side's probes.
  void tell_candidates(const std::shared_ptr<Conn>& c);
  // A dial to `ep` met another node: `c` never probes it nor moves onto it.
  void refuse_peer_candidate(const std::shared_ptr<Conn>& c,
                             const boost::asio::ip::udp::endpoint& ep);
  // Takes the peer's candidates of a message: the ones worth a probe replace the ones before
  // (each one kept keeps what its probes learnt), and only an address new to the connection
  // gets a round, one new to the node only from its budget: a message that names nothing new
  // changes nothing. True when a round may start (the path timer's next run sends it).
  bool take_peer_candidates(const std::shared_ptr<Conn>& c, std::span<const std::uint8_t> payload);
  // True when `remote` is the relay path of `c`.
  static bool is_relay_remote(const Conn& c, const ngtcp2_addr& remote);
  static int on_path_validation(ngtcp2_conn*, std::uint32_t flags, const ngtcp2_path* path,
                                const ngtcp2_path* old_path, ngtcp2_path_validation_result res,
                                void* user);

  // The record of what the candidates of the peer of `c` cost, made at its first use; records
  // of nodes no connection holds are forgotten after kPeerProbesKept, the oldest first past
  // kMaxPeerRecords.
  PeerProbes& peer_probes(Conn& c);
  // Starts a round of probes to `p` of `c`, unless its address had the rounds it may have while
  // it never answered (then it fails) or the endpoint's rounds to such addresses are spent
  // (then it is held until one comes back).
  bool start_round(const std::shared_ptr<Conn>& c, Conn::Probe& p, ngtcp2_tstamp now);
  // The first answer from `p` of `c`: the other connections of its node that gave up on the
  // address probe it again.
  void on_first_answer(const std::shared_ptr<Conn>& c, const Conn::Probe& p);

  // Probes in flight, by transaction id, and the connection each belongs to.
  std::map<stun::TransactionId, std::weak_ptr<Conn>> probes_by_id_;
  std::map<NodeId, std::shared_ptr<PeerProbes>> peer_probes_;
  // Rounds this endpoint may still start to addresses that never answered, whichever node named
  // them; one comes back every kUnansweredRefill (endpoint_paths.cpp), and one with each first
  // answer.
  std::size_t unanswered_rounds_ = 0;
  ngtcp2_tstamp unanswered_at_ = 0;

  // --- stateless resets and a peer's endpoint before (endpoint_reset.cpp) --------------------

  // A short-header packet that names no connection here: a stateless reset of one of this
  // endpoint's connections ends that connection; any other gets a stateless reset back
  // (send_reset()).
  void on_unknown_short(const Route& route, std::span<const std::uint8_t> packet);
  // True when `packet` ends in the stateless reset token of a connection id that a connection
  // over `route` (its relay peer, or any connection that takes UDP) sends to; that connection
  // ends at once with CloseReason::Kind::kReset, sending nothing.
  bool take_reset(const Route& route, std::span<const std::uint8_t> packet);
  // Answers a packet of an unknown connection with a stateless reset whose token reset_secret_
  // derives from the packet's connection id, so that a connection of an earlier process on this
  // node key ends at once. Only packets of at least kMinResetTrigger bytes are answered, always
  // with kResetSize bytes (smaller than any packet answered, so resets between endpoints never
  // answer each other), over the route they came by, within reset_budget_.
  void send_reset(const Route& route, std::span<const std::uint8_t> packet);
  // Once `c` has completed its handshake: ends, with CloseReason::Kind::kReset and sending
  // nothing, every other connection with the same node whose certificate differs, that is with
  // an endpoint of that node before this one (a process that died and started again). The
  // connections with one endpoint all show its one certificate, whatever their direction or
  // protocol, and stay.
  void drop_replaced(const std::shared_ptr<Conn>& c);
  // The smallest short-header packet of a connection here: the first byte, a connection id,
  // and the 4 + 16 bytes from the packet number on that header protection samples.
  static constexpr std::size_t kMinResetTrigger = 1 + kCidLen + 4 + 16;
  static constexpr std::size_t kResetSize = kMinResetTrigger - 1;

  ResetBudget reset_budget_;

  // The answers to peers' probes, per source address: a peer probes each of this endpoint's
  // candidates a few times a round, on each of its connections.
  SourceLimiter probe_answers_{{.burst = 32, .per_second = 16, .max_sources = 256}};

  // --- set-up and closing everything (endpoint_core.cpp) -------------------------------------

  // The link to the relay at `url`, started at its first use.
  std::shared_ptr<RelayClient> relay_client(const RelayUrl& url);
  // A remote address for the path of a new relayed connection, outside any real network and
  // its own: the connection's packets are told apart by their connection id and relay peer, so
  // nothing is kept for a relay peer beyond its connections.
  SocketAddress relay_path_address();
  void close_all();

  static constexpr std::size_t kMaxWaitingBytes = 1024 * 1024;

  // Looked up by std::string_view too, so that no key is built per packet.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const {
      return std::hash<std::string_view>{}(cid);
    }
  };

  // A first packet waiting for a place; see waiting_initials_.
  struct WaitingInitial {
    Route route;
    ngtcp2_cid dcid;
    std::vector<std::uint8_t> packet;
    ngtcp2_tstamp arrived;
  };

  // Datagrams the kernel refused for lack of room, sent again once the socket is writable.
  struct PendingTx {
    SocketAddress to;
    std::vector<std::uint8_t> data;
    std::size_t gso;
  };

  // --- state, read and written on strand_ but for the atomic and the mutex -------------------

  Strand strand_;
  SecretKey key_;
  EndpointOptions options_;
  // The node's self-signed certificate, shared by every TLS session.
  std::shared_ptr<NodeCredentials> credentials_;
  // Keys the stateless reset tokens of the connection ids this endpoint issues. Derived from the
  // node key, so that a process started again on the key knows the tokens of the one before.
  std::array<std::uint8_t, 32> reset_secret_;
  // Keys the Retry tokens that prove a dialer's address.
  std::array<std::uint8_t, 32> token_secret_;
  bool closed_ = false;
  // closed_ as other threads see it, set at once by close().
  std::atomic<bool> closed_flag_{false};
  mutable std::mutex alpn_mutex_;
  std::vector<std::string> alpns_;

  // The UDP socket and its local address, as a boost endpoint and for ngtcp2's paths.
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  sockaddr_storage local_sa_{};
  socklen_t local_len_ = 0;
  // The local address of every relay path, outside any real network.
  sockaddr_in6 relay_local_;
  // The kernel takes trains of datagrams in one send; cleared when it refuses one.
  bool gso_ = true;
  // The socket may deliver coalesced datagrams with their segment size in a UDP_GRO message.
  bool gro_ = false;
  std::deque<PendingTx> pending_tx_;
  // Connections that wait for pending_tx_ to be sent.
  std::vector<std::weak_ptr<Conn>> blocked_conns_;
  bool tx_wait_socket_ready_ = false;
  // Where write() builds a train of datagrams.
  std::array<std::uint8_t, kTxBufferSize> txbuf_;

  std::map<std::string, std::shared_ptr<RelayClient>> relays_;
  // Connections that hold their packets back while their relay link's queue is full.
  std::vector<std::weak_ptr<Conn>> relay_held_conns_;
  // Numbers the path addresses of relayed connections.
  std::uint64_t next_relay_addr_ = 1;

  // Every connection with state, and each by every connection id it answers to.
  std::set<std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> by_cid_;
  // Connections read in the current batch of packets, written once it is in.
  std::vector<std::shared_ptr<Conn>> touched_;
  // Incoming connections for accept(), and its waiters.
  std::deque<std::shared_ptr<Conn>> incoming_;
  Waiters incoming_waiters_;
  // Incoming connections the application does not have open yet (handshake under way, or done
  // and waiting for accept()): each holds a place among options_.max_pending_handshakes, which
  // bounds what dialers that never finish can make this endpoint keep.
  std::size_t unclaimed_ = 0;
  // First packets of dialers with a proven address that found every place taken, oldest first:
  // admitted as places free, so that a burst of dials completes instead of being refused.
  std::deque<WaitingInitial> waiting_initials_;
  std::size_t waiting_bytes_ = 0;
  // admit_waiting() is posted.
  bool admit_posted_ = false;

  // Address discovery: the requests of the current round, the wait between rounds (cancelled
  // on close), and the candidates as other threads read them.
  std::vector<StunTransaction> stun_pending_;
  // The STUN servers' addresses as last resolved, as boost endpoints in IPv4 form.
  std::vector<boost::asio::ip::udp::endpoint> stun_addresses_;
  // The first round of discovery is over.
  bool discovered_ = false;
  boost::asio::steady_timer discovery_timer_;
  // Wakes look_up() when its thread has the answer, or at close.
  boost::asio::steady_timer lookup_wake_;
  mutable std::mutex candidates_mutex_;
  std::vector<Candidate> candidates_;
  // The port mapping on the router, stopped on close, and the address it gives.
  std::unique_ptr<PortMapper> port_mapper_;
  std::optional<boost::asio::ip::udp::endpoint> mapped_;
  // The mapper ended after close_all() stopped it; closed() waits for it there.
  bool port_mapper_ended_ = false;
  Waiters closed_waiters_;
};

}  // namespace ombrik::p2p::detail
