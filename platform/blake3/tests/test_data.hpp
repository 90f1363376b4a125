// Deterministic test inputs and a bridge to the reference hashing tool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/tests/temp_dir.hpp"

namespace blake3::testing {

using ombrik::testing::TempDir;

// Bytes from a fixed pseudo-random sequence, different for each seed.
inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint64_t seed = 1) {
  std::vector<std::uint8_t> out(size);
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs `command` in a shell and returns what it printed, or nothing when it failed.
inline std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return std::nullopt;
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0)
    out.append(buf, n);
  if (pclose(pipe) != 0)
    return std::nullopt;
  return out;
}

// The hex digests the reference tool prints for each file, in order (one process for all).
inline std::optional<std::vector<std::string>> reference_hashes(
    const std::vector<std::filesystem::path>& files, const std::string& options = "") {
  std::string command = "b3sum --no-names " + options;
  for (const auto& f : files)
    command += " '" + f.string() + "'";
  auto out = run_command(command);
  if (!out)
    return std::nullopt;
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out->size()) {
    std::size_t end = out->find('\n', pos);
    if (end == std::string::npos)
      end = out->size();
    lines.push_back(out->substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace blake3::testing
