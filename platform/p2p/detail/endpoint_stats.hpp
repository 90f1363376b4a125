// What a QUIC endpoint holds, for tests and diagnostics: the bounds its limits promise show here.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <vector>

#include "platform/p2p/connection.hpp"

namespace ombrik::p2p::detail {

struct EndpointStats {
  // Connections with state, live or lingering after their close.
  std::size_t connections = 0;
  // Incoming connections the application does not have open yet; at most
  // EndpointOptions::max_pending_handshakes.
  std::size_t unclaimed = 0;
  // First packets of proven dialers waiting for such a place.
  std::size_t waiting_initials = 0;
  // Connections made over a relay that run on a direct path now.
  std::size_t direct = 0;
};

// The counts of an endpoint made by bind_endpoint, read on its strand; all zero for another kind.
Task<EndpointStats> endpoint_stats(EndpointPtr endpoint);
// Tests of hostile peers: sends `list` as the candidates of an endpoint made by bind_endpoint on
// each of its connections that look for a direct path (at most the first eight of it).
Task<void> send_candidates(EndpointPtr endpoint, std::vector<boost::asio::ip::udp::endpoint> list);

}  // namespace ombrik::p2p::detail
