#include "platform/p2p/endpoint.hpp"

#include <gnutls/gnutls.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/base/leb128.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/detail/relay_client.hpp"
#include "platform/p2p/detail/stream_buffers.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/detail/waiters.hpp"
#include "platform/p2p/relay_frame.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using detail::RecvBuffer;
using detail::RelayClient;
using detail::SendBuffer;
using detail::Strand;
using detail::Waiters;

constexpr std::size_t kCidLen = 18;
constexpr std::size_t kMaxGsoSegments = 64;
// The most bytes one UDP send may carry (65535 less the IPv4 and UDP headers), GSO trains
// included: the kernel refuses a larger train whole.
constexpr std::size_t kMaxGsoBytes = 65507;
constexpr std::size_t kTxBufferSize = 65536;
// Trains of datagrams one write() may send back to back while pacing allows.
constexpr std::size_t kMaxTrainsPerWrite = 8;
constexpr std::size_t kRecvBatch = 16;
constexpr std::size_t kRecvBufferSize = 65536;
constexpr std::size_t kDefaultUdpPayload = 1452;
// Relay links carry packets over TCP, so they need not fit a network's MTU: the largest packet a
// relay takes costs the least per byte at every hop.
constexpr std::size_t kRelayUdpPayload = relay::kMaxPacket;
// QUIC's smallest datagram size.
constexpr std::size_t kMinUdpPayload = 1200;
constexpr std::size_t kMaxReasonLength = 1000;
// How often a connection held back by a full relay queue still handles its timers.
constexpr ngtcp2_duration kHeldTimerFloor = 5'000'000;

std::atomic<std::uint64_t> next_connection_id{1};

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// ngtcp2's own trace, on standard error when OMBRIK_NGTCP2_TRACE is set.
void trace_printf(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

std::uint64_t to_ns(std::chrono::milliseconds ms) {
  return static_cast<std::uint64_t>(ms.count()) * 1'000'000;
}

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

struct Core;

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(Core& owner, const Strand& strand) : core(owner), timer(strand) {}
  ~Conn() {
    if (qc)
      ngtcp2_conn_del(qc);
    if (tls)
      gnutls_deinit(tls);
  }

  Core& core;
  std::uint64_t id = next_connection_id.fetch_add(1);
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

  asio::steady_timer timer;
  ngtcp2_tstamp armed = UINT64_MAX;
  std::vector<std::uint8_t> close_packet;
  // Where close_packet went, and goes again for each packet that arrives while closing.
  SocketAddress close_to;
  std::vector<std::string> cids;
  bool announced = false;
  // An incoming connection counted in Core::unclaimed, and one accept() has handed out.
  bool holds_place = false;
  bool taken = false;
  bool write_posted = false;
  bool touched = false;
  // Waiting in Core::relay_held_conns for its relay link's queue to drain.
  bool relay_held = false;

  bool alive() const { return state == State::kHandshake || state == State::kOpen; }
};

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a))
      return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

class QuicConnection;

struct Core : std::enable_shared_from_this<Core> {
  Core(asio::any_io_executor executor, const SecretKey& secret, EndpointOptions opts)
      : strand(asio::make_strand(executor)),
        key(secret),
        options(std::move(opts)),
        socket(strand),
        tx_wait_socket_ready(false) {
    reset_secret = random_array<32>();
    token_secret = random_array<32>();
    std::memset(&relay_local, 0, sizeof relay_local);
    relay_local.sin6_family = AF_INET6;
    relay_local.sin6_addr.s6_addr[0] = 0xfd;
    relay_local.sin6_port = htons(1);
  }

  Strand strand;
  SecretKey key;
  EndpointOptions options;
  std::shared_ptr<detail::NodeCredentials> credentials;
  udp::socket socket;
  udp::endpoint local;
  sockaddr_storage local_sa{};
  socklen_t local_len = 0;
  // The local address of every relay path, outside any real network.
  sockaddr_in6 relay_local;
  std::array<std::uint8_t, 32> reset_secret;
  // Keys the Retry tokens that prove a dialer's address.
  std::array<std::uint8_t, 32> token_secret;
  bool gso = true;
  // The socket may deliver coalesced datagrams with their segment size in a UDP_GRO message.
  bool gro = false;
  bool closed = false;
  std::atomic<bool> closed_flag{false};

  mutable std::mutex alpn_mutex;
  std::vector<std::string> alpns;

  // Looked up by std::string_view too, so that no key is built per packet.
  struct CidHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view cid) const {
      return std::hash<std::string_view>{}(cid);
    }
  };
  std::unordered_map<std::string, std::shared_ptr<Conn>, CidHash, std::equal_to<>> by_cid;
  std::set<std::shared_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Conn>> incoming;
  Waiters incoming_waiters;

  // Incoming connections the application does not have open yet (handshake under way, or done
  // and waiting for accept()): each holds a place among options.max_pending_handshakes, which
  // bounds what dialers that never finish can make this endpoint keep.
  std::size_t unclaimed = 0;
  // First packets of dialers with a proven address that found every place taken, oldest first:
  // admitted as places free, so that a burst of dials completes instead of being refused.
  struct WaitingInitial {
    Route route;
    ngtcp2_cid dcid;
    std::vector<std::uint8_t> packet;
    ngtcp2_tstamp arrived;
  };
  std::deque<WaitingInitial> waiting_initials;
  std::size_t waiting_bytes = 0;
  bool admit_posted = false;
  std::vector<std::shared_ptr<Conn>> touched;

  // Datagrams the kernel refused for lack of room, sent again once the socket is writable.
  struct PendingTx {
    SocketAddress to;
    std::vector<std::uint8_t> data;
    std::size_t gso;
  };
  std::deque<PendingTx> pending_tx;
  std::vector<std::weak_ptr<Conn>> blocked_conns;
  // Connections that hold their packets back while their relay link's queue is full.
  std::vector<std::weak_ptr<Conn>> relay_held_conns;
  bool tx_wait_socket_ready;

  std::map<std::string, std::shared_ptr<RelayClient>> relays;
  // Numbers the path addresses of relayed connections.
  std::uint64_t next_relay_addr = 1;

  std::array<std::uint8_t, kTxBufferSize> txbuf;

  // --- setup ---------------------------------------------------------------------------------

  Result<> bind() {
    auto creds = detail::NodeCredentials::create(key);
    if (!creds)
      return std::unexpected(creds.error());
    credentials = *creds;
    boost::system::error_code ec;
    socket.open(options.bind_address.protocol(), ec);
    if (!ec && options.bind_address.address().is_v6())
      socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec)
      socket.bind(options.bind_address, ec);
    if (ec)
      return fail(fmt::format("cannot bind {}", fmt::to_string(options.bind_address.port())),
                  Error(ec.message()));
    int size = 8 * 1024 * 1024;
    int fd = socket.native_handle();
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Lets the kernel hand over a train of equal-sized datagrams from one sender as one buffer
    // (split again in recv_loop): far fewer socket buffers and system calls per byte.
    int one = 1;
    gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
    socket.native_non_blocking(true, ec);
    local = socket.local_endpoint(ec);
    std::memcpy(&local_sa, local.data(), local.size());
    local_len = static_cast<socklen_t>(local.size());
    return {};
  }

  void start() {
    asio::co_spawn(strand, recv_loop(shared_from_this()), asio::detached);
    for (const auto& url : options.relays)
      relay_client(url);
  }

  std::shared_ptr<RelayClient> relay_client(const RelayUrl& url) {
    auto& slot = relays[url.to_string()];
    if (!slot) {
      detail::RelayClientOptions ro;
      ro.extra_trust_file = options.relay_trust_file;
      ro.retry = options.relay_retry;
      std::weak_ptr<Core> weak = shared_from_this();
      auto text = url.to_string();
      slot = std::make_shared<RelayClient>(
          strand, url, key, ro,
          [weak, text](const NodeId& from, std::span<const std::uint8_t> p) {
            if (auto self = weak.lock())
              self->on_relay_packet(text, from, p);
          },
          [weak] {
            if (auto self = weak.lock())
              self->flush_touched();
          },
          [weak] {
            if (auto self = weak.lock())
              self->on_relay_drained();
          });
      slot->start();
    }
    return slot;
  }

  // A remote address for the path of a new relayed connection, outside any real network and
  // its own: the connection's packets are told apart by their connection id and relay peer, so
  // nothing is kept for a relay peer beyond its connections.
  SocketAddress relay_path_address() {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr.s6_addr[0] = 0xfd;
    a.sin6_addr.s6_addr[1] = 0x01;
    auto n = next_relay_addr++;
    for (int i = 0; i < 8; ++i)
      a.sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    a.sin6_port = htons(1);
    SocketAddress out;
    out.assign(&a, sizeof a);
    return out;
  }

  // --- connections ----------------------------------------------------------------------------

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Conn*>(ref->user_data)->qc;
  }

  static void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    random_bytes(std::span(dest, len));
  }

  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                        void* user) {
    auto* c = static_cast<Conn*>(user);
    random_bytes(std::span(cid->data, cidlen));
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core.reset_secret.data(),
                                                     c->core.reset_secret.size(), cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->core.register_cid(c->shared_from_this(), cid->data, cid->datalen);
    return 0;
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto key = cid_key(cid->data, cid->datalen);
    c->core.by_cid.erase(key);
    std::erase(c->cids, key);
    return 0;
  }

  static int on_handshake_completed(ngtcp2_conn*, void* user) {
    auto* c = static_cast<Conn*>(user);
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
      c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    if (!c->peer || c->alpn.empty())
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->state = State::kOpen;
    if (c->server) {
      c->confirmed = true;
      if (c->taken)
        c->core.release_place(*c);
    }
    c->waiters.notify_all();
    return 0;
  }

  static int on_handshake_confirmed(ngtcp2_conn*, void* user) {
    auto* c = static_cast<Conn*>(user);
    c->confirmed = true;
    c->waiters.notify_all();
    return 0;
  }

  static Stream* stream_of(Conn* c, std::int64_t id, void* stream_user) {
    if (stream_user)
      return static_cast<Stream*>(stream_user);
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second.get();
  }

  static int on_stream_open(ngtcp2_conn* qc, std::int64_t id, void* user) {
    auto* c = static_cast<Conn*>(user);
    auto s = std::make_shared<Stream>();
    s->id = id;
    c->streams[id] = s;
    ngtcp2_conn_set_stream_user_data(qc, id, s.get());
    if (ngtcp2_is_bidi_stream(id)) {
      c->accepted.push_back(s);
      c->waiters.notify_all();
    } else {
      s->control = true;
    }
    return 0;
  }

  static int on_recv_stream_data(ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id,
                                 std::uint64_t, const std::uint8_t* data, std::size_t len,
                                 void* user, void* stream_user) {
    auto* c = static_cast<Conn*>(user);
    auto* s = stream_of(c, id, stream_user);
    if (!s)
      return 0;
    if (s->control) {
      c->core.on_control_data(*c, data, len);
      ngtcp2_conn_extend_max_stream_offset(qc, id, len);
      ngtcp2_conn_extend_max_offset(qc, len);
      return 0;
    }
    if (s->stopped_local || s->reset_code) {
      ngtcp2_conn_extend_max_offset(qc, len);
      s->credited += len;
    } else if (len > 0) {
      if (s->read_filled < s->read_target.size()) {
        auto n = std::min(len, s->read_target.size() - s->read_filled);
        std::memcpy(s->read_target.data() + s->read_filled, data, n);
        s->read_filled += n;
        data += n;
        len -= n;
      }
      if (len > 0)
        s->recv.append(data, len);
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
      s->recv_fin = true;
    s->recv_waiters.notify_all();
    return 0;
  }

  static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                      void* user, void* stream_user) {
    auto* s = stream_of(static_cast<Conn*>(user), id, stream_user);
    if (!s)
      return 0;
    s->send.ack(offset + len);
    if (s->fin_sent && s->send.acked() == s->send.end())
      s->acked_all = true;
    s->send_waiters.notify_all();
    return 0;
  }

  static int on_stream_close(ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id,
                             std::uint64_t code, void* user, void* stream_user) {
    auto* c = static_cast<Conn*>(user);
    auto* s = stream_of(c, id, stream_user);
    if (s) {
      s->closed = true;
      if (!s->reset_local && !s->stop_code) {
        if (s->fin_sent && s->send.acked() == s->send.end())
          s->acked_all = true;
        else if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
          s->stop_code = code;
        else
          s->acked_all = true;
      }
      s->send.release();
      s->send_waiters.notify_all();
      s->recv_waiters.notify_all();
    }
    if (!ngtcp2_conn_is_local_stream(qc, id) && ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(qc, 1);
    c->streams.erase(id);
    return 0;
  }

  static int on_stream_reset(ngtcp2_conn* qc, std::int64_t id, std::uint64_t final_size,
                             std::uint64_t code, void* user, void* stream_user) {
    auto* s = stream_of(static_cast<Conn*>(user), id, stream_user);
    if (!s || s->control)
      return 0;
    if (!s->reset_code)
      s->reset_code = code;
    s->recv.clear();
    s->read_filled = 0;
    if (final_size > s->credited) {
      ngtcp2_conn_extend_max_offset(qc, final_size - s->credited);
      s->credited = final_size;
    }
    s->recv_waiters.notify_all();
    return 0;
  }

  static int on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                   void* stream_user) {
    auto* c = static_cast<Conn*>(user);
    auto* s = stream_of(c, id, stream_user);
    if (!s)
      return 0;
    s->blocked = false;
    auto it = c->streams.find(id);
    if (it != c->streams.end())
      c->core.enqueue_send(*c, it->second, false);
    return 0;
  }

  static int on_extend_local_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
    static_cast<Conn*>(user)->waiters.notify_all();
    return 0;
  }

  static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    auto* c = static_cast<Conn*>(user);
    c->core.set_reason(*c, CloseReason{CloseReason::Kind::kReset, 0, {}});
    return 0;
  }

  static int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<Conn*>(ref->user_data);
    auto id = detail::peer_node_id(session);
    if (!id) {
      c->failure = id.error().text();
      return -1;
    }
    if (c->expected && *id != *c->expected) {
      c->failure =
          fmt::format("the peer is {} and not {}", id->to_string(), c->expected->to_string());
      return -1;
    }
    c->peer = *id;
    return 0;
  }

  ngtcp2_callbacks callbacks(bool server) const {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = on_rand;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.stream_open = on_stream_open;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_stream_data = on_extend_stream_data;
    cb.extend_max_local_streams_bidi = on_extend_local_bidi;
    cb.recv_stateless_reset = on_stateless_reset;
    return cb;
  }

  void settings_for(ngtcp2_settings& s, const Route& route) const {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.handshake_timeout = to_ns(options.handshake_timeout);
    if (std::getenv("OMBRIK_NGTCP2_TRACE"))
      s.log_printf = trace_printf;
    s.max_window = options.connection_window;
    s.max_stream_window = options.stream_window;
    std::size_t payload = route.relay ? kRelayUdpPayload : kDefaultUdpPayload;
    // A loopback path never leaves this host, whose loopback interface takes datagrams far
    // larger than a network's; larger packets cut the work per byte at both ends.
    if (!route.relay && is_loopback(route.remote.storage))
      payload = std::clamp(options.loopback_udp_payload, kMinUdpPayload, kMaxGsoBytes);
    s.max_tx_udp_payload_size = payload;
    if (payload > kDefaultUdpPayload) {
      s.no_tx_udp_payload_size_shaping = 1;
      s.no_pmtud = 1;
    }
  }

  void params_for(ngtcp2_transport_params& p) const {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = options.stream_window;
    p.initial_max_stream_data_bidi_remote = options.stream_window;
    p.initial_max_stream_data_uni = 64 * 1024;
    p.initial_max_data = options.connection_window;
    p.initial_max_streams_bidi = options.max_streams_per_connection;
    p.initial_max_streams_uni = 1;
    p.max_idle_timeout = to_ns(options.idle_timeout);
  }

  std::size_t send_buffer_for(const Route& route) const {
    if (!route.relay && is_loopback(route.remote.storage))
      return std::min(options.send_buffer, options.loopback_send_buffer);
    return options.send_buffer;
  }

  void set_path(Conn& c) {
    const sockaddr* la = c.route.relay ? reinterpret_cast<const sockaddr*>(&relay_local)
                                       : reinterpret_cast<const sockaddr*>(&local_sa);
    socklen_t ll = c.route.relay ? sizeof relay_local : local_len;
    ngtcp2_path_storage_init(&c.path, la, ll, c.route.remote.get(), c.route.remote.len, nullptr);
  }

  Result<> setup_tls(Conn& c, bool server, const std::vector<std::string>& protocols) {
    unsigned flags = server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT;
    int rv = gnutls_init(&c.tls, flags | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv >= 0)
      rv = gnutls_priority_set_direct(c.tls, detail::kNodePriorities, nullptr);
    if (rv >= 0)
      rv = server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
    if (rv >= 0)
      rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials->get());
    std::vector<gnutls_datum_t> datums;
    for (const auto& p : protocols)
      datums.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                        static_cast<unsigned>(p.size())});
    if (rv >= 0)
      rv = gnutls_alpn_set_protocols(c.tls, datums.data(), static_cast<unsigned>(datums.size()),
                                     GNUTLS_ALPN_MANDATORY);
    if (rv < 0)
      return std::unexpected(detail::tls_error("cannot start TLS", rv));
    if (server)
      gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
    c.ref.get_conn = &Core::get_conn;
    c.ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.ref);
    gnutls_session_set_verify_function(c.tls, &Core::verify_peer);
    ngtcp2_conn_set_tls_native_handle(c.qc, c.tls);
    return {};
  }

  void register_cid(const std::shared_ptr<Conn>& c, const std::uint8_t* data, std::size_t len) {
    auto key = cid_key(data, len);
    by_cid[key] = c;
    c->cids.push_back(key);
  }

  Result<std::shared_ptr<Conn>> create_client(Route route, const NodeId& expected,
                                              const std::string& alpn) {
    auto c = std::make_shared<Conn>(*this, strand);
    c->route = std::move(route);
    c->expected = expected;
    c->send_buffer = send_buffer_for(c->route);
    set_path(*c);
    ngtcp2_cid dcid, scid;
    dcid.datalen = scid.datalen = kCidLen;
    random_bytes(std::span(dcid.data, kCidLen));
    random_bytes(std::span(scid.data, kCidLen));
    ngtcp2_settings s;
    settings_for(s, c->route);
    ngtcp2_transport_params p;
    params_for(p);
    auto cb = callbacks(false);
    int rv = ngtcp2_conn_client_new(&c->qc, &dcid, &scid, &c->path.path, NGTCP2_PROTO_VER_V1, &cb,
                                    &s, &p, nullptr, c.get());
    if (rv != 0)
      return fail("cannot create a connection", Error(ngtcp2_strerror(rv)));
    auto tls = setup_tls(*c, false, {alpn});
    if (!tls)
      return std::unexpected(tls.error());
    ngtcp2_conn_set_keep_alive_timeout(c->qc, to_ns(options.idle_timeout) / 3);
    register_cid(c, scid.data, scid.datalen);
    conns.insert(c);
    return c;
  }

  // From this many unclaimed connections on, a dialer over UDP must prove its address with a
  // Retry round trip before it gets a place: a flood of first packets from addresses that never
  // answer then costs no state. Packets through a relay come from a node the relay authenticated.
  std::size_t retry_from() const { return options.max_pending_handshakes / 2; }
  // Bounds of waiting_initials.
  std::size_t max_waiting() const { return 4 * options.max_pending_handshakes; }
  static constexpr std::size_t kMaxWaitingBytes = 1024 * 1024;

  void accept_new(const Route& route, const std::uint8_t* data, std::size_t len) {
    std::vector<std::string> protocols;
    {
      std::lock_guard lock(alpn_mutex);
      protocols = alpns;
    }
    if (closed || protocols.empty())
      return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0)
      return;
    auto ts = now_ts();
    // The client's first destination id, which its transport parameters must name; after a
    // Retry it is in the token, and the packet's destination is the Retry's source id.
    ngtcp2_cid original = hd.dcid;
    bool proven = route.relay != nullptr;
    if (!route.relay && hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) {
      if (ngtcp2_crypto_verify_retry_token2(&original, hd.token, hd.tokenlen, token_secret.data(),
                                            token_secret.size(), hd.version, route.remote.get(),
                                            route.remote.len, &hd.dcid,
                                            to_ns(options.handshake_timeout), ts) != 0) {
        send_stateless_close(route, hd, NGTCP2_INVALID_TOKEN);
        return;
      }
      proven = true;
    } else if (hd.tokenlen > 0) {
      // A token this endpoint did not issue proves nothing; the packet counts as having none.
      hd.tokenlen = 0;
      hd.token = nullptr;
    }
    if (!proven && unclaimed >= retry_from()) {
      send_retry(route, hd, ts);
      return;
    }
    if (unclaimed >= options.max_pending_handshakes) {
      wait_for_place(route, hd.dcid, data, len, ts);
      return;
    }
    auto c = std::make_shared<Conn>(*this, strand);
    c->server = true;
    c->route = route;
    if (c->route.relay)
      c->route.remote = relay_path_address();
    c->send_buffer = send_buffer_for(c->route);
    set_path(*c);
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(std::span(scid.data, kCidLen));
    ngtcp2_settings s;
    settings_for(s, c->route);
    ngtcp2_transport_params p;
    params_for(p);
    p.original_dcid = original;
    p.original_dcid_present = 1;
    if (hd.tokenlen > 0) {
      p.retry_scid = hd.dcid;
      p.retry_scid_present = 1;
      s.token = hd.token;
      s.tokenlen = hd.tokenlen;
      s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    }
    p.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, reset_secret.data(),
                                                 reset_secret.size(), &scid);
    auto cb = callbacks(true);
    int rv = ngtcp2_conn_server_new(&c->qc, &hd.scid, &scid, &c->path.path, hd.version, &cb, &s, &p,
                                    nullptr, c.get());
    if (rv != 0)
      return;
    if (!setup_tls(*c, true, protocols))
      return;
    ngtcp2_conn_set_keep_alive_timeout(c->qc, to_ns(options.idle_timeout) / 3);
    register_cid(c, scid.data, scid.datalen);
    register_cid(c, hd.dcid.data, hd.dcid.datalen);
    conns.insert(c);
    c->holds_place = true;
    ++unclaimed;
    ngtcp2_path path = c->path.path;
    read_packet(c, path, data, len);
  }

  // Answers a first packet with a Retry whose token proves, when it comes back, that the dialer
  // receives at its address. Nothing is kept.
  void send_retry(const Route& route, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts) {
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    random_bytes(std::span(scid.data, kCidLen));
    std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token;
    auto tokenlen = ngtcp2_crypto_generate_retry_token2(
        token.data(), token_secret.data(), token_secret.size(), hd.version, route.remote.get(),
        route.remote.len, &scid, &hd.dcid, ts);
    if (tokenlen < 0)
      return;
    std::array<std::uint8_t, 256> buf;
    auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid,
                                       &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
    if (n > 0)
      send_stateless(route, buf.data(), static_cast<std::size_t>(n));
  }

  // Ends a dialer's attempt without keeping anything, with a QUIC transport error `code`.
  void send_stateless_close(const Route& route, const ngtcp2_pkt_hd& hd, std::uint64_t code) {
    std::array<std::uint8_t, 256> buf;
    auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid,
                                                  &hd.dcid, code, nullptr, 0);
    if (n > 0)
      send_stateless(route, buf.data(), static_cast<std::size_t>(n));
  }

  void send_stateless(const Route& route, const std::uint8_t* data, std::size_t len) {
    if (route.relay) {
      route.relay->send(route.relay_peer, std::span(data, len));
      return;
    }
    if (!pending_tx.empty()) {
      queue_tx(route.remote, data, len, len);
      return;
    }
    udp_send(route.remote, data, len, len);
  }

  // Keeps the first packet of a proven dialer until a place frees; a copy of one already kept
  // (the dialer sent it again) or one over the bounds is dropped, and the dialer sends it again.
  void wait_for_place(const Route& route, const ngtcp2_cid& dcid, const std::uint8_t* data,
                      std::size_t len, ngtcp2_tstamp ts) {
    for (const auto& w : waiting_initials)
      if (ngtcp2_cid_eq(&w.dcid, &dcid))
        return;
    if (waiting_initials.size() >= max_waiting() || waiting_bytes + len > kMaxWaitingBytes)
      return;
    waiting_initials.push_back({route, dcid, std::vector<std::uint8_t>(data, data + len), ts});
    waiting_bytes += len;
  }

  // An incoming connection gives its place back: the application has it open, or it ended.
  void release_place(Conn& c) {
    if (!c.holds_place)
      return;
    c.holds_place = false;
    --unclaimed;
    // Often called from ngtcp2's callbacks, where no other connection may be read: later.
    if (!waiting_initials.empty() && !admit_posted) {
      admit_posted = true;
      asio::post(strand, [self = shared_from_this()] { self->admit_waiting(); });
    }
  }

  void admit_waiting() {
    admit_posted = false;
    auto ts = now_ts();
    while (!waiting_initials.empty() && unclaimed < options.max_pending_handshakes && !closed) {
      auto w = std::move(waiting_initials.front());
      waiting_initials.pop_front();
      waiting_bytes -= w.packet.size();
      // The dialer has given up on this one by now.
      if (ts - w.arrived > to_ns(options.handshake_timeout))
        continue;
      // A copy the dialer sent again may have got a place already: on_datagram looks.
      on_datagram(w.route, w.packet.data(), w.packet.size());
    }
    flush_touched();
  }

  // --- packets in -----------------------------------------------------------------------------

  // `self` keeps the endpoint alive while the loop runs.
  async::Task<void> recv_loop(std::shared_ptr<Core> /*self*/) {
    std::vector<std::uint8_t> buffers(kRecvBatch * kRecvBufferSize);
    std::array<mmsghdr, kRecvBatch> msgs;
    std::array<iovec, kRecvBatch> iovs;
    std::array<sockaddr_storage, kRecvBatch> addrs;
    struct alignas(cmsghdr) Control {
      char data[CMSG_SPACE(sizeof(int))];
    };
    std::array<Control, kRecvBatch> controls;
    while (!closed) {
      auto [ec] =
          co_await socket.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec || closed)
        break;
      for (int round = 0; round < 8 && !closed; ++round) {
        for (std::size_t i = 0; i < kRecvBatch; ++i) {
          iovs[i] = {buffers.data() + i * kRecvBufferSize, kRecvBufferSize};
          std::memset(&msgs[i], 0, sizeof msgs[i]);
          msgs[i].msg_hdr.msg_iov = &iovs[i];
          msgs[i].msg_hdr.msg_iovlen = 1;
          msgs[i].msg_hdr.msg_name = &addrs[i];
          msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
          if (gro) {
            msgs[i].msg_hdr.msg_control = controls[i].data;
            msgs[i].msg_hdr.msg_controllen = sizeof controls[i].data;
          }
        }
        int n = recvmmsg(socket.native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0)
          break;
        for (int i = 0; i < n; ++i) {
          Route route;
          route.remote.assign(&addrs[i], msgs[i].msg_hdr.msg_namelen);
          if (msgs[i].msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
            continue;
          const std::uint8_t* data = buffers.data() + i * kRecvBufferSize;
          std::size_t len = msgs[i].msg_len;
          std::size_t segment = gro ? gro_segment(msgs[i].msg_hdr) : 0;
          if (segment == 0)
            segment = len;
          for (std::size_t off = 0; off < len; off += segment)
            on_datagram(route, data + off, std::min(segment, len - off));
        }
        flush_touched();
        if (static_cast<std::size_t>(n) < kRecvBatch)
          break;
        // Lets the readers take the bytes of this batch while they are still in the
        // processor's cache, and the timers and writes run, before the next batch.
        co_await asio::post(strand, asio::use_awaitable);
      }
      flush_touched();
    }
  }

  // The segment size of a coalesced receive, or 0 when the buffer holds one datagram.
  static std::size_t gro_segment(msghdr& msg) {
    for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
          cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        return size > 0 ? static_cast<std::size_t>(size) : 0;
      }
    }
    return 0;
  }

  void on_relay_packet(const std::string& url, const NodeId& from,
                       std::span<const std::uint8_t> packet) {
    auto it = relays.find(url);
    if (it == relays.end() || closed)
      return;
    // No address yet: a packet of a connection takes its connection's, a first packet gets one
    // in accept_new().
    Route route;
    route.relay = it->second;
    route.relay_peer = from;
    // The relay client calls flush_touched() once the packets of one read are in.
    on_datagram(route, packet.data(), packet.size());
  }

  void on_datagram(const Route& route, const std::uint8_t* data, std::size_t len) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0)
      return;
    auto it = by_cid.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    if (it != by_cid.end()) {
      auto c = it->second;
      // A relayed connection's packets come through its relay link from its peer, a direct
      // one's over UDP from any address: ngtcp2 validates a new one and moves the connection
      // there (a NAT that gave the peer another port). Anything else is not the peer's.
      if (c->route.relay != route.relay || (route.relay && c->route.relay_peer != route.relay_peer))
        return;
      ngtcp2_path path = c->path.path;
      if (!route.relay) {
        path.remote.addr = const_cast<sockaddr*>(route.remote.get());
        path.remote.addrlen = route.remote.len;
      }
      read_packet(c, path, data, len);
      return;
    }
    if ((data[0] & 0x80) == 0)
      return;
    accept_new(route, data, len);
  }

  void read_packet(const std::shared_ptr<Conn>& c, const ngtcp2_path& path,
                   const std::uint8_t* data, std::size_t len) {
    if (c->state == State::kClosing) {
      if (!c->close_packet.empty())
        send_out(*c, c->close_to, c->close_packet.data(), c->close_packet.size(),
                 c->close_packet.size());
      return;
    }
    if (!c->alive())
      return;
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c->qc, &path, &pi, data, len, now_ts());
    if (rv != 0) {
      on_error(c, rv);
      return;
    }
    if (c->server && !c->announced)
      announce(c);
    touch(c);
  }

  void announce(const std::shared_ptr<Conn>& c) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0)
      return;
    c->announced = true;
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    // The queue holds at most the unclaimed connections, which accept_new bounds.
    incoming.push_back(c);
    incoming_waiters.notify_all();
  }

  void touch(const std::shared_ptr<Conn>& c) {
    if (c->touched)
      return;
    c->touched = true;
    touched.push_back(c);
  }

  void flush_touched() {
    auto list = std::move(touched);
    touched.clear();
    for (auto& c : list) {
      c->touched = false;
      write(c);
    }
  }

  // --- control stream ---------------------------------------------------------------------------

  void on_control_data(Conn& c, const std::uint8_t* data, std::size_t len) {
    c.control_in.insert(c.control_in.end(), data, data + len);
    std::size_t pos = 0;
    for (;;) {
      std::size_t at = pos;
      auto sid = leb128::read_u64(c.control_in, at);
      if (!sid)
        break;
      auto code = leb128::read_u64(c.control_in, at);
      if (!code)
        break;
      pos = at;
      auto it = c.streams.find(static_cast<std::int64_t>(*sid));
      if (it != c.streams.end() && !it->second->stop_code && !it->second->reset_local) {
        it->second->stop_code = *code;
        it->second->send_waiters.notify_all();
      }
    }
    c.control_in.erase(c.control_in.begin(), c.control_in.begin() + static_cast<long>(pos));
    if (c.control_in.size() > 2 * leb128::kMaxBytesU64)
      c.control_in.clear();
  }

  void send_stop_code(const std::shared_ptr<Conn>& c, std::int64_t sid, std::uint64_t code) {
    if (!c->control_out) {
      auto s = std::make_shared<Stream>();
      std::int64_t id;
      if (ngtcp2_conn_open_uni_stream(c->qc, &id, s.get()) != 0)
        return;
      s->id = id;
      s->control = true;
      c->streams[id] = s;
      c->control_out = s;
    }
    std::vector<std::uint8_t> msg;
    leb128::write_u64(msg, static_cast<std::uint64_t>(sid));
    leb128::write_u64(msg, code);
    c->control_out->send.append(msg);
    enqueue_send(*c, c->control_out, true);
  }

  // --- packets out ----------------------------------------------------------------------------

  void schedule_write(Conn& c) {
    if (c.write_posted)
      return;
    c.write_posted = true;
    asio::post(strand, [self = shared_from_this(), c = c.shared_from_this()] { self->write(c); });
  }

  void enqueue_send(Conn& c, const std::shared_ptr<Stream>& s, bool schedule) {
    if (!s->queued) {
      s->queued = true;
      c.send_queue.push_back(s);
    }
    if (schedule)
      schedule_write(c);
  }

  std::shared_ptr<Stream> next_send_stream(Conn& c) {
    while (!c.send_queue.empty()) {
      auto s = c.send_queue.front();
      bool pending = s->send.has_unsent() || (s->fin_requested && !s->fin_sent);
      if (s->closed || s->reset_local || s->stop_code || s->stopped_by_peer || s->blocked ||
          !pending) {
        s->queued = false;
        c.send_queue.pop_front();
        continue;
      }
      return s;
    }
    return nullptr;
  }

  void drop_front(Conn& c, const std::shared_ptr<Stream>& s) {
    if (!c.send_queue.empty() && c.send_queue.front() == s) {
      s->queued = false;
      c.send_queue.pop_front();
    }
  }

  // True when the connection's relay link has a full queue; the connection is then written
  // again once the link drains.
  bool relay_held(const std::shared_ptr<Conn>& c) {
    if (!c->route.relay || !c->route.relay->congested())
      return false;
    if (!c->relay_held) {
      c->relay_held = true;
      relay_held_conns.push_back(c);
    }
    return true;
  }

  void on_relay_drained() {
    auto list = std::move(relay_held_conns);
    relay_held_conns.clear();
    for (auto& weak : list) {
      if (auto c = weak.lock()) {
        c->relay_held = false;
        write(c);
      }
    }
  }

  void write(const std::shared_ptr<Conn>& c) {
    c->write_posted = false;
    if (!c->alive())
      return;
    if (relay_held(c)) {
      // The timers go on (an idle link must still time out), but no more often than this.
      update_timer(c, kHeldTimerFloor);
      return;
    }
    if (!c->route.relay && !pending_tx.empty()) {
      blocked_conns.push_back(c);
      return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto ts = now_ts();
    std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(c->qc);
    std::size_t max_pkts = std::max<std::size_t>(
        1, std::min<std::size_t>({kMaxGsoSegments, ngtcp2_conn_get_send_quantum(c->qc) / max_udp,
                                  kMaxGsoBytes / max_udp}));
    std::uint8_t* buf = txbuf.data();
    std::uint8_t* pos = buf;
    std::size_t pkts = 0;
    std::size_t gso = 0;
    // Where the packets in txbuf go: each packet to the path ngtcp2 wrote it for (after a NAT
    // rebinding, its checks of the new path and then everything go to the new address), so a
    // train holds the packets of one path.
    SocketAddress train_to;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t trains = 0;
    // On a relay link each packet is written straight into the link's queue, in `room`; when the
    // queue has none the packet goes through txbuf and send_out(), which drops it.
    RelayClient* relay = c->route.relay.get();
    if (relay)
      max_pkts = 1;
    std::span<std::uint8_t> room;
    // ngtcp2 asked for more frames in the packet it is writing.
    bool partial = false;
    auto drop_room = [&] {
      if (!room.empty())
        relay->commit_send(0);
      room = {};
    };
    for (;;) {
      auto s = next_send_stream(*c);
      std::int64_t sid = -1;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      std::size_t vcnt = 0;
      bool fin = false;
      if (s) {
        sid = s->id;
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        vcnt = s->send.unsent(vec.data(), vec.size());
        std::uint64_t covered = s->send.sent();
        for (std::size_t i = 0; i < vcnt; ++i)
          covered += vec[i].len;
        if (s->fin_requested && covered == s->send.end()) {
          flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
          fin = true;
        }
      }
      if (relay && room.empty() && !partial)
        room = relay->prepare_send(c->route.relay_peer, max_udp);
      ngtcp2_ssize ndatalen = -1;
      auto n =
          ngtcp2_conn_writev_stream(c->qc, &ps.path, &pi, room.empty() ? pos : room.data(), max_udp,
                                    &ndatalen, flags, sid, vcnt ? vec.data() : nullptr, vcnt, ts);
      if (n < 0) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          s->blocked = true;
          drop_front(*c, s);
          continue;
        }
        if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
          if (!s->reset_local && !s->stop_code) {
            s->stopped_by_peer = true;
            s->send_waiters.notify_all();
          }
          drop_front(*c, s);
          continue;
        }
        if (n == NGTCP2_ERR_WRITE_MORE) {
          partial = true;
          account(*s, ndatalen, fin);
          continue;
        }
        drop_room();
        if (pos != buf)
          send_out(*c, train_to, buf, static_cast<std::size_t>(pos - buf), gso);
        on_error(c, static_cast<int>(n));
        return;
      }
      partial = false;
      if (s && ndatalen >= 0)
        account(*s, ndatalen, fin);
      if (n == 0) {
        drop_room();
        if (pos != buf)
          send_out(*c, train_to, buf, static_cast<std::size_t>(pos - buf), gso);
        ngtcp2_conn_update_pkt_tx_time(c->qc, ts);
        break;
      }
      auto size = static_cast<std::size_t>(n);
      bool train_done;
      if (!room.empty()) {
        relay->commit_send(size);
        room = {};
        gso = size;
        train_done = true;
      } else {
        if (pkts > 0 && (size > gso || !(train_to == ps.path.remote))) {
          send_out(*c, train_to, buf, static_cast<std::size_t>(pos - buf), gso);
          std::memmove(buf, pos, size);
          pos = buf;
          pkts = 0;
        }
        if (pkts == 0) {
          gso = size;
          train_to.assign(ps.path.remote);
        }
        pos += size;
        ++pkts;
        train_done = size < gso || pkts >= max_pkts;
        if (train_done)
          send_out(*c, train_to, buf, static_cast<std::size_t>(pos - buf), gso);
      }
      if (s && ndatalen > 0 && c->send_queue.size() > 1 && c->send_queue.front() == s) {
        c->send_queue.pop_front();
        c->send_queue.push_back(s);
      }
      if (train_done) {
        ngtcp2_conn_update_pkt_tx_time(c->qc, ts);
        // A full train and pacing already allows the next: go on without a trip through the
        // timer, up to a bound that leaves room for the packets coming in.
        if (size == gso && ++trains < kMaxTrainsPerWrite &&
            (c->route.relay ? !relay_held(c) : pending_tx.empty())) {
          ts = now_ts();
          if (ngtcp2_conn_get_expiry(c->qc) <= ts) {
            int rv = ngtcp2_conn_handle_expiry(c->qc, ts);
            if (rv != 0) {
              on_error(c, rv);
              return;
            }
            // The train went out whole, into the room or through send_out().
            pos = buf;
            pkts = 0;
            gso = 0;
            continue;
          }
        }
        break;
      }
    }
    update_timer(c);
  }

  static void account(Stream& s, ngtcp2_ssize ndatalen, bool fin) {
    if (ndatalen < 0)
      return;
    s.send.mark_sent(static_cast<std::size_t>(ndatalen));
    if (fin && s.send.sent() == s.send.end())
      s.fin_sent = true;
  }

  // Sends datagrams of the connection: through its relay link, or over UDP to `to`.
  void send_out(Conn& c, const SocketAddress& to, const std::uint8_t* data, std::size_t len,
                std::size_t gso_size) {
    if (len == 0)
      return;
    if (gso_size == 0)
      gso_size = len;
    if (c.route.relay) {
      for (std::size_t off = 0; off < len; off += gso_size)
        c.route.relay->send(c.route.relay_peer,
                            std::span(data + off, std::min(gso_size, len - off)));
      return;
    }
    if (!pending_tx.empty()) {
      queue_tx(to, data, len, gso_size);
      return;
    }
    udp_send(to, data, len, gso_size);
  }

  // Sends one batch of equal-sized datagrams (the last may be shorter); false when the kernel
  // had no room and the batch was queued.
  bool udp_send(const SocketAddress& to, const std::uint8_t* data, std::size_t len,
                std::size_t gso_size) {
    for (;;) {
      if (gso && len > gso_size) {
        msghdr msg{};
        iovec iov{const_cast<std::uint8_t*>(data), len};
        msg.msg_name = const_cast<sockaddr_storage*>(&to.storage);
        msg.msg_namelen = to.len;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        auto* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        auto seg = static_cast<std::uint16_t>(gso_size);
        std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
        auto rv = sendmsg(socket.native_handle(), &msg, 0);
        if (rv >= 0)
          return true;
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
          pending_tx.push_back({to, std::vector<std::uint8_t>(data, data + len), gso_size});
          wait_writable();
          return false;
        }
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
          gso = false;
          continue;
        }
        return true;
      }
      for (std::size_t off = 0; off < len;) {
        auto n = std::min(gso_size, len - off);
        auto rv = sendto(socket.native_handle(), data + off, n, 0, to.get(), to.len);
        if (rv < 0 && errno == EINTR)
          continue;
        if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
          pending_tx.push_back({to, std::vector<std::uint8_t>(data + off, data + len), gso_size});
          wait_writable();
          return false;
        }
        off += n;
      }
      return true;
    }
  }

  void queue_tx(const SocketAddress& to, const std::uint8_t* data, std::size_t len,
                std::size_t gso) {
    if (pending_tx.size() >= 256)
      return;
    pending_tx.push_back({to, std::vector<std::uint8_t>(data, data + len), gso});
  }

  void wait_writable() {
    if (tx_wait_socket_ready)
      return;
    tx_wait_socket_ready = true;
    socket.async_wait(udp::socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        self->tx_wait_socket_ready = false;
                        if (ec || self->closed)
                          return;
                        self->on_writable();
                      });
  }

  void on_writable() {
    while (!pending_tx.empty()) {
      auto tx = std::move(pending_tx.front());
      pending_tx.pop_front();
      if (!udp_send(tx.to, tx.data.data(), tx.data.size(), tx.gso)) {
        // udp_send queued the batch again at the back; put it first.
        auto again = std::move(pending_tx.back());
        pending_tx.pop_back();
        pending_tx.push_front(std::move(again));
        return;
      }
    }
    auto list = std::move(blocked_conns);
    blocked_conns.clear();
    for (auto& weak : list)
      if (auto c = weak.lock())
        write(c);
  }

  // --- timers and closing ---------------------------------------------------------------------

  // Arms the connection's timer for ngtcp2's next expiry, or at least `floor` from now. A timer
  // already armed for an earlier moment stays: when it fires, on_timer() finds nothing due and
  // arms it again, which costs far less than re-arming after every write.
  void update_timer(const std::shared_ptr<Conn>& c, ngtcp2_duration floor = 0) {
    if (!c->alive())
      return;
    auto expiry = ngtcp2_conn_get_expiry(c->qc);
    if (floor > 0 && expiry != UINT64_MAX)
      expiry = std::max(expiry, now_ts() + floor);
    if (expiry >= c->armed)
      return;
    c->armed = expiry;
    auto now = now_ts();
    c->timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    c->timer.async_wait([self = shared_from_this(),
                         weak = std::weak_ptr<Conn>(c)](const boost::system::error_code& ec) {
      if (ec)
        return;
      if (auto conn = weak.lock())
        self->on_timer(conn);
    });
  }

  void on_timer(const std::shared_ptr<Conn>& c) {
    c->armed = UINT64_MAX;
    if (!c->alive())
      return;
    int rv = ngtcp2_conn_handle_expiry(c->qc, now_ts());
    if (rv != 0) {
      on_error(c, rv);
      return;
    }
    write(c);
  }

  CloseReason remote_reason(Conn& c) {
    const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(c.qc);
    std::string text(reinterpret_cast<const char*>(e->reason), e->reasonlen);
    if (e->type == NGTCP2_CCERR_TYPE_APPLICATION)
      return {CloseReason::Kind::kApplication, e->error_code, text};
    if (e->error_code == NGTCP2_NO_ERROR)
      return {CloseReason::Kind::kTransport, 0, "closed by peer"};
    if ((e->error_code & 0xff00) == NGTCP2_CRYPTO_ERROR) {
      auto alert = static_cast<gnutls_alert_description_t>(e->error_code & 0xff);
      const char* name = gnutls_alert_get_name(alert);
      return {CloseReason::Kind::kTransport, e->error_code,
              fmt::format("the peer refused the handshake: {}",
                          name ? name : fmt::format("alert {}", e->error_code & 0xff))};
    }
    return {CloseReason::Kind::kTransport, e->error_code,
            fmt::format("closed by peer with transport error {:#x}{}{}", e->error_code,
                        text.empty() ? "" : ": ", text)};
  }

  void on_error(const std::shared_ptr<Conn>& c, int rv) {
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_default(&cc);
    CloseReason reason{CloseReason::Kind::kTransport, 0, {}};
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        set_reason(*c, remote_reason(*c));
        linger(c, State::kDraining);
        return;
      case NGTCP2_ERR_IDLE_CLOSE:
        set_reason(*c, {CloseReason::Kind::kTimedOut, 0, {}});
        remove(c);
        return;
      case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        set_reason(*c, {CloseReason::Kind::kTimedOut, 0, "handshake timed out"});
        remove(c);
        return;
      case NGTCP2_ERR_DROP_CONN:
        set_reason(*c, reason);
        remove(c);
        return;
      case NGTCP2_ERR_CRYPTO: {
        auto alert = ngtcp2_conn_get_tls_alert(c->qc);
        ngtcp2_ccerr_set_tls_alert(&cc, alert, nullptr, 0);
        std::string detail = c->failure;
        if (detail.empty()) {
          int tls_error = ngtcp2_conn_get_tls_error(c->qc);
          detail = tls_error ? gnutls_strerror(tls_error) : ngtcp2_strerror(rv);
        }
        reason.reason = "handshake failed: " + detail;
        break;
      }
      default:
        ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
        reason.reason = fmt::format("connection lost: {}", ngtcp2_strerror(rv));
    }
    start_close(c, cc, reason);
  }

  void start_close(const std::shared_ptr<Conn>& c, const ngtcp2_ccerr& cc, CloseReason reason) {
    set_reason(*c, std::move(reason));
    if (!c->alive())
      return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::array<std::uint8_t, 1500> buf;
    auto n = ngtcp2_conn_write_connection_close(c->qc, &ps.path, &pi, buf.data(), buf.size(), &cc,
                                                now_ts());
    if (n > 0) {
      c->close_packet.assign(buf.begin(), buf.begin() + n);
      c->close_to.assign(ps.path.remote);
      send_out(*c, c->close_to, buf.data(), static_cast<std::size_t>(n),
               static_cast<std::size_t>(n));
    }
    linger(c, State::kClosing);
  }

  // Keeps a closed connection's ids for three probe timeouts, to answer or absorb late packets.
  void linger(const std::shared_ptr<Conn>& c, State state) {
    auto pto = c->qc ? ngtcp2_conn_get_pto(c->qc) : 0;
    c->state = state;
    c->armed = UINT64_MAX;
    c->timer.expires_after(std::chrono::nanoseconds(3 * pto));
    c->timer.async_wait([self = shared_from_this(),
                         weak = std::weak_ptr<Conn>(c)](const boost::system::error_code& ec) {
      if (ec)
        return;
      if (auto conn = weak.lock())
        self->remove(conn);
    });
  }

  void remove(const std::shared_ptr<Conn>& c) {
    if (c->state == State::kGone)
      return;
    set_reason(*c, {CloseReason::Kind::kTransport, 0, {}});
    c->state = State::kGone;
    for (const auto& key : c->cids) {
      auto it = by_cid.find(key);
      if (it != by_cid.end() && it->second == c)
        by_cid.erase(it);
    }
    c->cids.clear();
    c->timer.cancel();
    std::erase(incoming, c);
    release_place(*c);
    conns.erase(c);
    if (c->qc) {
      ngtcp2_conn_del(c->qc);
      c->qc = nullptr;
    }
    if (c->tls) {
      gnutls_deinit(c->tls);
      c->tls = nullptr;
    }
    for (auto& [id, s] : c->streams)
      s->send.release();
    c->send_queue.clear();
  }

  void set_reason(Conn& c, CloseReason reason) {
    if (!c.reason) {
      c.reason = reason;
      std::lock_guard lock(c.public_mutex);
      if (!c.public_reason)
        c.public_reason = std::move(reason);
    }
    c.waiters.notify_all();
    for (auto& [id, s] : c.streams) {
      s->send_waiters.notify_all();
      s->recv_waiters.notify_all();
    }
    for (auto& s : c.accepted)
      s->recv_waiters.notify_all();
  }

  void app_close(const std::shared_ptr<Conn>& c, std::uint64_t code, std::string reason) {
    if (!c->alive())
      return;
    if (reason.size() > kMaxReasonLength)
      reason.resize(kMaxReasonLength);
    ngtcp2_ccerr cc;
    ngtcp2_ccerr_set_application_error(
        &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    start_close(c, cc, {CloseReason::Kind::kLocal, code, reason});
  }

  void close_all() {
    if (closed)
      return;
    closed = true;
    closed_flag = true;
    auto list = conns;
    for (auto& c : list) {
      if (c->alive()) {
        set_reason(*c, {CloseReason::Kind::kEndpointClosed, 0, {}});
        ngtcp2_ccerr cc;
        ngtcp2_ccerr_set_application_error(&cc, 0, nullptr, 0);
        start_close(c, cc, {CloseReason::Kind::kEndpointClosed, 0, {}});
      }
      remove(c);
    }
    incoming.clear();
    incoming_waiters.notify_all();
    waiting_initials.clear();
    waiting_bytes = 0;
    for (auto& [url, rc] : relays)
      rc->close_after_flush(std::chrono::milliseconds(1000));
    boost::system::error_code ec;
    socket.close(ec);
    pending_tx.clear();
  }

  // --- operations for the handles -------------------------------------------------------------

  std::optional<Error> send_error(const Conn& c, const Stream& s) const {
    if (s.stop_code)
      return Error(fmt::format("stream stopped by peer: error {}", *s.stop_code));
    if (s.stopped_by_peer)
      return Error("stream stopped by peer");
    if (s.reset_local)
      return Error("stream was reset");
    if (s.fin_requested)
      return Error("stream already finished");
    if (!c.alive() || s.closed)
      return Error(c.reason ? c.reason->text() : "connection lost");
    return std::nullopt;
  }

  async::Task<Result<>> stream_write(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s,
                                     std::span<const std::uint8_t> data) {
    while (!data.empty()) {
      if (auto e = send_error(*c, *s))
        co_return std::unexpected(*e);
      auto used = s->send.unacked();
      auto room = c->send_buffer > used ? c->send_buffer - used : 0;
      if (room == 0) {
        auto woke = co_await s->send_waiters.wait(strand);
        if (!woke)
          co_return fail("cancelled");
        continue;
      }
      auto n = std::min(room, data.size());
      s->send.append(data.first(n));
      data = data.subspan(n);
      enqueue_send(*c, s, true);
    }
    co_return Result<>{};
  }

  async::Task<Result<>> stream_finish(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s) {
    if (auto e = send_error(*c, *s))
      co_return std::unexpected(*e);
    s->fin_requested = true;
    enqueue_send(*c, s, true);
    co_return Result<>{};
  }

  void stream_reset(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                    std::uint64_t code) {
    if (s->reset_local || s->acked_all)
      return;
    s->reset_local = true;
    if (c->alive() && !s->closed) {
      ngtcp2_conn_shutdown_stream_write(c->qc, 0, s->id, code);
      schedule_write(*c);
    }
    s->send_waiters.notify_all();
  }

  async::Task<Result<std::optional<std::uint64_t>>> stream_stopped(std::shared_ptr<Conn> c,
                                                                   std::shared_ptr<Stream> s) {
    for (;;) {
      if (s->stop_code)
        co_return s->stop_code;
      if (s->reset_local || s->acked_all)
        co_return std::nullopt;
      if (!c->alive() || s->closed)
        co_return fail(c->reason ? c->reason->text() : std::string("connection lost"));
      auto woke = co_await s->send_waiters.wait(strand);
      if (!woke)
        co_return fail("cancelled");
    }
  }

  async::Task<Result<std::size_t>> stream_read(std::shared_ptr<Conn> c, std::shared_ptr<Stream> s,
                                               std::span<std::uint8_t> buffer) {
    for (;;) {
      if (s->recv.size() > 0 && !buffer.empty())
        co_return credit_read(*c, *s, s->recv.read(buffer));
      if (s->reset_code)
        co_return fail(fmt::format("stream reset by peer: error {}", *s->reset_code));
      if (s->recv_fin)
        co_return 0;
      if (s->stopped_local)
        co_return fail("stream was stopped");
      if (!c->alive() || s->closed)
        co_return fail(c->reason ? c->reason->text() : std::string("connection lost"));
      // Only one read at a time receives straight into its buffer; others wait for the queue.
      bool target = s->read_target.empty() && !buffer.empty();
      if (target) {
        s->read_target = buffer;
        s->read_filled = 0;
      }
      auto woke = co_await s->recv_waiters.wait(strand);
      std::size_t filled = 0;
      if (target) {
        filled = s->read_filled;
        s->read_target = {};
        s->read_filled = 0;
      }
      // Bytes in the buffer are the caller's even when the wait was cancelled: they left the
      // stream's queue.
      if (filled > 0)
        co_return credit_read(*c, *s, filled);
      if (!woke)
        co_return fail("cancelled");
    }
  }

  // Gives `done` read bytes back to the peer's flow control windows.
  std::size_t credit_read(Conn& c, Stream& s, std::size_t done) {
    s.credited += done;
    if (c.alive()) {
      if (!s.closed)
        ngtcp2_conn_extend_max_stream_offset(c.qc, s.id, done);
      ngtcp2_conn_extend_max_offset(c.qc, done);
      schedule_write(c);
    }
    return done;
  }

  void stream_stop(const std::shared_ptr<Conn>& c, const std::shared_ptr<Stream>& s,
                   std::uint64_t code) {
    if (s->stopped_local || s->reset_code)
      return;
    bool finished = s->recv_fin;
    s->stopped_local = true;
    auto unread = s->recv.size() + s->read_filled;
    s->recv.clear();
    s->read_filled = 0;
    s->credited += unread;
    if (c->alive()) {
      if (unread)
        ngtcp2_conn_extend_max_offset(c->qc, unread);
      if (!finished && !s->closed) {
        ngtcp2_conn_shutdown_stream_read(c->qc, 0, s->id, code);
        send_stop_code(c, s->id, code);
      }
      schedule_write(*c);
    }
    s->recv_waiters.notify_all();
  }

  async::Task<Result<BiStream>> open_bi(std::shared_ptr<Core> self, std::shared_ptr<Conn> c);
  async::Task<Result<BiStream>> accept_bi(std::shared_ptr<Core> self, std::shared_ptr<Conn> c);
  async::Task<std::optional<CloseReason>> wait_closed(std::shared_ptr<Conn> c) {
    for (;;) {
      if (c->reason)
        co_return c->reason;
      auto woke = co_await c->waiters.wait(strand);
      if (!woke)
        co_return std::nullopt;
    }
  }
  async::Task<Result<ConnectionPtr>> connect(std::shared_ptr<Core> self, NodeAddr addr,
                                             std::string alpn);
  async::Task<Result<ConnectionPtr>> handshake(std::shared_ptr<Core> self, std::shared_ptr<Conn> c);
  async::Task<Result<std::unique_ptr<Incoming>>> accept(std::shared_ptr<Core> self);
};

// --- handles ------------------------------------------------------------------------------------

class QuicSendStream final : public SendStream {
 public:
  QuicSendStream(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn,
                 std::shared_ptr<Stream> stream)
      : core_(std::move(core)), conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~QuicSendStream() override {
    if (!done_)
      reset(0);
  }

  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_->id); }

  Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    co_return co_await detail::on_strand(core_->strand, core_->stream_write(conn_, stream_, data));
  }

  Task<Result<>> finish() override {
    auto result = co_await detail::on_strand(core_->strand, core_->stream_finish(conn_, stream_));
    if (result)
      done_ = true;
    co_return result;
  }

  void reset(std::uint64_t code) override {
    done_ = true;
    asio::post(core_->strand, [core = core_, conn = conn_, stream = stream_, code] {
      core->stream_reset(conn, stream, code);
    });
  }

  Task<Result<std::optional<std::uint64_t>>> stopped() override {
    co_return co_await detail::on_strand(core_->strand, core_->stream_stopped(conn_, stream_));
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;
  // Finished or reset: nothing to do on destruction.
  bool done_ = false;
};

class QuicRecvStream final : public RecvStream {
 public:
  QuicRecvStream(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn,
                 std::shared_ptr<Stream> stream)
      : core_(std::move(core)), conn_(std::move(conn)), stream_(std::move(stream)) {}
  ~QuicRecvStream() override {
    if (!ended_)
      stop(0);
  }

  std::uint64_t id() const override { return static_cast<std::uint64_t>(stream_->id); }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto result =
        co_await detail::on_strand(core_->strand, core_->stream_read(conn_, stream_, buffer));
    if (!result || *result == 0) {
      ended_ = true;
      if (!result && result.error().message().starts_with("stream reset by peer")) {
        auto code = co_await detail::on_strand(core_->strand, reset_code_of());
        reset_code_ = code;
      }
    }
    co_return result;
  }

  void stop(std::uint64_t code) override {
    ended_ = true;
    asio::post(core_->strand, [core = core_, conn = conn_, stream = stream_, code] {
      core->stream_stop(conn, stream, code);
    });
  }

  std::optional<std::uint64_t> reset_code() const override { return reset_code_; }

 private:
  Task<std::optional<std::uint64_t>> reset_code_of() { co_return stream_->reset_code; }

  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<Stream> stream_;
  // The end was read, a read failed or the stream was stopped: nothing to do on destruction.
  bool ended_ = false;
  std::optional<std::uint64_t> reset_code_;
};

BiStream make_bi(const std::shared_ptr<Core>& core, const std::shared_ptr<Conn>& c,
                 const std::shared_ptr<Stream>& s) {
  return BiStream{std::make_unique<QuicSendStream>(core, c, s),
                  std::make_unique<QuicRecvStream>(core, c, s)};
}

class QuicConnection final : public Connection {
 public:
  QuicConnection(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn)
      : core_(std::move(core)), conn_(std::move(conn)), remote_(*conn_->peer) {}
  ~QuicConnection() override { close(0, ""); }

  const NodeId& remote_node_id() const override { return remote_; }
  std::uint64_t id() const override { return conn_->id; }
  const std::string& alpn() const override { return conn_->alpn; }

  Task<Result<BiStream>> open_bi() override {
    co_return co_await detail::on_strand(core_->strand, core_->open_bi(core_, conn_));
  }
  Task<Result<BiStream>> accept_bi() override {
    co_return co_await detail::on_strand(core_->strand, core_->accept_bi(core_, conn_));
  }

  void close(std::uint64_t code, std::string_view reason) override {
    {
      std::lock_guard lock(conn_->public_mutex);
      if (conn_->public_reason)
        return;
      conn_->public_reason = CloseReason{CloseReason::Kind::kLocal, code, std::string(reason)};
    }
    asio::post(core_->strand, [core = core_, conn = conn_, code, text = std::string(reason)] {
      core->app_close(conn, code, text);
    });
  }

  std::optional<CloseReason> close_reason() const override {
    std::lock_guard lock(conn_->public_mutex);
    return conn_->public_reason;
  }

  Task<std::optional<CloseReason>> closed() override {
    co_return co_await detail::on_strand(core_->strand, core_->wait_closed(conn_));
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  NodeId remote_;
};

async::Task<Result<BiStream>> Core::open_bi(std::shared_ptr<Core> self, std::shared_ptr<Conn> c) {
  for (;;) {
    if (!c->alive())
      co_return fail(c->reason ? c->reason->text() : std::string("connection lost"));
    auto s = std::make_shared<Stream>();
    std::int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(c->qc, &id, s.get());
    if (rv == 0) {
      s->id = id;
      c->streams[id] = s;
      co_return make_bi(self, c, s);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return fail("cannot open a stream", Error(ngtcp2_strerror(rv)));
    auto woke = co_await c->waiters.wait(strand);
    if (!woke)
      co_return fail("cancelled");
  }
}

async::Task<Result<BiStream>> Core::accept_bi(std::shared_ptr<Core> self, std::shared_ptr<Conn> c) {
  for (;;) {
    if (!c->accepted.empty() && c->alive()) {
      auto s = c->accepted.front();
      c->accepted.pop_front();
      co_return make_bi(self, c, s);
    }
    if (!c->alive())
      co_return fail(c->reason ? c->reason->text() : std::string("connection lost"));
    auto woke = co_await c->waiters.wait(strand);
    if (!woke)
      co_return fail("cancelled");
  }
}

async::Task<Result<ConnectionPtr>> Core::connect(std::shared_ptr<Core> self, NodeAddr addr,
                                                 std::string alpn) {
  if (closed)
    co_return fail("endpoint closed");
  if (alpn.empty() || alpn.size() > 255)
    co_return fail("invalid ALPN");
  Route route;
  for (const auto& ep : addr.direct_addresses) {
    auto a = ep.address();
    if (local.address().is_v4() && !a.is_v4())
      continue;
    udp::endpoint target = ep;
    if (local.address().is_v6() && a.is_v4())
      target = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()), ep.port());
    route.remote.assign(target.data(), static_cast<socklen_t>(target.size()));
    break;
  }
  if (route.remote.len == 0) {
    if (!addr.relay_url)
      co_return fail(fmt::format("connection to {} failed", addr.id.short_string()),
                     Error("no address is known for this node"));
    route.relay = relay_client(*addr.relay_url);
    route.relay_peer = addr.id;
    route.remote = relay_path_address();
  }
  auto created = create_client(std::move(route), addr.id, alpn);
  if (!created)
    co_return std::unexpected(created.error());
  auto c = *created;
  write(c);
  for (;;) {
    if (c->state == State::kOpen && c->confirmed)
      co_return std::make_shared<QuicConnection>(self, c);
    // An application close comes in 1-RTT packets only, so the peer accepted the handshake and
    // closed at once: the caller gets the connection and its close reason.
    if (c->peer && c->reason && c->reason->kind == CloseReason::Kind::kApplication)
      co_return std::make_shared<QuicConnection>(self, c);
    if (c->reason)
      co_return fail(fmt::format("connection to {} failed", addr.id.short_string()),
                     Error(c->reason->text()));
    auto woke = co_await c->waiters.wait(strand);
    if (!woke) {
      app_close(c, 0, "cancelled");
      co_return fail("cancelled");
    }
  }
}

class QuicIncoming final : public Incoming {
 public:
  QuicIncoming(std::shared_ptr<Core> core, std::shared_ptr<Conn> conn)
      : core_(std::move(core)), conn_(std::move(conn)) {}
  ~QuicIncoming() override {
    if (!taken_)
      asio::post(core_->strand, [core = core_, conn = conn_] { core->app_close(conn, 0, ""); });
  }
  const std::string& alpn() const override { return conn_->alpn; }
  Task<Result<ConnectionPtr>> handshake() override {
    taken_ = true;
    co_return co_await detail::on_strand(core_->strand, core_->handshake(core_, conn_));
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Conn> conn_;
  bool taken_ = false;
};

async::Task<Result<ConnectionPtr>> Core::handshake(std::shared_ptr<Core> self,
                                                   std::shared_ptr<Conn> c) {
  for (;;) {
    if (c->state == State::kOpen)
      co_return std::make_shared<QuicConnection>(self, c);
    if (c->reason)
      co_return fail("handshake failed", Error(c->reason->text()));
    auto woke = co_await c->waiters.wait(strand);
    if (!woke) {
      app_close(c, 0, "cancelled");
      co_return fail("cancelled");
    }
  }
}

async::Task<Result<std::unique_ptr<Incoming>>> Core::accept(std::shared_ptr<Core> self) {
  for (;;) {
    if (closed)
      co_return fail("endpoint closed");
    while (!incoming.empty()) {
      auto c = incoming.front();
      incoming.pop_front();
      if (c->reason)
        continue;
      c->taken = true;
      if (c->state == State::kOpen)
        release_place(*c);
      co_return std::unique_ptr<Incoming>(std::make_unique<QuicIncoming>(self, c));
    }
    auto woke = co_await incoming_waiters.wait(strand);
    if (!woke)
      co_return fail("cancelled");
  }
}

class QuicEndpoint final : public Endpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~QuicEndpoint() override { close(); }

  const NodeId& node_id() const override { return core_->key.public_key(); }

  NodeAddr addr() const override {
    NodeAddr out{core_->key.public_key(), std::nullopt, {}};
    if (!core_->options.relays.empty())
      out.relay_url = core_->options.relays.front();
    auto bound = core_->local;
    if (!bound.address().is_unspecified()) {
      out.direct_addresses.push_back(bound);
      return out;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
      return out;
    std::vector<udp::endpoint> loopback;
    for (auto* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
        continue;
      udp::endpoint ep;
      if (i->ifa_addr->sa_family == AF_INET) {
        std::memcpy(ep.data(), i->ifa_addr, sizeof(sockaddr_in));
      } else if (i->ifa_addr->sa_family == AF_INET6 && bound.address().is_v6()) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr))
          continue;
        std::memcpy(ep.data(), i->ifa_addr, sizeof(sockaddr_in6));
      } else {
        continue;
      }
      ep.port(bound.port());
      (ep.address().is_loopback() ? loopback : out.direct_addresses).push_back(ep);
    }
    freeifaddrs(list);
    out.direct_addresses.insert(out.direct_addresses.end(), loopback.begin(), loopback.end());
    return out;
  }

  boost::asio::any_io_executor executor() const override { return core_->strand; }

  void set_alpns(std::vector<std::string> alpns) override {
    std::lock_guard lock(core_->alpn_mutex);
    core_->alpns = std::move(alpns);
  }

  Task<Result<ConnectionPtr>> connect(const NodeAddr& addr, std::string_view alpn) override {
    co_return co_await detail::on_strand(core_->strand,
                                         core_->connect(core_, addr, std::string(alpn)));
  }

  Task<Result<std::unique_ptr<Incoming>>> accept() override {
    co_return co_await detail::on_strand(core_->strand, core_->accept(core_));
  }

  Task<Result<>> online() override {
    co_return co_await detail::on_strand(core_->strand, wait_online(core_));
  }

  void close() override {
    if (core_->closed_flag.exchange(true))
      return;
    asio::post(core_->strand, [core = core_] { core->close_all(); });
  }

  bool is_closed() const override { return core_->closed_flag; }

  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  static Task<Result<>> wait_online(std::shared_ptr<Core> core) {
    if (core->closed)
      co_return fail("endpoint closed");
    if (core->options.relays.empty())
      co_return Result<>{};
    auto rc = core->relay_client(core->options.relays.front());
    co_return co_await rc->wait_ready();
  }

  std::shared_ptr<Core> core_;
};

Task<detail::EndpointStats> stats_of(std::shared_ptr<Core> core) {
  co_return detail::EndpointStats{core->conns.size(), core->unclaimed,
                                  core->waiting_initials.size()};
}

}  // namespace

Task<detail::EndpointStats> detail::endpoint_stats(EndpointPtr endpoint) {
  auto* quic = dynamic_cast<QuicEndpoint*>(endpoint.get());
  if (!quic)
    co_return EndpointStats{};
  co_return co_await on_strand(quic->core()->strand, stats_of(quic->core()));
}

Result<EndpointPtr> bind_endpoint(boost::asio::any_io_executor executor, const SecretKey& key,
                                  EndpointOptions options) {
  auto core = std::make_shared<Core>(std::move(executor), key, std::move(options));
  auto bound = core->bind();
  if (!bound)
    return std::unexpected(bound.error());
  asio::post(core->strand, [core] { core->start(); });
  return std::make_shared<QuicEndpoint>(core);
}

}  // namespace ombrik::p2p
