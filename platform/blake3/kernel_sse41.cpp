// The SSE4.1 kernel: one block with the state held as four rows, and four inputs side by side
// with one vector per state word. Compiled with -msse4.1; used only when the processor has it.
#include <immintrin.h>

#include <cstring>

#include "platform/blake3/hash_many_loop.hpp"
#include "platform/blake3/kernel.hpp"

namespace blake3::detail {
namespace {

// The unaligned forms are used because input blocks and output buffers arrive as plain byte
// pointers and chaining values as arrays of 32-bit words, none of which promise the 16-byte
// alignment that the aligned forms need.
inline __m128i loadu(const void* p) {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}
inline void storeu(void* p, __m128i v) {
  _mm_storeu_si128(static_cast<__m128i*>(p), v);
}
inline __m128i add(__m128i a, __m128i b) {
  return _mm_add_epi32(a, b);
}
inline __m128i xor_(__m128i a, __m128i b) {
  return _mm_xor_si128(a, b);
}
inline __m128i set1(std::uint32_t w) {
  return _mm_set1_epi32(static_cast<int>(w));
}

// A right rotation by 16 bits moves whole bytes, so one byte shuffle does it. Lanes are
// little-endian: 0x11223344 lies in memory as 44 33 22 11, becomes 22 11 44 33 and reads
// 0x33441122.
inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// SSE4.1 has no 32-bit rotate, so the two shifts must add up to 32 (12 + 20 here, 7 + 25 in rot7).
inline __m128i rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
inline __m128i rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// --- One block, the state as rows {v0..v3}, {v4..v7}, {v8..v11}, {v12..v15}.

[[gnu::always_inline]] inline void g_rows(__m128i& r0, __m128i& r1, __m128i& r2, __m128i& r3,
                                          __m128i mx, __m128i my) {
  // Mixes four columns at once: lane i of the rows holds column i, and lane i of mx and my its two
  // message words. Each step reads the result of the one before, so the order is fixed.
  r0 = add(add(r0, r1), mx);
  r3 = rot16(xor_(r3, r0));
  r2 = add(r2, r3);
  r1 = rot12(xor_(r1, r2));
  r0 = add(add(r0, r1), my);
  r3 = rot8(xor_(r3, r0));
  r2 = add(r2, r3);
  r1 = rot7(xor_(r1, r2));
}

// The setr form puts the first index in lane 0, so the arguments follow the column order.
inline __m128i words(const std::uint32_t* m, int a, int b, int c, int d) {
  return _mm_setr_epi32(static_cast<int>(m[a]), static_cast<int>(m[b]), static_cast<int>(m[c]),
                        static_cast<int>(m[d]));
}

// Leaves the raw 16-word state after seven rounds. The final xor is left to the two callers,
// because a chaining value and a full 64-byte output combine the rows differently.
void compress_rows(__m128i rows[4], const std::uint32_t cv[8], const std::uint8_t* block,
                   std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  // Copying avoids reading a possibly unaligned block through a word pointer; x86 byte order
  // already gives the little-endian words that BLAKE3 works on.
  std::memcpy(m, block, sizeof m);
  __m128i r0 = loadu(cv);
  __m128i r1 = loadu(cv + 4);
  __m128i r2 = loadu(kIv);
  // The counter is split low word first: 0x123456789ABC gives 0x56789ABC in lane 0 and 0x1234 in
  // lane 1.
  __m128i r3 =
      _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                     static_cast<int>(static_cast<std::uint32_t>(counter >> 32)), block_len, flags);
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = kMsgSchedule[r];
    // Even schedule entries feed the first half of the four column mixes and odd entries the
    // second half.
    g_rows(r0, r1, r2, r3, words(m, s[0], s[2], s[4], s[6]), words(m, s[1], s[3], s[5], s[7]));
    // Rotate rows 1 to 3 so that the diagonals line up as columns.
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(0, 3, 2, 1));
    // Row 1 moves by one lane, row 2 by two and row 3 by three, so that lane 0 holds v0, v5, v10
    // and v15.
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(2, 1, 0, 3));
    g_rows(r0, r1, r2, r3, words(m, s[8], s[10], s[12], s[14]),
           words(m, s[9], s[11], s[13], s[15]));
    // Undoes the rotation, row 1 and row 3 trading shuffles. Without it the next round would mix
    // the wrong words as columns.
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(2, 1, 0, 3));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(0, 3, 2, 1));
  }
  rows[0] = r0;
  rows[1] = r1;
  rows[2] = r2;
  rows[3] = r3;
}

// --- Four inputs, vector i holding state word i of each input.

[[gnu::always_inline]] inline void g4(__m128i* v, int a, int b, int c, int d, __m128i x,
                                      __m128i y) {
  // The same mix as g_rows, but each vector is one state word of four separate inputs, so a column
  // or diagonal is chosen by index and no lanes move.
  v[a] = add(add(v[a], v[b]), x);
  v[d] = rot16(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot12(xor_(v[b], v[c]));
  v[a] = add(add(v[a], v[b]), y);
  v[d] = rot8(xor_(v[d], v[a]));
  v[c] = add(v[c], v[d]);
  v[b] = rot7(xor_(v[b], v[c]));
}

// The first four calls mix the columns and the last four the diagonals. The diagonals read what
// the columns left, so the two groups cannot trade places.
[[gnu::always_inline]] inline void round4(__m128i v[16], const __m128i m[16], int r) {
  const std::uint8_t* s = kMsgSchedule[r];
  g4(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
  g4(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
  g4(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
  g4(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
  g4(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
  g4(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
  g4(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
  g4(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// Transposes the 4x4 matrix of 32-bit words held in v[0..3] (rows to columns).
inline void transpose4(__m128i v[4]) {
  // With rows a, b, c, d, ab_lo is a0 b0 a1 b1 and cd_lo is c0 d0 c1 d1, so v[0] becomes a0 b0 c0
  // d0. All four halves are formed before v is overwritten.
  __m128i ab_lo = _mm_unpacklo_epi32(v[0], v[1]);
  __m128i ab_hi = _mm_unpackhi_epi32(v[0], v[1]);
  __m128i cd_lo = _mm_unpacklo_epi32(v[2], v[3]);
  __m128i cd_hi = _mm_unpackhi_epi32(v[2], v[3]);
  v[0] = _mm_unpacklo_epi64(ab_lo, cd_lo);
  v[1] = _mm_unpackhi_epi64(ab_lo, cd_lo);
  v[2] = _mm_unpacklo_epi64(ab_hi, cd_hi);
  v[3] = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

// Reads 64 bytes at offset from each of four inputs, a quarter block at a time. After the
// transpose, m[k] holds word k of each input: m[5] has bytes 20 to 23 of the four blocks.
inline void load_messages4(const std::uint8_t* const* inputs, std::size_t offset, __m128i m[16]) {
  for (int q = 0; q < 4; ++q) {
    for (int i = 0; i < 4; ++i)
      m[4 * q + i] = loadu(inputs[i] + offset + 16 * q);
    transpose4(m + 4 * q);
  }
}

// The four-input lanes of hash_wide.
struct Sse41Lanes {
  using Vec = __m128i;
  static constexpr std::size_t kLanes = 4;
  // The detail:: prefix matters here: a bare set1 would find this member and call itself, and the
  // same goes for xor_.
  static Vec set1(std::uint32_t w) { return detail::set1(w); }
  static Vec xor_(Vec a, Vec b) { return detail::xor_(a, b); }
  static Vec load(const std::uint32_t* w) { return loadu(w); }
  static void load_messages(const std::uint8_t* const* inputs, std::size_t offset, Vec m[16]) {
    load_messages4(inputs, offset, m);
  }
  // Unrolled, so that the message schedule resolves at compile time.
  [[gnu::always_inline]] static void rounds(Vec v[16], const Vec m[16]) {
    round4(v, m, 0);
    round4(v, m, 1);
    round4(v, m, 2);
    round4(v, m, 3);
    round4(v, m, 4);
    round4(v, m, 5);
    round4(v, m, 6);
  }
  // Turns word-per-vector back into one chaining value per input: h[i] then holds words 0 to 3 of
  // input i and h[4 + i] words 4 to 7. Input 2 lands in bytes 64 to 95 of out. The contents of h
  // are used up.
  static void store_cvs(Vec h[8], std::uint8_t* out) {
    transpose4(h);
    transpose4(h + 4);
    for (int i = 0; i < 4; ++i) {
      storeu(out + 32 * i, h[i]);
      storeu(out + 32 * i + 16, h[4 + i]);
    }
  }
};

}  // namespace

// The new chaining value is the first half of the state xored with the second. cv can be
// overwritten because compress_rows has finished reading it.
void sse41_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                             std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  storeu(cv, xor_(rows[0], rows[2]));
  storeu(cv + 4, xor_(rows[1], rows[3]));
}

// The first 32 bytes match the chaining value; the other 32 xor the lower rows with the input
// chaining value. cv is read again after the first stores, so out must not overlap it.
void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]) {
  __m128i rows[4];
  compress_rows(rows, cv, block, block_len, counter, flags);
  storeu(out, xor_(rows[0], rows[2]));
  storeu(out + 16, xor_(rows[1], rows[3]));
  storeu(out + 32, xor_(rows[2], loadu(cv)));
  storeu(out + 48, xor_(rows[3], loadu(cv + 4)));
}

void sse41_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  hash_many_lanes<Sse41Lanes, hash_each<sse41_compress_in_place>>(inputs, num_inputs, blocks, key,
                                                                  counter, increment_counter, flags,
                                                                  flags_start, flags_end, out);
}

const Kernel kSse41Kernel = {"sse41", 4, sse41_compress_in_place, sse41_compress_xof,
                             sse41_hash_many};

}  // namespace blake3::detail
