// Feeds arbitrary datagrams to the STUN reader. A binding success it accepts must write out and
// read back with the same transaction and address; a request, likewise as a request with the
// same connection token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/p2p/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace stun = ombrik::p2p::stun;
  auto m = stun::parse(std::span(data, size));
  if (!m)
    return 0;
  if (m->type == stun::Type::kBindingSuccess) {
    auto again = stun::parse(stun::binding_success(m->transaction, *m->mapped));
    if (!again || again->transaction != m->transaction || again->mapped != m->mapped)
      std::abort();
  } else if (m->type == stun::Type::kBindingRequest) {
    auto again = stun::parse(stun::binding_request(m->transaction, m->token));
    if (!again || again->type != stun::Type::kBindingRequest || again->token != m->token)
      std::abort();
  }
  return 0;
}
