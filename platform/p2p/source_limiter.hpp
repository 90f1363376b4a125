// How often something may be sent to one address in answer to what came from it: a token bucket
// per source IP address, for the STUN answers of the endpoint and of the relay program, so that
// requests sent with a victim's address as their source make neither a reflector.
//
// Keyed by the IP address alone (an IPv4 address in IPv6 form is the IPv4 address): a sender
// that spoofs one address with every port counts once. At most `max_sources` addresses are kept;
// those whose bucket has filled again are forgotten first, and a new address finds no room (and
// gets no answer) only while every kept one is still draining its bucket.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>

namespace ombrik::p2p {

class SourceLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Answers one address may get at once, and how many come back a second after them.
    double burst = 20;
    double per_second = 10;
    std::size_t max_sources = 4096;
  };

  explicit SourceLimiter(Options options) : options_(options) {}

  // Whether one more answer may go to `source` at `now`; takes it from the address's bucket.
  bool allow(const boost::asio::ip::address& source, Clock::time_point now = Clock::now());

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  using Key = std::array<std::uint8_t, 16>;

  // Forgets the addresses whose bucket is full again by `now`.
  void prune(Clock::time_point now);

  Options options_;
  std::map<Key, Bucket> buckets_;
  // When a full table was last pruned: once a second at most, so that a flood of new addresses
  // costs no scan per datagram.
  Clock::time_point pruned_at_{};
};

}  // namespace ombrik::p2p
