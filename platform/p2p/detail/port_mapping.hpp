// A mapping of the endpoint's UDP port on the local router (the default gateway), asked for by
// PCP, by NAT-PMP when the router does not speak PCP, and by UPnP IGD when neither answers;
// renewed before it lapses and removed when stopped. The libraries' calls block, so all of it runs
// on a thread of its own: the endpoint's strand never waits for the router, and a silent router
// only means no mapping.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace ombrik::p2p::detail {

struct PortMappingOptions {
  // The UDP port to map, on every address of this host.
  std::uint16_t port = 0;
  // The lifetime asked for; the mapping is renewed at half of what the router grants.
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
  // Stops, as stop() does.
  ~PortMapper();
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  // Does not wait: the thread removes the mapping it holds (waiting at most about a second for
  // the router), then ends by itself.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrik::p2p::detail
