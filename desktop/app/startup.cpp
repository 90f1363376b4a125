#include "desktop/app/startup.hpp"

#include <cstdlib>
#include <map>

#include "desktop/app/engine_launch.hpp"
#include "desktop/app/face.hpp"
#include "desktop/app/send_files.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"

namespace ombrik::desktop {

namespace {

auto log() {
  return log::logger("ombrik_desktop::main");
}

bool needs_instance(const engine::Registry& r, const AppConfig& config) {
  bool no_instance = r.relays.empty() || r.webapp == engine::kDefaultWebapp;
  return no_instance || r.webapp == config.legacy_instance_address;
}

// The invitations that a guest can still use: not expired, and their share still there.
std::uint64_t active_invites(const engine::Registry& r, std::uint64_t now) {
  std::uint64_t n = 0;
  for (const auto& invite : r.invites) {
    if (invite.expires_at && *invite.expires_at <= now)
      continue;
    for (const auto& share : r.shares)
      if (share.id == invite.share) {
        ++n;
        break;
      }
  }
  return n;
}

template <class F>
async::Task<std::invoke_result_t<F&>> blocking(F f) {
  auto joined = co_await async::spawn_blocking(std::move(f));
  if (!joined)
    co_return std::unexpected(Error(joined.error().text()));
  co_return std::move(*joined);
}

}  // namespace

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
  return dir;
}

void migrate_instance(const std::filesystem::path& data_dir, const AppConfig& config) {
  auto registry = engine::load_registry(data_dir);
  if (!registry || !needs_instance(*registry, config))
    return;
  const auto& host = config.default_instance_host;
  bool changed = false;
  auto saved = engine::update_registry(data_dir, [&](engine::Registry& r) -> Result<> {
    if (!needs_instance(r, config))
      return {};
    r.webapp = "https://" + host;
    r.relays = {r.webapp};
    r.stun = {"stun:" + host + ":3478"};
    changed = true;
    return {};
  });
  if (!saved && changed)
    log()->error("passage à {} : {}", host, saved.error().text());
}

std::unique_ptr<App> load_app(const std::filesystem::path& data_dir) {
  auto [files, bytes] = read_stats(data_dir);
  auto activity = std::make_shared<engine::Activity>(files, bytes, read_recent(data_dir));
  auto app = std::make_unique<App>(data_dir, std::move(activity));
  app->saved_files = files;
  app->saved_bytes = bytes;
  return app;
}

async::Task<> startup_task(Application& application) {
  App& app = application.app();
  const auto& config = application.config();
  co_await launch_engine(application);
  std::map<std::uint64_t, engine::Peer> previous;
  std::string tooltip = "Ombrik Share";
  auto last_pass = now_secs();
  for (;;) {
    co_await async::sleep(config.status_period);
    auto now = now_secs();
    if (now > last_pass + config.resume_gap_secs) {
      log()->info("reprise après une pause de {} s", now - last_pass);
      co_await launch_engine(application);
      for (const auto& module : application.modules())
        module->on_resume(application);
    }

    // Notifications for the peers that came and went since the previous pass.
    std::map<std::uint64_t, engine::Peer> current;
    bool family_peer = false;
    for (auto& peer : engine::activity_snapshot(*app.activity)) {
      family_peer = family_peer || peer.family;
      if (!previous.contains(peer.id)) {
        const auto& lang = current_lang();
        notify_user(application, peer.family ? lang.notify_family_browsing(peer.invite)
                                             : lang.notify_opened(peer.invite, peer.share));
      }
      current.emplace(peer.id, std::move(peer));
    }
    for (const auto& [id, peer] : previous)
      if (!current.contains(id))
        notify_user(application,
                    current_lang().notify_disconnected(peer.invite, format_size(peer.sent)));
    previous = std::move(current);

    auto data_dir = app.data_dir;
    auto read = [data_dir] { return engine::load_registry(data_dir); };
    auto registry = co_await blocking(std::move(read));
    std::uint64_t invites = registry ? active_invites(*registry, now) : 0;
    const auto& lang = current_lang();
    auto text =
        !previous.empty() ? lang.tooltip_guests(previous.size()) : lang.tooltip_invites(invites);
    if (text != tooltip) {
      tooltip = text;
      application.shell().post(
          [&application, text] { application.shell().set_tray_tooltip(text); });
    }

    bool awake = invites > 0 || family_peer;
    App* state = &app;
    auto guard = [state, awake]() -> Result<> {
      set_keep_awake(*state, awake);
      return {};
    };
    co_await blocking(std::move(guard));

    auto files = app.activity->files.load();
    auto bytes = app.activity->bytes.load();
    if (files != app.saved_files || bytes != app.saved_bytes) {
      app.saved_files = files;
      app.saved_bytes = bytes;
      auto activity = app.activity;
      auto save = [data_dir, files, bytes, activity]() -> Result<> {
        save_stats(data_dir, files, bytes);
        save_recent(data_dir, *activity);
        return {};
      };
      co_await blocking(std::move(save));
    }
    last_pass = now;
  }
}

}  // namespace ombrik::desktop
