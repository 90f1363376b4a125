/*
 * Parses relay URLs into their parts and one canonical text. RelayUrl::parse cuts the text into
 * scheme, authority and tail, checks host and port, then rebuilds the text from the checked parts.
 * Comparison uses only that text, so spellings that differ in letter case or in a written default
 * port are equal, while a different path makes a different URL. parse_relay_urls applies this to a
 * list and gives up at the first failure.
 */
#include "platform/p2p/relay_url.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>

namespace ombrik::p2p {
namespace {

// Changes only A to Z, independent of the locale; other bytes pass through for the later checks to
// refuse.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool valid_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  auto sep = text.find("://");
  // A separator at position 0, as in "://host", means the scheme is empty.
  if (sep == std::string_view::npos || sep == 0)
    return fail("relative URL without a base");
  auto scheme = lower_ascii(text.substr(0, sep));
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
      return fail("invalid scheme");
  RelayUrl url;
  if (scheme == "https") {
    url.tls_ = true;
    url.port_ = 443;
  } else if (scheme == "http") {
    url.port_ = 80;
  } else {
    return fail(fmt::format("unsupported scheme \"{}\"", scheme));
  }
  auto rest = text.substr(sep + 3);
  // The authority is cut off before the search for '@', so an '@' in the path or query is no
  // credential.
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  auto tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos)
    return fail("credentials are not allowed");

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos)
      return fail("invalid IPv6 address");
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    // After the closing bracket only a colon and a port may follow: "[::1]:80" passes, "[::1]80"
    // does not.
    if (!after.empty()) {
      if (after.front() != ':')
        return fail("invalid port number");
      port = after.substr(1);
    }
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec)
      return fail("invalid IPv6 address");
    // Address text printed by the library, so "0:0:0:0:0:0:0:1" and "::1" become the same host.
    url.host_ = addr.to_string();
  } else {
    // Splits at the last colon. An IPv6 address without brackets leaves a colon in the host, which
    // valid_host_char refuses.
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos)
      port = authority.substr(colon + 1);
    url.host_ = lower_ascii(host);
    for (char c : url.host_)
      if (!valid_host_char(c))
        return fail("invalid domain character");
  }
  if (url.host_.empty())
    return fail("empty host");
  if (authority.find(':') != std::string_view::npos && port.empty() && authority.back() == ':') {
    // "host:" means the default port.
  } else if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "80x" leaves p short of the end
    // and is refused, as is 65536.
    if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
      return fail("invalid port number");
    url.port_ = static_cast<std::uint16_t>(value);
  }
  bool v6 = url.host_.find(':') != std::string::npos;
  url.text_ = scheme + "://" + (v6 ? "[" + url.host_ + "]" : url.host_);
  if (url.port_ != (url.tls_ ? 443 : 80))
    url.text_ += fmt::format(":{}", url.port_);
  url.text_ += tail.empty() ? std::string("/") : std::string(tail);
  return url;
}

Result<std::vector<RelayUrl>> parse_relay_urls(const std::vector<std::string>& texts) {
  std::vector<RelayUrl> out;
  for (const auto& text : texts) {
    auto url = RelayUrl::parse(text);
    if (!url)
      return fail(fmt::format("invalid relay URL: {}", text), url.error());
    out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace ombrik::p2p
