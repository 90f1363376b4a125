// Relay server addresses: "http://host[:port]" (plain TCP) or "https://host[:port]" (TLS).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace ombrik::p2p {

class RelayUrl {
 public:
  // Parses an absolute http or https URL; a path, query or fragment is kept but not used.
  static Result<RelayUrl> parse(std::string_view text);

  bool tls() const noexcept { return tls_; }
  // The host name or address, without the brackets of an IPv6 literal.
  const std::string& host() const noexcept { return host_; }
  std::uint16_t port() const noexcept { return port_; }
  // The canonical text: lowercase scheme and host, the port only when not the default.
  const std::string& to_string() const noexcept { return text_; }

  auto operator<=>(const RelayUrl& other) const { return text_ <=> other.text_; }
  bool operator==(const RelayUrl& other) const { return text_ == other.text_; }

 private:
  bool tls_ = false;
  std::string host_;
  std::uint16_t port_ = 0;
  std::string text_;
};

// Parses every text in order; the first that does not parse gives "invalid relay URL: {text}"
// with the parser's error as cause. An empty list gives an empty list.
Result<std::vector<RelayUrl>> parse_relay_urls(const std::vector<std::string>& texts);

}  // namespace ombrik::p2p
