// The one way every state file is written: whole, to a temporary file beside it, flushed and
// synced, then renamed over the target, and the folder synced. Readers see either the old file
// or the new one, never a part.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "platform/base/error.hpp"

namespace ombrik {

struct StateFileOptions {
  // Files holding secrets are created with mode 0600 (others 0644, less the umask).
  bool secret = false;
};

// Writes `contents` to `path` through the sibling temporary file named `temp_name` (a file name,
// not a path). On failure the old file is left as it was and the temporary file is removed.
// Callers that can race on one file serialise their saves.
Result<> save_state_file(const std::filesystem::path& path, std::string_view temp_name,
                         std::span<const std::uint8_t> contents, StateFileOptions options = {});

inline Result<> save_state_file(const std::filesystem::path& path, std::string_view temp_name,
                                std::string_view contents, StateFileOptions options = {}) {
  return save_state_file(
      path, temp_name,
      std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()), options);
}

// Syncs the folder `dir`, so that a rename or a creation inside it survives a crash.
Result<> sync_folder(const std::filesystem::path& dir);

}  // namespace ombrik
