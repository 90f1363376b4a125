// Fetching content from a remote provider into the local store: what of a request the store
// holds already, the smaller request for what is missing, the fetch that runs the getter for it
// and hands every verified item to the store's import of its blob, and the stream of progress
// items through which the caller drives that fetch.
//
//   auto fetch = remote_get_begin(store, connection, hash, size);   // nothing happens yet
//   auto progress = remote_progress_stream(std::move(fetch));
//   while (auto item = co_await progress.next()) ...                // Progress..., Done | Error
//
// Log events: ovra_blobs::api::remote ("get blob", "getting child {} {}", "get hash seq done").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "ovra-blobs/api/store.hpp"
#include "ovra-blobs/get/get.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/task_set.hpp"

namespace ovra_blobs::get {

// What of one request the local store held when it was asked. A snapshot.
struct LocalInfo {
  std::shared_ptr<const GetRequest> request;
  Bitfield bitfield;  // the root's
  struct Children {
    std::map<std::uint64_t, Hash> hashes;  // child index -> hash, as the local root names it
    std::map<Hash, Bitfield> bitfields;    // child hash -> its bitfield
  };
  std::optional<Children> children;  // absent for a request of the root alone
};

// The local information of `content`: a Raw content is the request of the root alone, a HashSeq
// the request of the root and every child. Fails with the store's error.
Task<RequestResult<LocalInfo>> remote_local_info(const Store& store, HashAndFormat content);
// The store holds everything the request asks for.
bool local_info_is_complete(const LocalInfo& info);
// The requested bytes the store holds.
std::uint64_t local_info_local_bytes(const LocalInfo& info);
// The request for what is missing, for the same root.
GetRequest local_info_missing(const LocalInfo& info);

// Each range widened to whole chunk groups of 16 chunks, so that every group of the answer
// travels whole.
ChunkRangesSeq round_to_groups(const ChunkRangesSeq& ranges);

// The items of a fetch's progress: Progress before each run of verified items goes to the
// store, at most 256 KiB of payload apart (the request's payload_bytes_read so far, never going
// down), then Done or Error as the last one.
struct FetchProgressItem {
  struct Progress {
    std::uint64_t bytes = 0;
  };
  struct Done {
    Stats stats;
  };
  struct Error {
    GetError error;
  };
  std::variant<Progress, Done, Error> value;
};

// A fetch's progress channel holds this many items.
inline constexpr std::size_t kProgressCapacity = 64;
using ProgressSender = ombrik::async::Sender<FetchProgressItem>;

// The import channel of a blob of `size` bytes holds min(size / 16 KiB, 510) + 2 items: room
// for the getter to read on while the store writes what came before.
std::size_t import_channel_capacity(std::uint64_t size);

// A fetch not yet started: the operation, which does nothing until it is run, and the receiving
// end of its progress channel. Dropping it leaves no trace.
struct Fetch {
  Task<void> operation;
  ombrik::async::Receiver<FetchProgressItem> progress;
};

// The fetch of `content` from the provider at the other end of `connection`: the local
// information first (a store error is LocalFailure), nothing more when it is complete (Done
// with zero counters, no stream opened), else execute_get of what is missing, each range
// widened to whole groups. `root_size`, when given, is the root's size as the caller knows it:
// a provider that states another fails before anything is imported. The outcome is the last
// progress item.
Fetch remote_fetch_task(Store store, ombrik::p2p::ConnectionPtr connection, HashAndFormat content,
                        std::optional<std::uint64_t> root_size = std::nullopt);
// remote_fetch_task of the raw blob `hash`.
Fetch remote_get_begin(Store store, ombrik::p2p::ConnectionPtr connection, const Hash& hash,
                       std::optional<std::uint64_t> size = std::nullopt);

// Runs the getter for `request` over `connection`, importing each blob (get_blob_into_store)
// and reading the children's hashes from the local copy of the root. An invalid local sequence
// is BadRequest, a failing store LocalFailure.
Task<std::expected<Stats, GetError>> execute_get(const Store& store,
                                                 ombrik::p2p::ConnectionPtr connection,
                                                 GetRequest request, ProgressSender progress,
                                                 std::optional<std::uint64_t> root_size = {});

// One blob: its size header (not `expected_size` when that is given: AtBlobHeaderNext
// SizeMismatch; 0 only for the empty hash, else Decode LeafHashMismatch at chunk 0), then the
// verified items, a run at a time after a Progress into `progress` (a failure is LocalFailure),
// into the store's import of the blob (a channel the store dropped is StoreSend; the store's
// error LocalFailure): the parents of a run in their order, then its neighbouring leaves (up to
// 256 KiB) as one leaf. Nothing reaches the store before the first item has verified; after a
// fault, every item verified before it still does.
Task<std::expected<AtEndBlob, GetError>> get_blob_into_store(
    AtBlobHeader header, const Store& store, ProgressSender& progress,
    std::optional<std::uint64_t> expected_size = std::nullopt);

// The items of a running fetch, in order, while the caller reads them: the first next() starts
// the operation on the caller's runtime; dropping the stream abandons it.
class FetchProgressStream {
 public:
  explicit FetchProgressStream(Fetch fetch) : fetch_(std::move(fetch)) {}
  FetchProgressStream(FetchProgressStream&&) noexcept = default;

  // The next item; none once the fetch has ended and its items were read.
  Task<std::optional<FetchProgressItem>> next();

 private:
  Fetch fetch_;
  bool started_ = false;
  std::unique_ptr<ombrik::async::TaskSet<>> running_;
};

FetchProgressStream remote_progress_stream(Fetch fetch);

}  // namespace ovra_blobs::get
