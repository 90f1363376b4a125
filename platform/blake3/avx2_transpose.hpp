// The 8x8 transposition of 32-bit words in AVX2 registers, for the kernel files that are
// compiled with AVX2 enabled (and only for them: its functions use AVX2 instructions and have
// internal linkage so that no other file can pick them up).
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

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

// Two 16-byte loads joined into one vector: `lo` in the low lane, `hi` in the high lane.
inline __m256i load_lanes(const std::uint8_t* lo, const std::uint8_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// How far ahead the message loads fetch: the same block of the eight chunks after these, which
// is where the next call of a run of adjacent chunks reads. Nearer data comes in by itself.
inline constexpr std::size_t kPrefetchAhead = 8 * 1024;

// Loads block `offset` of inputs[0..7] as sixteen vectors, m[w] holding message word w of each.
// Inputs i and i + 4 share a vector from the loads on, so that only transposition within
// 128-bit lanes is left (lane-crossing shuffles are slow on some processors).
inline void load_messages8(const std::uint8_t* const* inputs, std::size_t offset, __m256i m[16]) {
  // The address may lie past the input: computed as a number, prefetching it is harmless.
  for (int i = 0; i < 8; ++i) {
    const std::uintptr_t ahead =
        reinterpret_cast<std::uintptr_t>(inputs[i]) + offset + kPrefetchAhead;
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
  }
  for (int q = 0; q < 4; ++q) {
    const std::size_t at = offset + 16 * q;
    __m256i r0 = load_lanes(inputs[0] + at, inputs[4] + at);
    __m256i r1 = load_lanes(inputs[1] + at, inputs[5] + at);
    __m256i r2 = load_lanes(inputs[2] + at, inputs[6] + at);
    __m256i r3 = load_lanes(inputs[3] + at, inputs[7] + at);
    __m256i ab_lo = _mm256_unpacklo_epi32(r0, r1);
    __m256i ab_hi = _mm256_unpackhi_epi32(r0, r1);
    __m256i cd_lo = _mm256_unpacklo_epi32(r2, r3);
    __m256i cd_hi = _mm256_unpackhi_epi32(r2, r3);
    m[4 * q + 0] = _mm256_unpacklo_epi64(ab_lo, cd_lo);
    m[4 * q + 1] = _mm256_unpackhi_epi64(ab_lo, cd_lo);
    m[4 * q + 2] = _mm256_unpacklo_epi64(ab_hi, cd_hi);
    m[4 * q + 3] = _mm256_unpackhi_epi64(ab_hi, cd_hi);
  }
}

}  // namespace
}  // namespace blake3::detail
