// Share tickets and invitation links from outside: any bytes or text decode or fail cleanly,
// and a decoded ticket survives a trip through its link.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "proto/ticket.hpp"

namespace {

using namespace ombrik::proto;

void check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto ticket = decode_share_ticket(std::span(data, size));
  if (ticket) {
    auto bytes = encode_share_ticket(*ticket);
    auto again = decode_share_ticket(bytes);
    check(again && *again == *ticket);
    auto link = parse_share_link(format_share_link(*ticket, "https://share.example/"));
    check(link && link->ticket == *ticket && link->base == "https://share.example");
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = parse_share_link(text);
  if (link) {
    auto again = parse_share_link(format_share_link(link->ticket, link->base));
    check(again && again->ticket == link->ticket);
  }
  return 0;
}
