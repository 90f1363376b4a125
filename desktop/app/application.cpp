/*
 * Carries the desktop program from construction to its orderly end. The constructor fills the
 * command table, which invoke() then serves; setup() creates the tray menu and only then spawns
 * background tasks. restart() and the tray's quit merely end the shell's event loop, while
 * shutdown() does the actual stopping, in an order where each step relies on the one before.
 */
#include "desktop/app/application.hpp"

#include "desktop/app/commands.hpp"
#include "desktop/app/engine_launch.hpp"
#include "desktop/app/face.hpp"
#include "desktop/app/send_files.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/app/update.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"

namespace ombrik::desktop {

// Members are initialized in the order the class declares them: config_ must stay ahead of
// autostart_ and updater_, which read it after the parameter has been moved from.
Application::Application(AppConfig config, std::unique_ptr<App> app, shell::Shell& shell,
                         std::vector<std::shared_ptr<AppModule>> modules,
                         async::RuntimeOptions runtime)
    : config_(std::move(config)),
      app_(std::move(app)),
      shell_(shell),
      modules_(std::move(modules)),
      autostart_(config_.application_id, config_.program),
      updater_(config_.update),
      runtime_(std::make_unique<async::Runtime>(std::move(runtime))) {
  add_builtin_commands(commands_);
  for (const auto& module : modules_)
    module->add_commands(commands_);
}

Application::~Application() {
  // Does nothing when shutdown() has already run.
  shutdown();
}

bool Application::invoke(shell::Call call) {
  return commands_.invoke_dispatch(*this, std::move(call));
}

Result<> Application::setup() {
  // A failure returns before any task is spawned, and tray_created_ stays false.
  if (auto menu = shell_.set_tray_menu(build_tray_menu(current_lang())); !menu)
    return menu;
  tray_created_ = true;
  shell_.set_tray_tooltip("Ombrik Share");
  runtime_->spawn(remove_update_leftovers(*this));
  if (config_.check_updates)
    runtime_->spawn(check_update(*this));
  for (const auto& module : modules_)
    module->start(*this);
  runtime_->spawn(startup_task(*this));
  return {};
}

void Application::on_tray_menu(std::string_view id) {
  if (id == "open")
    shell_.show_main_window();
  else if (id == "quit")
    shell_.quit(0);
}

void Application::restart() {
  // Set before the quit is posted, so the flag already holds when the event loop ends.
  restart_requested_ = true;
  shell_.post([this] { shell_.quit(0); });
}

void Application::shutdown() {
  // A second caller on another thread waits here until the first has finished.
  std::call_once(shutdown_once_, [this] {
    for (const auto& module : modules_)
      module->stop(*this);
    // The router first, so that connected peers see the end at once; bounded, since nothing
    // must keep the program from ending.
    auto stop = [](Application& self) -> async::Task<> {
      // A timeout is dropped, so a stuck router still leaves the blob store its own five seconds;
      // both waits together take about ten at most.
      auto stopped = co_await async::timeout_at(async::Clock::now() + std::chrono::seconds(5),
                                                stop_engine(self));
      (void)stopped;
      // Then the blob store, with the request that records its clean end.
      auto closed = co_await async::timeout_at(async::Clock::now() + std::chrono::seconds(5),
                                               stop_blob_store(self));
      (void)closed;
    };
    runtime_->block_on(stop(*this));
    // Tasks end before the totals are read, so none can raise the counters between the comparison
    // and the save.
    runtime_->shutdown();
    // The totals of the last second.
    auto files = app_->activity->files.load();
    auto bytes = app_->activity->bytes.load();
    // Equal totals leave the disk alone; 10 files saved and 12 counted writes both records.
    if (files != app_->saved_files || bytes != app_->saved_bytes) {
      save_stats(app_->data_dir, files, bytes);
      save_recent(app_->data_dir, *app_->activity);
    }
    log::flush_all();
  });
}

}  // namespace ombrik::desktop
