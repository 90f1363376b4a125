// The one way every state file is written: whole, to a temporary file beside it, flushed and
// synced, then renamed over the target, and the folder synced (on the first save into a folder
// in this process, its parent too, since the folder itself may be new). Readers see either the
// old file or the new one, never a part. Every state file is this user's alone (mode 0600): the
// files of the data folder hold chats, invitations and keys.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "platform/base/error.hpp"

namespace ombrik {

struct StateFileOptions {
  // Marks a file holding a secret. Every state file gets mode 0600 whatever this says.
  bool secret = false;
};

// A failed save. in_place() marks the one failure that comes after the rename, the sync of the
// folder: the new content is then what every reader sees, but whether it survives a power cut is
// not known (the old file may come back). After any other failure the old file is as it was.
class StateFileError : public Error {
 public:
  StateFileError(Error error, bool in_place) : Error(std::move(error)), in_place_(in_place) {}
  bool in_place() const noexcept { return in_place_; }

 private:
  bool in_place_;
};

// Converts to Result<> for callers that only pass the error on.
using StateFileResult = std::expected<void, StateFileError>;

// Writes `contents` to `path` through the sibling temporary file named `temp_name` (a file name,
// not a path), replacing any left there. Fails as StateFileError (see above), with the system's
// error first and what was being done as its cause. A failure while the temporary file is
// written removes it; after a failed rename it stays, the only copy of the new content. Callers
// that can race on one file serialise their saves.
StateFileResult save_state_file(const std::filesystem::path& path, std::string_view temp_name,
                                std::span<const std::uint8_t> contents,
                                StateFileOptions options = {});

inline StateFileResult save_state_file(const std::filesystem::path& path,
                                       std::string_view temp_name, std::string_view contents,
                                       StateFileOptions options = {}) {
  return save_state_file(
      path, temp_name,
      std::span(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()), options);
}

// Syncs the folder `dir`, so that a rename or a creation inside it survives a crash.
Result<> sync_folder(const std::filesystem::path& dir);

}  // namespace ombrik
