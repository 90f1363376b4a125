// The AVX-512 kernel: sixteen inputs side by side, one 512-bit vector per state word. Compiled
// with -mavx512f -mavx2; used only when the processor and the system support both. Each input's
// block is loaded whole and the 16 x 16 words transposed in 512-bit registers; fewer than
// sixteen inputs go to the AVX2 code and single blocks to the SSE4.1 code.
// g++ 12 warns about the deliberately undefined vectors inside its own AVX-512 intrinsics.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/blake3/avx2_transpose.hpp"
#include "platform/blake3/hash_many_loop.hpp"
#include "platform/blake3/kernel.hpp"

namespace blake3::detail {
namespace {

inline __m512i xor_(__m512i a, __m512i b) {
  return _mm512_xor_si512(a, b);
}
inline __m512i set1(std::uint32_t w) {
  return _mm512_set1_epi32(static_cast<int>(w));
}

// Two mixing steps side by side, (a0, b0, c0, d0) with message words x0, y0 and (a1, b1, c1, d1)
// with x1, y1, interleaved instruction by instruction. The state stays in registers and the
// message words are read from memory; a + x is formed before b arrives, which takes one addition
// off each step's chain of dependent instructions: that chain sets the pace wherever a vector
// addition takes two cycles, as on the Zen 5 cores.
[[gnu::always_inline]] inline void g16x2(__m512i& a0, __m512i& b0, __m512i& c0, __m512i& d0,
                                         __m512i& a1, __m512i& b1, __m512i& c1, __m512i& d1,
                                         const __m512i& x0, const __m512i& y0, const __m512i& x1,
                                         const __m512i& y1) {
  asm("vpaddd %[x0], %[a0], %[a0]\n\t"
      "vpaddd %[x1], %[a1], %[a1]\n\t"
      "vpaddd %[b0], %[a0], %[a0]\n\t"
      "vpaddd %[b1], %[a1], %[a1]\n\t"
      "vpxord %[a0], %[d0], %[d0]\n\t"
      "vpxord %[a1], %[d1], %[d1]\n\t"
      "vprord $16, %[d0], %[d0]\n\t"
      "vprord $16, %[d1], %[d1]\n\t"
      "vpaddd %[y0], %[a0], %[a0]\n\t"
      "vpaddd %[y1], %[a1], %[a1]\n\t"
      "vpaddd %[d0], %[c0], %[c0]\n\t"
      "vpaddd %[d1], %[c1], %[c1]\n\t"
      "vpxord %[c0], %[b0], %[b0]\n\t"
      "vpxord %[c1], %[b1], %[b1]\n\t"
      "vprord $12, %[b0], %[b0]\n\t"
      "vprord $12, %[b1], %[b1]\n\t"
      "vpaddd %[b0], %[a0], %[a0]\n\t"
      "vpaddd %[b1], %[a1], %[a1]\n\t"
      "vpxord %[a0], %[d0], %[d0]\n\t"
      "vpxord %[a1], %[d1], %[d1]\n\t"
      "vprord $8, %[d0], %[d0]\n\t"
      "vprord $8, %[d1], %[d1]\n\t"
      "vpaddd %[d0], %[c0], %[c0]\n\t"
      "vpaddd %[d1], %[c1], %[c1]\n\t"
      "vpxord %[c0], %[b0], %[b0]\n\t"
      "vpxord %[c1], %[b1], %[b1]\n\t"
      "vprord $7, %[b0], %[b0]\n\t"
      "vprord $7, %[b1], %[b1]\n\t"
      : [a0] "+v"(a0), [b0] "+v"(b0), [c0] "+v"(c0), [d0] "+v"(d0), [a1] "+v"(a1), [b1] "+v"(b1),
        [c1] "+v"(c1), [d1] "+v"(d1)
      : [x0] "m"(x0), [y0] "m"(y0), [x1] "m"(x1), [y1] "m"(y1));
}

[[gnu::always_inline]] inline void round16(__m512i v[16], const __m512i m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g16x2(v[0], v[4], v[8], v[12], v[1], v[5], v[9], v[13], m[s[0]], m[s[1]], m[s[2]], m[s[3]]);
  g16x2(v[2], v[6], v[10], v[14], v[3], v[7], v[11], v[15], m[s[4]], m[s[5]], m[s[6]], m[s[7]]);
  g16x2(v[0], v[5], v[10], v[15], v[1], v[6], v[11], v[12], m[s[8]], m[s[9]], m[s[10]], m[s[11]]);
  g16x2(v[2], v[7], v[8], v[13], v[3], v[4], v[9], v[14], m[s[12]], m[s[13]], m[s[14]], m[s[15]]);
}

// How far ahead the message loads fetch: the same block of the sixteen chunks after these, which
// is where the next call of a run of adjacent chunks reads.
constexpr std::size_t kPrefetchAhead16 = 16 * 1024;

// Loads block `offset` of inputs[0..15], one whole block per vector, and transposes the 16 x 16
// words so that m[w] holds message word w of each input.
[[gnu::always_inline]] inline void load_messages16(const std::uint8_t* const* inputs,
                                                   std::size_t offset, __m512i m[16]) {
  __m512i r[16];
  for (int i = 0; i < 16; ++i) {
    // The address may lie past the input: computed as a number, prefetching it is harmless.
    const std::uintptr_t ahead =
        reinterpret_cast<std::uintptr_t>(inputs[i]) + offset + kPrefetchAhead16;
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    r[i] = _mm512_loadu_si512(inputs[i] + offset);
  }
  // Pairs of inputs: words 4k, 4k+1 (lo) and 4k+2, 4k+3 (hi) of both, in 128-bit lane k.
  __m512i t[16];
  for (int i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // Quads of inputs: u[4q + j] holds word 4k + j of inputs 4q..4q+3 in lane k.
  __m512i u[16];
  for (int q = 0; q < 16; q += 4) {
    u[q] = _mm512_unpacklo_epi64(t[q], t[q + 2]);
    u[q + 1] = _mm512_unpackhi_epi64(t[q], t[q + 2]);
    u[q + 2] = _mm512_unpacklo_epi64(t[q + 1], t[q + 3]);
    u[q + 3] = _mm512_unpackhi_epi64(t[q + 1], t[q + 3]);
  }
  // Gather lane k of the four quads into word vector 4k + j.
  for (int j = 0; j < 4; ++j) {
    const __m512i x0 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    const __m512i x1 = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    const __m512i y0 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    const __m512i y1 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    m[j] = _mm512_shuffle_i32x4(x0, y0, 0x88);
    m[4 + j] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
    m[8 + j] = _mm512_shuffle_i32x4(x1, y1, 0x88);
    m[12 + j] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
  }
}

// The sixteen-input lanes of hash_wide.
struct Avx512Lanes {
  using Vec = __m512i;
  static constexpr std::size_t kLanes = 16;
  static Vec set1(std::uint32_t w) { return detail::set1(w); }
  static Vec xor_(Vec a, Vec b) { return detail::xor_(a, b); }
  static Vec load(const std::uint32_t* w) { return _mm512_load_si512(w); }
  static void load_messages(const std::uint8_t* const* inputs, std::size_t offset, Vec m[16]) {
    load_messages16(inputs, offset, m);
  }
  // Unrolled, so that the message schedule resolves at compile time.
  [[gnu::always_inline]] static void rounds(Vec v[16], const Vec m[16]) {
    round16(v, m, 0);
    round16(v, m, 1);
    round16(v, m, 2);
    round16(v, m, 3);
    round16(v, m, 4);
    round16(v, m, 5);
    round16(v, m, 6);
  }
  static void store_cvs(Vec h[8], std::uint8_t* out) {
    __m256i low[8], high[8];
    for (int i = 0; i < 8; ++i) {
      low[i] = _mm512_castsi512_si256(h[i]);
      high[i] = _mm512_extracti64x4_epi64(h[i], 1);
    }
    transpose8(low);
    transpose8(high);
    for (int i = 0; i < 8; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), low[i]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (8 + i)), high[i]);
    }
  }
};

}  // namespace

const Kernel kAvx512Kernel = {"avx512", 16, sse41_compress_in_place, sse41_compress_xof,
                              hash_many_lanes<Avx512Lanes, avx2_hash_many>};

}  // namespace blake3::detail
