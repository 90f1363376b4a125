// The start of the program: the data folder, the registry brought onto the current instance,
// the state object seeded from the previous run, and the status loop that runs for the whole
// life of the program.
#pragma once

#include <filesystem>
#include <memory>

#include "desktop/app/application.hpp"

namespace ombrik::desktop {

// $OMBRIK_HOME as it is, else "$HOME/.ombrik-share"; created (0700) with its parents, and made
// 0700 when it was already there with a looser mode (a folder whose mode cannot be changed is
// kept, with a warning). Fails with "dossier personnel introuvable" or "dossier de données
// inaccessible" (caused by the error).
Result<std::filesystem::path> prepare_data_dir();

// Moves a registry that names no instance, or the legacy one, onto the default instance: one
// relay and web app "https://{host}", STUN "stun:{host}:3478". An unreadable registry is left
// alone without a word; a failed save is the line "passage à {host} : {error}".
void migrate_instance(const std::filesystem::path& data_dir, const AppConfig& config);

// The state object: the activity feed seeded from "stats" and "recent.json", the family state
// loaded with config.family, status starting.
std::unique_ptr<App> load_app(const std::filesystem::path& data_dir, const AppConfig& config);

// Launches the engine, then runs the family client's status loop (family::startup_task) over
// the application until the process ends.
async::Task<> startup_task(Application& app);

}  // namespace ombrik::desktop
