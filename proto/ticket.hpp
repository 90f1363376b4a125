// Share tickets and invitation links. A ticket names this computer's endpoint, the relays that
// reach it, and one invitation's id and secret; the link is the web app's address, "/#", then
// the ticket's bytes in base58. The link is the only place that holds the secret.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "proto/encoding.hpp"

namespace ombrik::proto {

struct ShareTicket {
  Bytes32 node{};                   // the endpoint's Ed25519 public key
  std::vector<std::string> relays;  // relay URLs; may be empty
  Bytes8 id{};                      // the invitation's id, sent back as Hello's `invite`
  Bytes32 secret{};                 // the invitation's secret, sent back as Hello's `secret`
  bool operator==(const ShareTicket&) const = default;
};

// node, the relay list, id, secret, with nothing between them: 73 bytes without relays.
std::vector<std::uint8_t> encode_share_ticket(const ShareTicket& ticket);

// The ticket that `bytes` hold exactly. Fails with "invalid share ticket", caused by the
// decoder's error, or by "unexpected bytes after the ticket".
Result<ShareTicket> decode_share_ticket(std::span<const std::uint8_t> bytes);

// `base` without its trailing "/" characters, then "/#", then the ticket in base58.
std::string format_share_link(const ShareTicket& ticket, std::string_view base);

struct ShareLink {
  std::string base;  // the text before "/#"
  ShareTicket ticket;
  bool operator==(const ShareLink&) const = default;
};

// Splits a link at its last "/#" and decodes the base58 text after it. Fails with "invalid
// invitation link", caused by what is wrong.
Result<ShareLink> parse_share_link(std::string_view link);

}  // namespace ombrik::proto
