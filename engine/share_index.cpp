#include "engine/share_index.hpp"

#include <span>
#include <utility>

#include "engine/fs.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/leb128.hpp"
#include "platform/blake3/blake3.hpp"
#include "proto/response.hpp"

namespace ombrik::engine {

namespace {

// The bytes proto::encode_entry gives `entry`: its name as a text, one byte for is_dir, then
// the two varints of its version.
std::uint64_t encoded_entry_size(const proto::Entry& entry) {
  return leb128::encoded_size(entry.name.size()) + entry.name.size() + 1 +
         leb128::encoded_size(entry.version.size) + leb128::encoded_size(entry.version.mtime_ns);
}

// How many of `entries`, from the front, fit in an entry list of at most `cap` bytes.
std::size_t entries_within(std::span<const proto::Entry> entries, std::uint64_t cap) {
  std::uint64_t body = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    body += encoded_entry_size(entries[i]);
    if (leb128::encoded_size(i + 1) + body > cap)
      return i;
  }
  return entries.size();
}

}  // namespace

Result<ShareIndex> build_share_index(const std::filesystem::path& folder,
                                     const IndexLimits& limits) {
  auto root = open_share_root(folder.string());
  if (!root)
    return fail(root.error().text);
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  auto walked = walk_share(**root, "", "", limits.entries, deadline);
  if (!walked)
    return fail(walked.error().text);

  std::span<const proto::Entry> entries = walked->entries;
  bool complete = walked->complete;
  const std::size_t kept = entries_within(entries, limits.bytes);
  if (kept < entries.size()) {
    entries = entries.first(kept);
    complete = false;
  }
  auto data = std::make_shared<const std::vector<std::uint8_t>>(proto::encode_entry_list(entries));

  ShareIndex index;
  index.built_at = std::chrono::steady_clock::now();
  index.folder = folder;
  index.hash = blake3::hash(*data);
  index.data = std::move(data);
  index.complete = complete;
  return index;
}

namespace {

// The cached index of `share_id` while it serves `folder` and is no older than `max_age`; the
// caller holds cache.mu.
std::optional<ShareIndex> cached_index(const IndexCache& cache, const std::string& share_id,
                                       const std::filesystem::path& folder,
                                       std::chrono::seconds max_age) {
  auto it = cache.indexes.find(share_id);
  if (it == cache.indexes.end())
    return std::nullopt;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - it->second.built_at);
  if (age <= max_age && it->second.folder == folder)
    return it->second;
  return std::nullopt;
}

// One task's use of the build entry of a share; the last use removes the entry.
class BuildUse {
 public:
  BuildUse(IndexCache& cache, std::string share_id, std::shared_ptr<IndexCache::Build> build)
      : cache_(cache), share_id_(std::move(share_id)), build_(std::move(build)) {}
  BuildUse(const BuildUse&) = delete;
  BuildUse& operator=(const BuildUse&) = delete;
  ~BuildUse() {
    std::lock_guard lock(cache_.mu);
    if (--build_->users > 0)
      return;
    auto it = cache_.builds.find(share_id_);
    if (it != cache_.builds.end() && it->second == build_)
      cache_.builds.erase(it);
  }

 private:
  IndexCache& cache_;
  std::string share_id_;
  std::shared_ptr<IndexCache::Build> build_;
};

}  // namespace

async::Task<Result<ShareIndex>> current_share_index(IndexCache& cache, std::string share_id,
                                                    std::filesystem::path folder,
                                                    IndexLimits limits,
                                                    std::chrono::seconds max_age) {
  std::shared_ptr<IndexCache::Build> build;
  {
    std::lock_guard lock(cache.mu);
    if (auto hit = cached_index(cache, share_id, folder, max_age))
      co_return std::move(*hit);
    auto& entry = cache.builds[share_id];
    if (!entry)
      entry = std::make_shared<IndexCache::Build>();
    ++entry->users;
    build = entry;
  }
  BuildUse use(cache, share_id, build);
  auto building = co_await build->lock.lock();
  {
    // The build that held the lock meanwhile may have made the index asked for.
    std::lock_guard lock(cache.mu);
    if (auto hit = cached_index(cache, share_id, folder, max_age))
      co_return std::move(*hit);
  }
  auto work = [folder, limits] { return build_share_index(folder, limits); };
  auto built = co_await async::spawn_blocking(std::move(work));
  if (!built)
    co_return fail("background task failed", Error(built.error().text()));
  if (!*built)
    co_return std::unexpected(built->error());
  std::lock_guard lock(cache.mu);
  cache.indexes.insert_or_assign(share_id, **built);
  co_return std::move(**built);
}

void forget_share_indexes(IndexCache& cache, const std::set<std::string>& share_ids) {
  std::lock_guard lock(cache.mu);
  std::erase_if(cache.indexes, [&](const auto& entry) { return !share_ids.contains(entry.first); });
}

}  // namespace ombrik::engine
