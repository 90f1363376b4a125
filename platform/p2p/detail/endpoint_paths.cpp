// Direct paths for connections that run over a relay: the two ends tell each other their
// candidates inside the connection, probe them with STUN binding requests at once (which opens
// the NATs on the way), and the dialer moves the connection onto a path that answered both ways
// by QUIC's path validation, keeping the relay to fall back on.
#include <sodium.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/base/log.hpp"
#include "platform/p2p/detail/candidates.hpp"
#include "platform/p2p/detail/endpoint_core.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The most bytes of a candidate message: a count and eight IPv6 candidates.
constexpr std::size_t kMaxCandidateMessage = 1 + kMaxPeerCandidates * 19;
// Probes per candidate in one round of probing, each after twice the wait of the one before.
constexpr int kProbeRounds = 5;
constexpr std::chrono::milliseconds kFirstProbeWait{100};
// The first probe of a round goes out with this many hops to live: it passes the router of this
// side's home, which opens its NAT for the peer's probes, and dies at the next hop, before it
// can reach the peer's router. A router that takes a datagram from outside that no mapping
// claims for itself (a Linux box that drops nothing) keeps a flow for it holding that port: the
// peer's own probes then leave from another port, where this side's probes never arrive. The
// probes after it go all the way, once the peer's own first probe has opened its NAT: they wait
// half the relay's round trip and kOpeningMargin, since the two ends start probing at most its
// one-way time apart, or until the peer's first probe that goes all the way arrives. An address
// another connection already reaches both ways needs no opening.
constexpr int kOpeningHops = 2;
constexpr std::chrono::milliseconds kOpeningMargin{10};
// How often a connection on a direct path checks that it still hears its peer.
constexpr std::chrono::milliseconds kPathCheck{500};
// The keep-alive on a direct path: the NATs' mappings stay, and a silent path shows.
constexpr std::chrono::milliseconds kDirectKeepAlive{1000};
// How long a dialer's direct path stays silent before it moves onto another one that answered.
constexpr std::chrono::milliseconds kMoveSilence{500};
// The shortest time between two candidate messages of the peer that are taken.
constexpr std::chrono::milliseconds kCandidateGap{1000};
// Addresses of a peer node's that its connections may start to probe at first, and how often
// one more comes back: a peer that names thousands of other hosts, on one connection or many,
// gets a few dozen probes sent at most.
constexpr std::size_t kProbeBudget = 16;
constexpr std::chrono::milliseconds kProbeBudgetRefill{10'000};
// The most addresses one node's record keeps (the ones it named least lately go first) and the
// most records of nodes no connection holds, each kept that long after its last use.
constexpr std::size_t kMaxPeerAddresses = 64;
constexpr std::size_t kMaxPeerRecords = 256;
constexpr std::chrono::milliseconds kPeerProbesKept{600'000};
// A change of this endpoint's candidates gives an address that never answered one more round,
// at most once in this time and this many times in all.
constexpr std::chrono::milliseconds kExtraRoundGap{60'000};
constexpr int kMaxExtraRounds = 3;
// Rounds the endpoint may start to addresses that never answered, whichever nodes named them,
// and how often one more comes back: new nodes cost the same.
constexpr std::size_t kUnansweredRounds = 64;
constexpr std::chrono::milliseconds kUnansweredRefill{2'000};

std::shared_ptr<spdlog::logger> path_log() {
  return log::logger("ombrik_p2p::endpoint");
}

std::string text_of(const sockaddr* sa) {
  udp::endpoint ep;
  if (sa->sa_family == AF_INET)
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in));
  else if (sa->sa_family == AF_INET6)
    std::memcpy(ep.data(), sa, sizeof(sockaddr_in6));
  else
    return "?";
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port())
                   : fmt::format("{}:{}", a.to_string(), ep.port());
}

bool same(const SocketAddress& a, const SocketAddress& b) {
  return a.len == b.len && std::memcmp(&a.storage, &b.storage, a.len) == 0;
}

PeerProbes::Address* address_in(PeerProbes& node, const SocketAddress& to) {
  auto it = std::find_if(node.addresses.begin(), node.addresses.end(),
                         [&](const PeerProbes::Address& a) { return same(a.to, to); });
  return it == node.addresses.end() ? nullptr : &*it;
}

// Adds to `count`, up to `most`, one for each `every` since `at`, which moves on as much.
void refill(std::size_t& count, ngtcp2_tstamp& at, std::size_t most,
            std::chrono::milliseconds every, ngtcp2_tstamp now) {
  if (at == 0) {
    count = most;
    at = now;
    return;
  }
  auto refills = (now - at) / to_ns(every);
  if (refills > 0) {
    count = static_cast<std::size_t>(std::min<std::uint64_t>(most, count + refills));
    at += refills * to_ns(every);
  }
}

std::string who(const Conn& c) {
  return fmt::format("connection {} to {}", c.id,
                     c.peer ? c.peer->to_string().substr(0, 10) : std::string("?"));
}

}  // namespace

bool EndpointCore::is_relay_remote(const Conn& c, const ngtcp2_addr& remote) {
  return c.route.remote == remote;
}

bool EndpointCore::dialer_knows_path(const Conn& c, const ngtcp2_path& path) {
  if (ngtcp2_path_eq(ngtcp2_conn_get_path(c.qc), &path))
    return true;
  return c.migrating && c.migrating_to == path.remote;
}

void EndpointCore::note_direct_rx(Conn& c, const SocketAddress& from) {
  if (c.server || !c.on_direct || from == ngtcp2_conn_get_path(c.qc)->remote)
    c.last_direct_rx = now_ts();
}

void EndpointCore::send_candidates(std::span<const udp::endpoint> list) {
  auto payload = write_candidates(list);
  for (const auto& c : conns_) {
    if (c->paths && c->alive()) {
      send_control_message(c, payload);
      write(c);
    }
  }
}

void EndpointCore::on_candidates_changed() {
  std::vector<std::shared_ptr<Conn>> list;
  for (const auto& c : conns_)
    if (c->paths && c->alive())
      list.push_back(c);
  for (const auto& c : list)
    tell_candidates(c);
}

void EndpointCore::tell_candidates(const std::shared_ptr<Conn>& c) {
  if (!c->paths || !c->alive())
    return;
  std::vector<udp::endpoint> own;
  for (const auto& cand : candidates())
    own.push_back(cand.address);
  auto payload = write_candidates(own);
  if (payload == c->told_candidates) {
    c->tell_pending = false;
    return;
  }
  auto now = now_ts();
  // The peer takes one message a second at most; a later one in between would wait there.
  if (now - c->told_at < to_ns(kCandidateGap)) {
    c->tell_pending = true;
    return;
  }
  c->tell_pending = false;
  c->told_at = now;
  c->told_candidates = payload;
  send_control_message(c, payload);
  // The peer's candidates that did not answer get one more round: the peer probes this side's
  // new ones at once, which opens its NAT for these probes. An address that answered before is
  // the peer's; one that never did gets a round now and then, a few in all.
  for (auto& p : c->probes) {
    if (p.refused || p.answered || p.held || !c->peer_probes)
      continue;
    auto* a = address_in(*c->peer_probes, p.to);
    if (!a)
      continue;
    if (!a->answered) {
      bool gap = a->extra_at == 0 || now - a->extra_at >= to_ns(kExtraRoundGap);
      if (!gap || a->allowed > kMaxExtraRounds)
        continue;
      a->extra_at = now;
      ++a->allowed;
    }
    start_round(c, p, now);
  }
  path_log()->debug("{}: {} new candidates told to the peer", who(*c), own.size());
  write(c);
  arm_timer_on(c->path_timer, c, std::chrono::nanoseconds(0), &EndpointCore::on_path_timer);
}

void EndpointCore::refuse_peer_candidate(const std::shared_ptr<Conn>& c, const udp::endpoint& ep) {
  auto target = ep;
  if (local_.address().is_v6() && target.address().is_v4())
    target = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, target.address().to_v4()),
                           target.port());
  SocketAddress to;
  to.assign(target.data(), static_cast<socklen_t>(target.size()));
  for (auto& p : c->probes)
    if (same(p.to, to))
      p.failed = p.refused = true;
  if (c->peer_candidates.empty())
    return;
  auto waiting = read_candidates(c->peer_candidates);
  if (!waiting)
    return;
  std::erase(*waiting, ep);
  c->peer_candidates = write_candidates(*waiting);
}

void EndpointCore::start_paths(const std::shared_ptr<Conn>& c) {
  if (!c->alive() || c->paths || !wants_direct(*c))
    return;
  // The candidates are told once they are known.
  if (options_.discover_addresses && !discovered_) {
    arm_timer_on(c->path_timer, c, kFirstProbeWait, &EndpointCore::start_paths);
    return;
  }
  c->paths = true;
  // The message goes on the control stream after a marker no stream id can take.
  std::vector<udp::endpoint> list;
  for (const auto& cand : candidates())
    list.push_back(cand.address);
  auto payload = write_candidates(list);
  send_control_message(c, payload);
  c->told_candidates = payload;
  c->told_at = now_ts();
  path_log()->debug("{}: {} candidates told to the peer", who(*c), list.size());
  arm_timer_on(c->path_timer, c, kPathCheck, &EndpointCore::on_path_timer);
  if (!c->peer_candidates.empty())
    on_peer_candidates(c, std::exchange(c->peer_candidates, {}));
}

void EndpointCore::on_peer_candidates(const std::shared_ptr<Conn>& c,
                                      std::span<const std::uint8_t> payload) {
  if (!wants_direct(*c) || payload.size() > kMaxCandidateMessage)
    return;
  if (!c->paths || (c->candidates_at != 0 && now_ts() - c->candidates_at < to_ns(kCandidateGap))) {
    c->peer_candidates.assign(payload.begin(), payload.end());
    return;
  }
  if (take_peer_candidates(c, payload))
    on_path_timer(c);
}

PeerProbes& EndpointCore::peer_probes(Conn& c) {
  if (c.peer_probes)
    return *c.peer_probes;
  auto now = now_ts();
  auto& record = peer_probes_[*c.peer];
  if (!record) {
    // Records no connection holds (the map's is the only handle) go once old, then the oldest
    // past the bound.
    std::erase_if(peer_probes_, [&](const auto& entry) {
      return entry.second && entry.second.use_count() == 1 &&
             now - entry.second->used_at > to_ns(kPeerProbesKept);
    });
    for (;;) {
      std::size_t unheld = 0;
      auto oldest = peer_probes_.end();
      for (auto it = peer_probes_.begin(); it != peer_probes_.end(); ++it) {
        if (!it->second || it->second.use_count() != 1)
          continue;
        ++unheld;
        if (oldest == peer_probes_.end() || it->second->used_at < oldest->second->used_at)
          oldest = it;
      }
      if (unheld < kMaxPeerRecords || oldest == peer_probes_.end())
        break;
      peer_probes_.erase(oldest);
    }
    auto& made = peer_probes_[*c.peer];
    made = std::make_shared<PeerProbes>();
    made->used_at = now;
    c.peer_probes = made;
    return *made;
  }
  c.peer_probes = record;
  return *record;
}

bool EndpointCore::start_round(const std::shared_ptr<Conn>& c, Conn::Probe& p, ngtcp2_tstamp now) {
  auto& node = peer_probes(*c);
  auto* a = address_in(node, p.to);
  p.held = false;
  if (!a || (!a->answered && a->rounds >= a->allowed)) {
    p.failed = true;
    return false;
  }
  if (!a->answered) {
    refill(unanswered_rounds_, unanswered_at_, kUnansweredRounds, kUnansweredRefill, now);
    if (unanswered_rounds_ == 0) {
      p.held = true;
      return false;
    }
    --unanswered_rounds_;
    ++a->rounds;
  }
  node.used_at = now;
  probes_by_id_.erase(p.id);
  p.id = stun::new_transaction_id();
  probes_by_id_[p.id] = c;
  p.failed = false;
  p.round = 0;
  p.due = now;
  return true;
}

void EndpointCore::on_first_answer(const std::shared_ptr<Conn>& c, const Conn::Probe& p) {
  auto* a = c->peer_probes ? address_in(*c->peer_probes, p.to) : nullptr;
  if (!a || a->answered)
    return;
  a->answered = true;
  // Its round was not one to an address that never answers.
  if (a->rounds > 0)
    unanswered_rounds_ = std::min(kUnansweredRounds, unanswered_rounds_ + 1);
  std::vector<std::shared_ptr<Conn>> others;
  for (const auto& other : conns_)
    if (other != c && other->peer_probes == c->peer_probes && other->paths && other->alive())
      others.push_back(other);
  auto now = now_ts();
  for (const auto& other : others) {
    bool woke = false;
    for (auto& q : other->probes)
      if (same(q.to, p.to) && q.failed && !q.refused && !q.answered)
        woke = start_round(other, q, now) || woke;
    if (woke)
      arm_timer_on(other->path_timer, other, std::chrono::nanoseconds(0),
                   &EndpointCore::on_path_timer);
  }
}

bool EndpointCore::take_peer_candidates(const std::shared_ptr<Conn>& c,
                                        std::span<const std::uint8_t> payload) {
  auto list = read_candidates(payload);
  if (!list)
    return false;
  auto now = now_ts();
  c->candidates_at = now;
  auto& node = peer_probes(*c);
  node.used_at = now;
  refill(node.budget, node.budget_at, kProbeBudget, kProbeBudgetRefill, now);
  // Neither this endpoint's own addresses nor the STUN servers it asks (which answer any
  // binding request) are the peer's.
  auto own = local_addresses();
  own.insert(own.end(), stun_addresses_.begin(), stun_addresses_.end());
  std::vector<Conn::Probe> next;
  bool fresh = false;
  for (auto ep : *list) {
    if (!probe_allowed(ep, local_, own))
      continue;
    if (local_.address().is_v6() && ep.address().is_v4())
      ep = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4()),
                         ep.port());
    SocketAddress to;
    to.assign(ep.data(), static_cast<socklen_t>(ep.size()));
    auto same_to = [&](const Conn::Probe& p) { return same(p.to, to); };
    if (std::any_of(next.begin(), next.end(), same_to))
      continue;
    auto known = std::find_if(c->probes.begin(), c->probes.end(), same_to);
    if (known != c->probes.end()) {
      next.push_back(*known);
      continue;
    }
    // New to the connection: one new to the node costs its budget, and one it named before
    // has what its rounds left.
    auto* a = address_in(node, to);
    if (!a) {
      if (node.budget == 0)
        continue;
      --node.budget;
      if (node.addresses.size() >= kMaxPeerAddresses)
        node.addresses.erase(
            std::min_element(node.addresses.begin(), node.addresses.end(),
                             [](const auto& x, const auto& y) { return x.named_at < y.named_at; }));
      node.addresses.push_back({});
      a = &node.addresses.back();
      a->to = to;
    }
    a->named_at = now;
    Conn::Probe probe;
    probe.to = to;
    probe.held = true;
    next.push_back(probe);
    fresh = true;
  }
  for (const auto& p : c->probes) {
    auto kept =
        std::any_of(next.begin(), next.end(), [&](const auto& q) { return same(p.to, q.to); });
    if (!kept)
      probes_by_id_.erase(p.id);
  }
  c->probes = std::move(next);
  path_log()->debug("{}: {} of the peer's candidates to probe", who(*c), c->probes.size());
  return fresh;
}

void EndpointCore::on_path_timer(const std::shared_ptr<Conn>& c) {
  if (!c->alive() || !c->paths || closed_)
    return;
  auto now = now_ts();
  if (!c->peer_candidates.empty() && now - c->candidates_at >= to_ns(kCandidateGap))
    take_peer_candidates(c, std::exchange(c->peer_candidates, {}));
  if (c->tell_pending && now - c->told_at >= to_ns(kCandidateGap))
    tell_candidates(c);
  // Probing: each candidate not yet answered gets its round of probes with back-off, from when
  // it came or was given one more. Also on a direct path: the peer's new candidates get their
  // probes, which open this side's NAT for them. The first probe of a round only opens this
  // side's NAT (kOpeningHops), unless another connection already reaches the address.
  auto next_at = now + to_ns(kPathCheck);
  for (auto& p : c->probes) {
    if (p.answered || p.refused || (p.held && !start_round(c, p, now)) || p.failed)
      continue;
    if (p.due > now) {
      next_at = std::min(next_at, p.due);
      continue;
    }
    // A candidate that never answered within its round gets no more.
    if (p.round >= kProbeRounds) {
      p.failed = true;
      continue;
    }
    ++p.sent;
    auto request = stun::binding_request(p.id, c->probe_token);
    auto wait = std::min(kPathCheck, kFirstProbeWait * (1 << p.round));
    if (p.round == 0 && !reached_both_ways(p.to)) {
      send_udp_hops(p.to, request, kOpeningHops);
      ngtcp2_conn_info info;
      ngtcp2_conn_get_conn_info(c->qc, &info);
      auto half_rtt = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(info.smoothed_rtt / 2));
      wait = std::min(kPathCheck, half_rtt + kOpeningMargin);
      p.opened = true;
    } else {
      send_udp(p.to, request);
      p.opened = false;
    }
    p.due = now + to_ns(wait);
    ++p.round;
    next_at = std::min(next_at, p.due);
  }
  auto delay = std::chrono::nanoseconds(next_at - now);
  // The dialer moves onto the first path that answered, from the relay or from a direct path
  // gone silent onto one that answered since (a NAT on the way gave one end another port).
  bool silent = now - c->last_direct_rx > to_ns(kMoveSilence);
  if (!c->server && (!c->on_direct || silent) && !c->migrating) {
    const auto& current = ngtcp2_conn_get_path(c->qc)->remote;
    for (auto& p : c->probes) {
      if (p.answered && !p.failed && !(p.to == current) &&
          (!c->on_direct || p.answered_at > c->last_direct_rx)) {
        migrate(c, &p.to,
                c->on_direct ? "the direct path went silent and another one answered"
                             : "a direct path answered both ways");
        break;
      }
    }
  }
  // Back to the relay when the direct path went silent; the candidates that answered are
  // probed again later.
  if (!c->server && c->on_direct && !c->migrating &&
      now - c->last_direct_rx > to_ns(options_.direct_fallback)) {
    migrate(c, nullptr, "the direct path stopped answering");
    auto retry = now + to_ns(options_.direct_retry);
    for (auto& p : c->probes) {
      if (!p.answered)
        continue;
      p.answered = false;
      if (start_round(c, p, now))
        p.due = retry;
    }
  }
  arm_timer_on(c->path_timer, c, delay, &EndpointCore::on_path_timer);
}

void EndpointCore::make_probe_token(Conn& c) {
  if (c.probe_token || !c.tls)
    return;
  static constexpr std::string_view kLabel = "EXPORTER-ombrik-probe-token";
  stun::ConnectionToken token;
  if (gnutls_prf_rfc5705(c.tls, kLabel.size(), kLabel.data(), 0, nullptr, token.size(),
                         reinterpret_cast<char*>(token.data())) == 0)
    c.probe_token = token;
}

std::shared_ptr<Conn> EndpointCore::probe_asker(const stun::Message& m,
                                                const SocketAddress& from) const {
  std::shared_ptr<Conn> by_address;
  for (const auto& c : conns_) {
    if (!c->alive() || !wants_direct(*c))
      continue;
    if (m.token && c->probe_token &&
        sodium_memcmp(m.token->data(), c->probe_token->data(), m.token->size()) == 0)
      return c;
    if (by_address)
      continue;
    if (std::any_of(c->probes.begin(), c->probes.end(),
                    [&](const Conn::Probe& p) { return same(p.to, from); }) ||
        (c->on_direct && from == ngtcp2_conn_get_path(c->qc)->remote) ||
        (c->migrating && same(c->migrating_to, from)))
      by_address = c;
  }
  return by_address;
}

bool EndpointCore::reached_both_ways(const SocketAddress& to) const {
  for (const auto& c : conns_) {
    if (!c->alive() || !c->paths)
      continue;
    if ((c->on_direct && to == ngtcp2_conn_get_path(c->qc)->remote) ||
        std::any_of(c->probes.begin(), c->probes.end(),
                    [&](const Conn::Probe& p) { return p.answered && same(p.to, to); }))
      return true;
  }
  return false;
}

void EndpointCore::on_probe_message(const stun::Message& m, const SocketAddress& from) {
  if (m.type == stun::Type::kBindingRequest) {
    // A peer's probe: the answer opens this side's NAT for it too. Stateless, no larger than
    // twice the request, and only for what a connection asked for, at a bounded rate.
    auto c = probe_asker(m, from);
    if (!c)
      return;
    udp::endpoint ep;
    std::memcpy(ep.data(), &from.storage, from.len);
    if (!probe_answers_.allow(ep.address()))
      return;
    send_udp(from, stun::binding_success(m.transaction, ep));
    // The peer's NAT is open for this side, whose own is open since the first round: the probes
    // that go all the way need not wait any longer.
    if (c->paths) {
      bool woke = false;
      for (auto& p : c->probes)
        if (p.opened && p.round == 1 && !p.answered && !p.failed) {
          p.opened = false;
          p.due = now_ts();
          woke = true;
        }
      if (woke)
        arm_timer_on(c->path_timer, c, std::chrono::nanoseconds(0), &EndpointCore::on_path_timer);
    }
    return;
  }
  auto it = probes_by_id_.find(m.transaction);
  if (it == probes_by_id_.end())
    return;
  auto c = it->second.lock();
  if (!c) {
    probes_by_id_.erase(it);
    return;
  }
  for (auto& p : c->probes) {
    if (p.id == m.transaction && p.to.len == from.len &&
        std::memcmp(&p.to.storage, &from.storage, from.len) == 0) {
      probes_by_id_.erase(it);
      if (!p.answered) {
        p.answered = true;
        p.answered_at = now_ts();
        on_first_answer(c, p);
        on_path_timer(c);
      }
      return;
    }
  }
}

void EndpointCore::migrate(const std::shared_ptr<Conn>& c, const SocketAddress* remote,
                           std::string reason) {
  ngtcp2_path path{};
  if (remote) {
    path.local = {reinterpret_cast<sockaddr*>(&local_sa_), local_len_};
    path.remote = {const_cast<sockaddr*>(remote->get()), remote->len};
  } else {
    path.local = {reinterpret_cast<sockaddr*>(&relay_local_), sizeof relay_local_};
    path.remote = {const_cast<sockaddr*>(c->route.remote.get()), c->route.remote.len};
  }
  // The relay path was proven at the handshake and its link is authenticated: the move back
  // needs no check, which a silent direct path would only delay.
  int rv = remote ? ngtcp2_conn_initiate_migration(c->qc, &path, now_ts())
                  : ngtcp2_conn_initiate_immediate_migration(c->qc, &path, now_ts());
  if (rv != 0) {
    path_log()->debug("{}: cannot move to {}: {}", who(*c), text_of(path.remote.addr),
                      ngtcp2_strerror(rv));
    return;
  }
  c->migrating = remote != nullptr;
  if (remote)
    c->migrating_to = *remote;
  c->path_reason = std::move(reason);
  write(c);
}

int EndpointCore::on_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                                     const ngtcp2_path*, ngtcp2_path_validation_result res,
                                     void* user) {
  auto* c = static_cast<Conn*>(user);
  c->migrating = false;
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS)
    return 0;
  if (is_relay_remote(*c, path->remote))
    return 0;
  for (auto& p : c->probes) {
    if (p.to == path->remote) {
      p.failed = p.refused = true;
      path_log()->info("{}: direct path {} failed its check; stays on the relay", who(*c),
                       text_of(path->remote.addr));
    }
  }
  return 0;
}

void EndpointCore::note_path(const std::shared_ptr<Conn>& c) {
  if (!c->paths || !c->alive())
    return;
  const ngtcp2_path* now = ngtcp2_conn_get_path(c->qc);
  bool direct = !is_relay_remote(*c, now->remote);
  bool moved = direct && c->on_direct && !(c->direct_remote == now->remote);
  if (direct == c->on_direct && !moved)
    return;
  c->on_direct = direct;
  std::string from = text_of(c->direct_remote.get());
  if (direct) {
    c->last_direct_rx = now_ts();
    c->direct_remote.assign(now->remote);
  }
  auto reason = std::exchange(c->path_reason, {});
  if (reason.empty())
    reason = "the peer moved";
  if (moved)
    path_log()->info("{}: direct path {}, moved from {} ({})", who(*c), text_of(now->remote.addr),
                     from, reason);
  else if (direct)
    path_log()->info("{}: direct path {}, off the relay ({})", who(*c), text_of(now->remote.addr),
                     reason);
  else
    path_log()->info("{}: back on the relay ({})", who(*c), reason);
  auto keep_alive = direct ? kDirectKeepAlive : options_.idle_timeout / 3;
  ngtcp2_conn_set_keep_alive_timeout(c->qc, to_ns(keep_alive));
}

}  // namespace ombrik::p2p::detail
