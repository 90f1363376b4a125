// Feeds arbitrary bytes, as any device on the LAN may send them, to the readers of the UPnP
// answers: the HTTP response reader (a response complete before the connection ended is the same
// once it ended, and its body is no longer than what came), the search answer's LOCATION and the
// URL reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/p2p/detail/upnp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace upnp = ombrik::p2p::detail::upnp;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto early = upnp::parse_response(raw, false);
  auto last = upnp::parse_response(raw, true);
  // Once the device closed, the answer is whole or wrong.
  if (!last)
    std::abort();
  if (early && early->has_value() &&
      (!last->has_value() || (*last)->status != (*early)->status ||
       (*last)->body != (*early)->body))
    std::abort();
  if (last->has_value() && (*last)->body.size() > size)
    std::abort();
  if (auto location = upnp::search_location(raw))
    if (auto url = upnp::parse_url(*location); url && (url->path.empty() || url->path[0] != '/'))
      std::abort();
  (void)upnp::parse_url(raw);
  return 0;
}
