// The blob service: the blob store and the engine's index of what it keeps there for the family
// groups ("blobs.json", blob_index.hpp), the hashing of shared files into the store, and the
// admission and reporting of the transfers that the blob provider serves over kBlobsAlpn.
//
// Admission: a connection only from a computer that is a member of one of this computer's
// family groups; a get request only for ranges of one blob that the index says the member may
// have (a current record of a share visible to it, or a kept copy for one of its groups). Every
// admitted transfer shows in the activity feed while it runs, and a completed one is recorded
// as sent.
//
// Log events: target ombrik_engine::blobs (ombrik_engine::family for the tag deletions of the
// prunes at open and after a download's record).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/activity.hpp"
#include "engine/blob_index.hpp"
#include "ovra-blobs/api/store.hpp"
#include "ovra-blobs/provider/provider.hpp"
#include "ovra-blobs/store/fs/options.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/error.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/p2p/connection.hpp"
#include "platform/p2p/router.hpp"

namespace ombrik::engine {

inline constexpr std::string_view kBlobsLogTarget = "ombrik_engine::blobs";
inline constexpr std::string_view kFamilyLogTarget = "ombrik_engine::family";

// What the index says of a file's content: its hash and size and the family groups it goes with.
struct BlobAnswer {
  ovra_blobs::Hash hash;
  std::uint64_t size = 0;
  std::vector<std::string> groups;
  bool operator==(const BlobAnswer&) const = default;
};

// The blob service of one running engine, shared by the family handler, the provider's event
// task and the application's downloads. Every call is safe from any thread; those that read
// files or the registry block, and tasks run them on the blocking pool.
class Blobs {
 public:
  Blobs(ovra_blobs::Store store, std::filesystem::path data_dir, std::vector<blobs::Item> items,
        bool index_damaged);

  const ovra_blobs::Store& store() const { return store_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // data_dir/"blobs"/"blobs.json".
  std::filesystem::path index_path() const;

  // The index under its lock, for the downloads that change records in place.
  class Locked {
   public:
    std::vector<blobs::Item>& items() { return blobs_->items_; }
    // Writes the index file (save_blob_index); a failure is logged as a warning "liste des blobs
    // : {}" and the list keeps its content.
    void save() { blobs_->save_locked(); }

   private:
    friend class Blobs;
    explicit Locked(Blobs& blobs) : lock_(blobs.mu_), blobs_(&blobs) {}
    std::unique_lock<std::mutex> lock_;
    Blobs* blobs_;
  };
  Locked lock() { return Locked(*this); }

  // Sorts the index by use, drops the stale, the expired and all but the newest 500 records,
  // saves it and then deletes the dropped records' tags from the store one by one (a failure is
  // logged under `log_target` as "étiquette {} : {}").
  async::Task<void> prune(std::uint64_t now, std::string_view log_target = kBlobsLogTarget);
  // Replaces any record with the same tag by `item`, appended, then prunes with the time now.
  async::Task<void> record_item(blobs::Item item, std::string_view log_target = kBlobsLogTarget);

  // The first current record of an own file with this path and version; marks its hash used.
  std::optional<BlobAnswer> find_own_blob(std::string_view path, const proto::Version& version);
  // The first current record of `owner`'s file with this path and version that `member` may
  // have, under the registry as it is on disk (none when it cannot be read).
  std::optional<BlobAnswer> find_kept_blob(std::string_view owner, std::string_view path,
                                           const proto::Version& version, std::string_view member);
  // Some current record of `hash` is visible to `member` (false when the registry cannot be
  // read); when so, its records are marked used.
  bool may_serve_blob(const ovra_blobs::Hash& hash, std::string_view member);
  // `used` of every record of `hash` becomes now; the index is saved.
  void touch_blob(const ovra_blobs::Hash& hash);
  // The path in its share of the first record of `hash`; empty when none has it.
  std::string blob_relative_path(const ovra_blobs::Hash& hash);

 private:
  // Needs mu_.
  void save_locked();

  const ovra_blobs::Store store_;
  const std::filesystem::path data_dir_;
  std::mutex mu_;
  std::vector<blobs::Item> items_;
  // The file at index_path() could not be read and is still to be moved aside: no save may
  // replace it until it is.
  bool index_damaged_;
};

using BlobsPtr = std::shared_ptr<Blobs>;

// Reads the index of data_dir/"blobs" (missing: empty; unreadable or invalid: moved aside to
// "blobs.json.bad" with a warning, and empty), builds the service over `store` (a store opened
// on that folder) and prunes it with the time now.
async::Task<BlobsPtr> open_blobs_with(ovra_blobs::Store store, std::filesystem::path data_dir);
// Creates data_dir/"blobs", opens the store there with its default options (and, when given,
// its garbage collector) and goes on as open_blobs_with. Fails when the folder or the store
// cannot be made.
async::Task<Result<BlobsPtr>> open_blobs(
    std::filesystem::path data_dir,
    std::optional<ovra_blobs::CollectorOptions> collector = std::nullopt);

// A shared file to hash: opened beneath its share's folder, with the version it had then.
struct FileToHash {
  UniqueFd fd;
  std::filesystem::path path;  // where it lies, recorded for the store to read it in place
  proto::Version opened;
};

inline constexpr std::string_view kFileChanged = "file changed on the owner's computer";

// Imports the file into the store (copied when `copy`, else referenced in place where the store
// can), refuses it with kFileChanged when its size or modification time changed during the
// import, tags the content with a fresh name (holding the import's temporary protection until
// the tag is set), records it under `key` at `version` with `groups` and answers the hash, the
// size and the groups. A failure makes no record.
async::Task<Result<BlobAnswer>> hash_file(BlobsPtr blobs, FileToHash file, std::string key,
                                          proto::Version version, std::vector<std::string> groups,
                                          bool copy);

// The codes of the families through which `share` reaches `node`, in registry order: those
// that list it and that the share admits (every family when its groups are empty).
std::vector<std::string> blob_groups(const Registry& registry, std::string_view node,
                                     const Share& share);

// The mask under which the engine's provider runs: connections intercepted, gets intercepted
// with their updates, get-many, push and observe disabled, no throttling (02 04 05 05 03 00).
ovra_blobs::provider::events::EventMask blobs_event_mask();

// The provider over the store of `blobs`, answering to blob_events_task, which it starts on
// `executor`. Called once per engine start.
ovra_blobs::provider::BlobsProtocol blobs_protocol(
    BlobsPtr blobs, ActivityPtr activity, async::Executor executor,
    ovra_blobs::provider::ProviderOptions options = {});

// Admits connections of members and gets that the index allows, one message at a time, and
// starts a blob_transfer_task for each admitted get; ends when the provider drops its sender.
async::Task<void> blob_events_task(
    async::Receiver<ovra_blobs::provider::events::ProviderMessage> events, BlobsPtr blobs,
    ActivityPtr activity);

// Shows one admitted transfer in the activity feed: `member` as a connected family peer, the
// file `path` while it is sent (from each Started, of its size), the bytes as the progress
// reaches them (from offset 0), and the file as sent on Completed.
async::Task<void> blob_transfer_task(std::string member, std::string path, ActivityPtr activity,
                                     ovra_blobs::provider::events::UpdateReceiver updates);

// The protocol handler registered for kBlobsAlpn: the provider's accept, nothing else.
class Provider final : public p2p::ProtocolHandler {
 public:
  explicit Provider(ovra_blobs::provider::BlobsProtocol protocol)
      : protocol_(std::move(protocol)) {}
  async::Task<void> accept(p2p::ConnectionPtr connection) override;
  // "Provider(BlobsProtocol { inner: ... })".
  std::string debug() const;

 private:
  ovra_blobs::provider::BlobsProtocol protocol_;
};

inline constexpr std::chrono::milliseconds kBlobsConnectTimeout{10'000};
inline constexpr std::string_view kBlobsConnectTimedOut = "connection attempt timed out";

// A connection to `addr` for kBlobsAlpn, or the endpoint's failure, or kBlobsConnectTimedOut
// once `timeout` passed first (the attempt is then abandoned).
async::Task<Result<p2p::ConnectionPtr>> connect_blobs_peer(
    p2p::EndpointPtr endpoint, p2p::NodeAddr addr,
    std::chrono::milliseconds timeout = kBlobsConnectTimeout);

}  // namespace ombrik::engine
