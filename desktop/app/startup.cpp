/*
 * Sets the process up before its main work: library settings go into the environment, then a
 * private data folder is chosen, and the registry and saved state in it are brought up to date and
 * loaded. The path prepare_data_dir returns is what migrate_instance and load_app work on.
 * startup_task then hands the loaded state to the family client.
 */
#include "desktop/app/startup.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "desktop/app/desktop_port.hpp"
#include "desktop/app/engine_launch.hpp"
#include "desktop/app/send_files.hpp"
#include "desktop/app/update.hpp"
#include "desktop/family/status_loop.hpp"
#include "engine/registry_file.hpp"
#include "platform/base/log.hpp"

namespace ombrik::desktop {

namespace {

auto log() {
  return log::logger("ombrik_desktop::main");
}

bool needs_instance(const engine::Registry& r, const AppConfig& config) {
  bool no_instance = r.relays.empty() || r.webapp == engine::kDefaultWebapp;
  return no_instance || r.webapp == config.legacy_instance_address;
}

// A GPU that GL can draw with: a render node, and software rendering not asked for.
bool gpu_present() {
  if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE");
      software != nullptr && std::string_view(software) == "1")
    return false;
  // With an error_code, a missing /dev/dri gives an end iterator instead of an exception, so the
  // loop visits nothing and the answer is no GPU.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD"))
      return true;
  return false;
}

}  // namespace

void configure_libraries() {
  // overwrite = 0 keeps a value from the user's environment.
  if (!gpu_present())
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ::setenv("LP_NUM_THREADS", "2", 0);
  ::setenv("JSC_numberOfGCMarkers", "2", 0);
}

Result<std::filesystem::path> prepare_data_dir() {
  std::filesystem::path dir;
  if (const char* home = std::getenv("OMBRIK_HOME"); home != nullptr) {
    dir = home;
  } else if (const char* user = std::getenv("HOME"); user != nullptr && *user != '\0') {
    dir = std::filesystem::path(user) / ".ombrik-share";
  } else {
    return fail("dossier personnel introuvable");
  }
  auto made = engine::ensure_data_dir(dir);
  if (!made)
    return fail("dossier de données inaccessible", made.error());
  // A folder that was already there keeps the mode it was made with; the chats and invitations
  // inside are for this user alone.
  struct ::stat st {};
  // A mode of 0755 has 055 left under the mask and is tightened; 0700 leaves 0 and skips the
  // chmod.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    // Saved first, because the calls that build the log line may overwrite errno.
    const int err = errno;
    log()->warn("{} reste ouvert aux autres utilisateurs : {}", dir.string(),
                Error::system(err).text());
  }
  return dir;
}

void migrate_instance(const std::filesystem::path& data_dir, const AppConfig& config) {
  auto registry = engine::load_registry(data_dir);
  if (!registry || !needs_instance(*registry, config))
    return;
  const auto& host = config.default_instance_host;
  bool changed = false;
  auto saved = engine::update_registry(data_dir, [&](engine::Registry& r) -> Result<> {
    // Tested again on the registry being updated, which may have changed since the load above.
    if (!needs_instance(r, config))
      return {};
    r.webapp = "https://" + host;
    r.relays = {r.webapp};
    r.stun = {instance_stun(host)};
    changed = true;
    return {};
  });
  // `changed` separates a failed save from a failure that came before the edit, which stays
  // silent.
  if (!saved && changed)
    log()->error("passage à {} : {}", host, saved.error().text());
}

std::unique_ptr<App> load_app(const std::filesystem::path& data_dir, const AppConfig& config) {
  auto [files, bytes] = read_stats(data_dir);
  auto activity = std::make_shared<engine::Activity>(files, bytes, read_recent(data_dir));
  auto family = family::load_family_state(data_dir, config.family);
  auto app = std::make_unique<App>(data_dir, std::move(activity), std::move(family));
  // The saved totals start equal to the live counters, which were seeded from the same two
  // numbers.
  app->saved_files = files;
  app->saved_bytes = bytes;
  app->failed_update = load_installed_update(data_dir, config.version);
  return app;
}

async::Task<> startup_task(Application& application) {
  // The port and the options live in this coroutine's frame, so the loop must be awaited here and
  // not returned as a task.
  AppDesktopPort port(application);
  const auto& config = application.config();
  const family::StatusOptions options{config.status_period, config.resume_gap_secs};
  co_await family::startup_task(port, application.app().family, options);
}

}  // namespace ombrik::desktop
