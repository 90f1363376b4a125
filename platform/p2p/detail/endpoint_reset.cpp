/*
 * Handles short-header packets that match no connection, and connections whose peer process has
 * been replaced. An unknown packet is first tried as a stateless reset from a peer that lost its
 * state; only if no open connection's token matches does the endpoint answer with a reset of its
 * own, within a per-source budget. Both a received reset and a peer's new start end a connection
 * the same way: its reason is set first, then it lingers as draining.
 */
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <vector>

#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/p2p/detail/endpoint_core.hpp"

namespace ombrik::p2p::detail {
namespace {

auto logger() {
  return log::logger("ombrik_p2p::endpoint");
}

// What reset_budget_ counts a packet's source by: the node a relay names, else the address the
// packet came from (an IPv6 sender's /64, which one host commonly holds whole).
std::span<const std::uint8_t> source_of(const Route& route) {
  if (route.relay)
    return route.relay_peer.bytes();
  const auto& ss = route.remote.storage;
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    return {reinterpret_cast<const std::uint8_t*>(&a), 4};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    // An IPv4 sender seen through an IPv6 socket yields the same four bytes as on an IPv4 one, so
    // both forms count as one source.
    if (IN6_IS_ADDR_V4MAPPED(&a))
      return std::span<const std::uint8_t>(a.s6_addr).subspan(12, 4);
    return std::span<const std::uint8_t>(a.s6_addr).first(8);
  }
  return {};
}

}  // namespace

void EndpointCore::on_unknown_short(const Route& route, std::span<const std::uint8_t> packet) {
  if (closed_ || take_reset(route, packet))
    return;
  send_reset(route, packet);
}

bool EndpointCore::take_reset(const Route& route, std::span<const std::uint8_t> packet) {
  // The shortest reset is 5 unpredictable bytes plus a 16-byte token, 21 in all; the check also
  // keeps last() within the packet.
  if (packet.size() < NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN)
    return false;
  auto token = packet.last(NGTCP2_STATELESS_RESET_TOKENLEN);
  std::vector<ngtcp2_cid_token> dcids;
  for (const auto& c : conns_) {
    // A connection learns the tokens of the peer's ids with its handshake.
    if (c->state != State::kOpen)
      continue;
    // A relayed packet must come over the connection's own link and from its peer; a direct one
    // may concern an unrelayed connection, or a relayed one that may use direct paths. The UDP
    // address itself is not compared.
    bool same_route = route.relay
                          ? c->route.relay == route.relay && c->route.relay_peer == route.relay_peer
                          : !c->route.relay || c->paths;
    if (!same_route)
      continue;
    // The first call only counts the ids, the second fills the array.
    dcids.resize(ngtcp2_conn_get_active_dcid(c->qc, nullptr));
    dcids.resize(ngtcp2_conn_get_active_dcid(c->qc, dcids.data()));
    for (const auto& d : dcids) {
      if (!d.token_present || sodium_memcmp(d.token, token.data(), token.size()) != 0)
        continue;
      // A reference of its own, since c refers into conns_; the loop is left right after linger().
      auto reset = c;
      logger()->info("connection {} with {} ({}) reset: the peer has lost its state", reset->id,
                     reset->peer ? reset->peer->short_string() : std::string("?"), reset->alpn);
      set_reason(*reset, CloseReason{CloseReason::Kind::kReset, 0, {}});
      linger(reset, State::kDraining);
      return true;
    }
  }
  return false;
}

void EndpointCore::send_reset(const Route& route, std::span<const std::uint8_t> packet) {
  // The size is tested first, so a packet too short to answer spends no budget.
  if (packet.size() < kMinResetTrigger || !reset_budget_.take(source_of(route), now_ts()))
    return;
  ngtcp2_cid dcid;
  // In a short header the destination id follows the first byte directly. The token derives from
  // that id and reset_secret_ alone, so no connection state is needed.
  ngtcp2_cid_init(&dcid, packet.data() + 1, kCidLen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(),
                                                   reset_secret_.size(), &dcid) != 0)
    return;
  auto unpredictable = random_array<kResetSize - NGTCP2_STATELESS_RESET_TOKENLEN>();
  std::array<std::uint8_t, kResetSize> out;
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), out.size(), token.data(),
                                            unpredictable.data(), unpredictable.size());
  if (n == static_cast<ngtcp2_ssize>(kResetSize))
    send_stateless(route, out.data(), out.size());
}

// Ends the peer node's other live connections whose certificate digest differs from this one's;
// those with the same digest, or none yet, stay.
void EndpointCore::drop_replaced(const std::shared_ptr<Conn>& c) {
  if (!c->alive() || !c->peer || !c->peer_endpoint)
    return;
  // Collected first, so that conns_ is not being iterated while linger() runs.
  std::vector<std::shared_ptr<Conn>> before;
  for (const auto& other : conns_)
    if (other != c && other->alive() && other->peer == c->peer && other->peer_endpoint &&
        *other->peer_endpoint != *c->peer_endpoint)
      before.push_back(other);
  for (const auto& old : before) {
    logger()->info("connection {} with {} ({}) ended: the node connected again from a new start",
                   old->id, old->peer->short_string(), old->alpn);
    set_reason(*old, CloseReason{CloseReason::Kind::kReset, 0, "the peer started again"});
    linger(old, State::kDraining);
  }
}

}  // namespace ombrik::p2p::detail
