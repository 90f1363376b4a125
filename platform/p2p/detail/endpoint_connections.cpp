/*
 * Carries an endpoint's QUIC connections from first packet to removal, on top of ngtcp2 and
 * GnuTLS. Incoming datagrams enter at on_datagram, which finds the connection by its destination
 * id or hands a new Initial to accept_new; read_packet feeds ngtcp2 and marks the connection
 * touched, and flush_touched writes out what is due. Endings pass through set_reason, start_close
 * and linger, and end in remove, which takes the connection out of the endpoint's tables. The
 * coroutines (connect, accept, handshake, wait_closed) sleep on waiter lists and check the state
 * again after waking, so a state change must be followed by a notify.
 */
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "platform/async/race.hpp"
#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/p2p/detail/candidates.hpp"
#include "platform/p2p/detail/endpoint_core.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;
using asio::ip::udp;

// Routes packets addressed to this id to c, and records the key in c->cids so that remove() can
// take the entry out again. An id already in the map passes to c, which is why remove() checks the
// owner before erasing.
void EndpointCore::register_cid(const std::shared_ptr<Conn>& c, const std::uint8_t* data,
                                std::size_t len) {
  auto key = cid_key(data, len);
  by_cid_[key] = c;
  c->cids.push_back(key);
}

// Builds the dialing side without sending: connect() calls write() on the result for the first
// flight. The connection enters by_cid_ and conns_ only once ngtcp2 and TLS are both set up, so a
// failure leaves nothing in the endpoint's tables.
Result<std::shared_ptr<Conn>> EndpointCore::create_client(Route route, const NodeId& expected,
                                                          const std::string& alpn) {
  auto c = std::make_shared<Conn>(*this, strand_);
  c->route = std::move(route);
  c->expected = expected;
  c->send_buffer = send_buffer_for(c->route);
  set_path(*c);
  // The server's packets will carry scid as their destination, so that one is registered below.
  // dcid is a random first destination that the server replaces with an id of its own.
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  random_bytes(std::span(dcid.data, kCidLen));
  random_bytes(std::span(scid.data, kCidLen));
  ngtcp2_settings s;
  settings_for(s, c->route);
  ngtcp2_transport_params p;
  params_for(p);
  auto cb = callbacks(false);
  // ngtcp2 keeps c as a raw user pointer for the callbacks, so the Conn must outlive qc.
  int rv = ngtcp2_conn_client_new(&c->qc, &dcid, &scid, &c->path.path, NGTCP2_PROTO_VER_V1, &cb, &s,
                                  &p, nullptr, c.get());
  if (rv != 0)
    return fail("cannot create a connection", Error(ngtcp2_strerror(rv)));
  auto tls = setup_tls(*c, false, {alpn});
  if (!tls)
    return std::unexpected(tls.error());
  // A third of the idle timeout leaves room for lost keep-alives: with 30 s idle, one goes out
  // after 10 s of silence.
  ngtcp2_conn_set_keep_alive_timeout(c->qc, to_ns(options_.idle_timeout) / 3);
  register_cid(c, scid.data, scid.datalen);
  conns_.insert(c);
  return c;
}

// With 100 pending handshakes allowed, unproven clients get a Retry from 50 unclaimed connections
// on, which leaves the upper half to proven ones.
std::size_t EndpointCore::retry_from() const {
  return options_.max_pending_handshakes / 2;
}

// With 100 pending handshakes allowed, up to 400 Initials may wait; kMaxWaitingBytes bounds their
// memory separately.
std::size_t EndpointCore::max_waiting() const {
  return 4 * options_.max_pending_handshakes;
}

// Decides by load what a new Initial gets. With a limit of 100 and 60 connections unclaimed, a
// first UDP Initial is answered with a Retry and no state is kept; its repeat with the token gets
// a connection. At 100 unclaimed, a proven Initial is queued by wait_for_place instead.
void EndpointCore::accept_new(const Route& route, const std::uint8_t* data, std::size_t len) {
  std::vector<std::string> protocols;
  {
    // Copied under the lock because set_alpns may replace the list from another thread; the TLS
    // setup below works on the copy.
    std::lock_guard lock(alpn_mutex_);
    protocols = alpns_;
  }
  if (closed_ || protocols.empty())
    return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0)
    return;
  auto ts = now_ts();
  // The client's first destination id, which its transport parameters must name; after a
  // Retry it is in the token, and the packet's destination is the Retry's source id.
  ngtcp2_cid original = hd.dcid;
  // A relayed packet has no UDP source address to prove, so it skips the Retry step and its token,
  // if any, is cleared below.
  bool proven = route.relay != nullptr;
  if (!route.relay && hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) {
    // The token binds the client's address, the Retry's source id and the original destination id,
    // and expires after the handshake timeout. Success overwrites original with the id from the
    // token.
    if (ngtcp2_crypto_verify_retry_token2(&original, hd.token, hd.tokenlen, token_secret_.data(),
                                          token_secret_.size(), hd.version, route.remote.get(),
                                          route.remote.len, &hd.dcid,
                                          to_ns(options_.handshake_timeout), ts) != 0) {
      send_stateless_close(route, hd, NGTCP2_INVALID_TOKEN);
      return;
    }
    proven = true;
  } else if (hd.tokenlen > 0) {
    // A token this endpoint did not issue proves nothing; the packet counts as having none.
    hd.tokenlen = 0;
    hd.token = nullptr;
  }
  if (!proven && unclaimed_ >= retry_from()) {
    send_retry(route, hd, ts);
    return;
  }
  if (unclaimed_ >= options_.max_pending_handshakes) {
    wait_for_place(route, hd.dcid, data, len, ts);
    return;
  }
  auto c = std::make_shared<Conn>(*this, strand_);
  c->server = true;
  c->route = route;
  // The peer behind a relay has no socket address of its own here, so the connection gets a unique
  // made-up one for ngtcp2's path.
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
  // Other tokens were cleared above, so a token at this point is a verified Retry token. The
  // client compares retry_scid with the Retry it received and fails the handshake if it is absent
  // or different.
  if (hd.tokenlen > 0) {
    p.retry_scid = hd.dcid;
    p.retry_scid_present = 1;
    s.token = hd.token;
    s.tokenlen = hd.tokenlen;
    s.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }
  p.stateless_reset_token_present = 1;
  // Derived from the id and reset_secret_, so the same token can be computed again from the id
  // alone, without the connection.
  ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token, reset_secret_.data(),
                                               reset_secret_.size(), &scid);
  auto cb = callbacks(true);
  int rv = ngtcp2_conn_server_new(&c->qc, &hd.scid, &scid, &c->path.path, hd.version, &cb, &s, &p,
                                  nullptr, c.get());
  if (rv != 0)
    return;
  if (!setup_tls(*c, true, protocols))
    return;
  ngtcp2_conn_set_keep_alive_timeout(c->qc, to_ns(options_.idle_timeout) / 3);
  register_cid(c, scid.data, scid.datalen);
  // Until the client learns scid, it keeps sending to the destination it chose. Without this
  // entry, its repeated Initials would look like new connections.
  register_cid(c, hd.dcid.data, hd.dcid.datalen);
  conns_.insert(c);
  // The place must be taken before the packet is read: release_place does nothing for a connection
  // without one, so a release during the read would be lost and the count would stay too high.
  c->holds_place = true;
  ++unclaimed_;
  ngtcp2_path path = c->path.path;
  read_packet(c, path, data, len);
}

// Asks the client to repeat its Initial with a token, and stores nothing about it. The fresh scid
// becomes the destination of the repeat, while the id first used travels inside the token, where
// accept_new recovers it.
void EndpointCore::send_retry(const Route& route, const ngtcp2_pkt_hd& hd, ngtcp2_tstamp ts) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(std::span(scid.data, kCidLen));
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token;
  auto tokenlen = ngtcp2_crypto_generate_retry_token2(
      token.data(), token_secret_.data(), token_secret_.size(), hd.version, route.remote.get(),
      route.remote.len, &scid, &hd.dcid, ts);
  if (tokenlen < 0)
    return;
  std::array<std::uint8_t, 256> buf;
  auto n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                     token.data(), static_cast<std::size_t>(tokenlen));
  if (n > 0)
    send_stateless(route, buf.data(), static_cast<std::size_t>(n));
}

// Refuses an Initial for which no connection exists. The client's source id becomes the
// destination of the reply and its destination id the source, so the client can match the two.
void EndpointCore::send_stateless_close(const Route& route, const ngtcp2_pkt_hd& hd,
                                        std::uint64_t code) {
  std::array<std::uint8_t, 256> buf;
  auto n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version, &hd.scid,
                                                &hd.dcid, code, nullptr, 0);
  if (n > 0)
    send_stateless(route, buf.data(), static_cast<std::size_t>(n));
}

// Queues a copy of the packet until release_place frees a slot. A repeat with the same destination
// id is dropped, so one dialer takes one entry, and a full queue drops the packet silently,
// leaving the client to send again.
void EndpointCore::wait_for_place(const Route& route, const ngtcp2_cid& dcid,
                                  const std::uint8_t* data, std::size_t len, ngtcp2_tstamp ts) {
  for (const auto& w : waiting_initials_)
    if (ngtcp2_cid_eq(&w.dcid, &dcid))
      return;
  if (waiting_initials_.size() >= max_waiting() || waiting_bytes_ + len > kMaxWaitingBytes)
    return;
  waiting_initials_.push_back({route, dcid, std::vector<std::uint8_t>(data, data + len), ts});
  waiting_bytes_ += len;
}

// Gives back the unclaimed slot taken in accept_new. The holds_place flag makes repeated calls
// harmless: accept() and later remove() may both call it, yet unclaimed_ falls once.
void EndpointCore::release_place(Conn& c) {
  if (!c.holds_place)
    return;
  c.holds_place = false;
  --unclaimed_;
  // Often called from ngtcp2's callbacks, where no other connection may be read: later.
  if (!waiting_initials_.empty() && !admit_posted_) {
    // One posted run drains as many entries as there are places, so further releases before it
    // runs need no post of their own.
    admit_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->admit_waiting(); });
  }
}

// Replays queued Initials through on_datagram as if they had just arrived. The limit is tested on
// each pass because a replay may itself take a place.
void EndpointCore::admit_waiting() {
  admit_posted_ = false;
  auto ts = now_ts();
  while (!waiting_initials_.empty() && unclaimed_ < options_.max_pending_handshakes && !closed_) {
    // Moved out and taken off the byte count before anything else, so an expired entry skipped
    // below is also accounted for.
    auto w = std::move(waiting_initials_.front());
    waiting_initials_.pop_front();
    waiting_bytes_ -= w.packet.size();
    // The dialer has given up on this one by now.
    if (ts - w.arrived > to_ns(options_.handshake_timeout))
      continue;
    // A copy the dialer sent again may have got a place already: on_datagram looks.
    on_datagram(w.route, w.packet.data(), w.packet.size());
  }
  flush_touched();
}

// Callers must run flush_touched afterwards, as admit_waiting does: reading a packet only marks
// the connection for writing.
void EndpointCore::on_datagram(const Route& route, const std::uint8_t* data, std::size_t len) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0)
    return;
  // Short headers don't carry the length of their id, so the decoder was told kCidLen, the length
  // of the ids this endpoint issues.
  auto it = by_cid_.find(std::string_view(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  if (it != by_cid_.end()) {
    auto c = it->second;
    // A relayed connection's packets come through its relay link from its peer, a direct
    // one's over UDP from any address: ngtcp2 validates a new one and moves the connection
    // there (a NAT that gave the peer another port). Anything else is not the peer's.
    // One looking for a direct path takes packets over UDP too (checked by ngtcp2's path
    // validation before it sends there).
    bool direct_of_relayed = c->paths && !route.relay;
    if (!direct_of_relayed &&
        (c->route.relay != route.relay || (route.relay && c->route.relay_peer != route.relay_peer)))
      return;
    // Starts from the connection's own path and replaces just the parts that differ for this
    // datagram. The copy holds pointers, so route must stay alive through read_packet.
    ngtcp2_path path = c->path.path;
    if (!route.relay) {
      path.remote.addr = const_cast<sockaddr*>(route.remote.get());
      path.remote.addrlen = route.remote.len;
    }
    if (direct_of_relayed) {
      // The relayed connection's own path has a local address for the relay, so a packet that came
      // over UDP needs the socket's address instead.
      path.local.addr = reinterpret_cast<sockaddr*>(&local_sa_);
      path.local.addrlen = local_len_;
      note_direct_rx(*c, route.remote);
    }
    ngtcp2_path_storage current;
    // On the dialing side, a packet over a path it doesn't know is read as if it came over the
    // current path. The storage is declared outside the block because path points into it until
    // read_packet returns.
    if (c->paths && !c->server && !dialer_knows_path(*c, path)) {
      ngtcp2_path_storage_zero(&current);
      ngtcp2_path_copy(&current.path, ngtcp2_conn_get_path(c->qc));
      path = current.path;
    }
    read_packet(c, path, data, len);
    return;
  }
  // The top bit marks a long header. Without it the packet belongs to an established connection
  // that is not known here, so it can't open a new one.
  if ((data[0] & 0x80) == 0) {
    on_unknown_short(route, std::span(data, len));
    return;
  }
  accept_new(route, data, len);
}

// Feeds one datagram to ngtcp2 and then does the follow-up work that ngtcp2's state calls for.
// After an error on_error has taken over and c may already be removed, so nothing else may touch
// it.
void EndpointCore::read_packet(const std::shared_ptr<Conn>& c, const ngtcp2_path& path,
                               const std::uint8_t* data, std::size_t len) {
  if (c->state == State::kClosing) {
    // While closing, a packet from the peer means it may have missed the close, so the stored
    // bytes are sent again, to the address they first went to. Draining and removed connections
    // answer nothing.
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
  note_path(c);
  touch(c);
}

// Puts a server connection in line for accept() once TLS has picked a protocol, which can be
// before the handshake is complete. Until then it returns with announced unset, and read_packet
// tries again on the next packet.
void EndpointCore::announce(const std::shared_ptr<Conn>& c) {
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->tls, &proto) != 0)
    return;
  c->announced = true;
  c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  // The queue holds at most the unclaimed connections, which accept_new bounds.
  incoming_.push_back(c);
  incoming_waiters_.notify_all();
}

// Defers the write, so several packets read in one batch lead to one write per connection.
void EndpointCore::touch(const std::shared_ptr<Conn>& c) {
  if (c->touched)
    return;
  c->touched = true;
  touched_.push_back(c);
}

// The list is moved away and each flag cleared before its write, so a connection touched again
// during a write joins a new list instead of disturbing this loop or being missed.
void EndpointCore::flush_touched() {
  auto list = std::move(touched_);
  touched_.clear();
  for (auto& c : list) {
    c->touched = false;
    write(c);
  }
}

// Arms the timer for ngtcp2's next deadline. A positive floor delays a near one: with a floor of 1
// ms, a deadline 0.2 ms away becomes 1 ms.
void EndpointCore::update_timer(const std::shared_ptr<Conn>& c, ngtcp2_duration floor) {
  if (!c->alive())
    return;
  auto expiry = ngtcp2_conn_get_expiry(c->qc);
  if (floor > 0 && expiry != UINT64_MAX)
    expiry = std::max(expiry, now_ts() + floor);
  // Only an earlier deadline re-arms. If the deadline moved later, the timer fires early, and
  // on_timer resets armed so that a new time can be set.
  if (expiry >= c->armed)
    return;
  c->armed = expiry;
  auto now = now_ts();
  arm_timer(c, std::chrono::nanoseconds(expiry > now ? expiry - now : 0), &EndpointCore::on_timer);
}

void EndpointCore::arm_timer(const std::shared_ptr<Conn>& c, std::chrono::nanoseconds delay,
                             void (EndpointCore::*fire)(const std::shared_ptr<Conn>&)) {
  arm_timer_on(c->timer, c, delay, fire);
}

// Setting the expiry cancels a wait still pending on this timer, whose handler then sees an error
// and returns; one timer thus has one live purpose. The handler holds the connection weakly, so a
// pending timer does not keep it alive, but it does keep the endpoint alive.
void EndpointCore::arm_timer_on(asio::steady_timer& timer, const std::shared_ptr<Conn>& c,
                                std::chrono::nanoseconds delay,
                                void (EndpointCore::*fire)(const std::shared_ptr<Conn>&)) {
  timer.expires_after(delay);
  timer.async_wait([self = shared_from_this(), weak = std::weak_ptr<Conn>(c),
                    fire](const boost::system::error_code& ec) {
    if (ec)
      return;
    if (auto conn = weak.lock())
      ((*self).*fire)(conn);
  });
}

// armed is reset first: left at the past deadline, it would make update_timer reject every later
// one and the connection would get no more timers.
void EndpointCore::on_timer(const std::shared_ptr<Conn>& c) {
  c->armed = UINT64_MAX;
  if (!c->alive())
    return;
  int rv = ngtcp2_conn_handle_expiry(c->qc, now_ts());
  if (rv != 0) {
    on_error(c, rv);
    return;
  }
  note_path(c);
  write(c);
}

// Turns the close the peer sent into a reason for the caller. Application closes keep the peer's
// code and text; transport errors get a readable description.
CloseReason EndpointCore::remote_reason(Conn& c) {
  const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(c.qc);
  std::string text(reinterpret_cast<const char*>(e->reason), e->reasonlen);
  if (e->type == NGTCP2_CCERR_TYPE_APPLICATION)
    return {CloseReason::Kind::kApplication, e->error_code, text};
  if (e->error_code == NGTCP2_NO_ERROR)
    return {CloseReason::Kind::kTransport, 0, "closed by peer"};
  // QUIC carries TLS alerts as 0x100 plus the alert number: 0x178 is a crypto error with alert
  // 0x78, that is 120.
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

// Maps an ngtcp2 failure to the way the connection ends: the peer's close leads to draining,
// timeouts and dropped connections are removed without a packet, and the rest send a close to the
// peer.
void EndpointCore::on_error(const std::shared_ptr<Conn>& c, int rv) {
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
    // The peer gets just the TLS alert. The local reason prefers c->failure, then the TLS
    // library's error, then ngtcp2's own text.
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

// Sends the close and keeps its bytes, which read_packet repeats while the state is kClosing. The
// reason is recorded before the state check, so waiters wake even if no packet can be sent.
void EndpointCore::start_close(const std::shared_ptr<Conn>& c, const ngtcp2_ccerr& cc,
                               CloseReason reason) {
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
    send_out(*c, c->close_to, buf.data(), static_cast<std::size_t>(n), static_cast<std::size_t>(n));
  }
  linger(c, State::kClosing);
}

// Keeps the connection's ids registered for three probe timeouts, so late packets still find it:
// with a PTO of 100 ms, remove() runs after 300 ms. The shared timer is re-armed for this, which
// ends on_timer's turns.
void EndpointCore::linger(const std::shared_ptr<Conn>& c, State state) {
  auto pto = c->qc ? ngtcp2_conn_get_pto(c->qc) : 0;
  c->state = state;
  c->armed = UINT64_MAX;
  arm_timer(c, std::chrono::nanoseconds(3 * pto), &EndpointCore::remove);
}

// Final teardown, run once per connection. c must refer to a pointer held outside conns_, since
// the erase below would destroy an element passed by reference.
void EndpointCore::remove(const std::shared_ptr<Conn>& c) {
  if (c->state == State::kGone)
    return;
  set_reason(*c, {CloseReason::Kind::kTransport, 0, {}});
  c->state = State::kGone;
  for (const auto& key : c->cids) {
    auto it = by_cid_.find(key);
    // Another connection may have registered the same id since; its entry must stay.
    if (it != by_cid_.end() && it->second == c)
      by_cid_.erase(it);
  }
  c->cids.clear();
  c->timer.cancel();
  c->path_timer.cancel();
  for (const auto& p : c->probes)
    probes_by_id_.erase(p.id);
  std::erase(incoming_, c);
  release_place(*c);
  conns_.erase(c);
  if (c->qc) {
    // ngtcp2 uses the TLS session, so its connection is deleted before the session is freed.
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

// The first reason stays: a later, vaguer one, such as the empty reason from remove(), changes
// nothing. Waiters are woken in either case, including readers and writers of streams, because
// they must see that the connection is over.
void EndpointCore::set_reason(Conn& c, CloseReason reason) {
  if (!c.reason) {
    c.reason = reason;
    // public_reason is a second copy behind its own mutex, for readers that are not on the strand.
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

void EndpointCore::app_close(const std::shared_ptr<Conn>& c, std::uint64_t code,
                             std::string reason) {
  if (!c->alive())
    return;
  if (reason.size() > kMaxReasonLength)
    reason.resize(kMaxReasonLength);
  ngtcp2_ccerr cc;
  // cc keeps a pointer into reason, so the string must stay intact until start_close has written
  // the packet; that is why it is copied below, not moved.
  ngtcp2_ccerr_set_application_error(
      &cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  start_close(c, cc, {CloseReason::Kind::kLocal, code, reason});
}

// Yields the reason at once if there is one already, and nullopt if the wait itself was cancelled.
async::Task<std::optional<CloseReason>> EndpointCore::wait_closed(std::shared_ptr<Conn> c) {
  for (;;) {
    if (c->reason)
      co_return c->reason;
    auto woke = co_await c->waiters.wait(strand_);
    if (!woke)
      co_return std::nullopt;
  }
}

namespace {

// How long the first attempt of a dial that knows both the relay and a direct address runs alone
// before the second starts, unless it fails sooner: a handshake over most paths is done by then,
// and a stale address costs no more than this.
constexpr std::chrono::milliseconds kSecondAttempt{300};

// Wakes when any of `tasks` does (true), the others cancelled.
async::Task<bool> any_of(std::vector<async::Task<bool>> tasks) {
  // The list must not be empty, since back() is called on it below.
  if (tasks.size() == 1)
    co_return co_await std::move(tasks.front());
  // race takes two tasks, so the list is folded: three tasks a, b, c become race(any_of(a, b), c),
  // and cancelling the outer race reaches the inner one.
  auto last = std::move(tasks.back());
  tasks.pop_back();
  auto r = co_await async::race(any_of(std::move(tasks)), std::move(last));
  co_return (r.first && *r.first) || (r.second && *r.second);
}

// IPv4 addresses dialed through a dual-stack socket are in mapped form; they are turned back so
// that messages show plain IPv4. IPv6 gets brackets to set the port apart.
std::string text_of(const udp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

async::Task<bool> EndpointCore::wait_conn(std::shared_ptr<Conn> c) {
  co_return co_await c->waiters.wait(strand_);
}

async::Task<bool> EndpointCore::wait_relay(std::shared_ptr<RelayClient> relay) {
  auto ready = co_await relay->wait_ready();
  co_return ready.has_value();
}

// True when the time came, false when the wait was cancelled because another task won.
async::Task<bool> EndpointCore::wait_until(std::chrono::steady_clock::time_point at) {
  asio::steady_timer timer(strand_, at);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Dials by a direct address and a relay, staggered, and returns the first connection that is
// confirmed. With both known and the relay not ready, direct starts at 0 ms and the relay at 300
// ms, or sooner if direct fails; the relay must be up by then. With direct paths on and the relay
// ready, the order is reversed. Each turn of the loop looks at both attempts, starts what is due,
// and sleeps until something changes.
async::Task<Result<std::shared_ptr<Conn>>> EndpointCore::connect(NodeAddr addr, std::string alpn) {
  auto self = shared_from_this();
  if (closed_)
    co_return fail("endpoint closed");
  if (alpn.empty() || alpn.size() > 255)
    co_return fail("invalid ALPN");
  std::vector<udp::endpoint> direct;
  // An IPv4 socket can't send to IPv6 addresses, so those are left out.
  for (const auto& ep : addr.direct_addresses)
    if (!local_.address().is_v4() || ep.address().is_v4())
      direct.push_back(ep);
  if (direct.empty() && !addr.relay_url)
    co_return fail(fmt::format("connection to {} failed", addr.id.short_string()),
                   Error("no address is known for this node"));
  auto relay = addr.relay_url ? relay_client(*addr.relay_url) : nullptr;
  bool both = relay && !direct.empty();
  // With direct paths on, the relay carries the connection at once and the direct addresses get
  // probes as the peer's first candidates: one that answers takes the connection.
  bool relay_first = relay && (direct.empty() || (options_.direct_paths && relay->ready()));
  auto started = std::chrono::steady_clock::now();
  auto second_at = started + kSecondAttempt;
  auto deadline = started + options_.handshake_timeout;

  std::optional<udp::endpoint> target;
  if (!direct.empty())
    target = direct.front();
  std::shared_ptr<Conn> via_direct, via_relay;
  // done means started or not available, not finished. Done with an empty pointer therefore means
  // the attempt has failed or there was none, which the start conditions below rely on.
  bool direct_done = !target, relay_done = !relay;
  std::string direct_error, relay_error;
  // Whether the direct address proved to be another node's.
  bool wrong_node = false;
  auto start_direct = [&]() -> Result<> {
    direct_done = true;
    udp::endpoint to = *target;
    // An IPv6 socket reaches IPv4 only through the mapped form of the address.
    if (local_.address().is_v6() && to.address().is_v4())
      to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()),
                         to.port());
    Route route;
    route.remote.assign(to.data(), static_cast<socklen_t>(to.size()));
    auto created = create_client(std::move(route), addr.id, alpn);
    if (!created)
      return std::unexpected(created.error());
    via_direct = *created;
    write(via_direct);
    return {};
  };
  auto start_relay = [&]() -> Result<> {
    relay_done = true;
    Route route;
    route.relay = relay;
    route.relay_peer = addr.id;
    route.remote = relay_path_address();
    auto created = create_client(std::move(route), addr.id, alpn);
    if (!created)
      return std::unexpected(created.error());
    via_relay = *created;
    if (options_.direct_paths && !direct.empty()) {
      // An address that already proved to be another node's is not offered as a candidate.
      std::vector<udp::endpoint> list;
      for (const auto& ep : direct)
        if (!(wrong_node && ep == *target))
          list.push_back(ep);
      via_relay->peer_candidates = write_candidates(list);
    }
    write(via_relay);
    return {};
  };
  auto close_all = [&](const std::string& why) {
    for (auto* c : {&via_direct, &via_relay})
      if (*c)
        app_close(*c, 0, why);
  };
  // The reasons of the attempts that failed, for the caller: one attempt's alone, as it gave it.
  auto failure = [&](std::string pending) {
    // If both attempts failed, their texts are joined as "at ...: reason; through the relay:
    // reason".
    std::vector<std::string> parts;
    if (!direct_error.empty())
      parts.push_back(direct_error);
    if (!relay_error.empty())
      parts.push_back(relay_error);
    if (!pending.empty())
      parts.push_back(std::move(pending));
    std::string text;
    for (const auto& p : parts)
      text += (text.empty() ? "" : "; ") + p;
    return fail(fmt::format("connection to {} failed", addr.id.short_string()), Error(text));
  };

  for (;;) {
    auto now = std::chrono::steady_clock::now();
    // Direct is looked at first, so it wins when both are confirmed in the same turn.
    for (auto* slot : {&via_direct, &via_relay}) {
      auto& c = *slot;
      if (!c)
        continue;
      // An application close comes in 1-RTT packets only, so the peer accepted the handshake
      // and closed at once: the caller gets the connection and its close reason.
      bool won = (c->state == State::kOpen && c->confirmed) ||
                 (c->peer && c->reason && c->reason->kind == CloseReason::Kind::kApplication);
      if (won) {
        auto winner = c;
        auto& other = slot == &via_direct ? via_relay : via_direct;
        if (other)
          app_close(other, 0, "another attempt connected first");
        co_return winner;
      }
      if (!c->reason)
        continue;
      bool is_direct = slot == &via_direct;
      std::string reason = c->reason->text();
      if (!both)
        direct_error = reason;
      else if (is_direct)
        direct_error = fmt::format("at {}: {}", text_of(*target), reason);
      else
        relay_error = fmt::format("through the relay: {}", reason);
      // The certificate check refused whoever answered there: not this node.
      if (is_direct && !c->failure.empty()) {
        // Kept for start_relay, which may run later; a relay attempt already under way is told
        // directly.
        wrong_node = true;
        log::logger("ombrik_p2p::endpoint")
            ->warn("another node answered at {}, a known address of {} ({}): not used",
                   text_of(*target), addr.id.short_string(), c->failure);
        if (via_relay)
          refuse_peer_candidate(via_relay, *target);
      }
      // Emptying the slot marks the attempt as failed, which lets the other one start without
      // waiting for kSecondAttempt.
      c = nullptr;
    }
    // Closing the endpoint ended the attempts that ran; none may start on it.
    if (closed_) {
      close_all("endpoint closed");
      co_return fail("endpoint closed");
    }
    // Direct starts at once unless the relay goes first; then it waits for the relay to fail or
    // for the 300 ms to pass.
    if (!direct_done && (!relay_first || (relay_done && !via_relay) || now >= second_at)) {
      auto r = start_direct();
      if (!r) {
        close_all("cancelled");
        co_return std::unexpected(r.error());
      }
    }
    // Without a direct address the relay attempt starts even before the link is up. With one, it
    // waits for the link, so that the direct attempt isn't joined by one that can't send yet.
    if (!relay_done && (!both || relay->ready()) &&
        (relay_first || (direct_done && !via_direct) || now >= second_at)) {
      auto r = start_relay();
      if (!r) {
        close_all("cancelled");
        co_return std::unexpected(r.error());
      }
    }
    bool pending = via_direct || via_relay || !direct_done || (!relay_done && !closed_);
    if (!pending)
      co_return failure({});
    // This overall limit applies when both routes are known, since a relay link that never comes
    // up would otherwise keep the loop waiting. A lone attempt ends through its connection's own
    // reason.
    if (both && now >= deadline) {
      close_all("timed out");
      std::string late;
      if (via_direct)
        late = fmt::format("at {}: handshake timed out", text_of(*target));
      if (via_relay)
        late += fmt::format("{}through the relay: handshake timed out", late.empty() ? "" : "; ");
      else if (!relay_done)
        late += fmt::format("{}through the relay: the link to {} is not up",
                            late.empty() ? "" : "; ", relay->url().to_string());
      co_return failure(late);
    }
    std::vector<async::Task<bool>> waits;
    if (via_direct)
      waits.push_back(wait_conn(via_direct));
    if (via_relay)
      waits.push_back(wait_conn(via_relay));
    bool wait_link = !relay_done && !closed_ && !relay->ready();
    if (wait_link)
      waits.push_back(wait_relay(relay));
    if (both) {
      bool early = !direct_done || !relay_done;
      // While an attempt is still to be started, the sleep ends at the 300 ms mark. After that
      // mark only the deadline is left, as a relay link coming up wakes the loop through
      // wait_relay.
      waits.push_back(wait_until(early && now < second_at ? second_at : deadline));
    }
    co_await any_of(std::move(waits));
    // any_of doesn't tell why it returned, so the coroutine's own cancellation state is asked. The
    // attempts must be closed here, as nobody would take their connections.
    auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      close_all("cancelled");
      co_return fail("cancelled");
    }
  }
}

// Hands out queued connections in order of arrival, possibly before their handshake is complete;
// handshake() waits for the rest.
async::Task<Result<std::shared_ptr<Conn>>> EndpointCore::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_)
      co_return fail("endpoint closed");
    while (!incoming_.empty()) {
      auto c = incoming_.front();
      incoming_.pop_front();
      // It failed while queued, and may still be lingering.
      if (c->reason)
        continue;
      c->taken = true;
      // A connection still in its handshake keeps its place, so taking it early does not raise the
      // number of handshakes allowed at once.
      if (c->state == State::kOpen)
        release_place(*c);
      co_return c;
    }
    auto woke = co_await incoming_waiters_.wait(strand_);
    if (!woke)
      co_return fail("cancelled");
  }
}

// Waits until the connection is open or has a reason to fail. A cancelled wait closes the
// connection as well, so the caller can't try again with it.
async::Task<Result<std::shared_ptr<Conn>>> EndpointCore::handshake(std::shared_ptr<Conn> c) {
  auto self = shared_from_this();
  for (;;) {
    if (c->state == State::kOpen)
      co_return c;
    if (c->reason)
      co_return fail("handshake failed", Error(c->reason->text()));
    auto woke = co_await c->waiters.wait(strand_);
    if (!woke) {
      app_close(c, 0, "cancelled");
      co_return fail("cancelled");
    }
  }
}

}  // namespace ombrik::p2p::detail
