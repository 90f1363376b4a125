// The family client's shared state (FamilyState), built once at start from the data folder, and
// the files it owns there: the group file "family" (the groups this computer belongs to, with
// their keys) and the listing cache "family-cache/{node id}/{share id}.json".
//
// Locks: each guarded collection has its own mutex, held only for short in-memory work (and,
// for `downloads`, the queue save). Nested locks are taken in this order: groups, listings,
// online, connections, downloads, cancel_requests. No lock is held across a co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/family/clock.hpp"
#include "desktop/records/family_store.hpp"
#include "engine/chat.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"

namespace ombrik::engine {
class Blobs;
}

namespace ombrik::desktop::family {

inline constexpr std::string_view kFamilyFile = "family";
inline constexpr std::string_view kQueueFile = "family-queue.json";
inline constexpr std::string_view kCacheFolder = "family-cache";

// The family client's periods and limits, as parameters so that tests run them short.
struct FamilyOptions {
  std::chrono::milliseconds tick{120'000};          // between two sync cycles without a wake
  std::uint64_t directory_refresh_secs = 300;       // member lists fetched at most this often
  std::uint64_t listing_refresh_secs = 900;         // each member's listings at most this often
  std::chrono::milliseconds chat_retry{30'000};     // between two chat delivery passes
  std::chrono::milliseconds connect_limit{10'000};  // one new member connection, probe included
  // After a member's connection was lost with its downloads unfinished, it is tried again this
  // long after, the delay doubled for each further try in a row that brought nothing, up to
  // `tick`.
  std::chrono::milliseconds lost_retry{1'000};
  // An exchange with a member that makes no progress for this long fails with "timeout" and
  // closes the connection.
  std::chrono::milliseconds stall_limit{60'000};
  std::uint64_t refresh_trigger_gap_secs = 30;  // between two refreshes asked by unknown nodes
  // A member's Shares answer may name more shares than anyone keeps: the listing step takes
  // the first this many valid ones and leaves the rest aside with a warning.
  std::size_t shares_per_member = 256;
  // The most bytes that the listing files under "family-cache" hold together (the listings in
  // memory are of the same order); a listing that would pass it is refused with a warning.
  std::uint64_t listing_cache_limit = std::uint64_t{1} << 30;
};

// Where the family directory service is and the credential it requires for create, invite and
// remove. The credential is never logged or shown.
struct DirectorySettings {
  std::string base_url;  // the service's base address, without a trailing "/"
  std::string credential;
  std::chrono::milliseconds timeout{15'000};  // one request, connection included
};

struct FamilyConfig {
  FamilyOptions options;
  DirectorySettings directory;
  std::shared_ptr<const Clock> clock = system_clock();
};

// (member node id, share id)
using ListingKey = std::pair<std::string, std::string>;

class FamilyState {
 public:
  FamilyState(std::filesystem::path data_dir, std::shared_ptr<engine::ChatStore> chat,
              FamilyConfig config)
      : data_dir(std::move(data_dir)),
        chat(std::move(chat)),
        options(config.options),
        directory(std::move(config.directory)),
        clock(std::move(config.clock)) {}
  FamilyState(const FamilyState&) = delete;
  FamilyState& operator=(const FamilyState&) = delete;

  const std::filesystem::path data_dir;
  const std::shared_ptr<engine::ChatStore> chat;
  const FamilyOptions options;
  const DirectorySettings directory;
  const std::shared_ptr<const Clock> clock;

  std::uint64_t now() const { return clock->now_secs(); }

  // Held by each change of the groups ("family", then the registry's groups and what depends
  // on them), so that two changes never save over each other.
  std::mutex groups_mu;
  // Open connections to members, reused while alive.
  std::mutex connections_mu;
  std::map<std::string, p2p::ConnectionPtr> connections;
  // Whether the last attempt to reach each member succeeded.
  std::mutex online_mu;
  std::map<std::string, bool> online;
  // When each member's listings were last fetched whole.
  std::mutex last_sync_mu;
  std::map<std::string, std::uint64_t> last_sync;
  // The last listing received of each member share; the cache files hold the same records.
  std::mutex listings_mu;
  std::map<ListingKey, Cached> listings;
  // Under listings_mu too: the size of each listing's cache file, as last read or written (or
  // about to be written), and their sum, which stays within options.listing_cache_limit.
  std::map<ListingKey, std::uint64_t> listing_bytes;
  std::uint64_t listing_bytes_total = 0;
  // The download queue, in queue order.
  std::mutex downloads_mu;
  std::vector<Item> downloads;
  std::atomic<std::uint64_t> next_id{1};
  // Members that a download worker or a multi-source task serves now.
  std::mutex busy_mu;
  std::set<std::string> busy_members;
  // Running downloads whose cancellation was asked for.
  std::mutex cancel_mu;
  std::set<std::uint64_t> cancel_requests;
  // Members whose connection was lost with their downloads unfinished, while they are tried
  // again (member_connection.hpp): the tries in a row that brought nothing, and whether a wake
  // for the next try is on its way; and how many times each member's program was seen
  // connecting to this computer. Taken with no other lock held.
  struct LostMember {
    unsigned tries = 0;
    bool pending = false;
  };
  std::mutex lost_mu;
  std::map<std::string, LostMember> lost_members;
  std::map<std::string, std::uint64_t> arrivals;
  // The last chat delivery error of each member.
  std::mutex chat_errors_mu;
  std::map<std::string, std::string> chat_errors;

  Wake wake;  // wakes the supervisor
  std::atomic<std::uint64_t> last_directory_refresh{0};
  std::atomic<bool> refresh_requested{true};
  std::atomic<std::uint64_t> last_refresh_trigger{0};

  // This computer's node id, read from "host.key" on first success and kept: the key does not
  // change while the program runs. Empty while it cannot be read.
  std::string own_node() const;

  // The blob service once the engine launch opened the store; multi-source downloads run only
  // while it is set. Set once; later calls change nothing and answer false.
  std::shared_ptr<engine::Blobs> blobs() const;
  bool set_blobs(std::shared_ptr<engine::Blobs> blobs);
  // Lets go of the blob service for good, so that the store can end when the program does;
  // set_blobs then answers false.
  void drop_blobs();

 private:
  mutable std::mutex own_node_mu_;
  mutable std::string own_node_;
  mutable std::mutex blobs_mu_;
  std::shared_ptr<engine::Blobs> blobs_;
  bool blobs_dropped_ = false;
};

using FamilyStatePtr = std::shared_ptr<FamilyState>;

// A share id as a member may give it: 1 to 64 ASCII letters, digits, "-" or "_".
bool valid_share_id(std::string_view id);

// The state of `data_dir`: the queue of "family-queue.json" (running records back to waiting,
// next_id one above the largest id), the listings under "family-cache" and the chat store. Never
// fails: unreadable files give empty collections. Cache entries whose names are not a node id
// and a share id, and symbolic links, are passed over, and so, with a warning, are the listings
// past options.listing_cache_limit.
FamilyStatePtr load_family_state(const std::filesystem::path& data_dir, FamilyConfig config = {});

// The groups of "family": an array, else the older single object, else none. Never fails.
std::vector<Stored> load_family_file(const std::filesystem::path& data_dir);
// Writes "family" (mode 0600, through a 0600 "family.tmp", synced); an empty list removes the
// file instead (a failure to remove is ignored).
Result<> save_family_file(const std::filesystem::path& data_dir, const std::vector<Stored>& groups);

// data_dir/"family-cache"/node/(share + ".json"); none unless `node` is a node id text and
// `share` a valid share id. Creates nothing.
std::optional<std::filesystem::path> family_cache_path(const std::filesystem::path& data_dir,
                                                       std::string_view node,
                                                       std::string_view share);
// Creates the member's folder (refusing a symbolic link on the way) and writes the listing
// through its sibling with the extension "tmp".
Result<> save_cached_listing(const std::filesystem::path& path, const Cached& cached);

// Sets the cache bytes of `key` to `bytes` (none: the listing is gone) when the total stays
// within options.listing_cache_limit, or always with `force`; false, and nothing changed, when
// the limit refuses it. The caller holds listings_mu.
bool set_listing_bytes(FamilyState& family, const ListingKey& key,
                       std::optional<std::uint64_t> bytes, bool force = false);

// What a listing step stores for (node, share): the cache file of `cached`, written only when
// the cache stays within its limit, its bytes then counted. Refused by the limit: false, nothing
// written. A failed write takes the bytes back and gives the error.
Result<bool> store_cached_listing(FamilyState& family, const ListingKey& key, const Cached& cached);
// Removes the cache file of (node, share), when both ids check out and the folders on the way
// are real folders; failures are ignored.
void remove_cached_listing(const std::filesystem::path& data_dir, std::string_view node,
                           std::string_view share);
// Removes the whole "family-cache" folder (a symbolic link there only loses the link).
void remove_listing_cache(const std::filesystem::path& data_dir);

// The keys of `listings` whose node is not in `nodes`, in map order; every key for an empty set.
// The caller holds listings_mu.
std::vector<ListingKey> collect_orphan_listing_keys(const std::map<ListingKey, Cached>& listings,
                                                    const std::set<std::string>& nodes);

// Writes a state file through the sibling whose extension is replaced by "tmp" (or gains it),
// synced before the rename; `secret` files get mode 0600.
Result<> write_state_file(const std::filesystem::path& path, std::string_view contents,
                          bool secret = false);

// The whole content of a regular file, not through a symbolic link; none when it cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace ombrik::desktop::family
