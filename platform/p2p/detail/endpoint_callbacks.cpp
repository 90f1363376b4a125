/*
 * Ties ngtcp2 and GnuTLS to the endpoint's own connection and stream state. callbacks() builds the
 * table through which ngtcp2 reports events; the handlers get the Conn as `user`, update it or one
 * of its streams, and wake whoever waits. Work that must not run inside an ngtcp2 call is posted
 * to the strand. settings_for(), params_for() and set_path() supply what a connection is
 * configured with, and setup_tls() then joins a TLS session to the existing ngtcp2 connection, so
 * that verify_peer() can record the identity on_handshake_completed() insists on.
 */
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/random.hpp"
#include "platform/p2p/detail/endpoint_core.hpp"

namespace ombrik::p2p::detail {
namespace {

// ngtcp2's own trace, on standard error when OMBRIK_NGTCP2_TRACE is set.
void trace_printf(void*, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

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

}  // namespace

ngtcp2_conn* EndpointCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Conn*>(ref->user_data)->qc;
}

void EndpointCore::on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(std::span(dest, len));
}

int EndpointCore::on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                             void* user) {
  auto* c = static_cast<Conn*>(user);
  random_bytes(std::span(cid->data, cidlen));
  cid->datalen = cidlen;
  // The token is derived from the endpoint's secret and the id, so the same id gives the same
  // token for as long as the secret stays the same.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->core.reset_secret_.data(),
                                                   c->core.reset_secret_.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->core.register_cid(c->shared_from_this(), cid->data, cid->datalen);
  return 0;
}

int EndpointCore::on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto key = cid_key(cid->data, cid->datalen);
  // The id leaves both the endpoint's map and the connection's own list, so the two stay in step.
  c->core.by_cid_.erase(key);
  std::erase(c->cids, key);
  return 0;
}

int EndpointCore::on_handshake_completed(ngtcp2_conn*, void* user) {
  auto* c = static_cast<Conn*>(user);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) == 0)
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  // Both must be known before the connection counts as open: the peer comes from verify_peer(),
  // which runs during the handshake, and the protocol from the lines above. Otherwise the failure
  // makes ngtcp2 give up the connection.
  if (!c->peer || c->alpn.empty())
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->state = State::kOpen;
  // Ends the connections with the node's endpoint before this one, if any; outside ngtcp2's
  // call into this connection.
  boost::asio::post(c->core.strand_, [weak = c->weak_from_this()] {
    // The posted work holds only a weak pointer: it does not keep the connection alive, and does
    // nothing if the connection is gone by the time it runs.
    if (auto conn = weak.lock())
      conn->core.drop_replaced(conn);
  });
  // Before either end probes: the peer's probes carry the token from their first one.
  if (c->core.wants_direct(*c))
    c->core.make_probe_token(*c);
  // A client has to wait for on_handshake_confirmed(), which sets `confirmed` and starts the paths
  // there.
  if (c->server) {
    c->confirmed = true;
    if (c->taken)
      c->core.release_place(*c);
    // ngtcp2 confirms a server's handshake here, without the callback below.
    if (c->core.wants_direct(*c))
      boost::asio::post(c->core.strand_, [weak = c->weak_from_this()] {
        if (auto conn = weak.lock())
          conn->core.start_paths(conn);
      });
  }
  c->waiters.notify_all();
  return 0;
}

int EndpointCore::on_handshake_confirmed(ngtcp2_conn*, void* user) {
  auto* c = static_cast<Conn*>(user);
  c->confirmed = true;
  c->waiters.notify_all();
  if (c->core.wants_direct(*c))
    boost::asio::post(c->core.strand_, [weak = c->weak_from_this()] {
      if (auto conn = weak.lock())
        conn->core.start_paths(conn);
    });
  return 0;
}

// Finds a stream by the pointer ngtcp2 stored for it, else by its id. Null means the connection no
// longer holds the stream, which the callbacks take as nothing to do for it.
Stream* EndpointCore::stream_of(Conn* c, std::int64_t id, void* stream_user) {
  if (stream_user)
    return static_cast<Stream*>(stream_user);
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

int EndpointCore::on_stream_open(ngtcp2_conn* qc, std::int64_t id, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto s = std::make_shared<Stream>();
  s->id = id;
  c->streams[id] = s;
  // ngtcp2 keeps a raw pointer; the shared pointer in `streams` keeps the object alive until
  // on_stream_close() erases it.
  ngtcp2_conn_set_stream_user_data(qc, id, s.get());
  if (ngtcp2_is_bidi_stream(id)) {
    c->accepted.push_back(s);
    c->waiters.notify_all();
  } else {
    // A unidirectional stream never enters `accepted`; its bytes go to on_control_data() instead
    // of a reader.
    s->control = true;
  }
  return 0;
}

int EndpointCore::on_recv_stream_data(ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id,
                                      std::uint64_t, const std::uint8_t* data, std::size_t len,
                                      void* user, void* stream_user) {
  auto* c = static_cast<Conn*>(user);
  auto* s = stream_of(c, id, stream_user);
  if (!s)
    return 0;
  if (s->control) {
    c->core.on_control_data(*c, data, len);
    // Control bytes are consumed on arrival, so both the stream's and the connection's windows are
    // reopened at once.
    ngtcp2_conn_extend_max_stream_offset(qc, id, len);
    ngtcp2_conn_extend_max_offset(qc, len);
    return 0;
  }
  // Nobody will read these bytes, yet they used up connection window that other streams share, so
  // that window is given back. Counting them in `credited` keeps on_stream_reset() from returning
  // them a second time.
  if (s->stopped_local || s->reset_code) {
    ngtcp2_conn_extend_max_offset(qc, len);
    s->credited += len;
  } else if (len > 0) {
    // Bytes go straight into the buffer of a pending read, and only the rest is queued. With a
    // target of 1000 bytes, 600 of them filled, an arrival of 700 copies 400 and appends 300 to
    // `recv`.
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
  // Tested apart from the data, because the end of a stream can arrive with no bytes.
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN)
    s->recv_fin = true;
  s->recv_waiters.notify_all();
  return 0;
}

int EndpointCore::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                           void* user, void* stream_user) {
  auto* s = stream_of(static_cast<Conn*>(user), id, stream_user);
  if (!s)
    return 0;
  // The buffer takes the end of the acknowledged range: offset 1000 with length 500 acknowledges
  // everything up to 1500.
  s->send.ack(offset + len);
  // Without `fin_sent`, equal positions would only mean that everything written so far has
  // arrived, while more may follow.
  if (s->fin_sent && s->send.acked() == s->send.end())
    s->acked_all = true;
  s->send_waiters.notify_all();
  return 0;
}

int EndpointCore::on_stream_close(ngtcp2_conn* qc, std::uint32_t flags, std::int64_t id,
                                  std::uint64_t code, void* user, void* stream_user) {
  auto* c = static_cast<Conn*>(user);
  auto* s = stream_of(c, id, stream_user);
  if (s) {
    s->closed = true;
    // Settles how the sending half ended, unless a local reset or the peer's stop already did.
    // Full acknowledgement is tested before the error code, so a stream delivered to its end is
    // not reported as stopped.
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
  // Each bidirectional stream the peer opened gives its slot back when it closes; otherwise the
  // peer could open no more once it had used up its initial allowance.
  if (!ngtcp2_conn_is_local_stream(qc, id) && ngtcp2_is_bidi_stream(id))
    ngtcp2_conn_extend_max_streams_bidi(qc, 1);
  // Erased last, since this may free the stream `s` points to.
  c->streams.erase(id);
  return 0;
}

int EndpointCore::on_stream_reset(ngtcp2_conn* qc, std::int64_t id, std::uint64_t final_size,
                                  std::uint64_t code, void* user, void* stream_user) {
  auto* s = stream_of(static_cast<Conn*>(user), id, stream_user);
  if (!s || s->control)
    return 0;
  // The first code stays, and unread bytes are dropped below.
  if (!s->reset_code)
    s->reset_code = code;
  s->recv.clear();
  s->read_filled = 0;
  // Returns the connection window for bytes that were never credited, including those lost on the
  // way. With a final size of 5000 and 3000 credited, 2000 are given back, and `credited` rises to
  // 5000 so that a repeat adds nothing.
  if (final_size > s->credited) {
    ngtcp2_conn_extend_max_offset(qc, final_size - s->credited);
    s->credited = final_size;
  }
  s->recv_waiters.notify_all();
  return 0;
}

int EndpointCore::on_extend_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user,
                                        void* stream_user) {
  auto* c = static_cast<Conn*>(user);
  auto* s = stream_of(c, id, stream_user);
  if (!s)
    return 0;
  s->blocked = false;
  // enqueue_send() is handed the map's shared pointer, so a stream that has left the map is not
  // queued again.
  auto it = c->streams.find(id);
  if (it != c->streams.end())
    c->core.enqueue_send(*c, it->second, false);
  return 0;
}

int EndpointCore::on_extend_local_bidi(ngtcp2_conn*, std::uint64_t, void* user) {
  static_cast<Conn*>(user)->waiters.notify_all();
  return 0;
}

int EndpointCore::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  auto* c = static_cast<Conn*>(user);
  // A stateless reset carries no code or text, so the kind alone describes it.
  c->core.set_reason(*c, CloseReason{CloseReason::Kind::kReset, 0, {}});
  return 0;
}

// GnuTLS calls this during the handshake, and a nonzero result aborts it. The text left in
// `failure` says why, which the return value cannot. Without an `expected` id, whichever id the
// peer proves is accepted and recorded.
int EndpointCore::verify_peer(gnutls_session_t session) {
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
  c->peer_endpoint = detail::peer_certificate_digest(session);
  return 0;
}

ngtcp2_callbacks EndpointCore::callbacks(bool server) const {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  // These library helpers reach the TLS session through the native handle that setup_tls() sets on
  // the connection.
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
  cb.path_validation = on_path_validation;
  return cb;
}

void EndpointCore::settings_for(ngtcp2_settings& s, const Route& route) const {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.handshake_timeout = to_ns(options_.handshake_timeout);
  if (std::getenv("OMBRIK_NGTCP2_TRACE"))
    s.log_printf = trace_printf;
  // params_for() announces the same two options as initial windows, so the connection and its
  // bidirectional streams start at their largest window.
  s.max_window = options_.connection_window;
  s.max_stream_window = options_.stream_window;
  switch (options_.congestion_control) {
    case CongestionControl::kCubic:
      s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case CongestionControl::kBbr:
      s.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case CongestionControl::kReno:
      s.cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
  }
  std::size_t payload = route.relay ? kRelayUdpPayload : kDefaultUdpPayload;
  // A loopback path never leaves this host, whose loopback interface takes datagrams far
  // larger than a network's; larger packets cut the work per byte at both ends.
  if (!route.relay && is_loopback(route.remote.storage))
    payload = std::clamp(options_.loopback_udp_payload, kMinUdpPayload, kMaxGsoBytes);
  s.max_tx_udp_payload_size = payload;
  // ngtcp2 would otherwise hold packets to its default size until path MTU discovery had proved a
  // larger one. Here the full size is used from the start, which leaves discovery nothing to find.
  if (payload > kDefaultUdpPayload) {
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
}

void EndpointCore::params_for(ngtcp2_transport_params& p) const {
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = options_.stream_window;
  p.initial_max_stream_data_bidi_remote = options_.stream_window;
  // Control data is credited as it arrives, so this window only has to cover bytes in flight.
  p.initial_max_stream_data_uni = 64 * 1024;
  p.initial_max_data = options_.connection_window;
  p.initial_max_streams_bidi = options_.max_streams_per_connection;
  p.initial_max_streams_uni = 1;
  p.max_idle_timeout = to_ns(options_.idle_timeout);
  // A connection that looks for direct paths has several at once (the relay, the direct one, a
  // new one a NAT gave, and the one each end checks after a move), and ngtcp2 answers a check on
  // a new path only with a connection id of the peer that no other path uses.
  if (options_.direct_paths)
    p.active_connection_id_limit = 8;
}

std::size_t EndpointCore::send_buffer_for(const Route& route) const {
  // The loopback option can lower the buffer but never raise it: 4 MiB and 1 MiB give 1 MiB,
  // whichever of the two is the larger.
  if (!route.relay && is_loopback(route.remote.storage))
    return std::min(options_.send_buffer, options_.loopback_send_buffer);
  return options_.send_buffer;
}

// ngtcp2 tells paths apart by their address pair, so a relayed route uses a local address of its
// own. The storage copies both addresses.
void EndpointCore::set_path(Conn& c) {
  const sockaddr* la = c.route.relay ? reinterpret_cast<const sockaddr*>(&relay_local_)
                                     : reinterpret_cast<const sockaddr*>(&local_sa_);
  socklen_t ll = c.route.relay ? sizeof relay_local_ : local_len_;
  ngtcp2_path_storage_init(&c.path, la, ll, c.route.remote.get(), c.route.remote.len, nullptr);
}

Result<> EndpointCore::setup_tls(Conn& c, bool server, const std::vector<std::string>& protocols) {
  unsigned flags = server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT;
  int rv = gnutls_init(&c.tls, flags | GNUTLS_NO_END_OF_EARLY_DATA);
  // Each step runs only while the ones before it succeeded, so the single check further down
  // reports the first failure.
  if (rv >= 0)
    rv = gnutls_priority_set_direct(c.tls, detail::kNodePriorities, nullptr);
  if (rv >= 0)
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
  if (rv >= 0)
    rv = gnutls_credentials_set(c.tls, GNUTLS_CRD_CERTIFICATE, credentials_->get());
  std::vector<gnutls_datum_t> datums;
  for (const auto& p : protocols)
    datums.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                      static_cast<unsigned>(p.size())});
  // GnuTLS copies the names, so `datums` may point into `protocols` for the length of this call.
  // The mandatory flag fails the handshake when the two sides share no protocol.
  if (rv >= 0)
    rv = gnutls_alpn_set_protocols(c.tls, datums.data(), static_cast<unsigned>(datums.size()),
                                   GNUTLS_ALPN_MANDATORY);
  if (rv < 0)
    return std::unexpected(detail::tls_error("cannot start TLS", rv));
  // A client sends its certificate only when asked, and verify_peer() needs one to learn the node
  // id.
  if (server)
    gnutls_certificate_server_set_request(c.tls, GNUTLS_CERT_REQUIRE);
  c.ref.get_conn = &EndpointCore::get_conn;
  c.ref.user_data = &c;
  // The session keeps the address of `c.ref`, and `c.ref` that of `c`, so the connection must stay
  // in place while the session lives.
  gnutls_session_set_ptr(c.tls, &c.ref);
  gnutls_session_set_verify_function(c.tls, &EndpointCore::verify_peer);
  ngtcp2_conn_set_tls_native_handle(c.qc, c.tls);
  return {};
}

}  // namespace ombrik::p2p::detail
