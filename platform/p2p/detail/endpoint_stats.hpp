// What a QUIC endpoint holds, for tests and diagnostics: the bounds its limits promise show here.
#pragma once

#include <cstddef>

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

}  // namespace ombrik::p2p::detail
