/*
 * Turns a connection's close reason into one line of English: closes by the peer or by this side
 * show the numeric code, while the other kinds leave it out.
 */
#include "platform/p2p/connection.hpp"

namespace ombrik::p2p {

std::string CloseReason::text() const {
  switch (kind) {
    case Kind::kApplication:
      return reason.empty() ? fmt::format("closed by peer (code {})", code)
                            : fmt::format("closed by peer: {} (code {})", reason, code);
    case Kind::kLocal:
      return reason.empty() ? fmt::format("closed (code {})", code)
                            : fmt::format("closed: {} (code {})", reason, code);
    case Kind::kTransport:
      return reason.empty() ? std::string("connection lost") : reason;
    case Kind::kTimedOut:
      return reason.empty() ? std::string("timed out") : reason;
    case Kind::kReset:
      return reason.empty() ? std::string("connection reset by peer")
                            : "connection reset by peer: " + reason;
    case Kind::kEndpointClosed:
      return "endpoint closed";
  }
  // Reached only when `kind` holds a value outside the enumeration, since each named kind returns
  // from the switch above.
  return "connection lost";
}

}  // namespace ombrik::p2p
