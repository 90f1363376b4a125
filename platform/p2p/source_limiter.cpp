/*
 * Charges one token per allowed answer to a bucket kept for each address. A bucket is refilled
 * when it is next used, from the time that has passed, so no timer runs. Both allow() and prune()
 * work out the refill with the same formula.
 */
#include "platform/p2p/source_limiter.hpp"

#include <algorithm>

namespace ombrik::p2p {

bool SourceLimiter::allow(const boost::asio::ip::address& source, Clock::time_point now) {
  auto v6 = source.is_v4()
                ? boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, source.to_v4())
                : source.to_v6();
  Key key = v6.to_bytes();
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= options_.max_sources && now - pruned_at_ >= std::chrono::seconds(1)) {
      pruned_at_ = now;
      prune(now);
    }
    if (buckets_.size() >= options_.max_sources)
      return false;
    it = buckets_.emplace(key, Bucket{options_.burst, now}).first;
  }
  auto& b = it->second;
  if (now > b.at) {
    double elapsed = std::chrono::duration<double>(now - b.at).count();
    // With the defaults, an empty bucket holds 0.5 * 10 = 5 tokens after half a second.
    b.tokens = std::min(options_.burst, b.tokens + elapsed * options_.per_second);
    b.at = now;
  }
  if (b.tokens < 1)
    return false;
  b.tokens -= 1;
  return true;
}

void SourceLimiter::prune(Clock::time_point now) {
  // Dropping a full bucket changes nothing for its address, since allow() starts a new one full.
  std::erase_if(buckets_, [&](const auto& entry) {
    double elapsed = std::chrono::duration<double>(now - entry.second.at).count();
    return entry.second.tokens + elapsed * options_.per_second >= options_.burst;
  });
}

}  // namespace ombrik::p2p
