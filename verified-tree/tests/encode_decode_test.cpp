/*
 * Encodes requested chunk ranges of generated blobs into streams, decodes them again and compares
 * the outcome with the blob, with layouts worked out by hand and with the errors expected after
 * damage. Blob builds data, outboard and stream in one step; decode() and decode_in_place() drive
 * the decoder's two interfaces and both fill a Decoded, so that tests can hold one against the
 * other. layout() replays an intact stream to learn where its items lie, and the fault tests
 * predict from those slots which item must fail. Later tests damage the encoder's inputs and pin
 * down error texts and conversions.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/blake3/tests/test_data.hpp"
#include "verified-tree/chunk_iter.hpp"
#include "verified-tree/decode.hpp"
#include "verified-tree/encode.hpp"

namespace verified_tree {
namespace {

using blake3::testing::pattern;
using Bytes = std::vector<std::uint8_t>;
using B = std::vector<std::uint64_t>;

// Boundaries alternate between the start and the end of a range, and an odd count leaves the last
// range open: {3, 4} is chunk 3 alone, {0} is everything, {0, 2, 70} is chunks 0 and 1 and all
// from 70 on. The result is dereferenced unchecked, so the list must be one that from_boundaries()
// accepts.
ChunkRanges set(const B& boundaries) {
  return *ChunkRanges::from_boundaries(boundaries);
}

// A blob, its outboard and the stream that carries `ranges` of it.
struct Blob {
  // Members are initialised in the order declared here, whatever the constructor's list says. The
  // outboard is computed from data, so data has to stay in front of it.
  Bytes data;
  MemOutboard outboard;
  ChunkRanges ranges;
  Bytes stream;

  // Group log 4 means groups of 16 chunks, or 16384 bytes. The sizes, offsets and node numbers
  // written out in the tests below depend on it.
  Blob(std::uint64_t size, const B& request)
      : data(pattern(size, size + 1)),
        outboard(outboard_compute_in_memory(data, 4)),
        ranges(set(request)) {
    auto encoded = encode_to_bytes(data, outboard, ranges.view());
    if (!encoded)
      ADD_FAILURE() << encoded.error().text();
    stream = std::move(encoded.value());
  }
};

// What a decoder made of a stream.
struct Decoded {
  // The items that passed before the end or the first error, in stream order. The fault tests use
  // their count to tell which item was refused.
  std::vector<VerifiedItem> items;
  std::optional<RangeDecodeError> error;
  // Set once the last chunk of the blob has verified. A stream that rightly leaves that chunk out
  // ends with neither an error nor a size.
  std::optional<std::uint64_t> verified_size;
  std::size_t left_over = 0;  // stream bytes after the walk ended
};

Decoded decode(const Hash& root, const ChunkRanges& ranges, std::span<const std::uint8_t> stream) {
  Decoded out;
  MemSource source(stream);
  // read_size() takes the 8-byte size prefix off the source, so next() starts at the first item.
  // If that fails there is no decoder to ask for anything more, hence the early return.
  auto decoder = VerifiedRangeDecoder::read_size(root, ranges, source);
  if (!decoder) {
    out.error = decoder.error();
    return out;
  }
  // next() gives an optional result: empty at the end of the walk, an error for an item that is
  // refused. Leaving the loop on an error keeps the items in front of it.
  while (auto item = decoder->next(source)) {
    if (!*item) {
      out.error = item->error();
      break;
    }
    out.items.push_back(std::move(**item));
  }
  // This runs after an error as well as after a full walk: a decoder that has refused an item must
  // report the end from then on.
  EXPECT_FALSE(decoder->next(source).has_value()) << "the decoder went on after its end";
  out.verified_size = decoder->verified_size();
  out.left_over = source.remaining().size();
  return out;
}

// The same walk for a caller that keeps the bytes where they lie: want() and check() on views
// of the stream. Its leaves are copied out here only to compare them.
Decoded decode_in_place(const Hash& root, const ChunkRanges& ranges,
                        std::span<const std::uint8_t> stream) {
  Decoded out;
  // The caller reads the prefix itself on this path, so a shorter stream has to be turned away
  // before eight bytes are indexed.
  if (stream.size() < 8) {
    out.error = RangeDecodeError::io(IoError(IoErrorKind::kUnexpectedEof, "stream too short"));
    return out;
  }
  // The prefix is little-endian, so the loop starts at the highest byte, 7, and shifts down to
  // byte 0. For 20480, which is 0x5000, byte 1 holds 0x50 and the others are zero.
  std::uint64_t size = 0;
  for (int i = 7; i >= 0; --i)
    size = (size << 8) | stream[static_cast<std::size_t>(i)];
  VerifiedRangeDecoder decoder(root, ranges, size);
  std::size_t pos = 8;
  while (auto want = decoder.want()) {
    // The length is clipped to what is left, since a subspan reaching past the end of the stream
    // would be undefined behaviour. A cut stream thus hands check() a short view.
    const auto bytes = stream.subspan(pos, std::min(want->length, stream.size() - pos));
    auto checked = decoder.check(bytes);
    if (!checked) {
      out.error = checked.error();
      break;
    }
    // check() gives back a parent's pair, but nothing for a leaf because the caller already holds
    // its bytes. The leaf is therefore put together from the start chunk in want, which was
    // fetched before check() moved the decoder on.
    if (*checked)
      out.items.emplace_back(**checked);
    else
      out.items.emplace_back(
          VerifiedLeaf{want->start_chunk.to_bytes(), Bytes(bytes.begin(), bytes.end())});
    // The position advances past accepted items only, so after an error left_over still counts the
    // refused one.
    pos += bytes.size();
  }
  EXPECT_FALSE(decoder.want().has_value()) << "the decoder went on after its end";
  out.verified_size = decoder.verified_size();
  out.left_over = stream.size() - pos;
  return out;
}

// Where each item lies in the stream, as the decoder reads it from an intact stream.
struct Slot {
  std::size_t offset, length;
  bool is_parent;
  std::uint64_t number;  // node of a parent, start chunk of a leaf
};

// The true size comes from the blob, so the walk starts behind the 8-byte prefix without reading
// it. want() describes the item ahead and accept() must be given exactly that item before want()
// can describe the next. The final comparison shows that the slots cover the stream to its last
// byte.
std::vector<Slot> layout(const Blob& blob) {
  std::vector<Slot> slots;
  VerifiedRangeDecoder decoder(blob.outboard.root, blob.ranges, blob.data.size());
  std::size_t pos = 8;
  while (auto want = decoder.want()) {
    slots.push_back({pos, want->length, want->is_parent,
                     want->is_parent ? want->node.value : want->start_chunk.value});
    EXPECT_TRUE(decoder.accept(std::span(blob.stream).subspan(pos, want->length)));
    pos += want->length;
  }
  EXPECT_EQ(pos, blob.stream.size());
  return slots;
}

// The chunks a stream must carry: the requested ones inside the blob, and the last chunk when
// the request reaches past it.
ChunkRanges expected_chunks(const ChunkRanges& request, std::uint64_t size) {
  const ChunkNum chunks = ChunkNum::chunks(size);
  const ChunkNum last{chunks.value == 0 ? 0 : chunks.value - 1};
  ChunkRanges inside = request & ChunkRanges::range(ChunkNum{0}, chunks);
  // 5000 bytes make 5 chunks, so a request from chunk 1000 has nothing inside the blob but reaches
  // past it, and chunk 4 is added. For an empty blob any request that is not empty, even {3, 4},
  // comes down to chunk 0.
  if (!(request & ChunkRanges::from(chunks)).is_empty() || (size == 0 && !request.is_empty())) {
    inside = inside | ChunkRanges::range(last, ChunkNum{last.value + 1});
  }
  return inside;
}

struct RoundTrip {
  std::uint64_t size;
  B ranges;
};

// Sizes sit on and beside the edges of chunks (1024) and groups (16384). The requests include
// single chunks, exactly one group ({16, 32}), several separate ranges, ranges wholly past the end
// ({10, 20, 30, 40} of 5 chunks) and none at all.
const RoundTrip kRoundTrips[] = {
    {0, {0}},
    {0, {3, 4}},
    {1, {0}},
    {1023, {0}},
    {1024, {0}},
    {1025, {1}},
    {16384, {3, 4}},
    {16384, {0}},
    {16385, {0}},
    {16385, {15, 17}},
    {20480, {0}},
    {20480, {3, 4, 17, 19}},
    {5000, {1000}},
    {5000, {10, 20, 30, 40}},
    {5 * 16384, {0, 2, 70}},
    {5 * 16384, {16, 32}},
    {100000, {5, 40}},
    {100000, {}},
    {(1 << 20) + 1, {0}},
    {(1 << 20) + 1, {0, 1}},
    {(1 << 20) + 1, {100, 101, 1024}},
    {(1 << 20) + 1, {33, 100, 500, 777}},
};

TEST(VerifiedStream, RoundTripsCarryExactlyTheRequest) {
  for (const RoundTrip& rt : kRoundTrips) {
    const Blob blob(rt.size, rt.ranges);
    SCOPED_TRACE(::testing::Message()
                 << "size " << rt.size << " ranges " << chunk_ranges_debug(blob.ranges.view()));
    const Decoded d = decode(blob.outboard.root, blob.ranges, blob.stream);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_EQ(d.left_over, 0u);
    // Checked where the bytes lie, the stream gives the same items and proves the same size.
    const Decoded in_place = decode_in_place(blob.outboard.root, blob.ranges, blob.stream);
    ASSERT_FALSE(in_place.error) << in_place.error->text();
    EXPECT_EQ(in_place.left_over, 0u);
    EXPECT_EQ(in_place.verified_size, d.verified_size);
    ASSERT_EQ(in_place.items.size(), d.items.size());
    for (std::size_t i = 0; i < d.items.size(); ++i) {
      // The kinds must agree before the contents are compared, or std::get on the other list would
      // throw.
      ASSERT_EQ(in_place.items[i].index(), d.items[i].index());
      if (const auto* leaf = std::get_if<VerifiedLeaf>(&d.items[i])) {
        EXPECT_EQ(std::get<VerifiedLeaf>(in_place.items[i]).offset, leaf->offset);
        EXPECT_EQ(std::get<VerifiedLeaf>(in_place.items[i]).data, leaf->data);
      } else {
        EXPECT_EQ(std::get<VerifiedParent>(in_place.items[i]).pair,
                  std::get<VerifiedParent>(d.items[i]).pair);
      }
    }
    ChunkRanges carried;
    std::vector<std::uint64_t> decoded_parents;
    for (const VerifiedItem& item : d.items) {
      if (const auto* leaf = std::get_if<VerifiedLeaf>(&item)) {
        // Asserted first, because std::equal would otherwise read beyond the end of the blob.
        ASSERT_LE(leaf->offset + leaf->data.size(), blob.data.size());
        EXPECT_TRUE(
            std::equal(leaf->data.begin(), leaf->data.end(), blob.data.begin() + leaf->offset));
        // A leaf becomes a chunk range again: 904 bytes at offset 4096 are chunk 4 alone, as a
        // partial chunk counts whole. The minimum of 1 lets the empty leaf of an empty blob count
        // as chunk 0.
        const ChunkNum first{leaf->offset / kChunkBytes};
        carried =
            carried |
            ChunkRanges::range(
                first, ChunkNum{first.value + std::max<std::uint64_t>(
                                                  1, ChunkNum::chunks(leaf->data.size()).value)});
      } else {
        decoded_parents.push_back(std::get<VerifiedParent>(item).node.value);
      }
    }
    const ChunkRanges want = expected_chunks(blob.ranges, rt.size);
    EXPECT_EQ(carried, want) << chunk_ranges_debug(carried.view()) << " instead of "
                             << chunk_ranges_debug(want.view());
    // The size is proven just when the last chunk is carried. 100000 bytes have 98 chunks, so {5,
    // 40} never reaches chunk 97 and must leave the size unset, although everything it did carry
    // verified.
    const bool has_last = rt.size == 0
                              ? !want.is_empty()
                              : want.contains(ChunkNum{ChunkNum::chunks(rt.size).value - 1});
    EXPECT_EQ(d.verified_size, has_last ? std::optional(rt.size) : std::nullopt);

    // The encoder names the same parents, in the same order.
    std::vector<std::uint64_t> encoded_parents;
    MemReadAt data(blob.data), outboard(blob.outboard.data);
    encode_verified(blob.outboard.tree, blob.outboard.root, data, outboard, blob.ranges.view(),
                    [&](const StreamItem& item) {
                      if (const auto* p = std::get_if<StreamParent>(&item)) {
                        encoded_parents.push_back(p->node.value);
                      }
                    });
    EXPECT_EQ(encoded_parents, decoded_parents);
  }
}

TEST(VerifiedStream, ByteLayoutOfKnownRequests) {
  struct Case {
    std::uint64_t size;
    B ranges;
    std::vector<Slot> slots;  // offset, length, parent?, node or chunk
  };
  // Offsets start at 8, behind the size, and each pair takes 64 bytes. A parent whose left half
  // has n chunks from chunk s on is node s + n - 1: the root over 20 chunks splits at 16 and is
  // node 15, and the parent of chunks 2 and 3 is node 2. A blob of one group stores no pairs in
  // its outboard, so the four for chunk 3 have to be derived from the data.
  const Case cases[] = {
      {100000, {}, {}},
      {16384, {0}, {{8, 16384, false, 0}}},
      {20480, {0}, {{8, 64, true, 15}, {72, 16384, false, 0}, {16456, 4096, false, 16}}},
      // Chunk 3 alone: the parents at levels 3, 2, 1 and 0 on the way, then the chunk.
      {16384,
       {3, 4},
       {{8, 64, true, 7},
        {72, 64, true, 3},
        {136, 64, true, 1},
        {200, 64, true, 2},
        {264, 1024, false, 3}}},
      // From chunk 1000 of 5000 bytes: the root's pair and the 904 bytes of the last chunk.
      {5000, {1000}, {{8, 64, true, 3}, {72, 904, false, 4}}},
  };
  for (const Case& c : cases) {
    const Blob blob(c.size, c.ranges);
    SCOPED_TRACE(::testing::Message() << c.size << " " << chunk_ranges_debug(blob.ranges.view()));
    const auto slots = layout(blob);
    ASSERT_EQ(slots.size(), c.slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(slots[i].offset, c.slots[i].offset) << i;
      EXPECT_EQ(slots[i].length, c.slots[i].length) << i;
      EXPECT_EQ(slots[i].is_parent, c.slots[i].is_parent) << i;
      EXPECT_EQ(slots[i].number, c.slots[i].number) << i;
    }
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i)
      size = (size << 8) | blob.stream[i];
    EXPECT_EQ(size, c.size);
  }
  // The walk itself says which halves of each parent the request reaches.
  auto ranges = set({3, 4});
  // Chunk 3 lies in the left half of node 7 (chunks 0-7) and of node 3 (0-3), then in the right
  // half of node 1 (2-3) and of node 2 (chunk 3), which gives the four pairs of flags below.
  ChunkIter walk = chunk_iter_init(HashTree{16384, 0}, ranges.view(), 4);
  std::vector<std::pair<bool, bool>> halves;
  while (auto item = chunk_iter_next(walk)) {
    if (auto* p = std::get_if<TreeParent>(&*item))
      halves.emplace_back(p->left, p->right);
  }
  EXPECT_EQ(halves, (std::vector<std::pair<bool, bool>>{
                        {true, false}, {true, false}, {false, true}, {false, true}}));
}

// Small streams so that every byte can be flipped and every length tried.
const RoundTrip kFaultCases[] = {
    {5000, {0}},
    {20480, {3, 4, 17, 19}},
    {16385, {15, 17}},
    {(1 << 20) + 1, {100, 101, 1024}},
};

TEST(VerifiedStream, EveryFlippedByteIsRefusedAtItsItem) {
  for (const RoundTrip& fc : kFaultCases) {
    const Blob blob(fc.size, fc.ranges);
    const auto slots = layout(blob);
    SCOPED_TRACE(::testing::Message() << "size " << fc.size);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      // The slots start behind the prefix, so the size bytes stay intact here; the test of claimed
      // sizes flips those.
      for (std::size_t p = slots[k].offset; p < slots[k].offset + slots[k].length; ++p) {
        Bytes bad = blob.stream;
        bad[p] ^= 0x20;
        // Read item by item, and checked where the bytes lie.
        for (const auto& run : {decode, decode_in_place}) {
          const Decoded d = run(blob.outboard.root, blob.ranges, bad);
          // Exactly k items means that all those in front of the flipped byte still verified and
          // that nothing of the damaged item was handed out.
          ASSERT_EQ(d.items.size(), k) << "byte " << p;
          ASSERT_TRUE(d.error) << "byte " << p;
          const auto want = slots[k].is_parent
                                ? RangeDecodeError::parent_hash_mismatch(TreeNode{slots[k].number})
                                : RangeDecodeError::leaf_hash_mismatch(ChunkNum{slots[k].number});
          ASSERT_EQ(*d.error, want) << "byte " << p << ": " << d.error->text();
        }
      }
    }
  }
}

TEST(VerifiedStream, EveryTruncationIsRefusedAtItsItem) {
  for (const RoundTrip& fc : kFaultCases) {
    const Blob blob(fc.size, fc.ranges);
    const auto slots = layout(blob);
    SCOPED_TRACE(::testing::Message() << "size " << fc.size);
    // The full length is left out, so the stream lacks at least one byte in every round.
    for (std::size_t len = 0; len < blob.stream.size(); ++len) {
      const Decoded d = decode(blob.outboard.root, blob.ranges, std::span(blob.stream).first(len));
      ASSERT_TRUE(d.error) << "length " << len;
      // Inside the prefix no item has been reached yet, so the failure is a plain read error and
      // names no node or chunk.
      if (len < 8) {
        ASSERT_EQ(d.error->kind(), RangeDecodeError::Kind::kIo);
        EXPECT_EQ(d.error->io_error()->kind(), IoErrorKind::kUnexpectedEof);
        continue;
      }
      // The first slot that ends beyond len is the incomplete one. A cut right at a border belongs
      // to the next item: with a pair at 8 to 71, length 71 lacks the pair, while length 72 has it
      // and lacks what follows.
      const auto k = static_cast<std::size_t>(
          std::find_if(slots.begin(), slots.end(),
                       [&](const Slot& s) { return len < s.offset + s.length; }) -
          slots.begin());
      ASSERT_LT(k, slots.size());
      ASSERT_EQ(d.items.size(), k) << "length " << len;
      const auto want = slots[k].is_parent
                            ? RangeDecodeError::parent_not_found(TreeNode{slots[k].number})
                            : RangeDecodeError::leaf_not_found(ChunkNum{slots[k].number});
      ASSERT_EQ(*d.error, want) << "length " << len << ": " << d.error->text();
      EXPECT_FALSE(d.verified_size);
    }
  }
}

// A false size lets the items before the last chunk verify, but never proves itself.
TEST(VerifiedStream, ClaimedSizeIsProvenOnlyByTheLastChunk) {
  const Blob blob(102400, {0, 1});
  Bytes lying = blob.stream;
  // 102400 bytes are 100 chunks and 122880 are 120. Both trees split at 64, so the root is node 63
  // either way and the pairs down to chunk 0 are the same.
  const std::uint64_t claimed = 122880;  // same root node, same path to chunk 0
  for (int i = 0; i < 8; ++i)
    lying[i] = static_cast<std::uint8_t>(claimed >> (8 * i));
  for (const auto& run : {decode, decode_in_place}) {
    const Decoded d = run(blob.outboard.root, blob.ranges, lying);
    ASSERT_FALSE(d.error) << d.error->text();
    EXPECT_FALSE(d.verified_size);
  }

  // Every size byte flipped: whatever verifies is the blob's own data, and a proven size is
  // the true one.
  for (const B& request : {B{0, 1}, B{99}}) {
    const Blob b(102400, request);
    for (std::size_t p = 0; p < 8; ++p) {
      for (std::uint8_t bit : {0x01, 0x10, 0x80}) {
        Bytes bad = b.stream;
        bad[p] ^= bit;
        // No error is demanded, since some false sizes go unnoticed: 102401 bytes still have root
        // node 63 and the same path to chunk 0. What counts is that the size then stays unproven.
        const Decoded r = decode(b.outboard.root, b.ranges, bad);
        for (const VerifiedItem& item : r.items) {
          if (const auto* leaf = std::get_if<VerifiedLeaf>(&item)) {
            ASSERT_LE(leaf->offset + leaf->data.size(), b.data.size());
            EXPECT_TRUE(
                std::equal(leaf->data.begin(), leaf->data.end(), b.data.begin() + leaf->offset));
          }
        }
        if (r.verified_size) {
          EXPECT_EQ(*r.verified_size, b.data.size());
        }
      }
    }
  }
}

// A reader whose reads fail, to see read errors pass through.
class FailingReadAt : public ReadAt {
 public:
  IoResult<std::size_t> read_at(std::uint64_t, std::span<std::uint8_t>) override {
    return std::unexpected(IoError(IoErrorKind::kOther, "disk on fire"));
  }
};

std::vector<StreamItem> encode_items(const Blob& blob, ReadAt& data, ReadAt& outboard) {
  std::vector<StreamItem> items;
  // The encoder reports a failure as a StreamError among the items, so the tests look for it at
  // the back of the list.
  encode_verified(blob.outboard.tree, blob.outboard.root, data, outboard, blob.ranges.view(),
                  [&](const StreamItem& item) { items.push_back(item); });
  return items;
}

TEST(VerifiedEncoder, StoredDamageEndsTheStreamWithAnError) {
  const Blob blob(5 * 16384 + 100, {0, 2, 40, 75});
  // Damaged data in a group requested whole and in a group requested in part.
  for (std::uint64_t damaged : {std::uint64_t{5}, std::uint64_t{2 * 16384 + 8 * 1024 + 3}}) {
    // The outboard still belongs to the intact data, so the changed bit must show up as a
    // mismatch. Byte 5 is in chunk 0 and byte 40963 in chunk 40, both of them requested.
    Bytes data = blob.data;
    data[damaged] ^= 1;
    MemReadAt d(data), o(blob.outboard.data);
    const auto items = encode_items(blob, d, o);
    ASSERT_TRUE(std::holds_alternative<StreamError>(items.back()));
    // The outboard holds hashes of whole groups, so the error names the group's first chunk and
    // not the damaged one: 40963 / 16384 is 2, which gives chunk 32.
    const ChunkNum group{damaged / 16384 * 16};
    EXPECT_EQ(std::get<StreamError>(items.back()).error,
              RangeEncodeError::leaf_hash_mismatch(group));
    // Nothing of the damaged group went out.
    for (const StreamItem& item : items) {
      if (const auto* leaf = std::get_if<StreamLeaf>(&item)) {
        EXPECT_TRUE(leaf->offset + leaf->data.size() <= group.to_bytes() ||
                    leaf->offset >= group.to_bytes() + 16384);
      }
    }
  }
  {
    Bytes outboard = blob.outboard.data;
    // Pairs are 64 bytes each in pre-order, so pair 1 starts at byte 64. The root's pair in front
    // of it is intact and still verifies.
    outboard[64 + 5] ^= 1;  // the second pair: node 31
    MemReadAt d(blob.data), o(outboard);
    const auto items = encode_items(blob, d, o);
    EXPECT_EQ(std::get<StreamError>(items.back()).error,
              RangeEncodeError::parent_hash_mismatch(TreeNode{31}));
  }
  {
    // An outboard cut short reads as zero pairs, which do not verify.
    MemReadAt d(blob.data), o(std::span(blob.outboard.data).first(100));
    const auto items = encode_items(blob, d, o);
    EXPECT_EQ(std::get<StreamError>(items.back()).error.kind(),
              RangeEncodeError::Kind::kParentHashMismatch);
  }
  {
    // The outboard is sound here, so the error can come from the data reader alone, and its text
    // must arrive unchanged.
    FailingReadAt d;
    MemReadAt o(blob.outboard.data);
    const auto items = encode_items(blob, d, o);
    const auto& error = std::get<StreamError>(items.back()).error;
    ASSERT_EQ(error.kind(), RangeEncodeError::Kind::kIo);
    EXPECT_EQ(error.io_error()->text(), "disk on fire");
  }
  // The outboard was made for 82020 bytes. Data of another length is refused with an error of its
  // own rather than a hash mismatch.
  const auto wrong_size =
      encode_to_bytes(std::span(blob.data).first(1000), blob.outboard, blob.ranges.view());
  EXPECT_EQ(wrong_size.error(), RangeEncodeError::size_mismatch());
}

TEST(Errors, ConversionsAndTexts) {
  const TreeNode node{23};
  const ChunkNum chunk{7};
  EXPECT_EQ(RangeDecodeError::parent_hash_mismatch(node).text(),
            "ParentHashMismatch(TreeNode(23))");
  EXPECT_EQ(RangeDecodeError::leaf_not_found(chunk).text(), "LeafNotFound(ChunkNum(7))");
  EXPECT_EQ(RangeEncodeError::size_mismatch().text(), "SizeMismatch");

  // Node 23 is 10111 in binary, and its three low one bits put it at level 3.
  auto io = range_decode_error_to_io(RangeDecodeError::parent_hash_mismatch(node));
  EXPECT_EQ(io.kind(), IoErrorKind::kInvalidData);
  EXPECT_EQ(io.text(), "parent hash mismatch (level 3, block 24)");
  io = range_decode_error_to_io(RangeDecodeError::leaf_hash_mismatch(chunk));
  EXPECT_EQ(io.text(), "leaf hash mismatch (offset 7168)");
  // Chunk 2^60 would start at byte 2^70, which does not fit 64 bits, so the offset stops at the
  // largest value instead of wrapping to 0.
  io = range_decode_error_to_io(RangeDecodeError::leaf_hash_mismatch(ChunkNum{1ull << 60}));
  EXPECT_EQ(io.text(), "leaf hash mismatch (offset 18446744073709551615)");
  io = range_decode_error_to_io(RangeDecodeError::parent_not_found(node));
  EXPECT_EQ(io.kind(), IoErrorKind::kUnexpectedEof);
  // The I/O error keeps the decode error inside it, so a caller that sees only I/O errors can
  // still get the node back.
  ASSERT_NE(decode_error(io), nullptr);
  EXPECT_EQ(*decode_error(io), RangeDecodeError::parent_not_found(node));
  const IoError other(IoErrorKind::kBrokenPipe, "gone");
  EXPECT_EQ(range_decode_error_to_io(RangeDecodeError::io(other)), other);

  // An early end of input turns into the missing node or chunk; any other kind, such as a broken
  // pipe, stays an I/O error.
  EXPECT_EQ(io_error_to_parent_not_found(IoError(IoErrorKind::kUnexpectedEof, ""), node),
            RangeDecodeError::parent_not_found(node));
  EXPECT_EQ(io_error_to_leaf_not_found(other, chunk), RangeDecodeError::io(other));
  EXPECT_EQ(missing_pair_error(node).text(), "outboard returned no hash pair for node 23");
  EXPECT_EQ(missing_pair_error(node).kind(), IoErrorKind::kInvalidData);
}

TEST(Errors, BytesReadAt) {
  const Bytes buffer(10, 1);
  // 2 + 8 ends exactly at the buffer's end and is allowed. An empty read succeeds even far behind
  // the end.
  EXPECT_EQ(bytes_read_at(buffer, 2, 8)->size(), 8u);
  EXPECT_EQ(bytes_read_at(buffer, 100, 0)->size(), 0u);
  EXPECT_EQ(bytes_read_at(buffer, 3, 8).error().text(), "Read past end of buffer");
  // The end of this read wraps around to 1, so a check on the plain sum would let it through.
  EXPECT_EQ(bytes_read_at(buffer, ~0ull, 2).error().kind(), IoErrorKind::kUnexpectedEof);
}

}  // namespace
}  // namespace verified_tree
