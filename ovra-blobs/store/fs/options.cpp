/*
 * Derives the metadata's batch limits and sync flag from the store's options, and the two store
 * folders from a root path; options not set here keep their defaults.
 */
#include "ovra-blobs/store/fs/options.hpp"

namespace ovra_blobs {

MetaOptions StoreOptions::meta_options() const {
  MetaOptions out;
  out.limits.read_commands = read_batch_max;
  out.limits.read_time = read_batch_time;
  out.limits.write_commands = write_batch_max;
  out.limits.write_time = write_batch_time;
  out.sync_files = sync_files;
  return out;
}

StoreOptions options_new(const std::filesystem::path& root) {
  StoreOptions out;
  out.data_dir = root / "data";
  out.temp_dir = root / "temp";
  return out;
}

}  // namespace ovra_blobs
