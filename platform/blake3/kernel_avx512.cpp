// The AVX-512 kernel: sixteen inputs side by side, one 512-bit vector per state word. Compiled
// with -mavx512f -mavx2; used only when the processor and the system support both. The message
// words are gathered with the AVX2 transposition (inputs 0-7 and 8-15, then joined), fewer
// than sixteen inputs go to the AVX2 code and single blocks to the SSE4.1 code.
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

inline __m512i add(__m512i a, __m512i b) {
  return _mm512_add_epi32(a, b);
}
inline __m512i xor_(__m512i a, __m512i b) {
  return _mm512_xor_si512(a, b);
}
inline __m512i set1(std::uint32_t w) {
  return _mm512_set1_epi32(static_cast<int>(w));
}
inline __m512i join(__m256i lo, __m256i hi) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

[[gnu::always_inline]] inline void g16(__m512i* v, int a, int b, int c, int d, __m512i x,
                                       __m512i y) {
  v[a] = add(add(v[a], v[b]), x);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 16);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 12);
  v[a] = add(add(v[a], v[b]), y);
  v[d] = _mm512_ror_epi32(xor_(v[d], v[a]), 8);
  v[c] = add(v[c], v[d]);
  v[b] = _mm512_ror_epi32(xor_(v[b], v[c]), 7);
}

[[gnu::always_inline]] inline void round16(__m512i v[16], const __m512i m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g16(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g16(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g16(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g16(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g16(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g16(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g16(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g16(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The sixteen-input lanes of hash_wide.
struct Avx512Lanes {
  using Vec = __m512i;
  static constexpr std::size_t kLanes = 16;
  static Vec set1(std::uint32_t w) { return detail::set1(w); }
  static Vec xor_(Vec a, Vec b) { return detail::xor_(a, b); }
  static Vec load(const std::uint32_t* w) { return _mm512_load_si512(w); }
  static void load_messages(const std::uint8_t* const* inputs, std::size_t offset, Vec m[16]) {
    __m256i low[16], high[16];
    load_messages8(inputs, offset, low);
    load_messages8(inputs + 8, offset, high);
    for (int w = 0; w < 16; ++w)
      m[w] = join(low[w], high[w]);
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
