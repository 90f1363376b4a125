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
// Addresses a connection may start to probe at first, and how often one more comes back: a
// peer that names thousands of other hosts gets a few dozen probes sent at most.
constexpr std::size_t kProbeBudget = 16;
constexpr std::chrono::milliseconds kProbeBudgetRefill{10'000};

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
  // The peer's candidates that gave up get their rounds again: the peer probes this side's new
  // ones at once, which opens its NAT for these probes.
  for (auto& p : c->probes)
    if (!p.refused && !p.answered)
      p.failed = false;
  c->probe_round = 0;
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
  take_peer_candidates(c, payload);
}

void EndpointCore::take_peer_candidates(const std::shared_ptr<Conn>& c,
                                        std::span<const std::uint8_t> payload) {
  auto list = read_candidates(payload);
  if (!list)
    return;
  auto now = now_ts();
  c->candidates_at = now;
  if (c->budget_at == 0) {
    c->probe_budget = kProbeBudget;
    c->budget_at = now;
  }
  auto refills = (now - c->budget_at) / to_ns(kProbeBudgetRefill);
  if (refills > 0) {
    c->probe_budget = std::min<std::size_t>(kProbeBudget, c->probe_budget + refills);
    c->budget_at += refills * to_ns(kProbeBudgetRefill);
  }
  // Neither this endpoint's own addresses nor the STUN servers it asks (which answer any
  // binding request) are the peer's.
  auto own = local_addresses();
  own.insert(own.end(), stun_addresses_.begin(), stun_addresses_.end());
  std::vector<Conn::Probe> next;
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
    } else if (c->probe_budget > 0) {
      --c->probe_budget;
      Conn::Probe probe;
      probe.to = to;
      next.push_back(probe);
    }
  }
  for (const auto& p : c->probes) {
    auto kept =
        std::any_of(next.begin(), next.end(), [&](const auto& q) { return same(p.to, q.to); });
    if (!kept && p.sent > 0)
      probes_by_id_.erase(p.id);
  }
  c->probes = std::move(next);
  c->probe_round = 0;
  path_log()->debug("{}: {} of the peer's candidates to probe", who(*c), c->probes.size());
  on_path_timer(c);
}

void EndpointCore::on_path_timer(const std::shared_ptr<Conn>& c) {
  if (!c->alive() || !c->paths || closed_)
    return;
  auto now = now_ts();
  auto wait = kPathCheck;
  if (!c->peer_candidates.empty() && now - c->candidates_at >= to_ns(kCandidateGap)) {
    take_peer_candidates(c, std::exchange(c->peer_candidates, {}));
    return;
  }
  if (c->tell_pending && now - c->told_at >= to_ns(kCandidateGap))
    tell_candidates(c);
  // Probing: every candidate not yet answered, a few rounds with back-off. Also on a direct
  // path: the peer's new candidates get their probes, which open this side's NAT for them.
  if (c->probe_round < kProbeRounds) {
    bool any = false;
    bool opening = false;
    for (auto& p : c->probes) {
      if (p.answered || p.failed)
        continue;
      if (p.sent == 0 || c->probe_round == 0) {
        probes_by_id_.erase(p.id);
        p.id = stun::new_transaction_id();
        probes_by_id_[p.id] = c;
      }
      ++p.sent;
      any = true;
      auto request = stun::binding_request(p.id, c->probe_token);
      if (c->probe_round == 0 && !reached_both_ways(p.to)) {
        opening = true;
        send_udp_hops(p.to, request, kOpeningHops);
      } else {
        send_udp(p.to, request);
      }
    }
    if (any) {
      wait = std::min(kPathCheck, kFirstProbeWait * (1 << c->probe_round));
      if (opening) {
        ngtcp2_conn_info info;
        ngtcp2_conn_get_conn_info(c->qc, &info);
        auto half_rtt = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::nanoseconds(info.smoothed_rtt / 2));
        wait = std::min(kPathCheck, half_rtt + kOpeningMargin);
      }
      ++c->probe_round;
    } else {
      c->probe_round = kProbeRounds;
    }
  } else {
    // A candidate that never answered within its rounds gets no more.
    for (auto& p : c->probes)
      p.failed = p.failed || !p.answered;
  }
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
    for (auto& p : c->probes)
      p.answered = false;
    c->probe_round = 0;
    wait = std::max(wait, options_.direct_retry);
  }
  arm_timer_on(c->path_timer, c, wait, &EndpointCore::on_path_timer);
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
    if (c->paths && c->probe_round == 1)
      arm_timer_on(c->path_timer, c, std::chrono::nanoseconds(0), &EndpointCore::on_path_timer);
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
