// The client of the family directory service: the POST requests with their JSON bodies (keys in
// ascending byte order), the status rules of their replies, this computer's machine id, and the
// two operations that bring the local state in line with the service (apply_directory) or drop
// a group locally (forget_family_group).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/family/state.hpp"
#include "desktop/records/directory.hpp"
#include "engine/registry.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/json/value.hpp"

namespace ombrik::desktop::family {

// The service's address and credential: the built-in values, each overridden by the
// environment (OMBRIK_DIRECTORY, OMBRIK_DIRECTORY_KEY); a trailing "/" of the address is dropped.
DirectorySettings directory_settings(std::string_view built_base, std::string_view built_key);

struct DirectoryReply {
  long status = 0;
  std::string body;  // empty when it could not be read
};

// POSTs `body` as JSON to "{base_url}/{path}" with Accept-Language set to the current language's
// code. A URL that the HTTP client refuses (plain http off loopback, a malformed base) fails with
// its text; any transport failure fails with the current language's err_service_unreachable,
// caused by the transport's error. Every status is given back.
async::Task<Result<DirectoryReply>> send_directory_request(const DirectorySettings& settings,
                                                           std::string path, json::Value body);

// The status rule of create and join: 200 to 299 reads the body (empty as "null") as a
// Directory; another status fails with the body text exactly as received.
async::Task<Result<Directory>> call_directory(const DirectorySettings& settings, std::string path,
                                              json::Value body);
// The same for leave and remove: a 2xx body must be empty or null.
async::Task<Result<>> call_directory_unit(const DirectorySettings& settings, std::string path,
                                          json::Value body);
// The same for invite, read as Codes.
async::Task<Result<Codes>> call_directory_codes(const DirectorySettings& settings, std::string path,
                                                json::Value body);

// The text a command answers for a directory failure: the localised unreachable text alone for
// a transport failure, else the error with its causes.
std::string directory_error_text(const Error& error);

// This computer's node id text, from "host.key" (made when missing).
Result<std::string> machine_id(const std::filesystem::path& data_dir);

// The registry's relay list; empty when the registry cannot be read.
std::vector<std::string> registry_relays(const std::filesystem::path& data_dir);

// The ids of the shares that the group `code` may see: family shares whose group list is empty
// or holds the code; for an empty code, every family share.
std::vector<std::string> group_share_ids(const engine::Registry& registry, std::string_view code);

// Asks the service for the member list of every stored group, in file order. A 403 drops that
// group (forget_family_group) and goes on; a 404 is logged and the group kept; 200 is applied.
// True when a group was dropped; the first other failure ends the refresh with its error.
async::Task<Result<bool>> fetch_family_members(FamilyStatePtr family);

// Stores a reply: in "family" under the reply's key (a reply without one is matched to its
// record by code, else by `key` when that is not empty, else added under `key`), then the
// registry's group with the reply's code (members whose node is not a node id text are left
// out, with a log line), groups without a stored record dropped, share visibility reconciled,
// and the listings of shares that no member lists any more removed. Holds groups_mu.
Result<> apply_directory(FamilyState& family, const Directory& reply, std::string_view key);

// Removes the group with `key` from "family" and the registry; listings, connections and
// reachability of computers that are in no remaining group go, and their unfinished downloads
// fail with err_group_stopped. Never fails; save and delete failures are passed over. Holds
// groups_mu.
void forget_family_group(FamilyState& family, std::string_view key);

// Shares visible to every group get the explicit list `earlier_codes` (the groups that existed
// before the change); then each share keeps only codes of groups still in the registry, and is
// offered to families exactly when some code remains.
void prune_share_groups(engine::Registry& registry, std::span<const std::string> earlier_codes);

// "family/remove" for a member (node id, empty invite) or an invitation (name, empty member),
// then the member lists again. Fails with the command's text.
async::Task<std::expected<void, std::string>> remove_directory_entry(FamilyStatePtr family,
                                                                     std::string code,
                                                                     std::string member,
                                                                     std::string invite);

}  // namespace ombrik::desktop::family
