/*
 * Admits a reset by two clocks, one in the slot its source hashes to and one shared by all
 * sources, and moves both forward only when both have room.
 */
#include "platform/p2p/detail/reset_budget.hpp"

#include <sodium.h>

#include <algorithm>

#include "platform/base/random.hpp"

namespace ombrik::p2p::detail {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

ResetBudget::ResetBudget() : hash_key_(random_array<16>()) {}

bool ResetBudget::fits(std::uint64_t whole_at, std::uint64_t now, std::uint64_t interval,
                       std::uint64_t burst) {
  // Eight takes at one moment, 500 ms apart by interval, put whole_at 4 s ahead; a ninth would
  // reach 4.5 s and is refused until 500 ms pass.
  return std::max(whole_at, now) + interval <= now + burst * interval;
}

void ResetBudget::spend(std::uint64_t& whole_at, std::uint64_t now, std::uint64_t interval) {
  // A moment already past counts as now, so idle time saves up no more than one burst.
  whole_at = std::max(whole_at, now) + interval;
}

bool ResetBudget::take(std::span<const std::uint8_t> source, std::uint64_t now) {
  std::array<std::uint8_t, crypto_shorthash_BYTES> hash;
  crypto_shorthash(hash.data(), source.data(), source.size(), hash_key_.data());
  std::uint64_t h = 0;
  for (auto b : hash)
    h = (h << 8) | b;
  auto& slot = sources_[h % kSlots];
  if (!fits(slot, now, kSourceInterval, kSourceBurst) ||
      !fits(total_, now, kTotalInterval, kTotalBurst))
    return false;
  spend(slot, now, kSourceInterval);
  spend(total_, now, kTotalInterval);
  return true;
}

}  // namespace ombrik::p2p::detail
