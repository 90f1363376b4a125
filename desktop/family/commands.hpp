// The family commands that run on the UI thread (browsing and searching a member's cached
// listing, queueing, opening and cancelling downloads, the family part of the snapshot) and the
// small operations that the asynchronous family commands use. None touches the network; each
// answers a value or the error text that the page shows unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/family/state.hpp"
#include "desktop/records/command_results.hpp"
#include "desktop/records/snapshot.hpp"
#include "engine/registry.hpp"

namespace ombrik::desktop::family {

template <class T = void>
using CommandResult = std::expected<T, std::string>;

// The most rows family_search answers.
inline constexpr std::size_t kSearchLimit = 500;

// The entries of the cached listing of (node, share) whose parent folder is `path` ("" for the
// root): folders first, then by lower-cased name, byte by byte. err_no_file_list without one.
CommandResult<std::vector<FileRow>> cmd_family_list(FamilyState& family, std::string_view node,
                                                    std::string_view share, std::string_view path);
// The first 500 entries, in listing order, whose last component contains the trimmed query
// (both lower-cased; an empty query matches all). err_no_file_list without a listing.
CommandResult<std::vector<FileRow>> cmd_family_search(FamilyState& family, std::string_view node,
                                                      std::string_view share,
                                                      std::string_view query);

// Queues every file at or under `path` of the member's cached listing that is not waiting or
// running already, to "{downloads}/Ombrik Share/{member}/{share}/{path}", saves the queue and
// wakes the supervisor. Refusals: the Downloads folder's error, the registry's, err_no_file_list
// (no such member or listing), err_file_name (a refused path and nothing queued). Members whose
// names sanitise alike get " ({short node id})" after their folder's name, and shares of one
// member whose cached names sanitise alike " ({share id})" after theirs.
CommandResult<std::uint64_t> cmd_family_download(FamilyState& family,
                                                 const Result<std::filesystem::path>& downloads,
                                                 std::string_view node, std::string_view share,
                                                 std::string_view path);

// Opens the destination of the done download `id` with `open`; err_no_file_list for an id that
// is not a done download, the opener's error otherwise.
CommandResult<> cmd_family_open(FamilyState& family, std::uint64_t id,
                                const std::function<Result<>(const std::filesystem::path&)>& open);

// A running download is asked to stop (its transfer removes it); any other record with `id` is
// removed, a waiting one with its partial file. The queue is saved. Never fails.
void cmd_family_cancel(FamilyState& family, std::uint64_t id);

// The family part of the snapshot: the registry's groups with their members (and the cached
// shares of each) and pending invitations, and the whole queue.
FamilySnapshot family_snapshot(FamilyState& family, const engine::Registry& registry);

// The family code and invitation code of a typed or pasted join text: the text after its last
// "#", split at white space, "," and "/", must hold exactly two tokens of ASCII letters, digits
// and "-" with at least 6 letters or digits each.
std::optional<std::pair<std::string, std::string>> parse_join_input(std::string_view input);

// Makes the share `share_id` ("*" for every share) visible or not to the group `code`, after
// reconciling every share's groups; nothing when no registry group has `code`. Does not save.
void set_share_visible_in_group(engine::Registry& registry, std::string_view share_id,
                                std::string_view code, bool visible);

// Asks the supervisor for a refresh of member lists and listings at once.
void request_family_refresh(FamilyState& family);
// Drops every cached member connection, then request_family_refresh.
void reset_member_connections(FamilyState& family);

// The "/"-separated `path` as a relative path; none when it is empty, has an empty, "." or ".."
// component, a ":" or "\", a control character, or is not UTF-8.
std::optional<std::filesystem::path> valid_relative_path(std::string_view path);

// `name` as one file name: control characters and / \ : * ? " < > | become "_", white space
// then dots are trimmed at both ends, and an empty result is "_".
std::string sanitize_file_name(std::string_view name);

// "{downloads}/Ombrik Share": where received files go.
std::filesystem::path download_base(const std::filesystem::path& downloads);

// `path`, made absolute and lexically normal, lies strictly inside `base`.
bool lies_inside(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace ombrik::desktop::family
