// The two files of the engine in the data folder: "registry.json" (the Registry) and "host.key"
// (the Ed25519 secret that gives this computer its node id).
//
// Changes to the registry go through update_registry: its load, change and save are serialised
// against every other update and save of the same data folder, in this process (a mutex) and in
// others (an open-file-description lock on "registry.json.lock"), so that no writer can save a
// stale copy over a revocation or a removal.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/registry.hpp"
#include "platform/base/error.hpp"

namespace ombrik::engine {

inline constexpr std::string_view kRegistryFile = "registry.json";
inline constexpr std::string_view kRegistryTempFile = "registry.json.tmp";
inline constexpr std::string_view kRegistryLockFile = "registry.json.lock";
inline constexpr std::string_view kHostKeyFile = "host.key";

// This computer's endpoint key: the 32-byte Ed25519 seed and the public key derived from it.
// The secret is wiped when the value is destroyed.
class HostKey {
 public:
  explicit HostKey(const std::array<std::uint8_t, 32>& secret);
  HostKey(const HostKey& other) = default;
  HostKey& operator=(const HostKey& other) = default;
  ~HostKey();

  const std::array<std::uint8_t, 32>& secret() const noexcept { return secret_; }
  const std::array<std::uint8_t, 32>& public_key() const noexcept { return public_; }
  // The node id text: the public key as 64 lowercase hexadecimal characters.
  std::string node_id_text() const;

 private:
  std::array<std::uint8_t, 32> secret_;
  std::array<std::uint8_t, 32> public_;
};

// Creates `dir` and its missing parents (mode 0700), each synced in its parent; gives `dir` back.
// Fails with "creating {dir}" caused by the system's error.
Result<std::filesystem::path> ensure_data_dir(const std::filesystem::path& dir);

// The registry of "registry.json", or default_registry() when the file does not exist. Fails with
// the read error itself (the system's text, then "reading {path}"), or "invalid registry.json"
// caused by the reader's message.
Result<Registry> load_registry(const std::filesystem::path& data_dir);

// Writes the registry through "registry.json.tmp" (synced, renamed, folder synced). Nothing is
// touched when the JSON form cannot be written; write and rename errors come as the system gave
// them, and after a failed rename "registry.json.tmp" keeps the new content until the next save
// replaces it. Once the new file is in place the save succeeds: a failed sync of the folder after
// the rename is only logged. Serialised with update_registry.
Result<> save_registry(const std::filesystem::path& data_dir, const Registry& registry);

// Loads the registry, lets `change` modify it and saves it, holding the registry's locks
// throughout. Nothing is saved when loading or `change` fails; their error is returned.
Result<> update_registry(const std::filesystem::path& data_dir,
                         const std::function<Result<>(Registry&)>& change);

// The host key of "host.key", made on first use: 32 random bytes written to a new unnamed file
// (mode 0600, synced) that is linked into place only if none exists, so that two first callers
// agree on one key and a killed one leaves no secret behind; temporary key files of earlier
// killed runs ("host.key.{16 hex}.tmp") are removed. A file of another length gives "corrupted
// host.key" and is left as it is; a file that exists but cannot be read gives the read error and
// is never replaced.
Result<HostKey> load_host_key(const std::filesystem::path& data_dir);

}  // namespace ombrik::engine
