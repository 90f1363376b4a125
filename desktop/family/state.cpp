/*
 * Loads the family client's state from the data folder and writes its group file and listing cache
 * back. Reads go through read_regular_file and turn a failure into an empty result, while writes
 * go through write_state_file and hand their error to the caller. Ids that members supply become
 * part of a path only in family_cache_path, after both have been checked. The size of the cache is
 * kept by set_listing_bytes, which the load and store_cached_listing both ask before they accept a
 * listing, with listings_mu held.
 */
#include "desktop/family/state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "platform/base/log.hpp"
#include "platform/base/state_file.hpp"
#include "platform/base/unique_fd.hpp"

namespace ombrik::desktop::family {

namespace fs = std::filesystem;

// The lock is held during the key read, so callers arriving together wait for one result; a failed
// read leaves the text empty and the next call tries again.
std::string FamilyState::own_node() const {
  std::lock_guard lock(own_node_mu_);
  if (own_node_.empty())
    if (auto key = engine::load_host_key(data_dir))
      own_node_ = key->node_id_text();
  return own_node_;
}

std::shared_ptr<engine::Blobs> FamilyState::blobs() const {
  std::lock_guard lock(blobs_mu_);
  return blobs_;
}

// A null pointer is refused without using up the single chance to set the service, and
// blobs_dropped_ keeps a late call from installing one after drop_blobs.
bool FamilyState::set_blobs(std::shared_ptr<engine::Blobs> blobs) {
  std::lock_guard lock(blobs_mu_);
  if (blobs_ || !blobs || blobs_dropped_)
    return false;
  blobs_ = std::move(blobs);
  return true;
}

// Only this reference is released: a caller that got a copy from blobs() keeps the service alive
// until it lets go of it.
void FamilyState::drop_blobs() {
  std::lock_guard lock(blobs_mu_);
  blobs_.reset();
  blobs_dropped_ = true;
}

// With neither "." nor "/" allowed, an id cannot be ".." or add a path level when it is used as a
// file name.
bool valid_share_id(std::string_view id) {
  if (id.empty() || id.size() > 64)
    return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::optional<std::string> read_regular_file(const fs::path& path) {
  // O_NOFOLLOW refuses a link only in the last path component; links in the folders above are
  // still followed, so those need is_real_folder.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0)
    return std::nullopt;
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal may interrupt the read before it delivers anything, so it is tried again; another
      // error drops what was read, so that a partial file is not taken for a whole one.
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<> write_state_file(const fs::path& path, std::string_view contents, bool secret) {
  // "family-queue.json" goes through "family-queue.tmp", so two files of one folder whose names
  // differ only in their extension would share a temporary file.
  const std::string temp = fs::path(path.filename()).replace_extension("tmp").string();
  return save_state_file(path, temp, contents, StateFileOptions{.secret = secret});
}

namespace {

// symlink_status does not follow links, so a link to a folder answers false, as does a missing
// path.
bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  return !ec && fs::is_directory(status);
}

// The listings of one member folder, each file read as a Cached record, as long as the cache's
// limit lets them in.
void load_member_listings(FamilyState& family, const fs::path& folder, const std::string& node) {
  std::error_code ec;
  fs::directory_iterator files(folder, ec);
  if (ec)
    return;
  for (const auto& file : files) {
    std::error_code status_ec;
    // is_regular_file follows links, so the second test is the one that passes over a link to a
    // regular file.
    if (!file.is_regular_file(status_ec) || file.is_symlink(status_ec))
      continue;
    const std::string name = file.path().filename().string();
    // The share id is the name without its last extension; a name whose only dot leads counts
    // whole.
    auto dot = name.rfind('.');
    // "abc.json" gives "abc"; ".json" stays whole and "a.b.json" gives "a.b", both of which
    // valid_share_id then refuses for their dot.
    std::string share = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    if (!valid_share_id(share))
      continue;
    auto content = read_regular_file(file.path());
    if (!content)
      continue;
    auto cached = deserialize_cached(*content);
    if (!cached)
      continue;
    ListingKey key{node, std::move(share)};
    // The bytes are counted before the listing is kept, so a refused one leaves no trace in either
    // map. The loop goes on because a smaller file may still fit.
    if (!set_listing_bytes(family, key, content->size())) {
      log::logger("ombrik_desktop::family")
          ->warn("cache des listes : {} laissé de côté, le cache dépasserait {} octets",
                 file.path().string(), family.options.listing_cache_limit);
      continue;
    }
    family.listings.insert_or_assign(std::move(key), std::move(*cached));
  }
}

std::vector<Item> load_queue(const fs::path& data_dir) {
  auto content = read_regular_file(data_dir / kQueueFile);
  if (!content)
    return {};
  auto queue = deserialize_download_queue(*content);
  if (!queue)
    return {};
  return std::move(*queue);
}

}  // namespace

FamilyStatePtr load_family_state(const fs::path& data_dir, FamilyConfig config) {
  auto chat = engine::load_chat_messages(data_dir / engine::kChatFile);
  auto state = std::make_shared<FamilyState>(data_dir, std::move(chat), std::move(config));

  auto queue = load_queue(data_dir);
  std::uint64_t largest = 0;
  for (auto& item : queue) {
    // No worker survives from the previous run, so a record left running would have nobody working
    // on it.
    if (item.state == DownloadState::kRunning)
      item.state = DownloadState::kWaiting;
    largest = std::max(largest, item.id);
  }
  // Ids 3 and 7 give 8, and an empty queue gives 1.
  state->next_id = largest + 1;
  state->downloads = std::move(queue);

  const fs::path cache = data_dir / kCacheFolder;
  if (is_real_folder(cache)) {
    std::error_code ec;
    fs::directory_iterator members(cache, ec);
    if (!ec) {
      for (const auto& member : members) {
        const std::string node = member.path().filename().string();
        if (!engine::is_node_id_text(node) || !is_real_folder(member.path()))
          continue;
        // Nobody else holds the state yet; the lock keeps to the rule that set_listing_bytes runs
        // under listings_mu.
        std::lock_guard lock(state->listings_mu);
        load_member_listings(*state, member.path(), node);
      }
    }
  }
  return state;
}

std::vector<Stored> load_family_file(const fs::path& data_dir) {
  auto content = read_regular_file(data_dir / kFamilyFile);
  if (!content)
    return {};
  if (auto list = deserialize_stored_list(*content))
    return std::move(*list);
  if (auto one = deserialize_stored(*content))
    return {std::move(*one)};
  return {};
}

Result<> save_family_file(const fs::path& data_dir, const std::vector<Stored>& groups) {
  const fs::path path = data_dir / kFamilyFile;
  if (groups.empty()) {
    std::error_code ec;
    // remove answers true only when a file was there, so the folder is synced only after a real
    // change.
    if (fs::remove(path, ec))
      (void)sync_folder(data_dir);
    return {};
  }
  return write_state_file(path, serialize_stored_list(groups), /*secret=*/true);
}

std::optional<fs::path> family_cache_path(const fs::path& data_dir, std::string_view node,
                                          std::string_view share) {
  if (!engine::is_node_id_text(node) || !valid_share_id(share))
    return std::nullopt;
  return data_dir / kCacheFolder / std::string(node) / (std::string(share) + ".json");
}

namespace {

Result<> save_cached_text(const fs::path& path, std::string_view text) {
  const fs::path member = path.parent_path();
  const fs::path cache = member.parent_path();
  // The cache folder comes first because create_directory makes a single level. An existing folder
  // is no error to it, so the link check has to follow separately.
  for (const auto& folder : {cache, member}) {
    std::error_code ec;
    if (fs::create_directory(folder, ec); ec)
      return std::unexpected(Error::from_errno("creating " + folder.string(), ec.value()));
    if (!is_real_folder(folder))
      return fail("creating " + folder.string(), Error("not a folder"));
  }
  return write_state_file(path, text);
}

}  // namespace

Result<> save_cached_listing(const fs::path& path, const Cached& cached) {
  return save_cached_text(path, serialize_cached(cached));
}

bool set_listing_bytes(FamilyState& family, const ListingKey& key,
                       std::optional<std::uint64_t> bytes, bool force) {
  auto it = family.listing_bytes.find(key);
  const std::uint64_t old = it == family.listing_bytes.end() ? 0 : it->second;
  // The key's old size is taken out first, so that a replaced listing is not counted twice. With a
  // limit of 100, a total of 90 and an old size of 30, the others hold 60: a new size of 40 is
  // accepted and 41 refused.
  const std::uint64_t others = family.listing_bytes_total - old;
  // Testing the size alone first keeps the subtraction from wrapping below zero, and subtracting
  // instead of adding keeps the sum from overflowing.
  if (bytes && !force &&
      (*bytes > family.options.listing_cache_limit ||
       others > family.options.listing_cache_limit - *bytes))
    return false;
  if (bytes)
    family.listing_bytes[key] = *bytes;
  else if (it != family.listing_bytes.end())
    family.listing_bytes.erase(it);
  family.listing_bytes_total = others + bytes.value_or(0);
  return true;
}

Result<bool> store_cached_listing(FamilyState& family, const ListingKey& key,
                                  const Cached& cached) {
  auto path = family_cache_path(family.data_dir, key.first, key.second);
  if (!path)
    return fail("cache path");
  const std::string text = serialize_cached(cached);
  // Stays empty when the key had no bytes counted; the rollback then erases the entry instead of
  // restoring a size.
  std::optional<std::uint64_t> before;
  {
    std::lock_guard lock(family.listings_mu);
    if (auto it = family.listing_bytes.find(key); it != family.listing_bytes.end())
      before = it->second;
    // Counted before the write, so that two members' steps at once cannot both pass the limit.
    if (!set_listing_bytes(family, key, text.size()))
      return false;
  }
  // The write runs without the lock, so another member may take room meanwhile. With a limit of
  // 100, if this key shrinks from 80 to 20 and another adds 70, putting 80 back makes 150, which
  // only force lets through.
  if (auto saved = save_cached_text(*path, text); !saved) {
    std::lock_guard lock(family.listings_mu);
    set_listing_bytes(family, key, before, /*force=*/true);
    return std::unexpected(saved.error());
  }
  return true;
}

// Only the file goes: the entries in listings and listing_bytes stay until the caller removes
// them.
void remove_cached_listing(const fs::path& data_dir, std::string_view node,
                           std::string_view share) {
  auto path = family_cache_path(data_dir, node, share);
  if (!path || !is_real_folder(data_dir / kCacheFolder) || !is_real_folder(path->parent_path()))
    return;
  std::error_code ec;
  fs::remove(*path, ec);
}

void remove_listing_cache(const fs::path& data_dir) {
  std::error_code ec;
  // remove_all removes a symbolic link itself, never what it points to.
  fs::remove_all(data_dir / kCacheFolder, ec);
}

// The keys are copies, so the caller can erase from the map while going through them.
std::vector<ListingKey> collect_orphan_listing_keys(const std::map<ListingKey, Cached>& listings,
                                                    const std::set<std::string>& nodes) {
  std::vector<ListingKey> out;
  for (const auto& [key, cached] : listings)
    if (!nodes.contains(key.first))
      out.push_back(key);
  return out;
}

}  // namespace ombrik::desktop::family
