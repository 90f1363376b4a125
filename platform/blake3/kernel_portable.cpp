// The portable kernel: one block at a time, plain 32-bit arithmetic.
#include <cstring>

#include "platform/blake3/hash_many_loop.hpp"
#include "platform/blake3/kernel.hpp"

namespace blake3::detail {
namespace {

// Needs c from 1 to 31, since a count of 0 would shift left by 32, which is undefined; the mixing
// step passes only 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t w, int c) {
  return (w >> c) | (w << (32 - c));
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters: bytes 01 02
// 03 04 give 0x04030201. Each byte is widened before its shift to keep the top one out of the sign
// bit of an int.
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

// a, b, c and d are indices into v, while x and y are message words. Every line uses the result of
// the one before, so the order is fixed.
[[gnu::always_inline]] inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x,
                                     std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

[[gnu::always_inline]] inline void round_fn(std::uint32_t v[16], const std::uint32_t m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  // The four calls above mix the columns of the 4 x 4 state and share no words; these mix its
  // diagonals and need all four columns finished.
  g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Leaves the raw state in v; the callers fold its two halves together. cv is only read, so
// compress_xof can still use it afterwards.
void compress_rounds(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t* block,
                     std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load32(block + 4 * i);
  for (int i = 0; i < 8; ++i)
    v[i] = cv[i];
  for (int i = 0; i < 4; ++i)
    v[8 + i] = kIv[i];
  // A counter of 0x100000002 gives v[12] = 2 and v[13] = 1.
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  // Unrolled, so that the message schedule resolves at compile time.
  round_fn(v, m, 0);
  round_fn(v, m, 1);
  round_fn(v, m, 2);
  round_fn(v, m, 3);
  round_fn(v, m, 4);
  round_fn(v, m, 5);
  round_fn(v, m, 6);
}

void compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t v[16];
  compress_rounds(v, cv, block, block_len, counter, flags);
  for (int i = 0; i < 8; ++i)
    cv[i] = v[i] ^ v[i + 8];
}

void compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                  std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                  std::uint8_t out[64]) {
  std::uint32_t v[16];
  compress_rounds(v, cv, block, block_len, counter, flags);
  // The first 32 bytes are the chaining value compress_in_place would produce, little-endian. The
  // second half mixes in the input cv, so out must not overlap it.
  for (int i = 0; i < 8; ++i) {
    store32(out + 4 * i, v[i] ^ v[i + 8]);
    store32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

}  // namespace

const Kernel kPortableKernel = {"portable", 1, compress_in_place, compress_xof,
                                hash_each<compress_in_place>};

}  // namespace blake3::detail
