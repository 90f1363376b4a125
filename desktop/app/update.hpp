// Keeping the program current: the hourly check of the update feed, the automatic installation
// of a release known for a day, and the update_now command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/app/application.hpp"

namespace ombrik::desktop {

// The Unix time at which `version` was first seen, from "update-seen" ("{version} {secs}");
// rewrites the file with `now` when it holds another version or is not valid. Write errors are
// ignored.
std::uint64_t read_update_seen(const std::filesystem::path& data_dir, std::string_view version,
                               std::uint64_t now);

// The update task: checks at once, then every update period after the end of a cycle; publishes
// the newest version in App::update; installs a release first seen at least a day earlier, tells
// the user, and restarts once no guest is connected. Runs until the process ends.
async::Task<> check_update(Application& app);

// update_now: null when there is no newer release; the error text of a failed check or
// installation; no answer after a successful installation (the program restarts at once).
async::Task<Answer> cmd_update_now(Application& app);

}  // namespace ombrik::desktop
