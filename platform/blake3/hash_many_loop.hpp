// The loops that every kernel's hash_many shares: the block loop of side-by-side hashing over a
// kernel's vector operations, inputs taken as many at a time as a vector has lanes, the rest
// handed to a narrower kernel, down to one input at a time. For the kernel files only: its
// templates have internal linkage, so that code compiled for one instruction set is never picked
// up by a file compiled for another.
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

// The Rest of a loop that takes one input at a time, which leaves none over.
[[maybe_unused]] void nothing_left(const std::uint8_t* const*, std::size_t, std::size_t,
                                   const std::uint32_t[8], std::uint64_t, bool, std::uint8_t,
                                   std::uint8_t, std::uint8_t, std::uint8_t*) {}

// HashMany through `Wide` for every whole group of `Degree` inputs, then through `Rest` (another
// HashMany) for what is left.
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
  if (num_inputs > 0) {
    Rest(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
         out);
  }
}

// The block loop of side-by-side hashing: `Lanes::kLanes` inputs of `blocks` blocks each, with
// one vector per state word holding that word of every input. `Lanes` gives the vector type
// `Vec` and its operations: set1(word), xor_(a, b), load(kLanes words, 64-byte aligned),
// load_messages(inputs, offset, m) (m[w]: message word w of each input's block at `offset`),
// rounds(v, m) (the seven rounds) and store_cvs(h, out) (one 32-byte chaining value per input,
// in input order). A HashWide.
template <class Lanes>
void hash_wide(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
               std::uint64_t counter, bool increment_counter, std::uint8_t flags,
               std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  using Vec = typename Lanes::Vec;
  constexpr std::size_t kLanes = Lanes::kLanes;
  Vec h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = Lanes::set1(key[i]);
  alignas(64) std::uint32_t lo[kLanes], hi[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) {
    const std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const Vec counter_lo = Lanes::load(lo);
  const Vec counter_hi = Lanes::load(hi);
  std::uint8_t block_flags = flags | flags_start;
  // The words of the next block are loaded while the rounds of this one run, so that they are
  // ready when its rounds begin.
  Vec m[2][16];
  if (blocks > 0)
    Lanes::load_messages(inputs, 0, m[0]);
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks)
      block_flags |= flags_end;
    else
      Lanes::load_messages(inputs, (b + 1) * kBlockLen, m[(b + 1) & 1]);
    Vec v[16] = {h[0],
                 h[1],
                 h[2],
                 h[3],
                 h[4],
                 h[5],
                 h[6],
                 h[7],
                 Lanes::set1(kIv[0]),
                 Lanes::set1(kIv[1]),
                 Lanes::set1(kIv[2]),
                 Lanes::set1(kIv[3]),
                 counter_lo,
                 counter_hi,
                 Lanes::set1(kBlockLen),
                 Lanes::set1(block_flags)};
    Lanes::rounds(v, m[b & 1]);
    for (int i = 0; i < 8; ++i)
      h[i] = Lanes::xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  Lanes::store_cvs(h, out);
}

// HashMany through `hash_wide<Lanes>`, what is left through `Rest`.
template <class Lanes, HashMany Rest>
void hash_many_lanes(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  hash_many_by<Lanes::kLanes, hash_wide<Lanes>, Rest>(inputs, num_inputs, blocks, key, counter,
                                                      increment_counter, flags, flags_start,
                                                      flags_end, out);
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
  hash_many_by<1, hash_one<Compress>, nothing_left>(inputs, num_inputs, blocks, key, counter,
                                                    increment_counter, flags, flags_start,
                                                    flags_end, out);
}

}  // namespace
}  // namespace blake3::detail
