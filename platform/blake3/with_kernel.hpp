// The hash functions run with a chosen kernel instead of the best one, so that every kernel the
// processor supports can be checked against the portable code.
#pragma once

#include "platform/blake3/blake3.hpp"
#include "platform/blake3/kernel.hpp"

namespace blake3::detail {

Hash hash_with_kernel(const Kernel& kernel, Bytes input, const Mode& mode = Mode::plain());
Hash hash_parallel_with_kernel(const Kernel& kernel, Bytes input, ThreadPool& pool,
                               const Mode& mode = Mode::plain());
Hash subtree_chaining_value_with_kernel(const Kernel& kernel, Bytes input,
                                        std::uint64_t start_chunk,
                                        const Mode& mode = Mode::plain());

void subtree_chaining_values_with_kernel(const Kernel& kernel, Bytes input,
                                         std::uint64_t start_chunk, std::uint64_t subtree_chunks,
                                         std::span<Hash> out, const Mode& mode = Mode::plain());

}  // namespace blake3::detail
