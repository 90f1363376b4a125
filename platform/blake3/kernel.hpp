// The compression kernels behind the hash functions: a portable one and SIMD ones for x86-64,
// chosen at run time by what the processor supports.
//
// This header is included by files compiled with SIMD code generation enabled, so it holds only
// declarations and constant data: no inline function may be defined here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace blake3::detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
// The widest kernel hashes this many inputs at once.
inline constexpr std::size_t kMaxDegree = 16;

inline constexpr std::uint8_t kChunkStart = 1;
inline constexpr std::uint8_t kChunkEnd = 2;
inline constexpr std::uint8_t kParent = 4;
inline constexpr std::uint8_t kRoot = 8;
inline constexpr std::uint8_t kKeyedHash = 16;

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds: row r + 1 is row r permuted by
// {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8}.
inline constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// Compresses one 64-byte block into the chaining value `cv`.
using CompressInPlace = void (*)(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                                 std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);

// Compresses one block and writes the full 64-byte output (the extended form used for roots).
using CompressXof = void (*)(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                             std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                             std::uint8_t out[64]);

// Hashes `num_inputs` inputs of `blocks` whole 64-byte blocks each, all starting from `key`,
// and writes one 32-byte chaining value per input to `out`, in input order. Input i uses the
// block counter `counter + i` when `increment_counter`, else `counter`. Every block gets
// `flags`; the first one also `flags_start` and the last one also `flags_end`.
using HashMany = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs,
                          std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                          bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                          std::uint8_t flags_end, std::uint8_t* out);

struct Kernel {
  const char* name;
  // How many inputs `hash_many` hashes side by side; the tree code batches work by it.
  std::size_t degree;
  CompressInPlace compress_in_place;
  CompressXof compress_xof;
  HashMany hash_many;
};

extern const Kernel kPortableKernel;
#if defined(__x86_64__)
extern const Kernel kSse41Kernel;
extern const Kernel kAvx2Kernel;
extern const Kernel kAvx512Kernel;

// The SSE4.1 single-block compression, shared by the wider kernels.
void sse41_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                             std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]);
void sse41_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out);
void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out);
#endif

// The fastest kernel this processor supports; decided once.
const Kernel& best_kernel();

// Every kernel this processor supports, the portable one first. Returns how many were written.
std::size_t supported_kernels(const Kernel* out[4]);

}  // namespace blake3::detail
