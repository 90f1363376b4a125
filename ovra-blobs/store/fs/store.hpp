// The file store: load_store opens a store folder and starts it on a runtime of its own.
//
//   root/blobs.db   the metadata database
//   root/data/      the per-hash files (per_hash_files.hpp)
//   root/temp/      imports in progress; emptied at every start
//
//   auto options = options_new(root);
//   options.collector = CollectorOptions{std::chrono::seconds(300)};
//   auto store = co_await load_store(root / "blobs.db", options);   // from a task
//   ...
//   // Dropping the last Store ends the store: its workers persist, its tasks finish, its
//   // runtime stops in the background; store->closed() says when the folder is free again.
//
// The store actor is the one task that owns the store's mutable state: it forwards metadata
// requests to the metadata actor, answers temp-tag requests itself, starts tasks for imports and
// listings, and routes per-hash commands to the workers of their hashes. Its worker threads are
// named "ovra-blob-store-{n}" (Linux keeps the first 15 bytes; the full name is logged), n
// counted across the process. Log events: target ovra_blobs::store::fs.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "ovra-blobs/api/store.hpp"
#include "ovra-blobs/store/fs/meta/errors.hpp"
#include "ovra-blobs/store/fs/options.hpp"

namespace ovra_blobs {

// Why a store could not be opened: a folder that could not be made (its I/O error), the
// runtime that could not be built, or the metadata database (the metadata actor's error).
class StoreOpenError {
 public:
  explicit StoreOpenError(IoError io) : value_(std::move(io)) {}
  explicit StoreOpenError(ActorError actor) : value_(std::move(actor)) {}

  const IoError* io() const { return std::get_if<IoError>(&value_); }
  const ActorError* actor() const { return std::get_if<ActorError>(&value_); }
  std::string text() const;

 private:
  std::variant<IoError, ActorError> value_;
};

// Opens the store whose database is `db_path` with `options` (options_new gives the defaults):
// builds its runtime, makes the data, temp and database folders, opens (and when needed checks)
// the database, empties the temp folder, starts the metadata actor, the store actor and, when
// `options.collector` is set, the garbage collector. To be awaited from a task of another
// runtime; on failure the store's runtime is shut down again.
ombrik::async::Task<std::expected<Store, StoreOpenError>> load_store(std::filesystem::path db_path,
                                                                     StoreOptions options);

// clean_temp_dir: removes every regular file in `temp_dir`, leaving folders; a folder that
// cannot be listed logs the warning "failed to read directory {}: {}", a file that cannot be
// removed "failed to remove file {}: {}". Never fails. Blocks.
void clean_temp_dir(const std::filesystem::path& temp_dir);

}  // namespace ovra_blobs
