/*
 * Fetches from a provider what the local store lacks of a blob, or of a hash sequence and its
 * children. The bitfields of the store are subtracted from the full request, the rest is widened
 * to whole chunk groups, and execute_get drives the getter's states over one stream. Each blob
 * passes through get_blob_into_store, which gathers verified items in an ImportRun and sends them
 * to the store's import. The root has to be stored before its children are reached, because their
 * hashes are looked up through the store. Progress and the final Done or Error share one channel,
 * and a FetchProgressStream starts the operation at its first next().
 */
#include "ovra-blobs/get/remote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <limits>

#include "ovra-blobs/api/lazy_hash_seq.hpp"
#include "platform/base/log.hpp"

namespace ovra_blobs::get {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGroupChunks = 16;

spdlog::logger& remote_log() {
  static const auto logger = ombrik::log::logger("ovra_blobs::api::remote");
  return *logger;
}

// The root's requested ranges: those of the first entry when it starts at blob 0.
const ChunkRanges& root_ranges(const GetRequest& request) {
  // The result is a reference, so the request has to outlive its use.
  const auto entries = request.ranges.entries();
  if (!entries.empty() && entries[0].start == 0)
    return entries[0].ranges;
  return empty_chunk_ranges();
}

// The bytes of `ranges` in a blob of `size` bytes.
std::uint64_t bytes_of(const ChunkRanges& ranges, std::uint64_t size) {
  std::uint64_t total = 0;
  // Boundaries alternate between start and end; an odd count leaves the last range open, and it
  // then runs to the end of the blob. With a size of 2500 and the chunk boundaries 0, 1, 2 the
  // total is 1024 + (2500 - 2048) = 1476.
  const auto b = ranges.boundaries();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    const std::uint64_t start = b[i].to_bytes();
    const std::uint64_t end = i + 1 < b.size() ? std::min(b[i + 1].to_bytes(), size) : size;
    // A range that starts past the end of the blob has its end clamped below its start; without
    // this test the unsigned difference would wrap.
    if (end >= start)
      total += end - start;
  }
  return total;
}

// `ranges` with each range widened to whole groups.
ChunkRanges groups_of(const ChunkRanges& ranges) {
  // Starts are rounded down and ends up: chunks 5..18 become 0..32. The union merges ranges that
  // widening makes overlap or touch, so 1..2 and 5..6 together give 0..16.
  ChunkRanges out;
  const auto b = ranges.boundaries();
  for (std::size_t i = 0; i < b.size(); i += 2) {
    const ChunkNum start{b[i].value - b[i].value % kGroupChunks};
    // An open range stays open. An end so close to the maximum that rounding it up would overflow
    // is treated as open too.
    if (i + 1 == b.size() || b[i + 1].value > kMax - (kGroupChunks - 1)) {
      out |= ChunkRanges::from(start);
    } else {
      const std::uint64_t end = b[i + 1].value;
      out |= ChunkRanges::range(start,
                                ChunkNum{(end + kGroupChunks - 1) / kGroupChunks * kGroupChunks});
    }
  }
  return out;
}

// The canonical sequence of the recorded (blob index, ranges), empty ranges dropped: blobs
// between them ask for nothing; `infinite` leaves the last ranges in force for every later blob.
ChunkRangesSeq sequence_of(const std::map<std::uint64_t, ChunkRanges>& recorded, bool infinite) {
  // Example: ranges A for blob 0 and B for blob 3, not infinite, give the entries (0, A), (1,
  // empty), (3, B), (4, empty). Equal ranges on neighbouring blobs share one entry.
  ChunkRangesSeq::Entries out;
  // Points at the shared empty value or at a value inside `recorded`, which does not change during
  // the loop.
  const ChunkRanges* current = &empty_chunk_ranges();
  std::uint64_t next = 0;  // the first blob index after the last one recorded
  for (const auto& [index, ranges] : recorded) {
    if (ranges.is_empty())
      continue;
    // There is a gap before this blob. Without an empty entry the previous ranges would stay in
    // force for the blobs in between.
    if (index > next && !current->is_empty()) {
      out.push_back({next, ChunkRanges()});
      current = &empty_chunk_ranges();
    }
    if (!(ranges == *current)) {
      out.push_back({index, ranges});
      current = &ranges;
    }
    next = index + 1;
  }
  if (!infinite && !current->is_empty())
    out.push_back({next, ChunkRanges()});
  return ChunkRangesSeq(std::move(out));
}

// The store's reply to an import, as the fetch reports it.
GetError import_failure(const RequestError& error) {
  // Only an Rpc error gets the text about the import stream put in front; the other kinds are
  // converted as they are.
  if (error.kind() == RequestError::Kind::Rpc) {
    return GetError::local_failure(
        ombrik::Error("error reading from import stream: " + error.rpc()->text()));
  }
  return GetError::local_failure(request_error_as_error(error));
}

// The verified items of a blob on their way to the store's import, held back while the leaves
// are neighbours: a run goes to the store as the parents that came with it, in their order, then
// its leaves as one leaf, which the store writes with one write. The import is opened with the
// first run, so that a provider whose stream fails before any item leaves no trace.
class ImportRun {
 public:
  // The leaf bytes a run holds at most before it goes to the store.
  static constexpr std::size_t kRunBytes = 256 * 1024;
  // The largest leaf: one group of 16 chunks.
  static constexpr std::size_t kMaxLeafBytes = 16 * 1024;

  ImportRun(const Store& store, const Hash& hash, std::uint64_t size, std::size_t capacity)
      : store_(store), hash_(hash), size_(size), capacity_(capacity) {}

  // True when a leaf at `offset` does not continue the leaves held: the run must go first.
  bool ends_before(std::uint64_t offset) const {
    // With leaves held from offset 16384 and 16384 bytes long, only a leaf at 32768 continues the
    // run. A run that holds parents alone accepts a leaf at any offset.
    return !bytes_.empty() && offset != offset_ + bytes_.size();
  }
  void add(const verified_tree::VerifiedParent& parent) {
    // Parents do not count towards is_full(); they wait here until the next send().
    parents_.push_back(ImportVerifiedItem::Parent{parent.node, parent.pair});
  }
  // The buffer the next leaf at `offset` is read onto, that leaf continuing the run (see
  // ends_before).
  UninitBytes& leaves_at(std::uint64_t offset) {
    // Only the first leaf sets the offset. If reading that leaf fails the buffer is still empty,
    // and the next call sets the offset anew.
    if (bytes_.empty()) {
      offset_ = offset;
      // A leaf past the limit fits as well: the run never moves while it grows.
      bytes_.reserve(kRunBytes + kMaxLeafBytes);
    }
    return bytes_;
  }
  // Tested after each item, so a run can pass the limit by less than one leaf. Sixteen full
  // leaves, 16 * 16384 = 262144 bytes, fill it exactly.
  bool is_full() const { return bytes_.size() >= kRunBytes; }

  // Reports `progress_bytes` to `progress`, then hands the run to the store; nothing when the
  // run is empty.
  Task<std::expected<void, GetError>> send(ProgressSender& progress, std::uint64_t progress_bytes) {
    using Out = std::expected<void, GetError>;
    if (parents_.empty() && bytes_.empty())
      co_return Out{};
    FetchProgressItem report{FetchProgressItem::Progress{progress_bytes}};
    // Once nobody receives progress the get ends with an error, before this run reaches the store.
    if (!co_await progress.send(std::move(report))) {
      co_return Out(std::unexpect,
                    GetError::local_failure(ombrik::Error("the progress receiver is gone")));
    }
    if (!import_) {
      auto opened = co_await store_.blobs_import_verified(hash_, size_, capacity_);
      if (!opened)
        co_return Out(std::unexpect,
                      GetError::local_failure(request_error_as_error(opened.error())));
      import_.emplace(std::move(*opened));
    }
    std::vector<ImportVerifiedItem> items;
    items.reserve(parents_.size() + 1);
    for (auto& parent : parents_)
      items.push_back(ImportVerifiedItem{std::move(parent)});
    parents_.clear();
    // A run may consist of parents alone, and then no leaf is sent.
    if (!bytes_.empty()) {
      items.push_back(
          ImportVerifiedItem{ImportVerifiedItem::Leaf{offset_, SharedBytes(std::move(bytes_))}});
      // Gives the moved-from buffer a defined empty state: ends_before(), leaves_at() and
      // is_full() all judge the run by it.
      bytes_ = {};
    }
    for (auto& item : items) {
      if (!co_await import_->items.send(std::move(item))) {
        // The store let the import go: its answer says why, when it gave one.
        auto stored = co_await import_->finish();
        if (!stored && stored.error().kind() == RequestError::Kind::Inner)
          co_return Out(std::unexpect, import_failure(stored.error()));
        // Also reached when the store answered with success or with an error of another kind than
        // Inner: the item was not delivered, so the run fails either way.
        co_return Out(std::unexpect, GetError::store_send());
      }
    }
    // The store may have failed already: its error ends the blob at once.
    if (auto early = import_->reply.try_recv(); early && !*early) {
      // The reply carries a plain I/O error; wrapping it as a RequestError lets it take the same
      // conversion as the other store failures.
      co_return Out(std::unexpect, GetError::local_failure(request_error_as_error(
                                       RequestError::from_io(std::move(early->error())))));
    }
    co_return Out{};
  }

  // Closes the import, if one was opened, and waits for the store's answer.
  Task<std::expected<void, GetError>> finish() {
    // Without an import there is nothing to wait for. Items still held are not sent from here, so
    // the last send() has to come first.
    if (import_) {
      if (auto stored = co_await import_->finish(); !stored)
        co_return std::unexpected(import_failure(stored.error()));
    }
    co_return std::expected<void, GetError>{};
  }

 private:
  // A reference: the store given to the constructor must outlive the run.
  const Store& store_;
  Hash hash_;
  std::uint64_t size_;
  std::size_t capacity_;
  // Empty until the first send() that has something to hand over; later runs go into the same
  // import.
  std::optional<ImportVerifiedHandle> import_;
  std::vector<ImportVerifiedItem::Parent> parents_;
  std::uint64_t offset_ = 0;  // of the first leaf byte held
  UninitBytes bytes_;
};

// Runs the whole fetch and ends by sending one Done or Error. Store, connection and sender are
// taken by value, so that the coroutine keeps them after remote_fetch_task has returned.
Task<void> run_fetch(Store store, ombrik::p2p::ConnectionPtr connection, HashAndFormat content,
                     std::optional<std::uint64_t> root_size, ProgressSender progress) {
  // Stays unchanged when the store already holds everything: a Done with default Stats, and no
  // stream is opened.
  FetchProgressItem outcome{FetchProgressItem::Done{}};
  auto info = co_await remote_local_info(store, content);
  if (!info) {
    outcome.value =
        FetchProgressItem::Error{GetError::local_failure(request_error_as_error(info.error()))};
  } else if (!local_info_is_complete(*info)) {
    // Only the difference is requested. Because it is widened to groups, a chunk held locally is
    // fetched again when it shares a group with a missing one.
    GetRequest missing = local_info_missing(*info);
    missing.ranges = round_to_groups(missing.ranges);
    auto stats =
        co_await execute_get(store, std::move(connection), std::move(missing), progress, root_size);
    if (stats)
      outcome.value = FetchProgressItem::Done{*stats};
    else
      outcome.value = FetchProgressItem::Error{std::move(stats.error())};
  }
  (void)co_await progress.send(std::move(outcome));
}

}  // namespace

// Takes the root's bitfield first. For a sequence it then exports the parts of the root held
// locally to learn child hashes, and reads a bitfield for each requested child found there.
Task<RequestResult<LocalInfo>> remote_local_info(const Store& store, HashAndFormat content) {
  using Out = RequestResult<LocalInfo>;
  auto request = std::make_shared<const GetRequest>(content.format == BlobFormat::Raw
                                                        ? GetRequest::blob(content.hash)
                                                        : GetRequest::all(content.hash));
  auto bitfield = co_await store.observe_first_bitfield(content.hash);
  if (!bitfield)
    co_return Out(std::unexpect, std::move(bitfield.error()));
  LocalInfo info{request, std::move(*bitfield), std::nullopt};
  // `children` stays unset here, which the functions below take to mean that only the root
  // matters.
  if (request->ranges.is_blob())
    co_return Out(std::move(info));

  LocalInfo::Children children;
  if (!info.bitfield.ranges.is_empty()) {
    // Exporting just the ranges held lets a partly stored root still yield the hashes it contains.
    auto exported = store.blobs_export_verified(content.hash, info.bitfield.ranges);
    for (;;) {
      auto item = co_await exported.next_checked();
      // A failed item ends the listing like the normal end does. Children whose hashes were not
      // reached are later treated as not held.
      if (!item || !*item)
        break;
      const auto* leaf = std::get_if<VerifiedExportItem::Leaf>(&(*item)->value);
      // Parents carry no sequence data, and a leaf that is not a whole number of hashes cannot be
      // cut into them.
      if (leaf == nullptr || leaf->data.size() % Hash::kSize != 0)
        continue;
      const auto bytes = leaf->data.span();
      for (std::size_t at = 0; at < bytes.size(); at += Hash::kSize) {
        // The key is the child's position in the sequence. With 32-byte hashes, a leaf at offset
        // 16384 and `at` 64 give 512 + 2 = 514.
        children.hashes.emplace(leaf->offset / Hash::kSize + at / Hash::kSize,
                                Hash::from_slice(bytes.subspan(at, Hash::kSize)));
      }
    }
  }
  // One past the highest position known, or 0. It bounds the walk below, which would not end by
  // itself for a request whose last ranges hold for every later blob.
  const std::uint64_t limit = children.hashes.empty() ? 0 : children.hashes.rbegin()->first + 1;
  std::map<std::uint64_t, Hash> found;
  auto walk = request->ranges.iter_non_empty();
  while (auto next = walk.next()) {
    if (next->first == 0)
      continue;
    // Blob index 0 is the root, so the child at position c has index c + 1.
    const std::uint64_t c = next->first - 1;
    if (c > limit)
      break;
    auto it = children.hashes.find(c);
    // A partly held root leaves holes between the known positions.
    if (it == children.hashes.end())
      continue;
    auto child = co_await store.observe_first_bitfield(it->second);
    if (!child)
      co_return Out(std::unexpect, std::move(child.error()));
    found.emplace(c, it->second);
    // Bitfields are keyed by hash, so a child listed at several positions has one bitfield but a
    // position entry for each.
    children.bitfields.insert_or_assign(it->second, std::move(*child));
  }
  // Keeps only the positions whose bitfield was read. The functions below rely on this when they
  // call bitfields.at() with a hash from this map.
  children.hashes = std::move(found);
  info.children = std::move(children);
  co_return Out(std::move(info));
}

// The root is checked first, then the children in order up to the first one that is not fully held
// or has no known hash.
bool local_info_is_complete(const LocalInfo& info) {
  if (info.request->ranges.entries().empty())
    return true;
  if (!root_ranges(*info.request).is_subset_of(info.bitfield.ranges))
    return false;
  if (!info.children)
    return true;
  auto walk = info.request->ranges.iter_non_empty();
  while (auto next = walk.next()) {
    if (next->first == 0)
      continue;
    const std::uint64_t c = next->first - 1;
    auto it = info.children->hashes.find(c);
    if (it == info.children->hashes.end()) {
      // An unknown child is no gap if it lies past the end of the sequence, which takes a proven
      // root size to tell. With 32-byte hashes and a size of 96, position 3 means complete and
      // position 1 means incomplete. Later positions lie past the end as well, so the walk can
      // stop here.
      return info.bitfield.size_validated() && c >= info.bitfield.size / Hash::kSize;
    }
    if (!next->second->is_subset_of(info.children->bitfields.at(it->second).ranges))
      return false;
  }
  return true;
}

std::uint64_t local_info_local_bytes(const LocalInfo& info) {
  if (info.request->ranges.entries().empty())
    return 0;
  // Counts only bytes that are both requested and held.
  std::uint64_t total =
      bytes_of(root_ranges(*info.request) & info.bitfield.ranges, info.bitfield.size);
  if (!info.children || info.children->hashes.empty())
    return total;
  const std::uint64_t last = info.children->hashes.rbegin()->first;
  auto walk = info.request->ranges.iter_non_empty();
  while (auto next = walk.next()) {
    if (next->first == 0)
      continue;
    const std::uint64_t c = next->first - 1;
    // Nothing is known past this position, and an open-ended request would keep the walk going.
    if (c > last)
      break;
    auto it = info.children->hashes.find(c);
    if (it == info.children->hashes.end())
      continue;
    const Bitfield& child = info.children->bitfields.at(it->second);
    // Added per position: a child that the sequence lists twice counts twice.
    total += bytes_of(*next->second & child.ranges, child.size);
  }
  return total;
}

// Records for each blob the requested ranges minus those held and lets sequence_of build the
// request. How far it looks past the known children depends on whether the root's size is proven.
GetRequest local_info_missing(const LocalInfo& info) {
  const Hash& hash = info.request->hash;
  if (info.request->ranges.entries().empty())
    return GetRequest{hash, ChunkRangesSeq()};
  std::map<std::uint64_t, ChunkRanges> missing;
  // May be empty when the root is fully held; sequence_of then drops it and the request starts at
  // a child.
  missing[0] = root_ranges(*info.request) - info.bitfield.ranges;
  if (!info.children)
    return GetRequest{hash, sequence_of(missing, false)};

  const auto& hashes = info.children->hashes;
  // Blob indices up to this one have a position at or below the last known child; 0 means that no
  // child is known.
  const std::uint64_t known = hashes.empty() ? 0 : hashes.rbegin()->first + 1;
  const bool validated = info.bitfield.size_validated();
  const std::uint64_t n = info.bitfield.size / Hash::kSize;
  const auto entries = info.request->ranges.entries();
  auto walk = info.request->ranges.iter_non_empty();
  while (auto next = walk.next()) {
    const auto [k, ranges] = *next;
    if (k == 0)
      continue;
    if (k <= known) {
      auto it = hashes.find(k - 1);
      // A child whose hash is unknown is requested in full, since nothing can be said about what
      // is held of it.
      missing[k] =
          it == hashes.end() ? *ranges : *ranges - info.children->bitfields.at(it->second).ranges;
    } else if (validated) {
      // The number of children is certain, so the request ends with the last one: for n = 3,
      // indices up to 4 - 1 = 3 are recorded and index 4 stops the walk.
      if (k - 1 >= n)
        break;
      missing[k] = *ranges;
    } else {
      // Example: nothing of the root is held, its size is unproven and everything is requested.
      // Blobs 0 and 1 are recorded with equal ranges, which sequence_of turns into one open entry
      // at 0.
      missing[k] = *ranges;
      // With no entry after k, its ranges hold for every later blob, whose number is unknown.
      if (entries.back().start <= k)
        return GetRequest{hash, sequence_of(missing, true)};
    }
  }
  return GetRequest{hash, sequence_of(missing, false)};
}

ChunkRangesSeq round_to_groups(const ChunkRangesSeq& ranges) {
  ChunkRangesSeq::Entries out;
  for (const auto& entry : ranges.entries()) {
    // Example: chunks 0..5 for blob 0 and 0..9 for blob 1 both widen to 0..16, so the second entry
    // is dropped. Empty ranges stay empty, which keeps the entries that close a sequence.
    ChunkRanges widened = groups_of(entry.ranges);
    // Widening can make neighbours equal; a canonical sequence has an entry only where the
    // ranges change.
    const ChunkRanges& previous = out.empty() ? empty_chunk_ranges() : out.back().ranges;
    if (!(widened == previous))
      out.push_back({entry.start, std::move(widened)});
  }
  return ChunkRangesSeq(std::move(out));
}

// One slot per full 16 KiB of the blob, at most 510, plus 2, so the result lies between 2 and 512.
// For 100000 bytes it is 6 + 2 = 8.
std::size_t import_channel_capacity(std::uint64_t size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(size >> 14, 510)) + 2;
}

// Reads one blob to its end and imports it, then gives the state after it. On any error the stream
// is given up, because the state that would lead on is not returned.
Task<std::expected<AtEndBlob, GetError>> get_blob_into_store(
    AtBlobHeader header, const Store& store, ProgressSender& progress,
    std::optional<std::uint64_t> expected_size) {
  using Out = std::expected<AtEndBlob, GetError>;
  // Copied first, because next() consumes the header.
  const Hash hash = header.hash();
  auto content = co_await std::move(header).next();
  if (!content)
    co_return Out(std::unexpect, GetError::at_blob_header_next(std::move(content.error())));
  AtBlobContent& state = content->first;
  const std::uint64_t size = content->second;
  // The size is only the provider's claim at this point; a mismatch with a size known beforehand
  // fails before any content is read.
  if (expected_size && size != *expected_size) {
    co_return Out(std::unexpect, GetError::at_blob_header_next(
                                     AtBlobHeaderNextError::size_mismatch(*expected_size, size)));
  }
  // An empty blob opens no import and reports no progress. Only the hash of empty data fits it;
  // drain() then leads to the end state.
  if (size == 0) {
    if (hash != Hash::empty()) {
      co_return Out(std::unexpect,
                    GetError::decode(GetDecodeError::leaf_hash_mismatch(ChunkNum{0})));
    }
    auto drained = co_await std::move(state).drain();
    if (!drained)
      co_return Out(std::unexpect, GetError::decode(std::move(drained.error())));
    co_return Out(std::move(*drained));
  }

  const std::size_t capacity = import_channel_capacity(size);
  remote_log().trace("get blob size={} buffer_size={}", size, capacity);
  ImportRun run(store, hash, size, capacity);
  // Each leaf is read onto the end of the run and verified there.
  while (const auto want = state.peek()) {
    UninitBytes* leaves = nullptr;
    if (!want->is_parent) {
      const std::uint64_t offset = want->start_chunk.to_bytes();
      // The leaves held must leave first, since the buffer can only describe one unbroken stretch.
      // Parents read since then go out with them, still ahead of the leaf about to be read.
      if (run.ends_before(offset)) {
        if (auto sent = co_await run.send(progress, state.counters().payload_bytes_read); !sent)
          co_return Out(std::unexpect, std::move(sent.error()));
      }
      leaves = &run.leaves_at(offset);
    }
    // A parent is returned in the item itself, so this buffer only satisfies the call.
    UninitBytes unused;
    auto item = co_await state.next_into(leaves != nullptr ? *leaves : unused);
    if (!item)
      break;
    // A failed leaf leaves the buffer as it was, so the run holds verified bytes only. The decode
    // error is returned even if storing the rest fails too.
    if (!*item) {
      // What verified so far stays: the store writes it once the channel closes.
      if (co_await run.send(progress, state.counters().payload_bytes_read))
        (void)co_await run.finish();
      co_return Out(std::unexpect, GetError::decode(std::move(item->error())));
    }
    // A leaf needs no step here: its bytes are already at the end of the run.
    if (const auto* parent = std::get_if<verified_tree::VerifiedParent>(&**item))
      run.add(*parent);
    if (run.is_full()) {
      if (auto sent = co_await run.send(progress, state.counters().payload_bytes_read); !sent)
        co_return Out(std::unexpect, std::move(sent.error()));
    }
  }
  // Sends the last run, which usually has not reached the limit.
  if (auto sent = co_await run.send(progress, state.counters().payload_bytes_read); !sent)
    co_return Out(std::unexpect, std::move(sent.error()));
  // For a root, this wait comes before execute_get looks up child hashes through the store.
  if (auto stored = co_await run.finish(); !stored)
    co_return Out(std::unexpect, std::move(stored.error()));
  co_return Out(std::move(state).end());
}

// Runs one request from opening the stream to the Stats. Blobs are read strictly in stream order,
// and the first error ends the get; blobs imported before it are not undone here.
Task<std::expected<Stats, GetError>> execute_get(const Store& store,
                                                 ombrik::p2p::ConnectionPtr connection,
                                                 GetRequest request, ProgressSender progress,
                                                 std::optional<std::uint64_t> root_size) {
  using Out = std::expected<Stats, GetError>;
  // Copied before the request is moved into the first state; the child lookup needs it.
  const Hash root = request.hash;
  AtInitial initial(std::move(connection), std::move(request));
  auto connected = co_await std::move(initial).next();
  if (!connected)
    co_return Out(std::unexpect, GetError::initial_next(std::move(connected.error())));
  auto first = co_await std::move(*connected).next();
  if (!first)
    co_return Out(std::unexpect, GetError::connected_next(std::move(first.error())));

  // Setting `closing` ends the loop below; `after` holds the state that follows the latest blob.
  std::optional<AtClosing> closing;
  std::optional<std::variant<AtStartChild, AtClosing>> after;
  std::optional<LazyHashSeq> children;
  // `root_size` is checked against the root alone; children are read without an expected size.
  if (auto* at_root = std::get_if<AtStartRoot>(&*first)) {
    auto blob =
        co_await get_blob_into_store(std::move(*at_root).next(), store, progress, root_size);
    if (!blob)
      co_return Out(std::unexpect, std::move(blob.error()));
    after.emplace(std::move(*blob).next());
  } else if (auto* at_child = std::get_if<AtStartChild>(&*first)) {
    // The request skips the root, so its hashes have to come from what the store already holds.
    after.emplace(std::move(*at_child));
  } else {
    closing.emplace(std::move(std::get<AtClosing>(*first)));
  }

  while (!closing) {
    if (auto* done = std::get_if<AtClosing>(&*after)) {
      closing.emplace(std::move(*done));
      break;
    }
    // Refers into `after`, so it must not be used once `after` is replaced at the end of the
    // round.
    AtStartChild& at_child = std::get<AtStartChild>(*after);
    // Built when the first child is reached, which is after a requested root has been imported.
    if (!children)
      children.emplace(store, root);
    // offset() is at least 1, so this cannot wrap.
    const std::uint64_t position = at_child.offset() - 1;
    auto child = co_await children->child(position);
    if (!child) {
      // Content that is not a valid hash sequence is reported as a bad request; other lookup
      // errors count as local failures.
      if (child.error().kind() == LazyHashSeqError::Kind::InvalidHashSeq)
        co_return Out(std::unexpect, GetError::bad_request(ombrik::Error(child.error().text())));
      co_return Out(std::unexpect, GetError::local_failure(ombrik::Error(child.error().text())));
    }
    // The sequence has no child at this position, which is how a request open towards later blobs
    // comes to its end.
    if (!*child) {
      closing.emplace(std::move(at_child).finish());
      break;
    }
    remote_log().trace("getting child {} {}", position, (*child)->short_hex());
    auto blob = co_await get_blob_into_store(std::move(at_child).next(**child), store, progress);
    if (!blob)
      co_return Out(std::unexpect, std::move(blob.error()));
    after.emplace(std::move(*blob).next());
  }

  auto stats = co_await std::move(*closing).next();
  if (!stats)
    co_return Out(std::unexpect, GetError::at_closing_next(std::move(stats.error())));
  remote_log().trace("get hash seq done stats={}", stats->debug());
  co_return Out(std::move(*stats));
}

// Only pairs the operation with its progress receiver. No item arrives until the caller runs the
// operation.
Fetch remote_fetch_task(Store store, ombrik::p2p::ConnectionPtr connection, HashAndFormat content,
                        std::optional<std::uint64_t> root_size) {
  auto [tx, rx] = ombrik::async::channel<FetchProgressItem>(kProgressCapacity);
  return Fetch{
      run_fetch(std::move(store), std::move(connection), content, root_size, std::move(tx)),
      std::move(rx)};
}

// Fetches a single blob with no children; a given `size` must equal the size the provider claims.
Fetch remote_get_begin(Store store, ombrik::p2p::ConnectionPtr connection, const Hash& hash,
                       std::optional<std::uint64_t> size) {
  return remote_fetch_task(std::move(store), std::move(connection), HashAndFormat::raw(hash), size);
}

Task<std::optional<FetchProgressItem>> FetchProgressStream::next() {
  // The operation is moved out of the fetch, so it can be spawned only once; later calls just
  // receive. It runs on the executor of the first caller.
  if (!started_) {
    started_ = true;
    auto executor = co_await boost::asio::this_coro::executor;
    running_ = std::make_unique<ombrik::async::TaskSet<>>(executor);
    running_->spawn(std::move(fetch_.operation));
  }
  co_return co_await fetch_.progress.recv();
}

FetchProgressStream remote_progress_stream(Fetch fetch) {
  return FetchProgressStream(std::move(fetch));
}

}  // namespace ovra_blobs::get
