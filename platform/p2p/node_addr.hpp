// Where a node can be reached: its id, the relay it listens on, and addresses dialled directly.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <vector>

#include "platform/p2p/key.hpp"
#include "platform/p2p/relay_url.hpp"

namespace ombrik::p2p {

struct NodeAddr {
  NodeId id;
  std::optional<RelayUrl> relay_url;
  // UDP addresses tried before the relay: a connection uses the first one of the endpoint's
  // address family.
  std::vector<boost::asio::ip::udp::endpoint> direct_addresses;
};

// An address under which an endpoint's UDP socket may be reached.
struct Candidate {
  enum class Kind {
    kLocal,      // an address of one of its interfaces
    kReflexive,  // its address as a STUN server saw it, past the NATs on the way
    kMapped,     // the address and port the local router forwards to it (a port mapping)
  };
  Kind kind = Kind::kLocal;
  boost::asio::ip::udp::endpoint address;
  bool operator==(const Candidate&) const = default;
};

}  // namespace ombrik::p2p
