/*
 * Wraps libsodium's generator and comparison, initialising the library before its first use and
 * ending the process if that fails.
 */
#include "platform/base/random.hpp"

#include <sodium.h>

#include "platform/base/error.hpp"

namespace ombrik {
namespace {

void ensure_sodium() {
  // sodium_init gives 1 when the library is already set up, so only a negative result is a
  // failure. The static runs it once even with several threads.
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready)
    fatal("libsodium initialisation failed");
}

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  if (out.empty())
    return;
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

std::uint64_t random_u64() {
  std::uint64_t v;
  ensure_sodium();
  randombytes_buf(&v, sizeof v);
  return v;
}

std::uint64_t random_below(std::uint64_t bound) {
  if (bound == 0)
    fatal("random_below: empty range");
  // Reject the top partial block so that every result is equally likely.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  // For a bound of 10 the remainder is 5, so the limit is a multiple of 10 and only the six
  // highest values are drawn again.
  for (;;) {
    std::uint64_t v = random_u64();
    if (v < limit)
      return v % bound;
  }
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size())
    return false;
  if (a.empty())
    return true;
  ensure_sodium();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ombrik
