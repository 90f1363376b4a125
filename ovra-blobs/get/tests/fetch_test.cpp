/*
 * Runs fetches between peers that each keep a store in a scratch directory, then checks the range
 * and size arithmetic on bitfields written out by hand. Most transfers go through fetch_raw, which
 * looks at the local store first and drains the progress stream into an Outcome. execute calls the
 * getter directly, so a test can choose the exact request and see its result without that first
 * step. Providers that damage their encoding show which error each kind of damage gives and how
 * much verified data stays behind for the next fetch. The LocalInfo and FetchRanges tests at the
 * end need neither a store nor a connection.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ovra-blobs/get/remote.hpp"
#include "ovra-blobs/provider/tests/transfer_fixture.hpp"

namespace ovra_blobs::testing {
namespace {

using get::FetchProgressItem;
using get::GetError;
using get::LocalInfo;
using get::Stats;
using namespace std::chrono_literals;

// Deliberately uneven: 305 whole groups of 16,384 bytes make 4,997,120, and the last group holds
// the remaining 2,883, so every full transfer also covers a short final group and a short final
// chunk.
constexpr std::uint64_t kBlobSize = 5'000'003;
// Adding 16,383 before the division rounds up, so the short last group counts as one.
constexpr std::uint64_t kGroups = (kBlobSize + 16383) / 16384;  // 306

// Half open, in chunks of 1,024 bytes: chunks(0, 16) is exactly the first group and chunk 16 is
// outside it.
ChunkRanges chunks(std::uint64_t start, std::uint64_t end) {
  return ChunkRanges::range(ChunkNum{start}, ChunkNum{end});
}

// Everything a fetch reported, in order.
struct Outcome {
  // Running totals as reported, not the size of each step; differences between neighbours give the
  // steps.
  std::vector<std::uint64_t> progress;
  // Set by Done, while error is set by Error. A fetch ends with one or the other, so tests assert
  // the one they expect before they read it.
  std::optional<Stats> stats;
  std::optional<GetError> error;
  // Usable whether or not an error came, so that an assertion about missing stats can print the
  // reason.
  std::string error_text() const { return error ? error->text() : "no error"; }
};

// Reads until next() gives none rather than stopping at Done or Error. Nothing runs before the
// first next(), and dropping the stream early would abandon the fetch, so the loop is what carries
// the transfer to its end.
Task<Outcome> drive(get::Fetch fetch) {
  Outcome out;
  auto stream = get::remote_progress_stream(std::move(fetch));
  while (auto item = co_await stream.next()) {
    // The last branch uses std::get, which throws if the item is none of the three known kinds; a
    // new alternative in the variant needs its own branch here.
    if (auto* p = std::get_if<FetchProgressItem::Progress>(&item->value))
      out.progress.push_back(p->bytes);
    else if (auto* d = std::get_if<FetchProgressItem::Done>(&item->value))
      out.stats = d->stats;
    else
      out.error = std::get<FetchProgressItem::Error>(item->value).error;
  }
  co_return out;
}

// Goes through the local information first, so a second call on the same client asks only for what
// the first one left out.
Outcome fetch_raw(Peer& from_client, ConnectionPtr connection, const Hash& hash,
                  std::optional<std::uint64_t> size) {
  return run(drive(get::remote_get_begin(from_client.store(), connection, hash, size)));
}

// Runs execute_get for `request` and gives its result.
std::expected<Stats, GetError> execute(Peer& client, ConnectionPtr connection, GetRequest request,
                                       std::optional<std::uint64_t> root_size = {}) {
  // Nobody reads rx while the getter runs, so the channel has to hold every progress item of the
  // transfer; with a small capacity the getter would wait for room for ever. rx is kept in scope
  // until run returns because a progress item that cannot be sent fails the transfer as a
  // LocalFailure.
  auto [tx, rx] = ombrik::async::channel<FetchProgressItem>(1'000'000);
  return run(
      get::execute_get(client.store(), connection, std::move(request), std::move(tx), root_size));
}

// Each test gets its own pair of peers with empty stores. dir comes first because the peers' paths
// are built from it, and as members are destroyed in reverse order it also outlives both peers.
class FetchTest : public ::testing::Test {
 protected:
  TempDir dir;
  Peer server{dir.path() / "server"};
  Peer client{dir.path() / "client"};
  std::vector<std::uint8_t> data = make_data(kBlobSize, 21);
};

TEST_F(FetchTest, WholeBlobArrivesVerifiedAndCounted) {
  const Hash hash = server.add(data);
  server.serve();
  auto connection = client.connect(server);
  auto out = fetch_raw(client, connection, hash, kBlobSize);
  ASSERT_TRUE(out.stats) << out.error_text();
  EXPECT_EQ(out.stats->counters.payload_bytes_read, kBlobSize);
  // Eight bytes of size header and 64 for each parent, which is a pair of 32-byte hashes. A binary
  // tree over 306 groups has 305 parents, so the sum is 8 + 64 * 305 = 19,528.
  EXPECT_EQ(out.stats->counters.other_bytes_read, 8 + 64 * (kGroups - 1));
  EXPECT_EQ(out.stats->counters.other_bytes_written, 39u);
  // A get sends only its request, which is counted among the other bytes, never as payload.
  EXPECT_EQ(out.stats->counters.payload_bytes_written, 0u);
  ASSERT_FALSE(out.progress.empty());
  EXPECT_TRUE(std::is_sorted(out.progress.begin(), out.progress.end()));
  // A report precedes the storing of its run but follows the reading of it, so the last one
  // already includes the final run and equals the blob's size.
  EXPECT_EQ(out.progress.back(), kBlobSize);
  // Runs of at most 256 KiB go to the store, each after its report.
  for (std::size_t i = 1; i < out.progress.size(); ++i)
    EXPECT_LE(out.progress[i] - out.progress[i - 1], 256u * 1024) << i;

  // Read straight after the stream has ended: by then the import must be finished, not merely all
  // bytes received.
  EXPECT_EQ(client.bitfield(hash), Bitfield::complete(kBlobSize));
  EXPECT_EQ(client.exported(hash), data);
  auto info = run(get::remote_local_info(client.store(), HashAndFormat::raw(hash)));
  ASSERT_TRUE(info);
  EXPECT_TRUE(get::local_info_is_complete(*info));
  EXPECT_EQ(get::local_info_local_bytes(*info), kBlobSize);
}

TEST_F(FetchTest, OnlyTheMissingGroupsTravel) {
  const Hash hash = server.add(data);
  server.serve();
  auto connection = client.connect(server);
  // Ten whole groups first.
  const std::uint64_t k = 10;
  // Sent through execute so that the range is exactly the one given. It is aligned to groups
  // already: 160 chunks are 10 groups, or 163,840 bytes.
  auto first =
      execute(client, connection, GetRequest{hash, ChunkRangesSeq::from_single(chunks(0, 16 * k))});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->counters.payload_bytes_read, k * 16384);
  EXPECT_EQ(client.bitfield(hash).ranges, chunks(0, 16 * k));

  auto info = run(get::remote_local_info(client.store(), HashAndFormat::raw(hash)));
  ASSERT_TRUE(info);
  EXPECT_FALSE(get::local_info_is_complete(*info));
  EXPECT_EQ(get::local_info_local_bytes(*info), k * 16384);

  auto rest = fetch_raw(client, connection, hash, kBlobSize);
  ASSERT_TRUE(rest.stats) << rest.error_text();
  // The second transfer carries 5,000,003 - 163,840 = 4,836,163 bytes, which proves that the
  // groups held were left out of the request.
  EXPECT_EQ(rest.stats->counters.payload_bytes_read, kBlobSize - k * 16384);
  EXPECT_EQ(client.exported(hash), data);

  // Complete now: the next fetch asks nothing and opens no stream.
  const auto gets = server.host().count("get");
  auto again = fetch_raw(client, connection, hash, kBlobSize);
  ASSERT_TRUE(again.stats) << again.error_text();
  // Counters alone would not show whether an empty request was sent, so the provider's own count
  // of gets is compared as well, against the value taken just before this fetch.
  EXPECT_EQ(again.stats->counters, get::RequestCounters{});
  EXPECT_EQ(again.stats->elapsed, std::chrono::nanoseconds(0));
  EXPECT_TRUE(again.progress.empty());
  EXPECT_EQ(server.host().count("get"), gets);
}

TEST_F(FetchTest, AnUnpolledFetchDoesNothing) {
  const Hash hash = server.add(data);
  server.serve();
  auto connection = client.connect(server);
  { auto fetch = get::remote_get_begin(client.store(), connection, hash, kBlobSize); }
  // Leaves a fetch that had wrongly started enough time to reach the provider before its count is
  // read. The Fetch itself was already destroyed at the end of the block above.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.host().count("get"), 0u);
  EXPECT_TRUE(client.bitfield(hash).is_empty());
}

// A liar's fault and what the getter makes of it.
struct Lie {
  const char* name;
  // Edits the encoded bytes in place. Offsets come from the honest encoding of the same data, so
  // they point at the same items in the liar's copy.
  std::function<void(Encoding&)> damage;
  // The full text, including the node or chunk number, so that an error of the right kind at the
  // wrong place still fails the test.
  std::string error;
  // The leaves (in stream order) that come before the fault: what the store keeps.
  std::size_t good_leaves;
};

TEST_F(FetchTest, LyingProvidersAreCaughtAndAnHonestOneFinishes) {
  // Computed from the data because no peer has added the blob yet when the table of lies is built.
  const Hash hash = Hash::of(std::span<const std::uint8_t>(data));
  const Encoding honest = encode(data, ChunkRanges::all());
  // The stream order of items: find the 40th leaf and the first parent after it.
  auto nth_leaf = [&](std::size_t n) {
    // Counts from zero, and only leaves advance the counter because the parent test comes first in
    // the condition. The leaf found for n therefore has exactly n leaves before it: 0 to 39
    // precede the one at 40. The number of items stands for none found.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < honest.items.size(); ++i)
      if (!honest.items[i].parent && seen++ == n)
        return i;
    return honest.items.size();
  };
  const std::size_t leaf40 = nth_leaf(40);
  // The scan ends inside the list because with 306 leaves there are still parents to come after
  // leaf 40.
  std::size_t parent_after = leaf40;
  while (!honest.items[parent_after].parent)
    ++parent_after;
  // Counted instead of taken as 40, since further leaves may lie between leaf 40 and the parent,
  // and these verify before the damage is met.
  std::size_t leaves_before_parent = 0;
  for (std::size_t i = 0; i < parent_after; ++i)
    leaves_before_parent += honest.items[i].parent ? 0 : 1;
  const auto& bad_leaf = honest.items[leaf40];
  const auto& bad_parent = honest.items[parent_after];

  // The two cuts differ on purpose: a stream that ends within a leaf is a failed read, while one
  // that ends exactly where a leaf should begin is a chunk not found. In the last case byte 0 is
  // the lowest byte of the size, so 5,000,003 becomes 5,000,002 and the fetch fails on the header,
  // before any leaf.
  const Lie lies[] = {
      {"flipped leaf", [&](Encoding& e) { e.bytes[bad_leaf.at + 100] ^= 0x01; },
       fmt::format("GetError::Decode: leaf hash mismatch: {}", bad_leaf.node_or_chunk), 40},
      {"flipped parent", [&](Encoding& e) { e.bytes[bad_parent.at + 3] ^= 0x80; },
       fmt::format("GetError::Decode: parent hash mismatch: {}", bad_parent.node_or_chunk),
       leaves_before_parent},
      {"cut inside a leaf", [&](Encoding& e) { e.bytes.resize(bad_leaf.at + 500); },
       "GetError::Decode: read: invalid data", 40},
      {"cut before a leaf", [&](Encoding& e) { e.bytes.resize(bad_leaf.at); },
       fmt::format("GetError::Decode: chunk not found {}", bad_leaf.node_or_chunk), 40},
      {"another size", [&](Encoding& e) { e.bytes[0] ^= 0x01; },
       fmt::format("GetError::AtBlobHeaderNext: size mismatch: expected {}, got {}", kBlobSize,
                   kBlobSize ^ 1),
       0},
  };
  server.add(data);
  server.serve();
  // Each round starts with an empty client and its own liar, as leaves kept from one lie would
  // shrink the next request. The honest server is shared, because serving changes nothing the
  // rounds depend on.
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    TempDir scratch;
    Peer fresh(scratch.path() / "client");
    Peer liar(scratch.path() / "liar");
    liar.serve_with(std::make_shared<LyingProvider>(data, lie.damage));
    auto out = fetch_raw(fresh, fresh.connect(liar), hash, kBlobSize);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), lie.error);
    // The leaves kept form an unbroken run from the start: 40 of them are chunks 0 to 640, end
    // excluded.
    EXPECT_EQ(fresh.bitfield(hash).ranges,
              lie.good_leaves == 0 ? ChunkRanges() : chunks(0, 16 * lie.good_leaves));

    auto honest_out = fetch_raw(fresh, fresh.connect(server), hash, kBlobSize);
    ASSERT_TRUE(honest_out.stats) << honest_out.error_text();
    // The honest provider is asked only for the rest. After 40 good leaves that is 5,000,003 -
    // 655,360 = 4,344,643 bytes; after the wrong size it is the whole blob.
    EXPECT_EQ(honest_out.stats->counters.payload_bytes_read, kBlobSize - 16384 * lie.good_leaves);
    EXPECT_EQ(fresh.exported(hash), data);
  }
}

TEST_F(FetchTest, EmptyBlobs) {
  const auto none = std::vector<std::uint8_t>{};
  // Size 0 is the empty blob's alone: it completes without asking the store.
  Peer zero_liar(dir.path() / "zero");
  // Without a damage function the provider sends the plain encoding of no bytes, a size header of
  // 0, whichever hash is requested.
  zero_liar.serve_with(std::make_shared<LyingProvider>(none, nullptr));
  auto empty = execute(client, client.connect(zero_liar), GetRequest::blob(Hash::empty()));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->counters.other_bytes_read, 8u);
  EXPECT_EQ(empty->counters.payload_bytes_read, 0u);

  const Hash other = Hash::of(std::string_view("not empty"));
  // No expected size is passed, so the header cannot fail as a size mismatch; the hash alone shows
  // that size 0 is wrong, and the error names chunk 0.
  auto wrong = execute(client, client.connect(zero_liar), GetRequest::blob(other));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "GetError::Decode: leaf hash mismatch: 0");
  EXPECT_TRUE(client.bitfield(other).is_empty());
}

TEST_F(FetchTest, ProviderThatClosesEarly) {
  Peer closer(dir.path() / "closer");
  // Not even the size header is sent. That is reported as not found at the header stage, unlike a
  // stream cut later, which is a Decode error.
  closer.serve_with(std::make_shared<LyingProvider>(data, [](Encoding& e) { e.bytes.clear(); }));
  auto out = execute(client, client.connect(closer),
                     GetRequest::blob(Hash::of(std::span<const std::uint8_t>(data))));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "GetError::AtBlobHeaderNext: not found");
}

TEST_F(FetchTest, HashSequences) {
  // A root naming three children, and a child request past its end.
  std::vector<std::vector<std::uint8_t>> children;
  std::vector<std::uint8_t> root;
  for (std::uint32_t i = 0; i < 3; ++i) {
    children.push_back(make_data(20'000 + i, 30 + i));
    const Hash h = server.add(children.back(), fmt::format("c{}", i));
    // A hash sequence is nothing but its children's 32-byte hashes end to end, so the order of
    // insertion here is the child index; three children make a root of 96 bytes.
    root.insert(root.end(), h.bytes().begin(), h.bytes().end());
  }
  const Hash root_hash = server.add(root, "root");
  server.serve();
  auto connection = client.connect(server);
  auto out = run(drive(
      get::remote_fetch_task(client.store(), connection, HashAndFormat::hash_seq(root_hash))));
  ASSERT_TRUE(out.stats) << out.error_text();
  // The root's own bytes are payload too: 96 + 20,000 + 20,001 + 20,002 = 60,099.
  std::uint64_t total = root.size();
  for (const auto& child : children) {
    total += child.size();
    EXPECT_EQ(client.exported(Hash::of(std::span<const std::uint8_t>(child))), child);
  }
  EXPECT_EQ(out.stats->counters.payload_bytes_read, total);
  auto info = run(get::remote_local_info(client.store(), HashAndFormat::hash_seq(root_hash)));
  ASSERT_TRUE(info);
  EXPECT_TRUE(get::local_info_is_complete(*info));
  EXPECT_EQ(info->children->hashes.size(), 3u);

  // A root of 100 bytes is no hash sequence: it is stored, then the children cannot be named.
  const auto odd = make_data(100, 5);
  const Hash odd_hash = Hash::of(std::span<const std::uint8_t>(odd));
  Peer odd_server(dir.path() / "odd");
  odd_server.serve_with(std::make_shared<LyingProvider>(odd, nullptr));
  // The root verifies against its hash like any blob, and 100 = 3 * 32 + 4 matters only once the
  // children's hashes are read from the local copy. So the root remains in the store although the
  // fetch fails.
  auto bad = run(drive(get::remote_fetch_task(client.store(), client.connect(odd_server),
                                              HashAndFormat::hash_seq(odd_hash))));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->text(), "bad request: invalid hash sequence");
  EXPECT_EQ(client.exported(odd_hash), odd);
}

TEST_F(FetchTest, RequestsPastTheLimitAreNotSent) {
  server.serve();
  auto connection = client.connect(server);
  // Boundaries 0, 2, 4, ... of two varint bytes each from 128 on: more than 1 MiB of ranges.
  std::vector<std::uint64_t> boundaries;
  // The loop steps by 200. A varint carries seven bits a byte, so a value of 200 or more takes at
  // least two, and 600,000 boundaries exceed 1,048,576 bytes. Boundaries alternate between start
  // and end; the even count closes the last range.
  for (std::uint64_t b = 0; boundaries.size() < 600'000; b += 200)
    boundaries.push_back(b);
  GetRequest huge{Hash::of(std::string_view("x")),
                  ChunkRangesSeq::from_single(*ChunkRanges::from_boundaries(boundaries))};
  auto out = execute(client, connection, huge);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "GetError::ConnectedNext: request too big");
  // The size is checked on the client before sending, so the provider counts no request, and it
  // does not matter that it lacks the blob.
  EXPECT_EQ(server.host().count("get"), 0u);
}

// ---- The local information of a request, from given bitfields.

LocalInfo info_of(GetRequest request, Bitfield root,
                  std::optional<LocalInfo::Children> children = std::nullopt) {
  // Puts the parts together without a store. Leaving children out describes a request for the root
  // alone.
  return LocalInfo{std::make_shared<const GetRequest>(std::move(request)), std::move(root),
                   std::move(children)};
}

TEST(LocalInfo, RawBlobs) {
  const Hash h = Hash::of(std::string_view("blob"));
  struct Case {
    const char* name;
    Bitfield root;
    bool complete;
    std::uint64_t local;
    ChunkRangesSeq missing;
  };
  // In the second case 5,000 bytes are five chunks, two held, and the missing range has no end. In
  // the third, chunk 2 is the short last one and counts 3,000 - 2,048 = 952 bytes, not 1,024. An
  // empty bitfield knows no size, so everything is asked for.
  const Case cases[] = {
      {"complete", Bitfield::complete(5000), true, 5000, ChunkRangesSeq()},
      {"two chunks of five", Bitfield{5000, chunks(0, 2)}, false, 2048,
       ChunkRangesSeq::from_single(ChunkRanges::from(ChunkNum{2}))},
      {"the last chunks", Bitfield{3000, ChunkRanges::from(ChunkNum{2})}, false, 952,
       ChunkRangesSeq::from_single(chunks(0, 2))},
      {"nothing", Bitfield{}, false, 0, ChunkRangesSeq::from_single(ChunkRanges::all())},
  };
  for (const auto& c : cases) {
    auto info = info_of(GetRequest::blob(h), c.root);
    EXPECT_EQ(get::local_info_is_complete(info), c.complete) << c.name;
    EXPECT_EQ(get::local_info_local_bytes(info), c.local) << c.name;
    EXPECT_EQ(get::local_info_missing(info).ranges, c.missing) << c.name;
  }
  // A request for no ranges is complete even against an empty store: completeness depends on what
  // was asked, not on what is held.
  auto nothing = info_of(GetRequest{h, ChunkRangesSeq()}, Bitfield{});
  EXPECT_TRUE(get::local_info_is_complete(nothing));
  EXPECT_EQ(get::local_info_local_bytes(nothing), 0u);
  EXPECT_TRUE(get::local_info_missing(nothing).ranges.entries().empty());
}

TEST(LocalInfo, HashSequences) {
  const Hash root = Hash::of(std::string_view("root"));
  const Hash c0 = Hash::of(std::string_view("c0")), c1 = Hash::of(std::string_view("c1")),
             c2 = Hash::of(std::string_view("c2"));

  // 3 children, the first two complete, the third absent: only child 2 (blob 3) is missing.
  LocalInfo::Children three;
  three.hashes = {{0, c0}, {1, c1}, {2, c2}};
  three.bitfields = {{c0, Bitfield::complete(10)}, {c1, Bitfield::complete(20)}, {c2, Bitfield{}}};
  auto info = info_of(GetRequest::all(root), Bitfield::complete(96), three);
  EXPECT_FALSE(get::local_info_is_complete(info));
  EXPECT_EQ(get::local_info_local_bytes(info), 96u + 10 + 20);
  // Blob 0 is the root and child i is blob i + 1, so three empty entries come before the one for
  // child 2. Nothing is asked beyond it, because the complete root of 96 bytes fixes the number of
  // children.
  const ChunkRanges missing3[] = {ChunkRanges(), ChunkRanges(), ChunkRanges(), ChunkRanges::all()};
  EXPECT_EQ(get::local_info_missing(info).ranges, ChunkRangesSeq::from_ranges(missing3));

  three.bitfields[c2] = Bitfield::complete(30);
  EXPECT_TRUE(
      get::local_info_is_complete(info_of(GetRequest::all(root), Bitfield::complete(96), three)));

  // 200 children of which the first 32 are named by the one chunk held: the size is not known,
  // so the rest of the root and every child are asked for, without end.
  LocalInfo::Children some;
  // One chunk of 1,024 bytes holds 32 hashes of 32 bytes, though 6,400 bytes would name 200
  // children.
  for (std::uint64_t i = 0; i < 32; ++i) {
    const Hash h = Hash::of(std::string_view(fmt::format("child {}", i)));
    some.hashes.emplace(i, h);
    some.bitfields.emplace(h, Bitfield{});
  }
  auto partial = info_of(GetRequest::all(root), Bitfield{6400, chunks(0, 1)}, some);
  EXPECT_FALSE(get::local_info_is_complete(partial));
  // The first entry is the root without the chunk already held; the second repeats for every
  // child, however many there turn out to be.
  const ChunkRanges missing_all[] = {ChunkRanges::from(ChunkNum{1}), ChunkRanges::all()};
  EXPECT_EQ(get::local_info_missing(partial).ranges,
            ChunkRangesSeq::from_ranges_infinite(missing_all));
}

TEST(FetchRanges, WholeGroupsAndImportChannels) {
  struct Case {
    ChunkRanges in, out;
  };
  // Starts go down and ends go up to a multiple of 16: 17 to 20 becomes 16 to 32, and an aligned
  // range stays as it is. An open range from chunk 2 starts at 0 after rounding and so becomes
  // everything.
  const Case cases[] = {
      {chunks(0, 2), chunks(0, 16)},
      {chunks(17, 20), chunks(16, 32)},
      {chunks(16, 32), chunks(16, 32)},
      {ChunkRanges::from(ChunkNum{2}), ChunkRanges::all()},
      {chunks(3, 5) | chunks(40, 50), chunks(0, 16) | chunks(32, 64)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get::round_to_groups(ChunkRangesSeq::from_single(c.in)),
              ChunkRangesSeq::from_single(c.out))
        << verified_tree::chunk_ranges_debug(c.in.view());
  }
  // Neighbours that become equal are one entry.
  const ChunkRanges two[] = {chunks(0, 2), chunks(0, 3)};
  // Both blobs round to chunks 0 to 16 and share one entry; the other entry ends the sequence.
  // Unmerged there would be three.
  EXPECT_EQ(get::round_to_groups(ChunkRangesSeq::from_ranges(two)).entries().size(), 2u);

  // The division rounds down, so one byte short of a group adds nothing: 0 + 2. Then 1 + 2, 62 + 2
  // and 510 + 2, after which the cap holds the result at 512 even for 2^40 bytes.
  EXPECT_EQ(get::import_channel_capacity(16'383), 2u);
  EXPECT_EQ(get::import_channel_capacity(16'384), 3u);
  EXPECT_EQ(get::import_channel_capacity(1'015'808), 64u);
  EXPECT_EQ(get::import_channel_capacity(8'355'840), 512u);
  EXPECT_EQ(get::import_channel_capacity(1ull << 40), 512u);
}

}  // namespace
}  // namespace ovra_blobs::testing
