// BLAKE3: whole-input and incremental hashing, keyed hashing, multi-threaded hashing of large
// inputs, and the subtree operations that hash trees over BLAKE3 are built from (the chaining
// value of a run of chunks at any chunk counter, and the parent merge as root or not).
//
// All calls pick the fastest compression kernel the processor supports (SSE4.1, AVX2, AVX-512
// or portable code) once, at first use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/blake3/thread_pool.hpp"

namespace blake3 {

namespace detail {
struct Kernel;

// A chunk being hashed block by block; the last block is held back for the output.
struct ChunkState {
  std::uint32_t cv[8];
  std::uint64_t counter;
  std::uint8_t buf[64];
  std::uint8_t buf_len;
  std::uint8_t blocks_compressed;
  std::uint8_t flags;
};
}  // namespace detail

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kChunkLen = 1024;

using Hash = std::array<std::uint8_t, kOutLen>;
using Key = std::array<std::uint8_t, kKeyLen>;
using Bytes = std::span<const std::uint8_t>;

// The hashing mode: plain hashing, or keyed hashing with a 32-byte key.
class Mode {
 public:
  static Mode plain();
  static Mode keyed(const Key& key);

  bool is_keyed() const noexcept { return flags_ != 0; }

 private:
  friend class Hasher;
  friend struct ModeAccess;
  Mode() = default;

  // The key as the eight little-endian words the compression starts from (the IV when plain).
  std::array<std::uint32_t, 8> key_words_{};
  // The domain flag that every compression of this mode carries.
  std::uint8_t flags_ = 0;
};

// The hash of `input` (keyed when `mode` is).
Hash hash(Bytes input, const Mode& mode = Mode::plain());

// The same hash, computed with every thread of `pool`. Inputs of a few hundred kilobytes or
// less are hashed on the calling thread. Must not be called from a task running on `pool`.
Hash hash_parallel(Bytes input, ThreadPool& pool = ThreadPool::shared(),
                   const Mode& mode = Mode::plain());

// The non-root chaining value of `input` taken as the subtree that begins at chunk
// `start_chunk` (input offset start_chunk x 1024). `input` must be one subtree of the whole
// input's tree: a power-of-two number of whole chunks starting at a multiple of that number,
// or the shorter run at the end of the input. For the root, use hash() instead.
Hash subtree_chaining_value(Bytes input, std::uint64_t start_chunk,
                            const Mode& mode = Mode::plain());

// The non-root chaining values of the consecutive subtrees of `subtree_chunks` chunks (a power
// of two) that `input` divides into, the last possibly shorter, the first beginning at chunk
// `start_chunk` (a multiple of subtree_chunks); one per subtree in `out` (one for an empty
// input). Faster than one subtree_chaining_value call a subtree when they are small.
void subtree_chaining_values(Bytes input, std::uint64_t start_chunk, std::uint64_t subtree_chunks,
                             std::span<Hash> out, const Mode& mode = Mode::plain());

// The parent node over two child chaining values, as a non-root chaining value.
Hash parent_chaining_value(const Hash& left, const Hash& right, const Mode& mode = Mode::plain());

// The non-root parents of adjacent pairs of `children`, side by side: out[i] joins
// children[2i] and children[2i + 1]. `children` holds exactly twice as many values as `out`.
void parent_chaining_values(std::span<const Hash> children, std::span<Hash> out,
                            const Mode& mode = Mode::plain());

// The parent node over two child chaining values, finalised as the root hash.
Hash parent_root_hash(const Hash& left, const Hash& right, const Mode& mode = Mode::plain());

// The 64 lowercase hexadecimal digits of a hash.
std::string to_hex(const Hash& hash);

// Incremental hashing: update() with the input in any pieces, then finalize().
class Hasher {
 public:
  explicit Hasher(const Mode& mode = Mode::plain());

  // Appends `input`.
  Hasher& update(Bytes input);
  // Appends `input`, hashing large parts of it with every thread of `pool` (not from a task
  // running on it).
  Hasher& update_parallel(Bytes input, ThreadPool& pool = ThreadPool::shared());
  // The hash of everything appended so far; the hasher can go on being updated.
  Hash finalize() const;
  // Forgets everything appended, keeping the mode.
  void reset();

 private:
  friend struct HasherAccess;
  Hasher(const Mode& mode, const detail::Kernel& kernel);

  Hasher& update_with(Bytes input, ThreadPool* pool);
  // Folds the stack down to popcount(total_chunks) entries: every complete subtree that can no
  // longer grow is merged, but the last one is kept in case it turns out to be the root.
  void merge_cv_stack(std::uint64_t total_chunks);
  void push_cv(const std::uint8_t cv[kOutLen], std::uint64_t chunk_counter);

  const detail::Kernel* kernel_;
  Mode mode_;
  // The chunk being filled.
  detail::ChunkState chunk_;
  // Chaining values of complete subtrees not yet merged, one per set bit of the chunk count
  // (plus one pending): enough for inputs of up to 2^64 bytes.
  std::array<std::uint8_t, (54 + 1) * kOutLen> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
};

}  // namespace blake3
