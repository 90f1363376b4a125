// The answers per source address: a burst, then a steady rate, one bucket per IP address
// whatever its port or form, and a bounded table that makes room by forgetting idle addresses.
#include "platform/p2p/source_limiter.hpp"

#include <gtest/gtest.h>

namespace ombrik::p2p {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

int allowed(SourceLimiter& limiter, const char* address, int tries,
            SourceLimiter::Clock::time_point at) {
  int n = 0;
  for (int i = 0; i < tries; ++i)
    n += limiter.allow(make_address(address), at);
  return n;
}

TEST(SourceLimiter, ABurstThenTheRateForEachAddress) {
  SourceLimiter limiter({.burst = 4, .per_second = 2, .max_sources = 8});
  auto t = SourceLimiter::Clock::now();
  EXPECT_EQ(allowed(limiter, "192.0.2.1", 10, t), 4);
  // The same address in IPv6 form shares the bucket; another address has its own.
  EXPECT_EQ(allowed(limiter, "::ffff:192.0.2.1", 10, t), 0);
  EXPECT_EQ(allowed(limiter, "192.0.2.2", 10, t), 4);
  EXPECT_EQ(allowed(limiter, "192.0.2.1", 10, t + 1s), 2);
  EXPECT_EQ(allowed(limiter, "192.0.2.1", 10, t + 60s), 4);
}

TEST(SourceLimiter, AFullTableTakesANewAddressOnceAnOldOneIsIdle) {
  SourceLimiter limiter({.burst = 2, .per_second = 1, .max_sources = 3});
  auto t = SourceLimiter::Clock::now();
  for (const char* a : {"2001:db8::1", "2001:db8::2", "2001:db8::3"})
    EXPECT_EQ(allowed(limiter, a, 1, t), 1);
  // Every kept address still draining: no room.
  EXPECT_EQ(allowed(limiter, "2001:db8::4", 1, t + 100ms), 0);
  EXPECT_EQ(allowed(limiter, "2001:db8::1", 1, t + 100ms), 1);
  // A second on, the other two have filled again and are forgotten; the one still draining
  // keeps its bucket.
  EXPECT_EQ(allowed(limiter, "2001:db8::4", 1, t + 1100ms), 1);
  EXPECT_EQ(allowed(limiter, "2001:db8::1", 3, t + 1100ms), 1);
}

}  // namespace
}  // namespace ombrik::p2p
