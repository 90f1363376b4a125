// How many stateless resets an endpoint may send: what a packet of an unknown connection gets
// back stays a small stream, whatever arrives and from however many sources.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace ombrik::p2p::detail {

class ResetBudget {
 public:
  // Per source (a node through a relay, an IPv4 address, an IPv6 /64): kSourceBurst at once,
  // then one every kSourceInterval. Overall: kTotalBurst at once, then one every kTotalInterval.
  static constexpr std::uint64_t kSourceBurst = 8;
  static constexpr std::uint64_t kSourceInterval = 500'000'000;  // ns: two a second
  static constexpr std::uint64_t kTotalBurst = 64;
  static constexpr std::uint64_t kTotalInterval = 31'250'000;  // ns: 32 a second

  ResetBudget();

  // True, and counted against both limits, when one more reset to `source` fits them at `now`
  // (nanoseconds of a steady clock).
  bool take(std::span<const std::uint8_t> source, std::uint64_t now);

 private:
  // Sources share kSlots limits by a keyed hash of their bytes: the state is bounded whatever the
  // number of sources, and a sender cannot choose which sources share its limit.
  static constexpr std::size_t kSlots = 1024;

  // Each limit is the moment its budget is whole again (a virtual scheduling clock): one more
  // reset fits while that moment, one interval later, lies at most a burst of intervals ahead.
  static bool fits(std::uint64_t whole_at, std::uint64_t now, std::uint64_t interval,
                   std::uint64_t burst);
  static void spend(std::uint64_t& whole_at, std::uint64_t now, std::uint64_t interval);

  std::array<std::uint8_t, 16> hash_key_;
  std::array<std::uint64_t, kSlots> sources_{};
  std::uint64_t total_ = 0;
};

}  // namespace ombrik::p2p::detail
