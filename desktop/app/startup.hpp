// The start of the program: the data folder, the registry brought onto the current instance,
// the state object seeded from the previous run, and the status loop that runs for the whole
// life of the program.
#pragma once

#include <filesystem>
#include <memory>

#include "desktop/app/application.hpp"

namespace ombrik::desktop {

// Settings of the libraries below the window for a program that mostly waits. Each is an
// environment variable, read by this process and by the web view's processes (they inherit the
// environment); a value the user set is kept. Called first in main, before any thread starts.
// - Without a GPU (no render node in /dev/dri, or LIBGL_ALWAYS_SOFTWARE=1: virtual machines,
//   remote sessions), the page is drawn without the GL compositor
//   (WEBKIT_DISABLE_COMPOSITING_MODE=1): in software it costs some 150-230 MiB in the web view's
//   process and two pools of one thread per processor in each process.
// - The software GL renderer, where it is still used, draws with 2 threads (LP_NUM_THREADS).
// - The script engine's collector marks with 2 threads (JSC_numberOfGCMarkers) instead of one
//   per processor up to 8: the page's heap is a few MiB.
void configure_libraries();

// $OMBRIK_HOME as it is, else "$HOME/.ombrik-share"; created (0700) with its parents, and made
// 0700 when it was already there with a looser mode (a folder whose mode cannot be changed is
// kept, with a warning). Fails with "dossier personnel introuvable" or "dossier de données
// inaccessible" (caused by the error).
Result<std::filesystem::path> prepare_data_dir();

// Moves a registry that names no instance, or the legacy one, onto the default instance: one
// relay and web app "https://{host}", STUN instance_stun(host) ("stun:{host without its
// port}:3478"). An unreadable registry is left alone without a word; a failed save is the line
// "passage à {host} : {error}".
void migrate_instance(const std::filesystem::path& data_dir, const AppConfig& config);

// The state object: the activity feed seeded from "stats" and "recent.json", the family state
// loaded with config.family, status starting.
std::unique_ptr<App> load_app(const std::filesystem::path& data_dir, const AppConfig& config);

// Launches the engine, then runs the family client's status loop (family::startup_task) over
// the application until the process ends.
async::Task<> startup_task(Application& app);

}  // namespace ombrik::desktop
