// A mapping of the endpoint's UDP port on the local router (the default gateway), asked for by
// PCP, by NAT-PMP when the router does not speak PCP, and by UPnP IGD when neither answers;
// renewed before it lapses and removed when stopped. The exchanges block, so all of it runs on a
// thread of its own: the endpoint's strand never waits for the router, and a silent router only
// means no mapping.
//
// A router's answer is taken only when it names a mapping peers can use: an external port other
// than 0 on a global IPv4 address (not private, shared, loopback, link-local, multicast,
// reserved or unspecified); a mapping not taken is removed again. The lifetime taken is the
// router's held to kShortestLifetime (or the lifetime asked, when shorter) .. kLongestLifetime.
// A renewal that fails is followed by a removal, so that a router that kept the mapping does not
// keep it for ever.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ombrik::p2p::detail {

// The bounds of the lifetime taken from a router's answer.
inline constexpr std::chrono::seconds kShortestLifetime{120};
inline constexpr std::chrono::seconds kLongestLifetime{86400};
// How long a removal waits for the router, at the stop, after a failed renewal, and of a mapping
// not taken.
inline constexpr std::chrono::milliseconds kRemovalWait{1000};

struct PortMappingOptions {
  // The UDP port to map, on every address of this host.
  std::uint16_t port = 0;
  // The lifetime asked for (held to 1 s .. kLongestLifetime); the mapping is renewed at half of
  // what is taken.
  std::chrono::seconds lifetime{7200};
  // Wait before asking again when no router answered or a renewal failed.
  std::chrono::seconds retry{60};
};

class PortMapper {
 public:
  // Called on the mapper's thread with the router's address and port for this host's port each
  // time it changes, and with nothing when a mapping is lost. Never called once stop() returned.
  using Changed = std::function<void(std::optional<boost::asio::ip::udp::endpoint>)>;

  // Starts the thread, which asks at once.
  PortMapper(PortMappingOptions options, Changed on_change);
  // Stops, as stop() does, with no `ended`.
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Does not wait. The thread cuts short what it is asking, removes the mapping it holds (or one
  // that a request cut short may have made), waiting for the router at most kRemovalWait from
  // the first stop(), then ends and calls `ended` on its thread; `ended` is called here at once
  // when the thread already ended. A later call replaces `ended` (none: nothing is called).
  void stop(std::function<void()> ended = {});

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrik::p2p::detail
