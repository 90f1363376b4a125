// The share index: every visible file and folder of one share as one encoded entry list, with
// its BLAKE3 hash, so that a family member can browse the share while this computer is off and
// tell whether the copy it holds is still current. Indexes are built on demand and cached per
// share for ten minutes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/guest.hpp"
#include "platform/async/lock.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"

namespace ombrik::engine {

// What bounds one build.
struct IndexLimits {
  // The walk stops with `complete` false once it has this many entries.
  std::size_t entries = 200'000;
  // The encoded bytes never pass this size (the largest index a member accepts); entries that
  // would push them past it are left out and `complete` is false.
  std::uint64_t bytes = kMaxIndexSize;
  // The walk stops with `complete` false when a folder is due after this much time.
  std::chrono::seconds time{60};
};

// One built index. Copies share the bytes.
struct ShareIndex {
  std::filesystem::path folder;  // the share's folder it was built from
  std::chrono::steady_clock::time_point built_at;
  // The output of proto::encode_entry_list; names are paths below the share's folder, "/"
  // between components, sorted by their bytes when `complete`, in walk order otherwise.
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  std::array<std::uint8_t, 32> hash{};  // BLAKE3 of `data`
  bool complete = false;
};

// The indexes built by one family handler, by share id. Entries are replaced when stale and
// removed by forget_share_indexes.
struct IndexCache {
  // The one build of a share at a time: its lock is held while the build runs, and `users`
  // counts the tasks that hold or wait for it (the entry goes with the last).
  struct Build {
    async::Mutex<> lock;
    std::size_t users = 0;  // under IndexCache::mu
  };
  std::mutex mu;
  std::map<std::string, ShareIndex> indexes;
  std::map<std::string, std::shared_ptr<Build>> builds;
};

// How long a cached index is answered: while the whole seconds elapsed since its build are at
// most this many.
inline constexpr std::chrono::seconds kIndexMaxAge{599};

// Builds the index of the share folder `folder`. Blocks: asynchronous callers run it on the
// blocking pool. Fails with the error of opening the share's folder or of walking it.
Result<ShareIndex> build_share_index(const std::filesystem::path& folder,
                                     const IndexLimits& limits = {});

// The index of share `share_id` whose folder is now `folder`: the cached one while it is no
// older than `max_age` and was built from `folder`, else a new one built on the blocking pool
// and put in the cache. One build of a share runs at a time: the tasks that ask meanwhile wait
// for it and answer with its index (or, after a failure, build in turn). A failed build is
// returned and leaves the cache as it was. `cache` must outlive the task.
async::Task<Result<ShareIndex>> current_share_index(IndexCache& cache, std::string share_id,
                                                    std::filesystem::path folder,
                                                    IndexLimits limits = {},
                                                    std::chrono::seconds max_age = kIndexMaxAge);

// Frees the cached indexes of every share not in `share_ids` (the shares still offered to
// families). A build that runs on goes on; its index is cached when it ends.
void forget_share_indexes(IndexCache& cache, const std::set<std::string>& share_ids);

}  // namespace ombrik::engine
