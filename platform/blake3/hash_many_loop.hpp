// The block loop that every kernel's hash_many shares: inputs taken `Degree` at a time by the
// kernel's side-by-side hashing, the rest handed to a narrower kernel, down to one input at a
// time. For the kernel files only: its templates have internal linkage, so that code compiled
// for one instruction set is never picked up by a file compiled for another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/blake3/kernel.hpp"

namespace blake3::detail {
namespace {

// Hashes `Degree` inputs side by side, all of `blocks` blocks: the same arguments as HashMany
// but the input count.
using HashWide = void (*)(const std::uint8_t* const* inputs, std::size_t blocks,
                          const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                          std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                          std::uint8_t* out);

// HashMany through `Wide` for every whole group of `Degree` inputs, then through `Rest` (another
// HashMany; none when `Degree` is 1) for what is left.
template <std::size_t Degree, HashWide Wide, HashMany Rest>
void hash_many_by(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                  const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                  std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                  std::uint8_t* out) {
  while (num_inputs >= Degree) {
    Wide(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter)
      counter += Degree;
    inputs += Degree;
    num_inputs -= Degree;
    out += Degree * 32;
  }
  if constexpr (Rest != nullptr) {
    if (num_inputs > 0) {
      Rest(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
           flags_end, out);
    }
  }
}

// One input's chaining value, block by block through `Compress`, written little-endian: the
// HashWide of a kernel that hashes one input at a time.
template <CompressInPlace Compress>
void hash_one(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
              std::uint64_t counter, bool, std::uint8_t flags, std::uint8_t flags_start,
              std::uint8_t flags_end, std::uint8_t* out) {
  std::uint32_t cv[8];
  for (int w = 0; w < 8; ++w)
    cv[w] = key[w];
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks)
      block_flags |= flags_end;
    Compress(cv, inputs[0] + b * kBlockLen, kBlockLen, counter, block_flags);
    block_flags = flags;
  }
  for (int w = 0; w < 8; ++w) {
    for (int i = 0; i < 4; ++i)
      out[4 * w + i] = static_cast<std::uint8_t>(cv[w] >> (8 * i));
  }
}

// HashMany one input at a time through `Compress`.
template <CompressInPlace Compress>
void hash_each(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
               const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
               std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
               std::uint8_t* out) {
  hash_many_by<1, hash_one<Compress>, nullptr>(inputs, num_inputs, blocks, key, counter,
                                               increment_counter, flags, flags_start, flags_end,
                                               out);
}

}  // namespace
}  // namespace blake3::detail
