// The options with which the file store is opened, and the garbage collector's settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "ovra-blobs/api/bitfield.hpp"
#include "ovra-blobs/api/hash.hpp"
#include "ovra-blobs/store/fs/meta/actor.hpp"
#include "ovra-blobs/store/fs/meta/file_names.hpp"
#include "platform/async/stream.hpp"

namespace ovra_blobs {

enum class ProtectVerdict : std::uint8_t {
  Continue = 0,
  Abort = 1,
};

// Called by a collection run between its mark and its sweep with the live set, to which it may
// add; Abort ends the run without deleting anything.
using ProtectCallback =
    std::function<ombrik::async::Task<ProtectVerdict>(std::unordered_set<Hash>& live)>;

struct CollectorOptions {
  // The pause before every run.
  std::chrono::steady_clock::duration interval = std::chrono::seconds(300);
  ProtectCallback protect;  // may be empty
};

// Points at which tests look in (the crash tests stop the process there). Each is called on the
// thread doing the work, at the place its comment names.
struct StoreHooks {
  // finish_import, on the blocking pool: "moving data" before the data file's rename, "moving
  // outboard" before the outboard file's, "recorded" once the metadata has committed the entry.
  std::function<void(std::string_view step)> finish_import_step;
  // VerifiedFileHandle::write_batch, on the blocking pool, before a batch is written: the
  // announced size and the chunks of the batch's leaves.
  std::function<void(const Bitfield& batch)> write_batch_step;
};

struct StoreOptions {
  std::filesystem::path data_dir;  // per-hash files
  std::filesystem::path temp_dir;  // imports in progress; emptied at every start
  std::uint64_t read_batch_max = 10000;
  std::chrono::steady_clock::duration read_batch_time = std::chrono::seconds(1);
  std::uint64_t write_batch_max = 1000;
  std::chrono::steady_clock::duration write_batch_time = std::chrono::milliseconds(500);
  // Content of at most this many bytes is kept in the database instead of a data file.
  std::uint64_t inline_data_limit = 16384;
  // An outboard of at most this many bytes, (chunk groups - 1) x 64, is kept in the database.
  std::uint64_t inline_outboard_limit = 16384;
  // Files the store makes durable are synced (data before the rename that puts it in place, the
  // folder after), and the run record says so.
  bool sync_files = false;
  // When present, load_store starts the garbage collector with these settings.
  std::optional<CollectorOptions> collector;
  // Copy-on-write clones (FICLONE) for imports and exports of paths, where the file system
  // has them; benchmarks switch them off to measure the copy itself.
  bool clone_files = true;
  // Threads running the store runtime's tasks (the actors and the workers of each blob); 0 gives
  // one per hardware thread.
  std::size_t worker_threads = 0;
  // Threads of the store runtime's blocking pool, which runs every file access and hashing.
  std::size_t blocking_threads = 16;
  StoreHooks hooks;

  StorePaths paths() const { return {data_dir, temp_dir}; }
  MetaOptions meta_options() const;
};

// The defaults for a store folder: root/"data", root/"temp" and the values above.
StoreOptions options_new(const std::filesystem::path& root);

}  // namespace ovra_blobs
