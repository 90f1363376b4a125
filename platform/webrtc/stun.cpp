#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/webrtc/peer_connection.hpp"

namespace ombrik::webrtc {

namespace {

constexpr std::string_view kScheme = "stun:";
constexpr std::string_view kStackScheme = "stun://";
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
  return fmt::format("{}{}:{}", kStackScheme, host, *port);
}

namespace {

// The most time choose_stun_server spends resolving names, all of them together: a name whose
// answer has not come by then goes to the stack as it is (which resolves it itself), so that a
// slow resolver never holds up an answer longer than that.
constexpr auto kResolveBudget = std::chrono::seconds(2);

// The first IPv4 address of `host`, as text; nullopt when it has none.
std::optional<std::string> first_ipv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool written = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
  ::freeaddrinfo(found);
  return written ? std::optional<std::string>(text) : std::nullopt;
}

// A lookup run on a thread of its own, so that the caller may stop waiting for it.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> address;
};

enum class Resolved { kFound, kNone, kLate };

// first_ipv4 of `host` into `address`, unless `deadline` passes first (kLate).
Resolved resolve_by(const std::string& host, std::chrono::steady_clock::time_point deadline,
                    std::string& address) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    auto found = first_ipv4(host);
    std::lock_guard lock(lookup->mu);
    lookup->address = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; }))
    return Resolved::kLate;
  if (!lookup->address)
    return Resolved::kNone;
  address = *lookup->address;
  return Resolved::kFound;
}

}  // namespace

std::optional<std::string> choose_stun_server(const std::vector<IceServer>& servers) {
  const auto deadline = std::chrono::steady_clock::now() + kResolveBudget;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto stack_form = stun_server_address(url);
      if (!stack_form)
        continue;
      // "stun://{host}:{port}": an IPv6 host, in brackets, has no IPv4 address.
      const std::string_view rest = std::string_view(*stack_form).substr(kStackScheme.size());
      const auto colon = rest.rfind(':');
      const std::string host(rest.substr(0, colon));
      const std::string_view port = rest.substr(colon + 1);
      if (host.front() == '[')
        continue;
      in_addr numeric{};
      if (::inet_pton(AF_INET, host.c_str(), &numeric) == 1)
        return stack_form;
      std::string address;
      switch (resolve_by(host, deadline, address)) {
        case Resolved::kFound:
          return fmt::format("{}{}:{}", kStackScheme, address, port);
        case Resolved::kLate:
          return stack_form;
        case Resolved::kNone:
          break;
      }
    }
  }
  return std::nullopt;
}

}  // namespace ombrik::webrtc
