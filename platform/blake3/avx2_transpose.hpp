// The 8x8 transposition of 32-bit words in AVX2 registers, for the kernel files that are
// compiled with AVX2 enabled (and only for them: its functions use AVX2 instructions and have
// internal linkage so that no other file can pick them up).
#pragma once

#include <immintrin.h>

namespace blake3::detail {
namespace {

// Transposes the 8x8 matrix held in v[0..7]: on return v[j] holds word j of each former row.
inline void transpose8(__m256i v[8]) {
  // Interleave pairs of rows within each 128-bit lane.
  __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
  __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
  __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]);
  __m256i t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]);
  __m256i t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  // Now u0 = words 0 (low lane) and 4 (high lane) of rows 0-3, u4 the same of rows 4-7, ...
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // Join the lanes: low lanes give words 0-3, high lanes words 4-7.
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Loads block `offset` of inputs[0..7] as sixteen vectors, m[w] holding message word w of each.
inline void load_messages8(const std::uint8_t* const* inputs, std::size_t offset, __m256i m[16]) {
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 8; ++i) {
      m[8 * half + i] = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(inputs[i] + offset + 32 * half));
    }
    transpose8(m + 8 * half);
  }
}

}  // namespace
}  // namespace blake3::detail
