/*
 * Turns a share ticket into bytes and a link, and back again. Formatting encodes the ticket and
 * puts its base58 text after the base; parsing undoes those steps in reverse. The field order in
 * encode_share_ticket and decode_fields must stay the same, since nothing in the bytes marks where
 * a field starts.
 */
#include "proto/ticket.hpp"

#include "platform/base/base58.hpp"

namespace ombrik::proto {
namespace {

DecodeResult<ShareTicket> decode_fields(Decoder& in) {
  ShareTicket ticket;
  OMBRIK_PROTO_TRY(node, in.bytes<32>());
  ticket.node = node;
  OMBRIK_PROTO_TRY(relays, in.list<std::string>([](Decoder& d) { return d.text(); }));
  ticket.relays = std::move(relays);
  OMBRIK_PROTO_TRY(id, in.bytes<8>());
  ticket.id = id;
  OMBRIK_PROTO_TRY(secret, in.bytes<32>());
  ticket.secret = secret;
  return ticket;
}

}  // namespace

std::vector<std::uint8_t> encode_share_ticket(const ShareTicket& ticket) {
  Encoder out;
  out.bytes(ticket.node);
  // The count tells the decoder where the relays end. With none, the size is 32 + 1 + 8 + 32 = 73
  // bytes.
  out.count(ticket.relays.size());
  for (const auto& relay : ticket.relays)
    out.text(relay);
  out.bytes(ticket.id);
  out.bytes(ticket.secret);
  return out.take();
}

Result<ShareTicket> decode_share_ticket(std::span<const std::uint8_t> bytes) {
  Decoder in(bytes);
  auto ticket = decode_fields(in);
  if (!ticket) {
    return fail("invalid share ticket", Error(std::string(decode_error_text(ticket.error()))));
  }
  if (in.remaining() != 0) {
    return fail("invalid share ticket", Error("unexpected bytes after the ticket"));
  }
  return std::move(*ticket);
}

std::string format_share_link(const ShareTicket& ticket, std::string_view base) {
  // A base of "app//" gives "app/#" and then the ticket.
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  std::string link(base);
  link += "/#";
  link += base58_encode(encode_share_ticket(ticket));
  return link;
}

Result<ShareLink> parse_share_link(std::string_view link) {
  // Base58 text holds neither "/" nor "#", so the last "/#" is the separator even when the base
  // contains one too.
  auto at = link.rfind("/#");
  if (at == std::string_view::npos) {
    return fail("invalid invitation link", Error("no \"/#\" before the ticket"));
  }
  auto bytes = base58_decode(link.substr(at + 2));
  if (!bytes)
    return fail("invalid invitation link", Error("the ticket is not base58 text"));
  auto ticket = decode_share_ticket(*bytes);
  if (!ticket)
    return std::unexpected(ticket.error().context("invalid invitation link"));
  return ShareLink{std::string(link.substr(0, at)), std::move(*ticket)};
}

}  // namespace ombrik::proto
