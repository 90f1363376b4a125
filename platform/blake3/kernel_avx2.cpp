// The AVX2 kernel: eight inputs side by side, one vector per state word. Compiled with -mavx2;
// used only when the processor and the system support it. Single blocks and remainders go to
// the SSE4.1 code, which every AVX2 processor has.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/blake3/avx2_transpose.hpp"
#include "platform/blake3/hash_many_loop.hpp"
#include "platform/blake3/kernel.hpp"

namespace blake3::detail {
namespace {

inline __m256i xor_(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}
inline __m256i set1(std::uint32_t w) {
  return _mm256_set1_epi32(static_cast<int>(w));
}

// Byte shuffles that rotate each 32-bit word right by 16 and by 8.
alignas(32) const std::uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                             2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) const std::uint8_t kRot8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                            1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// Two independent mixing steps, (a0, b0, c0, d0) with message words x0, y0 and (a1, b1, c1, d1)
// with x1, y1, interleaved instruction by instruction. The sixteen state vectors fill the
// register file; written out by hand, each pair needs ten registers and the compiler keeps the
// rest without spilling inside the step, and the two chains give the processor independent
// work side by side.
[[gnu::always_inline]] inline void g8x2(__m256i* v, int a0, int b0, int c0, int d0, int a1, int b1,
                                        int c1, int d1, const __m256i& x0, const __m256i& y0,
                                        const __m256i& x1, const __m256i& y1) {
  __m256i t0, t1;
  asm("vpaddd %[mx0], %[a0], %[a0]\n\t"
      "vpaddd %[mx1], %[a1], %[a1]\n\t"
      "vpaddd %[b0], %[a0], %[a0]\n\t"
      "vpaddd %[b1], %[a1], %[a1]\n\t"
      "vpxor %[a0], %[d0], %[d0]\n\t"
      "vpxor %[a1], %[d1], %[d1]\n\t"
      "vpshufb %[r16], %[d0], %[d0]\n\t"
      "vpshufb %[r16], %[d1], %[d1]\n\t"
      "vpaddd %[d0], %[c0], %[c0]\n\t"
      "vpaddd %[d1], %[c1], %[c1]\n\t"
      "vpxor %[c0], %[b0], %[b0]\n\t"
      "vpxor %[c1], %[b1], %[b1]\n\t"
      "vpsrld $12, %[b0], %[t0]\n\t"
      "vpsrld $12, %[b1], %[t1]\n\t"
      "vpslld $20, %[b0], %[b0]\n\t"
      "vpslld $20, %[b1], %[b1]\n\t"
      "vpor %[t0], %[b0], %[b0]\n\t"
      "vpor %[t1], %[b1], %[b1]\n\t"
      "vpaddd %[my0], %[a0], %[a0]\n\t"
      "vpaddd %[my1], %[a1], %[a1]\n\t"
      "vpaddd %[b0], %[a0], %[a0]\n\t"
      "vpaddd %[b1], %[a1], %[a1]\n\t"
      "vpxor %[a0], %[d0], %[d0]\n\t"
      "vpxor %[a1], %[d1], %[d1]\n\t"
      "vpshufb %[r8], %[d0], %[d0]\n\t"
      "vpshufb %[r8], %[d1], %[d1]\n\t"
      "vpaddd %[d0], %[c0], %[c0]\n\t"
      "vpaddd %[d1], %[c1], %[c1]\n\t"
      "vpxor %[c0], %[b0], %[b0]\n\t"
      "vpxor %[c1], %[b1], %[b1]\n\t"
      "vpsrld $7, %[b0], %[t0]\n\t"
      "vpsrld $7, %[b1], %[t1]\n\t"
      "vpslld $25, %[b0], %[b0]\n\t"
      "vpslld $25, %[b1], %[b1]\n\t"
      "vpor %[t0], %[b0], %[b0]\n\t"
      "vpor %[t1], %[b1], %[b1]\n\t"
      : [a0] "+x"(v[a0]), [b0] "+x"(v[b0]), [c0] "+x"(v[c0]), [d0] "+x"(v[d0]), [t0] "=&x"(t0),
        [a1] "+x"(v[a1]), [b1] "+x"(v[b1]), [c1] "+x"(v[c1]), [d1] "+x"(v[d1]), [t1] "=&x"(t1)
      : [mx0] "m"(x0), [my0] "m"(y0), [mx1] "m"(x1), [my1] "m"(y1), [r16] "m"(kRot16),
        [r8] "m"(kRot8));
}

[[gnu::always_inline]] inline void round8(__m256i v[16], const __m256i m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g8x2(v, 0, 4, 8, 12, 1, 5, 9, 13, m[s[0]], m[s[1]], m[s[2]], m[s[3]]);
  g8x2(v, 2, 6, 10, 14, 3, 7, 11, 15, m[s[4]], m[s[5]], m[s[6]], m[s[7]]);
  g8x2(v, 0, 5, 10, 15, 1, 6, 11, 12, m[s[8]], m[s[9]], m[s[10]], m[s[11]]);
  g8x2(v, 2, 7, 8, 13, 3, 4, 9, 14, m[s[12]], m[s[13]], m[s[14]], m[s[15]]);
}

// The eight-input lanes of hash_wide.
struct Avx2Lanes {
  using Vec = __m256i;
  static constexpr std::size_t kLanes = 8;
  static Vec set1(std::uint32_t w) { return detail::set1(w); }
  static Vec xor_(Vec a, Vec b) { return detail::xor_(a, b); }
  static Vec load(const std::uint32_t* w) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(w));
  }
  static void load_messages(const std::uint8_t* const* inputs, std::size_t offset, Vec m[16]) {
    load_messages8(inputs, offset, m);
  }
  // Unrolled, so that the message schedule resolves at compile time.
  [[gnu::always_inline]] static void rounds(Vec v[16], const Vec m[16]) {
    round8(v, m, 0);
    round8(v, m, 1);
    round8(v, m, 2);
    round8(v, m, 3);
    round8(v, m, 4);
    round8(v, m, 5);
    round8(v, m, 6);
  }
  static void store_cvs(Vec h[8], std::uint8_t* out) {
    transpose8(h);
    for (int i = 0; i < 8; ++i)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
  }
};

}  // namespace

void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  hash_many_lanes<Avx2Lanes, sse41_hash_many>(inputs, num_inputs, blocks, key, counter,
                                              increment_counter, flags, flags_start, flags_end,
                                              out);
}

const Kernel kAvx2Kernel = {"avx2", 8, sse41_compress_in_place, sse41_compress_xof, avx2_hash_many};

}  // namespace blake3::detail
