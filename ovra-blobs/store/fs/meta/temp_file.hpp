// The guard that owns one temporary file of an import (a fresh name in the temp folder,
// temp_file_path) until the file is moved to its final place; a guard released while it still
// holds its path removes the file, so nothing of a failed, abandoned or cancelled import stays.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "ovra-blobs/store/fs/meta/errors.hpp"

namespace ovra_blobs {

class TempFileGuard {
 public:
  // Owns `path` (the file need not exist yet).
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& other) noexcept : path_(std::exchange(other.path_, std::nullopt)) {}
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  // Removes the file while the guard holds its path; a failure (the file is already gone, say)
  // is ignored.
  ~TempFileGuard();

  // Whether the guard still owns its file.
  bool holds_path() const { return path_.has_value(); }
  // The path, to open, write or sync the file through. A guard that has given its path up
  // stops the process with "temp path already persisted".
  const std::filesystem::path& path() const;
  // Renames the file to `target`, replacing a file there, and returns the rename's result. The
  // guard is consumed either way: after a failed rename its release removes the file.
  IoResult<void> persist(const std::filesystem::path& target) &&;
  // Gives the path up and leaves the file where it is.
  std::filesystem::path take() &&;

  // "TempFileGuard(\"/path\")", or "TempFileGuard(None)" once given up.
  std::string debug() const;

 private:
  void remove_now();
  std::optional<std::filesystem::path> path_;
};

}  // namespace ovra_blobs
