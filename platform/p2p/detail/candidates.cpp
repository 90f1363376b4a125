/*
 * Encodes and decodes the candidate list that two peers swap, and decides which candidates may be
 * probed. Writer and reader share one layout, a count byte followed by entries of 7 bytes for IPv4
 * or 19 for IPv6, and both cap the list at kMaxPeerCandidates. Decoding checks form alone; whether
 * an address is fit to probe is left to probe_allowed().
 */
#include "platform/p2p/detail/candidates.hpp"

#include <algorithm>
#include <cstring>

namespace ombrik::p2p::detail {
namespace asio = boost::asio;
using asio::ip::udp;

std::vector<std::uint8_t> write_candidates(std::span<const udp::endpoint> list) {
  if (list.size() > kMaxPeerCandidates)
    list = list.first(kMaxPeerCandidates);
  std::vector<std::uint8_t> out;
  out.push_back(static_cast<std::uint8_t>(list.size()));
  for (const auto& ep : list) {
    auto a = ep.address();
    if (a.is_v4()) {
      out.push_back(4);
      auto b = a.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(6);
      auto b = a.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
    out.push_back(static_cast<std::uint8_t>(ep.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(ep.port()));
  }
  return out;
}

std::optional<std::vector<udp::endpoint>> read_candidates(std::span<const std::uint8_t> message) {
  if (message.empty())
    return std::nullopt;
  std::vector<udp::endpoint> out;
  std::size_t at = 1;
  for (std::size_t i = 0; i < message[0]; ++i) {
    if (at >= message.size())
      return std::nullopt;
    // An unknown family gives length 0 and rejects the message. `at` is below the size here, so
    // the subtraction cannot wrap; an IPv4 entry needs 6 more bytes after its family.
    std::size_t alen = message[at] == 4 ? 4 : message[at] == 6 ? 16 : 0;
    if (alen == 0 || message.size() - at - 1 < alen + 2)
      return std::nullopt;
    udp::endpoint ep;
    if (alen == 4) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), message.data() + at + 1, 4);
      ep.address(asio::ip::address_v4(b));
    } else {
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), message.data() + at + 1, 16);
      ep.address(asio::ip::address_v6(b));
    }
    ep.port(static_cast<std::uint16_t>(message[at + 1 + alen] << 8 | message[at + 2 + alen]));
    at += 1 + alen + 2;
    // Entries past the cap are still parsed, so a malformed one further on still rejects the whole
    // message.
    if (out.size() < kMaxPeerCandidates)
      out.push_back(ep);
  }
  if (at != message.size())
    return std::nullopt;
  return out;
}

bool probe_allowed(const udp::endpoint& candidate, const udp::endpoint& bound,
                   std::span<const udp::endpoint> own) {
  auto a = candidate.address();
  if (candidate.port() == 0 || a.is_unspecified() || a.is_multicast())
    return false;
  if (a.is_v4() && (a.to_v4() == asio::ip::address_v4::broadcast() ||
                    (a.to_v4().to_uint() & 0xFFFF0000) == 0xA9FE0000))
    return false;
  if (a.is_v6() && (a.to_v6().is_link_local() || a.to_v6().is_v4_mapped()))
    return false;
  // The match is required both ways: a loopback socket probes only loopback addresses, and other
  // sockets probe none.
  if (a.is_loopback() != bound.address().is_loopback())
    return false;
  if (a.is_v6() && !bound.address().is_v6())
    return false;
  return std::find(own.begin(), own.end(), candidate) == own.end();
}

}  // namespace ombrik::p2p::detail
