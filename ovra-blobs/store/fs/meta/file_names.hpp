// Where the store's files lie: the per-hash files of the data folder, named by the hash's 64
// hexadecimal characters and a suffix, and the fresh names of temporary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ovra-blobs/api/hash.hpp"

namespace ovra_blobs {

// The store's two folders under its root: "data" for the per-hash files, "temp" for imports in
// progress.
struct StorePaths {
  std::filesystem::path data_dir;
  std::filesystem::path temp_dir;

  // root / "data" and root / "temp".
  static StorePaths under(const std::filesystem::path& root) {
    return {root / "data", root / "temp"};
  }
};

// One of the four per-hash files; the value is the byte that names it in part lists, where 0xFF
// stands for none.
enum class FilePart : std::uint8_t {
  Outboard = 0,  // ".outboard4": the outboard
  Data = 1,      // ".data": the blob's bytes
  Sizes = 2,     // ".sizes4": the size records of a partial blob
  Bitfield = 3,  // ".bitfield": the saved bitfield of a partial blob
};
inline constexpr std::uint8_t kNoFilePart = 0xFF;

// "Outboard", "Data", "Sizes", "Bitfield": how log texts name a part.
const char* file_part_name(FilePart part);

// data_dir / (hash hex + ".data"), ".outboard4", ".sizes4", ".bitfield".
std::filesystem::path data_file_path(const StorePaths& paths, const Hash& hash);
std::filesystem::path outboard_file_path(const StorePaths& paths, const Hash& hash);
std::filesystem::path sizes_file_path(const StorePaths& paths, const Hash& hash);
std::filesystem::path bitfield_file_path(const StorePaths& paths, const Hash& hash);
std::filesystem::path part_file_path(const StorePaths& paths, const Hash& hash, FilePart part);

// 16 bytes of the secure random source as 32 lowercase hexadecimal characters, then ".temp": a
// new name for every call, used without checking whether it exists.
std::string temp_file_name();
// temp_dir / temp_file_name().
std::filesystem::path temp_file_path(const StorePaths& paths);

}  // namespace ovra_blobs
