// Keeping the program current: the hourly check of the update feed, the automatic installation
// of a release known for a day, and the update_now command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/application.hpp"

namespace ombrik::desktop {

// The Unix time at which `version` was first seen, from "update-seen" ("{version} {secs}");
// rewrites the file with `now` when it holds another version or is not valid. Write errors are
// ignored.
std::uint64_t read_update_seen(const std::filesystem::path& data_dir, std::string_view version,
                               std::uint64_t now);

// The release this program installed last, kept in "update-installed.json" ({"version": V}) from
// the installation until a start finds out whether it took. The text a start gives when it runs
// as another version than the one it installed.
Result<> save_installed_update(const std::filesystem::path& data_dir, std::string_view version);
std::string update_not_taken(std::string_view installed, std::string_view running);

// At start: the version of "update-installed.json" when the program runs as an older one (the
// package was not that version: it is not installed again while the feed offers it), after
// logging update_not_taken once. Removes the file when the installation took, when the program
// is newer, or when the file is damaged. Read errors count as no file.
std::optional<std::string> load_installed_update(const std::filesystem::path& data_dir,
                                                 std::string_view running);

// At start: removes an earlier run's leftovers of an interrupted installation
// (Updater::remove_leftovers), under the install lock.
async::Task<> remove_update_leftovers(Application& app);

// The update task: checks at once, then every update period after the end of a cycle; publishes
// the newest version in App::update; installs a release first seen at least a day earlier,
// records it (save_installed_update), tells the user, and restarts once no guest is connected. A
// release that App::failed_update names is not installed; another version offered forgets it.
// Runs until the process ends.
async::Task<> check_update(Application& app);

// update_now: null when there is no newer release; the error text of a failed check or
// installation, or update_not_taken for the release App::failed_update names; no answer after a
// successful installation (the program restarts at once).
async::Task<Answer> cmd_update_now(Application& app);

}  // namespace ombrik::desktop
