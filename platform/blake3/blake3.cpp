#include "platform/blake3/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/blake3/kernel.hpp"
#include "platform/blake3/with_kernel.hpp"

namespace blake3 {

struct ModeAccess {
  static const std::uint32_t* key(const Mode& mode) { return mode.key_words_.data(); }
  static std::uint8_t flags(const Mode& mode) { return mode.flags_; }
};

struct HasherAccess {
  static Hasher make(const Mode& mode, const detail::Kernel& kernel) {
    return Hasher(mode, kernel);
  }
};

namespace {

using detail::kBlockLen;
using detail::Kernel;

[[noreturn]] void fatal_misuse(const char* what) {
  std::fprintf(stderr, "blake3: %s\n", what);
  std::abort();
}

// Below this many bytes a subtree is not worth handing to other threads.
constexpr std::size_t kMinParallelPiece = 64 * 1024;

// The pending output of a compression: finalised either as a chaining value or as the root.
struct Output {
  std::uint32_t input_cv[8];
  std::uint8_t block[kBlockLen];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  void chaining_value(const Kernel& kernel, std::uint8_t out[kOutLen]) const {
    std::uint32_t cv[8];
    std::memcpy(cv, input_cv, sizeof cv);
    kernel.compress_in_place(cv, block, block_len, counter, flags);
    std::memcpy(out, cv, kOutLen);
  }

  Hash root(const Kernel& kernel) const {
    std::uint8_t wide[64];
    kernel.compress_xof(input_cv, block, block_len, 0, flags | detail::kRoot, wide);
    Hash h;
    std::memcpy(h.data(), wide, kOutLen);
    return h;
  }
};

Output parent_output(const std::uint8_t left[kOutLen], const std::uint8_t right[kOutLen],
                     const std::uint32_t key[8], std::uint8_t flags) {
  Output out{};
  std::memcpy(out.input_cv, key, sizeof out.input_cv);
  std::memcpy(out.block, left, kOutLen);
  std::memcpy(out.block + kOutLen, right, kOutLen);
  out.block_len = kBlockLen;
  out.counter = 0;
  out.flags = flags | detail::kParent;
  return out;
}

using detail::ChunkState;

ChunkState chunk_start(const std::uint32_t key[8], std::uint64_t counter, std::uint8_t flags) {
  ChunkState c{};
  std::memcpy(c.cv, key, sizeof c.cv);
  c.counter = counter;
  c.flags = flags;
  return c;
}

std::size_t chunk_len(const ChunkState& c) {
  return kBlockLen * c.blocks_compressed + c.buf_len;
}

std::uint8_t chunk_start_flag(const ChunkState& c) {
  return c.blocks_compressed == 0 ? detail::kChunkStart : 0;
}

// Appends n bytes (no more than the chunk has room for).
void chunk_update(const Kernel& kernel, ChunkState& c, const std::uint8_t* input, std::size_t n) {
  if (n == 0)
    return;  // `input` may then be null
  if (c.buf_len > 0) {
    std::size_t take = std::min<std::size_t>(kBlockLen - c.buf_len, n);
    std::memcpy(c.buf + c.buf_len, input, take);
    c.buf_len = static_cast<std::uint8_t>(c.buf_len + take);
    input += take;
    n -= take;
    if (n == 0)
      return;
    kernel.compress_in_place(c.cv, c.buf, kBlockLen, c.counter, c.flags | chunk_start_flag(c));
    ++c.blocks_compressed;
    c.buf_len = 0;
    std::memset(c.buf, 0, sizeof c.buf);
  }
  while (n > kBlockLen) {
    kernel.compress_in_place(c.cv, input, kBlockLen, c.counter, c.flags | chunk_start_flag(c));
    ++c.blocks_compressed;
    input += kBlockLen;
    n -= kBlockLen;
  }
  std::memcpy(c.buf + c.buf_len, input, n);
  c.buf_len = static_cast<std::uint8_t>(c.buf_len + n);
}

Output chunk_output(const ChunkState& c) {
  Output out{};
  std::memcpy(out.input_cv, c.cv, sizeof c.cv);
  std::memcpy(out.block, c.buf, sizeof c.buf);
  out.block_len = c.buf_len;
  out.counter = c.counter;
  out.flags = c.flags | chunk_start_flag(c) | detail::kChunkEnd;
  return out;
}

// The largest power of two strictly below `len` chunks, in bytes: the left subtree of `len`
// bytes (more than one chunk).
std::size_t left_len(std::size_t len) {
  std::size_t full_chunks = (len - 1) / detail::kChunkLen;
  return std::bit_floor(full_chunks) * detail::kChunkLen;
}

// Hashes the chunks of `input` (at most kernel.degree of them) side by side; writes one chaining
// value per chunk and returns their number.
std::size_t compress_chunks_parallel(const Kernel& kernel, const std::uint8_t* input,
                                     std::size_t len, const std::uint32_t key[8],
                                     std::uint64_t counter, std::uint8_t flags, std::uint8_t* out) {
  const std::uint8_t* chunks[detail::kMaxDegree];
  std::size_t n = 0;
  std::size_t pos = 0;
  while (len - pos >= detail::kChunkLen) {
    chunks[n++] = input + pos;
    pos += detail::kChunkLen;
  }
  kernel.hash_many(chunks, n, detail::kChunkLen / kBlockLen, key, counter, true, flags,
                   detail::kChunkStart, detail::kChunkEnd, out);
  if (pos < len) {
    ChunkState chunk = chunk_start(key, counter + n, flags);
    chunk_update(kernel, chunk, input + pos, len - pos);
    chunk_output(chunk).chaining_value(kernel, out + n * kOutLen);
    ++n;
  }
  return n;
}

// Merges adjacent pairs of the `n` chaining values in `cvs` side by side; an odd last one is
// carried up unchanged. Returns the number written to `out`.
std::size_t compress_parents_parallel(const Kernel& kernel, const std::uint8_t* cvs, std::size_t n,
                                      const std::uint32_t key[8], std::uint8_t flags,
                                      std::uint8_t* out) {
  const std::uint8_t* parents[detail::kMaxDegree];
  std::size_t pairs = n / 2;
  for (std::size_t i = 0; i < pairs; ++i)
    parents[i] = cvs + 2 * kOutLen * i;
  kernel.hash_many(parents, pairs, 1, key, 0, false, flags | detail::kParent, 0, 0, out);
  if (n % 2 == 1) {
    std::memcpy(out + pairs * kOutLen, cvs + 2 * kOutLen * pairs, kOutLen);
    return pairs + 1;
  }
  return pairs;
}

constexpr std::size_t kMaxCvs = detail::kMaxDegree < 2 ? 2 : detail::kMaxDegree;

// Hashes the subtree `input` (more than zero bytes) into chaining values of equal-sized complete
// subtrees of it, left to right, the last possibly smaller: as many as the kernel hashes side by
// side (at least two when the input spans more than one chunk). Returns their number. Joining
// adjacent pairs of the result level by level gives the subtree's tree.
std::size_t compress_subtree_wide(const Kernel& kernel, const std::uint8_t* input, std::size_t len,
                                  const std::uint32_t key[8], std::uint64_t counter,
                                  std::uint8_t flags, std::uint8_t* out) {
  if (len <= kernel.degree * detail::kChunkLen) {
    return compress_chunks_parallel(kernel, input, len, key, counter, flags, out);
  }
  const std::size_t left = left_len(len);
  const std::uint64_t right_counter = counter + left / detail::kChunkLen;
  std::uint8_t cvs[2 * kMaxCvs * kOutLen];
  const std::size_t degree = std::max<std::size_t>(kernel.degree, left > detail::kChunkLen ? 2 : 1);
  std::size_t left_n = compress_subtree_wide(kernel, input, left, key, counter, flags, cvs);
  std::size_t right_n = compress_subtree_wide(kernel, input + left, len - left, key, right_counter,
                                              flags, cvs + degree * kOutLen);
  // Only a one-chunk left side gives one value (with the portable kernel): pass both up.
  if (left_n == 1) {
    std::memcpy(out, cvs, 2 * kOutLen);
    return 2;
  }
  return compress_parents_parallel(kernel, cvs, left_n + right_n, key, flags, out);
}

// Hashes the subtree `input` (more than one chunk) down to the two children of its top node,
// written as a 64-byte parent block to `out`.
void compress_subtree_to_parent_node(const Kernel& kernel, const std::uint8_t* input,
                                     std::size_t len, const std::uint32_t key[8],
                                     std::uint64_t counter, std::uint8_t flags,
                                     std::uint8_t out[2 * kOutLen]) {
  std::uint8_t cvs[kMaxCvs * kOutLen];
  std::size_t n = compress_subtree_wide(kernel, input, len, key, counter, flags, cvs);
  while (n > 2) {
    std::uint8_t next[kMaxCvs * kOutLen];
    n = compress_parents_parallel(kernel, cvs, n, key, flags, next);
    std::memcpy(cvs, next, n * kOutLen);
  }
  std::memcpy(out, cvs, 2 * kOutLen);
}

// The non-root chaining value of the subtree `input` starting at chunk `counter`.
void subtree_cv(const Kernel& kernel, const std::uint8_t* input, std::size_t len,
                const std::uint32_t key[8], std::uint64_t counter, std::uint8_t flags,
                std::uint8_t out[kOutLen]) {
  if (len <= detail::kChunkLen) {
    ChunkState chunk = chunk_start(key, counter, flags);
    chunk_update(kernel, chunk, input, len);
    chunk_output(chunk).chaining_value(kernel, out);
    return;
  }
  std::uint8_t block[2 * kOutLen];
  compress_subtree_to_parent_node(kernel, input, len, key, counter, flags, block);
  parent_output(block, block + kOutLen, key, flags).chaining_value(kernel, out);
}

// The chaining values of the consecutive subtrees of `group_chunks` chunks (a power of two)
// that `input` divides into, the last possibly shorter, the first at chunk `counter`. Small
// subtrees are hashed many at a time: the chunks of several side by side, then each level of
// their parents side by side across all of them.
void group_cvs(const Kernel& kernel, const std::uint8_t* input, std::size_t len,
               const std::uint32_t key[8], std::uint64_t counter, std::uint8_t flags,
               std::uint64_t group_chunks, std::uint8_t* out) {
  constexpr std::size_t kBatchChunks = 128;
  const std::size_t group_bytes = group_chunks * detail::kChunkLen;
  if (group_chunks > kBatchChunks / 2) {
    for (std::size_t at = 0, g = 0; at < len || (len == 0 && g == 0); at += group_bytes, ++g) {
      subtree_cv(kernel, input + at, std::min(group_bytes, len - at), key,
                 counter + g * group_chunks, flags, out + g * kOutLen);
    }
    return;
  }
  const std::size_t batch_bytes = kBatchChunks / group_chunks * group_bytes;
  std::uint8_t cvs[kBatchChunks * kOutLen];
  std::uint8_t parents_out[kBatchChunks / 2 * kOutLen];
  const std::uint8_t* inputs[kBatchChunks];
  std::size_t counts[kBatchChunks];
  for (std::size_t base = 0; base < len || (len == 0 && base == 0); base += batch_bytes) {
    const std::size_t n = std::min(batch_bytes, len - base);
    const std::uint64_t first_chunk = counter + base / detail::kChunkLen;
    // Every chunk of the batch, side by side.
    const std::size_t full = n / detail::kChunkLen;
    for (std::size_t i = 0; i < full; ++i)
      inputs[i] = input + base + i * detail::kChunkLen;
    kernel.hash_many(inputs, full, detail::kChunkLen / kBlockLen, key, first_chunk, true, flags,
                     detail::kChunkStart, detail::kChunkEnd, cvs);
    std::size_t chunks = full;
    if (n % detail::kChunkLen != 0 || n == 0) {
      ChunkState chunk = chunk_start(key, first_chunk + full, flags);
      chunk_update(kernel, chunk, input + base + full * detail::kChunkLen, n % detail::kChunkLen);
      chunk_output(chunk).chaining_value(kernel, cvs + full * kOutLen);
      ++chunks;
    }
    // Group g's values sit from slot g x group_chunks; fold them a level at a time.
    const std::size_t groups = (chunks + group_chunks - 1) / group_chunks;
    for (std::size_t g = 0; g < groups; ++g) {
      counts[g] = std::min<std::size_t>(group_chunks, chunks - g * group_chunks);
    }
    for (;;) {
      std::size_t pairs = 0;
      for (std::size_t g = 0; g < groups; ++g) {
        for (std::size_t k = 0; k + 1 < counts[g]; k += 2) {
          inputs[pairs++] = cvs + (g * group_chunks + k) * kOutLen;
        }
      }
      if (pairs == 0)
        break;
      kernel.hash_many(inputs, pairs, 1, key, 0, false, flags | detail::kParent, 0, 0, parents_out);
      std::size_t next = 0;
      for (std::size_t g = 0; g < groups; ++g) {
        std::uint8_t* slot = cvs + g * group_chunks * kOutLen;
        const std::size_t half = counts[g] / 2;
        std::memcpy(slot, parents_out + next * kOutLen, half * kOutLen);
        next += half;
        // An odd last value moves up unchanged.
        if (counts[g] % 2 == 1) {
          std::memmove(slot + half * kOutLen, slot + (counts[g] - 1) * kOutLen, kOutLen);
        }
        counts[g] = half + counts[g] % 2;
      }
    }
    const std::size_t first_group = base / group_bytes;
    for (std::size_t g = 0; g < groups; ++g) {
      std::memcpy(out + (first_group + g) * kOutLen, cvs + g * group_chunks * kOutLen, kOutLen);
    }
  }
}

// compress_subtree_to_parent_node for a subtree of a power-of-two number of chunks, cut into
// pieces that the threads of `pool` hash at the same time.
void compress_subtree_to_parent_node_parallel(const Kernel& kernel, const std::uint8_t* input,
                                              std::size_t len, const std::uint32_t key[8],
                                              std::uint64_t counter, std::uint8_t flags,
                                              ThreadPool& pool, std::uint8_t out[2 * kOutLen]) {
  // Eight pieces a thread even out uneven progress; pieces stay powers of two.
  std::size_t piece = std::max(kMinParallelPiece, std::bit_floor(len / (8 * pool.size())));
  if (piece * 2 > len) {
    compress_subtree_to_parent_node(kernel, input, len, key, counter, flags, out);
    return;
  }
  const std::size_t pieces = len / piece;
  std::vector<std::uint8_t> cvs(pieces * kOutLen);
  pool.run(pieces, [&](std::size_t i) {
    subtree_cv(kernel, input + i * piece, piece, key, counter + i * (piece / detail::kChunkLen),
               flags, cvs.data() + i * kOutLen);
  });
  std::size_t n = pieces;
  while (n > 2) {
    for (std::size_t i = 0; i < n / 2; ++i) {
      parent_output(cvs.data() + 2 * i * kOutLen, cvs.data() + (2 * i + 1) * kOutLen, key, flags)
          .chaining_value(kernel, cvs.data() + i * kOutLen);
    }
    n /= 2;
  }
  std::memcpy(out, cvs.data(), 2 * kOutLen);
}

Hash to_hash(const std::uint8_t* bytes) {
  Hash h;
  std::memcpy(h.data(), bytes, kOutLen);
  return h;
}

}  // namespace

Mode Mode::plain() {
  Mode m;
  std::copy(std::begin(detail::kIv), std::end(detail::kIv), m.key_words_.begin());
  return m;
}

Mode Mode::keyed(const Key& key) {
  Mode m;
  std::memcpy(m.key_words_.data(), key.data(), kKeyLen);
  if constexpr (std::endian::native == std::endian::big) {
    for (auto& w : m.key_words_)
      w = std::byteswap(w);
  }
  m.flags_ = detail::kKeyedHash;
  return m;
}

Hasher::Hasher(const Mode& mode) : Hasher(mode, detail::best_kernel()) {}

Hasher::Hasher(const Mode& mode, const detail::Kernel& kernel) : kernel_(&kernel), mode_(mode) {
  reset();
}

void Hasher::reset() {
  chunk_ = chunk_start(mode_.key_words_.data(), 0, mode_.flags_);
  cv_stack_len_ = 0;
}

void Hasher::merge_cv_stack(std::uint64_t total_chunks) {
  const auto keep = static_cast<std::size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > keep) {
    std::uint8_t* left = cv_stack_.data() + (cv_stack_len_ - 2) * kOutLen;
    parent_output(left, left + kOutLen, mode_.key_words_.data(), mode_.flags_)
        .chaining_value(*kernel_, left);
    --cv_stack_len_;
  }
}

void Hasher::push_cv(const std::uint8_t cv[kOutLen], std::uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_.data() + cv_stack_len_ * kOutLen, cv, kOutLen);
  ++cv_stack_len_;
}

Hasher& Hasher::update(Bytes input) {
  return update_with(input, nullptr);
}

Hasher& Hasher::update_parallel(Bytes input, ThreadPool& pool) {
  return update_with(input, pool.size() > 1 ? &pool : nullptr);
}

Hasher& Hasher::update_with(Bytes input, ThreadPool* pool) {
  const std::uint32_t* key = mode_.key_words_.data();
  const std::uint8_t flags = mode_.flags_;
  const std::uint8_t* p = input.data();
  std::size_t n = input.size();

  if (chunk_len(chunk_) > 0) {
    std::size_t take = std::min(detail::kChunkLen - chunk_len(chunk_), n);
    chunk_update(*kernel_, chunk_, p, take);
    p += take;
    n -= take;
    if (n == 0)
      return *this;
    // The chunk is full and more follows, so it is not the root.
    std::uint8_t cv[kOutLen];
    chunk_output(chunk_).chaining_value(*kernel_, cv);
    push_cv(cv, chunk_.counter);
    chunk_ = chunk_start(key, chunk_.counter + 1, flags);
  }

  // Whole subtrees straight from the input, as large as both the input and the alignment of the
  // chunk counter allow; the last chunk stays in the chunk state in case it is the root.
  while (n > detail::kChunkLen) {
    std::size_t subtree = std::bit_floor(n);
    const std::uint64_t done_bytes = chunk_.counter * detail::kChunkLen;
    while (((subtree - 1) & done_bytes) != 0)
      subtree /= 2;
    const std::uint64_t subtree_chunks = subtree / detail::kChunkLen;
    if (subtree <= detail::kChunkLen) {
      ChunkState c = chunk_start(key, chunk_.counter, flags);
      chunk_update(*kernel_, c, p, subtree);
      std::uint8_t cv[kOutLen];
      chunk_output(c).chaining_value(*kernel_, cv);
      push_cv(cv, chunk_.counter);
    } else {
      std::uint8_t pair[2 * kOutLen];
      if (pool != nullptr && subtree >= 2 * kMinParallelPiece) {
        compress_subtree_to_parent_node_parallel(*kernel_, p, subtree, key, chunk_.counter, flags,
                                                 *pool, pair);
      } else {
        compress_subtree_to_parent_node(*kernel_, p, subtree, key, chunk_.counter, flags, pair);
      }
      push_cv(pair, chunk_.counter);
      push_cv(pair + kOutLen, chunk_.counter + subtree_chunks / 2);
    }
    chunk_.counter += subtree_chunks;
    p += subtree;
    n -= subtree;
  }

  if (n > 0) {
    chunk_update(*kernel_, chunk_, p, n);
    merge_cv_stack(chunk_.counter);
  }
  return *this;
}

Hash Hasher::finalize() const {
  if (cv_stack_len_ == 0)
    return chunk_output(chunk_).root(*kernel_);
  // Join the pending chunk (or the top two values when the input ended on a chunk border) with
  // every value on the stack, from the top.
  const std::uint32_t* key = mode_.key_words_.data();
  Output out;
  std::size_t remaining;
  if (chunk_len(chunk_) > 0) {
    out = chunk_output(chunk_);
    remaining = cv_stack_len_;
  } else {
    out = parent_output(cv_stack_.data() + (cv_stack_len_ - 2) * kOutLen,
                        cv_stack_.data() + (cv_stack_len_ - 1) * kOutLen, key, mode_.flags_);
    remaining = cv_stack_len_ - 2;
  }
  while (remaining > 0) {
    --remaining;
    std::uint8_t right[kOutLen];
    out.chaining_value(*kernel_, right);
    out = parent_output(cv_stack_.data() + remaining * kOutLen, right, key, mode_.flags_);
  }
  return out.root(*kernel_);
}

Hash hash(Bytes input, const Mode& mode) {
  return detail::hash_with_kernel(detail::best_kernel(), input, mode);
}

Hash hash_parallel(Bytes input, ThreadPool& pool, const Mode& mode) {
  return detail::hash_parallel_with_kernel(detail::best_kernel(), input, pool, mode);
}

Hash subtree_chaining_value(Bytes input, std::uint64_t start_chunk, const Mode& mode) {
  return detail::subtree_chaining_value_with_kernel(detail::best_kernel(), input, start_chunk,
                                                    mode);
}

void subtree_chaining_values(Bytes input, std::uint64_t start_chunk, std::uint64_t subtree_chunks,
                             std::span<Hash> out, const Mode& mode) {
  detail::subtree_chaining_values_with_kernel(detail::best_kernel(), input, start_chunk,
                                              subtree_chunks, out, mode);
}

Hash parent_chaining_value(const Hash& left, const Hash& right, const Mode& mode) {
  std::uint8_t out[kOutLen];
  parent_output(left.data(), right.data(), ModeAccess::key(mode), ModeAccess::flags(mode))
      .chaining_value(detail::best_kernel(), out);
  return to_hash(out);
}

void parent_chaining_values(std::span<const Hash> children, std::span<Hash> out, const Mode& mode) {
  static_assert(sizeof(Hash) == kOutLen);
  if (children.size() != 2 * out.size())
    fatal_misuse("parent_chaining_values: children are not two per output");
  const Kernel& kernel = detail::best_kernel();
  const std::uint8_t* parents[detail::kMaxDegree];
  for (std::size_t done = 0; done < out.size();) {
    const std::size_t n = std::min(detail::kMaxDegree, out.size() - done);
    for (std::size_t i = 0; i < n; ++i)
      parents[i] = children[2 * (done + i)].data();
    kernel.hash_many(parents, n, 1, ModeAccess::key(mode), 0, false,
                     ModeAccess::flags(mode) | detail::kParent, 0, 0, out[done].data());
    done += n;
  }
}

Hash parent_root_hash(const Hash& left, const Hash& right, const Mode& mode) {
  return parent_output(left.data(), right.data(), ModeAccess::key(mode), ModeAccess::flags(mode))
      .root(detail::best_kernel());
}

std::string to_hex(const Hash& hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * kOutLen);
  for (std::uint8_t b : hash) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

namespace detail {

Hash hash_with_kernel(const Kernel& kernel, Bytes input, const Mode& mode) {
  Hasher h = HasherAccess::make(mode, kernel);
  h.update(input);
  return h.finalize();
}

Hash hash_parallel_with_kernel(const Kernel& kernel, Bytes input, ThreadPool& pool,
                               const Mode& mode) {
  Hasher h = HasherAccess::make(mode, kernel);
  h.update_parallel(input, pool);
  return h.finalize();
}

Hash subtree_chaining_value_with_kernel(const Kernel& kernel, Bytes input,
                                        std::uint64_t start_chunk, const Mode& mode) {
  std::uint8_t out[kOutLen];
  subtree_cv(kernel, input.data(), input.size(), ModeAccess::key(mode), start_chunk,
             ModeAccess::flags(mode), out);
  return to_hash(out);
}

void subtree_chaining_values_with_kernel(const Kernel& kernel, Bytes input,
                                         std::uint64_t start_chunk, std::uint64_t subtree_chunks,
                                         std::span<Hash> out, const Mode& mode) {
  static_assert(sizeof(Hash) == kOutLen);
  const std::uint64_t subtree_bytes = subtree_chunks * kChunkLen;
  const std::uint64_t count =
      input.empty() ? 1 : input.size() / subtree_bytes + (input.size() % subtree_bytes != 0);
  if (out.size() != count || !std::has_single_bit(subtree_chunks)) {
    fatal_misuse("subtree_chaining_values: wrong output count or subtree size");
  }
  group_cvs(kernel, input.data(), input.size(), ModeAccess::key(mode), start_chunk,
            ModeAccess::flags(mode), subtree_chunks, reinterpret_cast<std::uint8_t*>(out.data()));
}

}  // namespace detail
}  // namespace blake3
