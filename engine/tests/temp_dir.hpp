// A test's temporary folder (ombrik::testing::TempDir) and small helpers that fill it.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/tests/temp_dir.hpp"

namespace ombrik::engine::testing {

using ombrik::testing::TempDir;

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Bytes that differ from one position to the next, so that a misplaced chunk shows.
inline std::string pattern_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::string out(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Sets the modification time of `path` to `secs` seconds since 1970 (may be negative).
inline void set_mtime(const std::filesystem::path& path, long secs) {
  struct timeval times[2] = {{secs, 0}, {secs, 0}};
  ::utimes(path.c_str(), times);
}

}  // namespace ombrik::engine::testing
