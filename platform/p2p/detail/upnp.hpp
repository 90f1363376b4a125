// UPnP IGD as the port mapper speaks it, over sockets of its own: the SSDP search for an
// Internet Gateway Device on the LAN, its description, and the SOAP actions of its WAN
// connection service. miniupnpc only parses the description and the answers: its own
// exchanges have no overall deadline and print their socket errors on the error output.
//
// Every exchange ends by the caller's deadline, or at once when the caller's cancel descriptor
// becomes readable. What a device names is bounded before it is used: it is answered only from
// the address it answered from, and an answer is read up to kMaxResponse bytes.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/expected.hpp"

namespace ombrik::p2p::detail::upnp {

using Clock = std::chrono::steady_clock;

// The most of a device's answer that is read (its description, an action's answer).
inline constexpr std::size_t kMaxResponse = 64 * 1024;

// When an exchange gives up: at `deadline`, or as soon as `cancel` (a descriptor; -1: none) is
// readable.
struct Limit {
  Clock::time_point deadline;
  int cancel = -1;
};

// A WAN connection service (WANIPConnection or WANPPPConnection) of a gateway.
struct Service {
  boost::asio::ip::address_v4 host;  // the device, which answered the search from there
  std::uint16_t port = 0;
  std::string control_path;         // the control URL's path on host:port
  std::string service_type;         // "urn:schemas-upnp-org:service:WANIPConnection:1", ...
  boost::asio::ip::address_v4 lan;  // this host's address toward the device
};

// Searches the LAN (multicast, TTL 2) for Internet Gateway Devices, waiting at most `wait` for
// answers (and 100 ms past the first), then reads the description of each one that answered
// (at most four): their WAN connection services, in the descriptions' order. Fails with the
// reason ("sendto: Network is unreachable", "no answer", ...) when none was found.
std::expected<std::vector<Service>, std::string> find_services(std::chrono::milliseconds wait,
                                                               const Limit& limit);

// The answer to an action.
struct Reply {
  // 0: done; else the device's UPnP error code, or the HTTP status of a fault that names none.
  int error = 0;
  // The elements of the answer, by name.
  std::vector<std::pair<std::string, std::string>> values;
  // The value of element `name`; "" when there is none.
  std::string value(std::string_view name) const;
};

// Calls `action` of `service` with `args` (names and values, in this order). Fails with the
// reason when no answer came within `limit`.
std::expected<Reply, std::string> call(const Service& service, std::string_view action,
                                       const std::vector<std::pair<std::string, std::string>>& args,
                                       const Limit& limit);

// What parsing an HTTP response gives.
struct HttpResponse {
  int status = 0;
  std::string body;
};
// The HTTP/1.x response at the start of `raw` (Content-Length, chunked, or up to the end when
// `ended` says the device closed the connection); nothing while it may still be incomplete; an
// error when it cannot be one.
std::optional<std::expected<HttpResponse, std::string>> parse_response(std::string_view raw,
                                                                       bool ended);

// An "http://A.B.C.D[:PORT][/PATH]" URL, the host an IPv4 literal; nothing for anything else.
struct Url {
  boost::asio::ip::address_v4 host;
  std::uint16_t port = 80;
  std::string path = "/";
};
std::optional<Url> parse_url(std::string_view text);

// The LOCATION of an SSDP search's answer ("HTTP/1.1 200 OK" with that header); nothing for
// another datagram.
std::optional<std::string> search_location(std::string_view answer);

}  // namespace ombrik::p2p::detail::upnp
