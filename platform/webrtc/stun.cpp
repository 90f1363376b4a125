#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/webrtc/peer_connection.hpp"

namespace ombrik::webrtc {

namespace {

constexpr std::string_view kScheme = "stun:";
constexpr unsigned kDefaultPort = 3478;

bool plain_host_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
}

// The port after a host: empty gives the default; otherwise 1 to 65535 in decimal.
std::optional<unsigned> parse_port(std::string_view text) {
  if (text.empty())
    return kDefaultPort;
  if (text.front() != ':' || text.size() < 2 || text.size() > 6)
    return std::nullopt;
  text.remove_prefix(1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return std::nullopt;
  return port;
}

}  // namespace

std::optional<std::string> stun_server_address(std::string_view url) {
  if (url.size() <= kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view host;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close < 3)
      return std::nullopt;
    host = rest.substr(0, close + 1);
    std::string_view inside = host.substr(1, host.size() - 2);
    bool ipv6 = std::all_of(inside.begin(), inside.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
    if (!ipv6 || inside.find(':') == std::string_view::npos)
      return std::nullopt;
    rest.remove_prefix(close + 1);
  } else {
    auto end = std::find_if_not(rest.begin(), rest.end(), plain_host_char);
    host = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
    if (host.empty())
      return std::nullopt;
    rest.remove_prefix(host.size());
  }
  auto port = parse_port(rest);
  if (!port)
    return std::nullopt;
  return fmt::format("stun://{}:{}", host, *port);
}

std::optional<std::string> choose_stun_server(const std::vector<IceServer>& servers) {
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto address = stun_server_address(url);
      if (!address)
        continue;
      // "stun://{host}:{port}": an IPv6 host in brackets has no IPv4 address.
      std::string_view rest = std::string_view(*address).substr(std::string_view("stun://").size());
      const auto colon = rest.rfind(':');
      const std::string host(rest.substr(0, colon));
      const std::string port(rest.substr(colon + 1));
      if (host.front() == '[')
        continue;
      addrinfo hints{};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      addrinfo* found = nullptr;
      if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
        continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
      const bool written = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
      ::freeaddrinfo(found);
      if (written)
        return fmt::format("stun://{}:{}", text, port);
    }
  }
  return std::nullopt;
}

}  // namespace ombrik::webrtc
