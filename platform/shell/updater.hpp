// The updater: asks the signed update feed for a newer release, downloads its package into a
// private folder, checks the package's signature against the build's public key, and installs it
// by replacing the running executable.
//
// The feed answers 204 when there is no update, or a JSON object with "version", "notes",
// "pub_date" and either "platforms" (keyed "linux-{arch}-binary", then "linux-{arch}") or "url"
// and "signature" directly. "signature" is the base64 text of the package's signature file and
// the public key is the base64 text of its key file (Ed25519, with the key id checked).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace ombrik::shell {

struct UpdateSettings {
  std::string feed_url;    // https, or http on a loopback host
  std::string public_key;  // base64 of the key file; empty: no package is ever accepted
  std::string current_version;
  std::filesystem::path executable;  // the file that an installation replaces
  // Bounds of the package download.
  std::uint64_t max_package = 512ull * 1024 * 1024;
  std::chrono::milliseconds download_timeout{10 * 60 * 1000};
  std::chrono::milliseconds stall_timeout{60 * 1000};
  // Bounds of the feed request.
  std::chrono::milliseconds check_timeout{5 * 60 * 1000};
};

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// "1.2.10" > "1.2.9"; a pre-release ("1.3.0-rc.1") is older than its release. False when either
// text is not a version.
bool version_newer(std::string_view candidate, std::string_view current);

// The platform keys tried in order: "linux-{arch}-binary", then "linux-{arch}".
std::string platform_key(bool with_kind);

// Checks a signature file (`signature`: base64 of its text) against `public_key` (base64 of the
// key file) for the bytes of `file`. Fails with "invalid update public key", "invalid update
// signature", "the update was signed with another key (key id {hex})" or "the update's
// signature does not match".
Result<> verify_signature(const std::filesystem::path& file, std::string_view signature,
                          std::string_view public_key);

class Updater {
 public:
  explicit Updater(UpdateSettings settings) : settings_(std::move(settings)) {}

  // A newer release, none (204, or a version not newer), or the error. A status other than
  // 2xx, or a document that is not a release, fails with "Could not fetch a valid release JSON
  // from the remote" (with the reason as its cause).
  Result<std::optional<Release>> check() const;

  // Downloads the package into a new private folder (0700), checks its signature, then copies it
  // to a new hidden sibling of the executable, gives it the executable's mode, owner and group
  // (as far as this user may: see updater.cpp), syncs it and renames it over the executable.
  // Nothing is made executable or replaced unless the signature checks out. A non-2xx download
  // fails with "Download request failed with status: {code} {reason}". Once the rename is done the
  // installation succeeds: a failed sync of the folder after it is only logged, since every later
  // start runs the new program.
  Result<> download_and_install(const Release& release) const;

  // Removes what an earlier run's interrupted installation left: the hidden copies beside the
  // executable (".{name}.update-" and 12 hexadecimal digits, regular files) and this user's
  // download folders in the temporary folder ("ombrik-update-" and 6 letters or digits, empty or
  // holding only the "package" file). Names that differ in any way, symbolic links, other kinds
  // of file, folders holding anything else and what a running installation holds are left.
  // Returns how many it removed.
  std::size_t remove_leftovers() const;

  const UpdateSettings& settings() const { return settings_; }

 private:
  UpdateSettings settings_;
};

}  // namespace ombrik::shell
