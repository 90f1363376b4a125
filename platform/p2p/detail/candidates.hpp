// The candidate message two endpoints exchange inside a relayed connection, and which of a
// peer's candidates get probes. The message comes from an authenticated peer, but its content is
// still outside input: a hostile peer may name any address.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <span>
#include <vector>

namespace ombrik::p2p::detail {

// Candidates taken from one message; the rest of a longer list is passed over.
inline constexpr std::size_t kMaxPeerCandidates = 8;

// A count, then each candidate's family (4 or 6), address and port (big-endian); at most
// kMaxPeerCandidates of `list` are written.
std::vector<std::uint8_t> write_candidates(std::span<const boost::asio::ip::udp::endpoint> list);
// The first kMaxPeerCandidates candidates of a message; nothing when any entry is malformed or
// bytes follow the last.
std::optional<std::vector<boost::asio::ip::udp::endpoint>> read_candidates(
    std::span<const std::uint8_t> message);
// Whether a socket bound at `bound`, whose own addresses are `own`, may probe `candidate`: a
// unicast address and port of a family it sends to, loopback only from a loopback socket, never
// link-local, broadcast, an IPv4 address in IPv6 form, nor one of its own.
bool probe_allowed(const boost::asio::ip::udp::endpoint& candidate,
                   const boost::asio::ip::udp::endpoint& bound,
                   std::span<const boost::asio::ip::udp::endpoint> own);

}  // namespace ombrik::p2p::detail
