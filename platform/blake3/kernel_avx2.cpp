// The AVX2 kernel: eight inputs side by side, one vector per state word. Compiled with -mavx2;
// used only when the processor and the system support it. Single blocks and remainders go to
// the SSE4.1 code, which every AVX2 processor has.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/blake3/avx2_transpose.hpp"
#include "platform/blake3/kernel.hpp"

namespace blake3::detail {
namespace {

inline __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
inline __m256i xor_(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
inline __m256i set1(std::uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }

inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                          4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                          7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

inline void g8(__m256i* v, int a, int b, int c, int d, __m256i x, __m256i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

inline void round8(__m256i v[16], const __m256i m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g8(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g8(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g8(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g8(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g8(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g8(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g8(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g8(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

void hash8(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
           std::uint64_t counter, bool increment_counter, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i) h[i] = set1(key[i]);
  alignas(32) std::uint32_t lo[8], hi[8];
  for (int i = 0; i < 8; ++i) {
    std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i counter_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i counter_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m256i m[16];
    load_messages8(inputs, b * kBlockLen, m);
    __m256i v[16] = {h[0],         h[1],         h[2],         h[3],       h[4],
                     h[5],         h[6],         h[7],         set1(kIv[0]), set1(kIv[1]),
                     set1(kIv[2]), set1(kIv[3]), counter_lo,   counter_hi, set1(kBlockLen),
                     set1(block_flags)};
    for (int r = 0; r < 7; ++r) round8(v, m, r);
    for (int i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  transpose8(h);
  for (int i = 0; i < 8; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
}

}  // namespace

void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  while (num_inputs >= 8) {
    hash8(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 8;
    inputs += 8;
    num_inputs -= 8;
    out += 8 * 32;
  }
  sse41_hash_many(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                  flags_end, out);
}

const Kernel kAvx2Kernel = {"avx2", 8, sse41_compress_in_place, sse41_compress_xof,
                            avx2_hash_many};

}  // namespace blake3::detail
