/*
 * Turns a hash and a part into the path of a file in the data folder, and makes random names for
 * the temp folder. The per-part functions go through part_file_path, so the suffix table below is
 * the one place that ties a part to its name on disk. Nothing here touches the disk.
 */
#include "ovra-blobs/store/fs/meta/file_names.hpp"

#include "platform/base/hex.hpp"
#include "platform/base/random.hpp"

namespace ovra_blobs {

// Bitfield leaves the switch and shares the final return, which also catches values outside the
// enumerators: kNoFilePart cast to FilePart would read as "Bitfield", so callers must sort it out
// first.
const char* file_part_name(FilePart part) {
  switch (part) {
    case FilePart::Outboard:
      return "Outboard";
    case FilePart::Data:
      return "Data";
    case FilePart::Sizes:
      return "Sizes";
    case FilePart::Bitfield:
      break;
  }
  return "Bitfield";
}

namespace {
// Changing a suffix makes files already stored under the old name unreachable.
const char* suffix(FilePart part) {
  switch (part) {
    case FilePart::Outboard:
      return ".outboard4";
    case FilePart::Data:
      return ".data";
    case FilePart::Sizes:
      return ".sizes4";
    case FilePart::Bitfield:
      break;
  }
  return ".bitfield";
}
}  // namespace

std::filesystem::path part_file_path(const StorePaths& paths, const Hash& hash, FilePart part) {
  return paths.data_dir / (hash.to_hex() + suffix(part));
}

std::filesystem::path data_file_path(const StorePaths& paths, const Hash& hash) {
  return part_file_path(paths, hash, FilePart::Data);
}
std::filesystem::path outboard_file_path(const StorePaths& paths, const Hash& hash) {
  return part_file_path(paths, hash, FilePart::Outboard);
}
std::filesystem::path sizes_file_path(const StorePaths& paths, const Hash& hash) {
  return part_file_path(paths, hash, FilePart::Sizes);
}
std::filesystem::path bitfield_file_path(const StorePaths& paths, const Hash& hash) {
  return part_file_path(paths, hash, FilePart::Bitfield);
}

std::string temp_file_name() {
  // 32 characters from the 16 bytes plus 5 for ".temp" give a name of 37.
  return ombrik::to_hex(ombrik::random_array<16>()) + ".temp";
}

std::filesystem::path temp_file_path(const StorePaths& paths) {
  return paths.temp_dir / temp_file_name();
}

}  // namespace ovra_blobs
