// Ombrik Share: the desktop program. Chooses the data folder, brings the registry onto the
// current instance, seeds the state from the previous run, and runs the window shell until the
// tray's quit (exit 0), SIGTERM (exit 0) or a failed start (exit 101). An update installation
// restarts the same executable.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "desktop/app/application.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/build_settings.hpp"
#include "desktop/family/directory_client.hpp"
#include "desktop/ui/assets.hpp"
#include "platform/base/log.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace {

using namespace ombrik;

// FNV-1a of the data folder: two starts on one folder share one application id.
std::string folder_key(const std::filesystem::path& dir) {
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(dir, ec);
  std::string text = ec ? dir.string() : canonical.string();
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return fmt::format("h{:016x}", h);
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  desktop::configure_libraries();
  auto log = log::logger("ombrik_desktop::main");
  const auto& settings = desktop::build_settings();

  auto data_dir = desktop::prepare_data_dir();
  if (!data_dir) {
    log->error("{}", data_dir.error().text());
    return 101;
  }
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec)
    program = std::filesystem::absolute(argv[0]);

  desktop::AppConfig config;
  config.version = std::string(settings.version);
  config.application_id = std::string(settings.application_id);
  config.default_instance_host = std::string(settings.default_instance_host);
  config.legacy_instance_address = std::string(settings.legacy_instance_address);
  config.program = program;
  config.update = {.feed_url = std::string(settings.update_feed),
                   .public_key = std::string(settings.update_public_key),
                   .current_version = config.version,
                   .executable = program};

  // The window tests' own settings, never set in a user's session: a certificate authority the
  // relays' TLS certificates may also chain to, WebDriver's hold on the window, and with it a
  // local update feed in place of the built one (the public key stays the built one).
  if (const char* trust = std::getenv("OMBRIK_TEST_RELAY_TRUST");
      trust != nullptr && *trust != '\0')
    config.endpoint.relay_trust_file = trust;
  const char* automation = std::getenv("OMBRIK_TEST_AUTOMATION");
  bool test_automation = automation != nullptr && *automation != '\0';
  if (const char* feed = std::getenv("OMBRIK_TEST_UPDATE_FEED");
      test_automation && feed != nullptr && *feed != '\0')
    config.update.feed_url = feed;

  config.family.directory =
      desktop::family::directory_settings(settings.directory, settings.directory_key);

  desktop::migrate_instance(*data_dir, config);
  auto state = desktop::load_app(*data_dir, config);
  auto modules = desktop::make_modules(*data_dir);

  desktop::Application* application = nullptr;
  shell::Handlers handlers{
      .invoke = [&](shell::Call call) { return application->invoke(std::move(call)); },
      .tray_menu = [&](std::string_view id) { application->on_tray_menu(id); },
      .setup = [&]() { return application->setup(); },
  };
  shell::GtkShellOptions options{
      .application_id = config.application_id + "." + folder_key(*data_dir),
      .storage_id = config.application_id,
      .find_file = [](std::string_view path) -> std::optional<shell::PageFile> {
        auto asset = desktop::ui::find_asset(path);
        if (!asset)
          return std::nullopt;
        return shell::PageFile{asset->bytes, asset->mime};
      },
      .content_security_policy = std::string(desktop::kContentSecurityPolicy),
      .tray_icon_png = std::string(settings.tray_icon_png),
      .test_automation = test_automation,
  };
  auto gtk = shell::GtkShell::create(std::move(options), std::move(handlers));
  if (!gtk) {
    log->error("échec du lancement de Ombrik Share : {}", gtk.error().text());
    return 101;
  }
  desktop::Application app(std::move(config), std::move(state), **gtk, std::move(modules));
  application = &app;
  int code = (*gtk)->run();
  if (const auto& failed = (*gtk)->setup_error()) {
    log->error("échec du lancement de Ombrik Share : {}", failed->text());
    code = 101;
  }
  app.shutdown();
  bool restart = app.restart_requested();
  application = nullptr;
  if (restart) {
    // The running instance lets go of its window and its bus name before the new one starts.
    gtk->reset();
    log->info("redémarrage");
    log::flush_all();
    ::execv(program.c_str(), argv);
    log->error("redémarrage impossible : {}", std::strerror(errno));
    return 101;
  }
  return code;
}
