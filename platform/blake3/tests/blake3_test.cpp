/*
 * Checks the public hash functions against the b3sum tool, a known digest, a tree built by hand,
 * and one another. Test bytes come from pattern(), which gives the same bytes for the same size
 * and seed, so a test can rebuild what was written to a file. The AgainstReference tests compare
 * whole digests with the tool and need b3sum to be runnable from the shell. The remaining tests do
 * without it: they compare incremental hashing with one-shot hashing, and batch calls with one
 * call per item.
 */
#include "platform/blake3/blake3.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>

#include "platform/blake3/tests/test_data.hpp"
#include "platform/blake3/with_kernel.hpp"

namespace blake3 {
namespace {

using testing::pattern;

// Sizes around the block, chunk and subtree borders, and the borders of 16-chunk groups.
const std::size_t kSizes[] = {0,
                              1,
                              63,
                              64,
                              65,
                              1023,
                              1024,
                              1025,
                              2047,
                              2048,
                              2049,
                              3072,
                              3073,
                              8191,
                              8192,
                              8193,
                              16383,
                              16384,
                              16385,
                              31744,
                              32768,
                              32769,
                              65537,
                              100000,
                              (1 << 20) + 1,
                              (1 << 20) + 1024 * 7 + 5,
                              3 * (1 << 20) - 1};

// The tree built by hand from single-chunk chaining values and parent merges, the left side of
// every parent being the largest power of two of chunks that leaves something on the right.
Hash tree_by_hand(Bytes data, std::uint64_t start_chunk, bool is_root, const Mode& mode) {
  // One chunk or less is a leaf. A root leaf goes through hash(), which is given no counter, so
  // callers asking for a root pass start_chunk 0.
  if (data.size() <= kChunkLen) {
    return is_root ? hash(data, mode) : subtree_chaining_value(data, start_chunk, mode);
  }
  // Subtracting 1 keeps the right side from being empty: 2048 bytes split into 1024 and 1024,
  // where 2048 / 1024 would put everything on the left. For 3073 bytes, 3072 / 1024 is 3, rounded
  // down to 2 chunks, so the split is 2048 and 1025.
  std::size_t left = std::bit_floor((data.size() - 1) / kChunkLen) * kChunkLen;
  Hash l = tree_by_hand(data.first(left), start_chunk, false, mode);
  // The right side carries on the chunk numbering: after a left side of 2048 bytes from chunk 0 it
  // starts at chunk 2.
  Hash r = tree_by_hand(data.subspan(left), start_chunk + left / kChunkLen, false, mode);
  return is_root ? parent_root_hash(l, r, mode) : parent_chaining_value(l, r, mode);
}

// Rising bytes from 0xA0, all different, so a key whose bytes or words were loaded in the wrong
// order changes the digests.
Key test_key() {
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = static_cast<std::uint8_t>(0xA0 + i);
  return key;
}

// Digests come back in the order of kSizes, so result i belongs to kSizes[i].
class AgainstReference : public ::testing::Test {
 protected:
  // Writes one file per size and asks the reference tool for all their hashes at once.
  static std::vector<std::string> reference(const std::string& options = "") {
    testing::TempDir dir;
    std::vector<std::filesystem::path> files;
    for (std::size_t size : kSizes) {
      files.push_back(dir.path() / std::to_string(size));
      // The size is also the seed; the tests must call pattern(size, size) to get the same bytes
      // again.
      testing::write_file(files.back(), pattern(size, size));
    }
    auto hashes = testing::reference_hashes(files, options);
    // A wrong number of digests counts as a failed run too. The empty result then stops the
    // callers at their size assertion, before they index into it.
    if (!hashes || hashes->size() != files.size()) {
      ADD_FAILURE() << "the reference tool b3sum did not run";
      return {};
    }
    return *hashes;
  }
};

TEST_F(AgainstReference, PlainHashEveryWay) {
  const auto expected = reference();
  ASSERT_EQ(expected.size(), std::size(kSizes));
  // Three threads share each job: this one and two workers.
  ThreadPool pool(3);
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const auto data = pattern(kSizes[i], kSizes[i]);
    SCOPED_TRACE(kSizes[i]);
    EXPECT_EQ(to_hex(hash(data)), expected[i]);
    EXPECT_EQ(to_hex(hash_parallel(data, pool)), expected[i]);
    // The tool prints only root digests, so building the tree by hand is how the chaining value
    // and parent functions get checked against it.
    EXPECT_EQ(to_hex(tree_by_hand(data, 0, true, Mode::plain())), expected[i]);
  }
}

TEST_F(AgainstReference, KeyedHash) {
  testing::TempDir dir;
  const Key key = test_key();
  testing::write_file(dir.path() / "key", std::vector<std::uint8_t>(key.begin(), key.end()));
  // The options become part of a shell command, so the redirection takes effect: b3sum reads the
  // raw key bytes from standard input and the data from the named files.
  const auto expected = reference("--keyed < '" + (dir.path() / "key").string() + "'");
  ASSERT_EQ(expected.size(), std::size(kSizes));
  const Mode mode = Mode::keyed(key);
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const auto data = pattern(kSizes[i], kSizes[i]);
    SCOPED_TRACE(kSizes[i]);
    EXPECT_EQ(to_hex(hash(data, mode)), expected[i]);
    EXPECT_EQ(to_hex(tree_by_hand(data, 0, true, mode)), expected[i]);
  }
}

TEST(Hash, KnownEmptyDigest) {
  EXPECT_EQ(to_hex(hash({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Feeding the input in pieces of every awkward length gives the one-shot hash.
TEST(Hasher, PiecesGiveTheWholeHash) {
  // Lengths just below, at and just above a block (64) and a chunk (1024), then some that cover
  // several chunks. A piece of 70000 takes the three smaller inputs in one update.
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1023, 1024, 1025, 4096, 5000, 70000};
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1025}, std::size_t{16385}, std::size_t{200000}}) {
    const auto data = pattern(size, 7);
    const Hash expected = hash(data);
    for (std::size_t piece : pieces) {
      // One-byte pieces would need 200000 updates for the largest input; the smaller sizes cover
      // that case.
      if (piece == 1 && size > 20000)
        continue;
      SCOPED_TRACE(::testing::Message() << "size " << size << " piece " << piece);
      Hasher h;
      // The last piece is cut to what is left: 1025 bytes in pieces of 64 are sixteen full pieces
      // and one byte. Size 0 makes no update, which checks finalize() on a fresh hasher.
      for (std::size_t pos = 0; pos < size; pos += piece) {
        h.update(Bytes(data).subspan(pos, std::min(piece, size - pos)));
      }
      EXPECT_EQ(h.finalize(), expected);
    }
  }
}

// finalize() must leave the hasher as it was: a second call repeats the digest, and later updates
// continue the same input.
TEST(Hasher, FinalizeTwiceAndReset) {
  const auto data = pattern(5000);
  Hasher h;
  h.update(Bytes(data).first(3000));
  const Hash partial = h.finalize();
  EXPECT_EQ(partial, hash(Bytes(data).first(3000)));
  EXPECT_EQ(h.finalize(), partial);
  h.update(Bytes(data).subspan(3000));
  EXPECT_EQ(h.finalize(), hash(data));
  h.reset();
  EXPECT_EQ(h.finalize(), hash({}));
  // Parallel updates after an unaligned start keep the chunk counter right.
  Hasher p;
  // 1500 bytes are one full chunk and 476 bytes of the next, so the parallel update begins in the
  // middle of a chunk.
  p.update(Bytes(data).first(1500));
  const auto big = pattern(600000, 3);
  p.update_parallel(big);
  std::vector<std::uint8_t> joined(data.begin(), data.begin() + 1500);
  joined.insert(joined.end(), big.begin(), big.end());
  EXPECT_EQ(p.finalize(), hash(joined));
}

// A run of chunks starting anywhere hashes to what its chunks joined by hand give.
TEST(Subtree, ChainingValueAtAnyChunkCounter) {
  struct Case {
    std::size_t size;
    std::uint64_t start_chunk;
  };
  // Each start is a multiple of a power of two no smaller than the run's chunk count: 20000 bytes
  // are 20 chunks and start at 32. The starts 1 << 33 and 1 << 40 do not fit in 32 bits, so they
  // exercise the high half of the counter.
  const Case cases[] = {{0, 0},      {1, 5},          {1024, 3},           {2048, 2},
                        {5000, 8},   {16384, 16},     {16384, 1u << 20},   {20000, 32},
                        {65536, 64}, {1, 1ull << 40}, {100000, 1ull << 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " at " << c.start_chunk);
    const auto data = pattern(c.size, c.start_chunk);
    EXPECT_EQ(subtree_chaining_value(data, c.start_chunk),
              tree_by_hand(data, c.start_chunk, false, Mode::plain()));
  }
  // The counter takes part: the same bytes at two counters differ.
  const auto data = pattern(2048);
  EXPECT_NE(subtree_chaining_value(data, 0), subtree_chaining_value(data, 2));
  // Root and non-root forms of one parent differ.
  Hash a = subtree_chaining_value(Bytes(data).first(1024), 0);
  // The second chunk has counter 1, as it has inside the whole input; with any other the parent
  // would not equal hash(data).
  Hash b = subtree_chaining_value(Bytes(data).subspan(1024), 1);
  EXPECT_EQ(parent_root_hash(a, b), hash(data));
  EXPECT_NE(parent_chaining_value(a, b), parent_root_hash(a, b));
}

// Many small subtrees at once give what one call a subtree gives.
TEST(Subtree, ManyChainingValuesAtOnce) {
  for (std::uint64_t subtree_chunks : {1, 2, 16, 64, 128, 256}) {
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{1024}, std::size_t{16385},
                             std::size_t{200 * 1024 + 7}, std::size_t{300 * 1024}}) {
      // A multiple of the subtree size, so every subtree starts on its own boundary.
      const std::uint64_t start = 1024 * subtree_chunks;
      const std::size_t subtree_bytes = subtree_chunks * kChunkLen;
      // Rounds up, with empty input counting as one subtree. For 16-chunk subtrees, 16385 bytes
      // give 2, the second holding a single byte.
      const std::size_t count = size == 0 ? 1 : (size + subtree_bytes - 1) / subtree_bytes;
      const auto data = pattern(size, subtree_chunks);
      std::vector<Hash> many(count);
      subtree_chaining_values(data, start, subtree_chunks, many);
      for (std::size_t i = 0; i < count; ++i) {
        // The last part is cut to the bytes that remain, and size 0 yields one empty part.
        const auto part =
            Bytes(data).subspan(std::min(size, i * subtree_bytes),
                                std::min(subtree_bytes, size - std::min(size, i * subtree_bytes)));
        ASSERT_EQ(many[i], subtree_chaining_value(part, start + i * subtree_chunks))
            << "subtrees of " << subtree_chunks << " chunks, size " << size << ", subtree " << i;
      }
    }
  }
}

// Many parents at once, with every kernel width's remainder, give what one call a parent gives.
TEST(Subtree, ManyParentsAtOnce) {
  for (const Mode& mode : {Mode::plain(), Mode::keyed(test_key())}) {
    for (std::size_t n : {0, 1, 5, 15, 16, 17, 40}) {
      // Parent i takes children 2i and 2i + 1, so the children lie in pairs; n = 0 passes two
      // empty ranges.
      std::vector<Hash> children(2 * n);
      for (std::size_t i = 0; i < children.size(); ++i)
        children[i] = hash(pattern(i + 1, i), mode);
      std::vector<Hash> many(n);
      parent_chaining_values(children, many, mode);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(many[i], parent_chaining_value(children[2 * i], children[2 * i + 1], mode))
            << n << " parents, parent " << i << (mode.is_keyed() ? ", keyed" : "");
      }
    }
  }
}

}  // namespace
}  // namespace blake3
