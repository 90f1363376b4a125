/*
 * Checks the outboard, the stored pairs of child hashes above the chunk groups, by computing it
 * along separate routes that must agree: a recursive reference here, the in-memory computation
 * with and without threads, the streaming fill, and a join fed with group hashes by the caller.
 * Roots are also held against an external tool or the plain BLAKE3 hash. Further tests fix the
 * pre-order position of pairs, the post-order walk, the behaviour at the largest sizes and the
 * text forms.
 */
#include "verified-tree/hash_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <optional>
#include <set>

#include "platform/blake3/tests/test_data.hpp"

namespace verified_tree {
namespace {

using blake3::testing::pattern;
using Bytes = std::vector<std::uint8_t>;

// The outboard taken straight from the BLAKE3 tree: every parent whose subtree spans more than
// one group gives its children's chaining values, in pre-order. `nodes` gets their numbers.
void reference_outboard(std::span<const std::uint8_t> blob, std::uint64_t start,
                        std::uint64_t chunks, std::uint64_t group_chunks, Bytes& out,
                        std::vector<TreeNode>& nodes) {
  // A subtree that fits one group has no pair in the outboard. This also ends the recursion for an
  // empty blob and ensures at least 2 chunks below, so chunks - 1 is never 0.
  if (chunks <= group_chunks)
    return;
  // The left half is the largest power of two strictly below the count: 5 chunks split 4 + 1, and
  // 4 split 2 + 2. Without the - 1 a full tree would put everything on the left.
  const std::uint64_t left = std::bit_floor(chunks - 1);
  auto bytes = [&](std::uint64_t from, std::uint64_t n) {
    const std::uint64_t begin = from * kChunkBytes;
    // The last chunk may be partial, so the length is cut at the end of the blob.
    return blob.subspan(begin, std::min(n * kChunkBytes, blob.size() - begin));
  };
  // The start chunk is passed along because BLAKE3 mixes each chunk's position into its hash.
  Hash l = blake3::subtree_chaining_value(bytes(start, left), start);
  Hash r = blake3::subtree_chaining_value(bytes(start + left, chunks - left), start + left);
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), r.begin(), r.end());
  // The pair and its node are recorded before either half is visited, which is what makes the
  // order pre-order. Chunks 32-63 split at 48, so their parent is node 32 + 16 - 1 = 47.
  nodes.push_back(TreeNode{start + left - 1});
  reference_outboard(blob, start, left, group_chunks, out, nodes);
  reference_outboard(blob, start + left, chunks - left, group_chunks, out, nodes);
}

const std::uint64_t kSizes[] = {0,     1,         1023,          1024,   1025,
                                16383, 16384,     16385,         32767,  32768,
                                32769, 5 * 16384, 5 * 16384 + 1, 100000, (1 << 20) + 1};

TEST(Outboard, MatchesTheTreeAndTheReferenceTool) {
  blake3::testing::TempDir dir;
  std::vector<std::filesystem::path> files;
  for (std::uint64_t size : kSizes) {
    files.push_back(dir.path() / std::to_string(size));
    blake3::testing::write_file(files.back(), pattern(size, size));
  }
  // The files were written in the order of kSizes, so root i belongs to size i. The test fails,
  // rather than being skipped, where the tool cannot run.
  const auto reference_roots = blake3::testing::reference_hashes(files);
  ASSERT_TRUE(reference_roots && reference_roots->size() == std::size(kSizes))
      << "the reference tool b3sum did not run";
  for (std::size_t i = 0; i < std::size(kSizes); ++i) {
    const Bytes data = pattern(kSizes[i], kSizes[i]);
    for (std::uint8_t g : {0, 1, 4}) {
      SCOPED_TRACE(::testing::Message() << "size " << kSizes[i] << " group log " << int{g});
      const MemOutboard ob = outboard_compute_in_memory(data, g);
      // One root serves all three group logs: the grouping decides which pairs are stored, not how
      // the blob hashes.
      EXPECT_EQ(blake3::to_hex(ob.root), (*reference_roots)[i]);
      Bytes expected;
      std::vector<TreeNode> nodes;
      reference_outboard(data, 0, ChunkNum::chunks(data.size()).value, std::uint64_t{1} << g,
                         expected, nodes);
      ASSERT_EQ(ob.data, expected);
      EXPECT_EQ(ob.data.size(), ob.tree.outboard_size());

      // The pair index of every node, and none for every other node number of the tree.
      const std::set<std::uint64_t> stored = [&] {
        std::set<std::uint64_t> s;
        for (TreeNode n : nodes)
          s.insert(n.value);
        return s;
      }();
      for (std::size_t k = 0; k < nodes.size(); ++k) {
        EXPECT_EQ(outboard_pair_offset(ob.tree, nodes[k]), k) << nodes[k].value;
      }
      // The bound lies well beyond the last node of the tree, so numbers outside it are tried too,
      // as are nodes inside it that have no pair of their own.
      for (std::uint64_t x = 0; x < 2 * ChunkNum::chunks(data.size()).value + 64 && x < 5000; ++x) {
        if (!stored.contains(x)) {
          EXPECT_EQ(outboard_pair_offset(ob.tree, TreeNode{x}), std::nullopt) << x;
        }
      }

      // So does the computation spread over threads.
      blake3::ThreadPool pool(4);
      const MemOutboard spread = outboard_compute_in_memory(data, g, pool);
      EXPECT_EQ(spread.root, ob.root);
      EXPECT_EQ(spread.data, ob.data);

      // The streaming computation writes the same pairs.
      Bytes filled(ob.tree.outboard_size(), 0);
      MemSource source(data);
      auto root = outboard_fill(source, ob.tree, filled, HashMode::plain());
      ASSERT_TRUE(root);
      EXPECT_EQ(*root, ob.root);
      EXPECT_EQ(filled, ob.data);
    }
  }
}

// Blobs of many pieces, their ends in every kind of place (a whole group, one byte into a
// group, inside a chunk), cut among pools of several sizes: the threads' outboard is the one the
// post-order walk of the streaming computation writes.
TEST(Outboard, PiecesOnThreadsMatchTheStreamingWalk) {
  struct Case {
    std::uint64_t size;
    std::uint8_t group_log;
    std::size_t threads;
  };
  // With group log 4 these sizes end one byte into a group, on a group's edge, and one byte short
  // of it. Group logs 0 and 2 make groups of 1 and 4 chunks.
  const Case cases[] = {
      {(8u << 20) + 1, 4, 2},    {(13u << 20) + 16384, 4, 5}, {(13u << 20) + 16385, 4, 3},
      {(6u << 20) + 1000, 0, 4}, {(3u << 20) + 777, 2, 7},    {(33u << 20) - 1, 4, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " group log " << int{c.group_log}
                                      << " threads " << c.threads);
    const Bytes data = pattern(c.size, c.size);
    blake3::ThreadPool pool(c.threads);
    const MemOutboard spread = outboard_compute_in_memory(data, c.group_log, pool);
    Bytes filled(spread.tree.outboard_size(), 0);
    MemSource source(data);
    auto root = outboard_fill(source, spread.tree, filled, HashMode::plain());
    ASSERT_TRUE(root);
    EXPECT_EQ(spread.root, *root);
    // The plain hash knows nothing of outboards, so it would expose an error that the two
    // computations share.
    EXPECT_EQ(spread.root, blake3::hash(data));
    EXPECT_EQ(spread.data, filled);
    EXPECT_EQ(outboard_compute_in_memory(data, c.group_log).data, filled);
  }
}

// The group hashes come from the caller, on one thread or many: the same outboard as from
// memory; a failure of the caller's is the result.
TEST(Outboard, JoinTakesGroupHashesFromTheCallerAndReturnsItsFailure) {
  const Bytes data = pattern((9u << 20) + 5, 9);
  const MemOutboard expected = outboard_compute_in_memory(data, 4);
  blake3::ThreadPool pool(3);
  for (blake3::ThreadPool* p : {static_cast<blake3::ThreadPool*>(nullptr), &pool}) {
    SCOPED_TRACE(p == nullptr ? "one thread" : "three threads");
    // The callback may run on several pool threads at once, so the count is atomic. fail_at is
    // changed only between joins, while no callback is running.
    std::atomic<std::uint64_t> asked{0};
    std::optional<std::uint64_t> fail_at;
    const GroupHashes hashes = [&](std::uint64_t first, std::span<Hash> out) -> IoResult<void> {
      asked += out.size();
      if (fail_at && first <= *fail_at && *fail_at < first + out.size())
        return std::unexpected(IoError(IoErrorKind::kOther, "disk gone"));
      // Groups are 16384 bytes or 16 chunks, so group 2 starts at byte 32768 and chunk 32. The
      // last of the 577 groups has just 5 bytes, hence the minimum.
      const std::uint64_t from = first * 16384;
      const auto bytes = std::span(data).subspan(
          from, std::min<std::uint64_t>(out.size() * 16384, data.size() - from));
      blake3::subtree_chaining_values(bytes, first * 16, 16, out);
      return {};
    };
    Bytes outboard(expected.tree.outboard_size(), 0);
    auto root = outboard_join(expected.tree, outboard, p, hashes);
    ASSERT_TRUE(root);
    EXPECT_EQ(*root, expected.root);
    EXPECT_EQ(outboard, expected.data);
    // The total equals the number of groups, so no hash is asked for twice.
    EXPECT_EQ(asked.load(), expected.tree.groups());

    // Group 300 lies in the middle of the 577, so the failure strikes while other groups are still
    // part of the same join.
    fail_at = 300;
    auto failed = outboard_join(expected.tree, outboard, p, hashes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "disk gone");
  }
}

TEST(Outboard, FiveGroupsInPreOrder) {
  const Bytes data = pattern(5 * 16384, 5);
  const MemOutboard ob = outboard_compute_in_memory(data, 4);
  ASSERT_EQ(ob.data.size(), 4u * 64);
  // Root, parent of groups 0-3, of 0-1, of 2-3; group 4 hangs straight under the root.
  const std::uint64_t order[] = {63, 31, 15, 47};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(outboard_pair_offset(ob.tree, TreeNode{order[i]}), i);
  EXPECT_EQ(outboard_pair_offset(ob.tree, TreeNode{79}), std::nullopt);  // over group 4 alone
  EXPECT_EQ(outboard_pair_offset(ob.tree, TreeNode{7}), std::nullopt);   // below group level
  // The root's right hash is the chaining value of group 4 itself, with no parent in between.
  // Joining both halves with the root flag set must then give the blob's plain hash.
  auto [left, right] = split_hash_pair(std::span(ob.data).first(64));
  EXPECT_EQ(right, blake3::subtree_chaining_value(std::span(data).subspan(4 * 16384), 64));
  EXPECT_EQ(parent_hash(left, right, true), blake3::hash(data));
}

TEST(Outboard, KeyedModeGivesTheKeyedHash) {
  const blake3::Key key{9, 8, 7};
  const Bytes data = pattern(40000, 2);
  // 40000 bytes make three groups, so the key has to reach the hashing of groups and of parents
  // alike.
  const HashTree tree{data.size(), 4};
  Bytes outboard(tree.outboard_size());
  MemSource source(data);
  auto root = outboard_fill(source, tree, outboard, HashMode::keyed(key));
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, blake3::hash(data, blake3::Mode::keyed(key)));
}

TEST(Outboard, ShortDataIsAnError) {
  const Bytes data = pattern(40000);
  // The tree claims one byte more than the source can deliver. The fill must report this and not
  // return the root of a shorter blob.
  const HashTree tree{data.size() + 1, 4};
  Bytes outboard(tree.outboard_size());
  MemSource source(data);
  auto root = outboard_fill(source, tree, outboard, HashMode::plain());
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().kind(), IoErrorKind::kUnexpectedEof);
  EXPECT_EQ(root.error().text(), "failed to fill whole buffer");
}

TEST(PostOrder, ItemsOfSmallTrees) {
  struct Expect {
    bool parent;
    std::uint64_t number;  // node, or start chunk
    std::uint64_t size;
    bool is_root;
  };
  struct Case {
    std::uint64_t size;
    std::vector<Expect> items;
  };
  // Children come before their parent, so the root is last. 48 chunks split at 32: groups 0 and 1
  // are joined by node 15 before the third group appears, and node 31 closes the walk. An empty
  // blob still gives one leaf, which is the root. The size of 0 on parents is a filler that is not
  // compared.
  const Case cases[] = {
      {0, {{false, 0, 0, true}}},
      {16384, {{false, 0, 16384, true}}},
      {16385, {{false, 0, 16384, false}, {false, 16, 1, false}, {true, 15, 0, true}}},
      {3 * 16384,
       {{false, 0, 16384, false},
        {false, 16, 16384, false},
        {true, 15, 0, false},
        {false, 32, 16384, false},
        {true, 31, 0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    PostOrderItems walk = post_order_items_new(HashTree{c.size, 4});
    std::size_t i = 0;
    while (auto item = post_order_items_next(walk)) {
      ASSERT_LT(i, c.items.size());
      const Expect& e = c.items[i++];
      if (const auto* p = std::get_if<TreeParent>(&*item)) {
        EXPECT_TRUE(e.parent);
        EXPECT_EQ(p->node.value, e.number);
        EXPECT_EQ(p->is_root, e.is_root);
      } else {
        const auto& l = std::get<TreeLeaf>(*item);
        EXPECT_FALSE(e.parent);
        EXPECT_EQ(l.start_chunk.value, e.number);
        EXPECT_EQ(l.size, e.size);
        EXPECT_EQ(l.is_root, e.is_root);
      }
    }
    // The assertion in the loop catches a walk that is too long, this one a walk that stops early.
    EXPECT_EQ(i, c.items.size());
  }
}

TEST(TreeShape, LargeSizesStayInRange) {
  const HashTree biggest{~0ull, 4};
  // 2^64 - 1 bytes in groups of 2^14 round up to 2^50 groups; adding 16383 before dividing would
  // overflow. The root number here counts groups, and chunk_node() turns it into the chunk
  // numbering that the pair lookup expects.
  EXPECT_EQ(biggest.groups(), 1ull << 50);
  EXPECT_EQ(biggest.root(), (1ull << 49) - 1);
  EXPECT_EQ(outboard_pair_offset(biggest, biggest.chunk_node(biggest.root())), 0u);
  // 2^60 chunks of 1024 bytes are 2^70 bytes, so both conversions stop at the largest 64-bit
  // value.
  EXPECT_EQ(chunk_group_bytes(HashTree{0, 60}), ~0ull);
  EXPECT_EQ(ChunkNum{1ull << 60}.to_bytes(), ~0ull);
}

TEST(TextForms, DebugAndDisplay) {
  EXPECT_EQ(chunk_num_debug(ChunkNum{5}), "ChunkNum(5)");
  EXPECT_EQ(tree_node_debug(TreeNode{5}), "TreeNode(5)");
  // With the flag set the level is shown too: 4 ends in a zero bit and is a leaf at level 0, while
  // 7 ends in three one bits and is at level 3.
  EXPECT_EQ(tree_node_debug(TreeNode{4}, true), "TreeNode::Leaf(4)");
  EXPECT_EQ(tree_node_debug(TreeNode{7}, true), "TreeNode::Branch(7, level=3)");
  EXPECT_EQ(tree_node_display(TreeNode{31}), "31");
}

}  // namespace
}  // namespace verified_tree
