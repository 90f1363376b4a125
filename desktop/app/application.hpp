// The running desktop application: the state every command and background task shares (App),
// the build settings (AppConfig), the parts that later features plug in (AppModule), and the
// Application that ties them to the window shell and the asynchronous runtime.
//
// Threads: the shell's UI thread runs the quick commands, the tray handler and the setup step;
// the runtime's workers run the background tasks and the task commands; file work inside tasks
// goes to the runtime's blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/dispatch.hpp"
#include "desktop/family/state.hpp"
#include "desktop/records/snapshot.hpp"
#include "engine/activity.hpp"
#include "engine/blobs.hpp"
#include "engine/host.hpp"
#include "engine/registry.hpp"
#include "platform/async/lock.hpp"
#include "platform/async/runtime.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/router.hpp"
#include "platform/shell/autostart.hpp"
#include "platform/shell/keep_awake.hpp"
#include "platform/shell/shell.hpp"
#include "platform/shell/updater.hpp"

namespace ombrik::desktop {

// What the build and the start fix; nothing here changes while the program runs.
struct AppConfig {
  std::string version;
  std::string application_id;           // reverse-domain id: autostart file, local storage
  std::string default_instance_host;    // host name of the default instance server
  std::string legacy_instance_address;  // an instance address of earlier versions, "https://…"
  std::filesystem::path program;        // the running executable's absolute path
  shell::UpdateSettings update;
  // Periods, as parameters so that tests run them short.
  std::chrono::milliseconds status_period{1000};
  std::uint64_t resume_gap_secs = 30;  // a longer pause between two passes relaunches the engine
  std::chrono::milliseconds update_period{3'600'000};
  std::uint64_t update_age_secs = 86'400;
  std::chrono::milliseconds guest_poll{10'000};
  bool check_updates = true;
  engine::HostOptions host;
  // Anything of the endpoint besides its relays and key (bind address, limits).
  p2p::EndpointOptions endpoint;
  // The family client's periods and the directory service's address and credential.
  family::FamilyConfig family;
};

// The application state object, created once at start and never replaced.
class App {
 public:
  App(std::filesystem::path data_dir, engine::ActivityPtr activity, family::FamilyStatePtr family)
      : data_dir(std::move(data_dir)), activity(std::move(activity)), family(std::move(family)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::filesystem::path data_dir;
  const engine::ActivityPtr activity;
  // The family client's state: listings, downloads, chat store, the supervisor's signals.
  const family::FamilyStatePtr family;

  // Locks: status, keep_awake and update are held only for a copy or a replacement; the
  // snapshot alone holds two at once, status then update. `endpoint` is held across the waits
  // of a launch, so that two launches never overlap.
  mutable std::mutex status_mu;
  Status status;  // guarded by status_mu
  async::Mutex<std::shared_ptr<p2p::Router>> endpoint;
  std::mutex keep_awake_mu;
  shell::KeepAwake keep_awake;  // guarded by keep_awake_mu
  mutable std::mutex update_mu;
  std::optional<std::string> update;  // guarded by update_mu
  // A release this program installed that did not make it that version (its package is another
  // one): not installed again until the feed offers another version. Guarded by update_mu.
  std::optional<std::string> failed_update;
  // Held by every installation (update_now and the automatic one), so that they never overlap.
  async::Mutex<> install_lock;
  // The blob service: filled by the first launch that opens the blob store, then kept for the
  // life of the process (a restart of the engine reuses it); empty while there is none.
  async::Mutex<engine::BlobsPtr> blob_store;
  // The totals last written to "stats".
  std::atomic<std::uint64_t> saved_files{0}, saved_bytes{0};

  Status current_status() const {
    std::lock_guard lock(status_mu);
    return status;
  }
  void set_status(Status next) {
    std::lock_guard lock(status_mu);
    status = std::move(next);
  }
};

class Application;

// A feature that plugs into the application (the family client does): its commands, its state
// loaded at start, its background tasks, its part of the snapshot and the engine's hooks.
class AppModule {
 public:
  virtual ~AppModule() = default;
  // Adds the module's commands; called once before the shell starts.
  virtual void add_commands(CommandTable& table) { (void)table; }
  // Starts the module's background tasks; called by the setup step on the UI thread.
  virtual void start(Application& app) { (void)app; }
  // Fills the module's part of the snapshot (the family part, the unread count) from the
  // registry that the snapshot command read. UI thread; short.
  virtual void fill_snapshot(Application& app, const engine::Registry& registry,
                             Snapshot& snapshot) {
    (void)app, (void)registry, (void)snapshot;
  }
  // The engine saw a family connection from a node id that no group lists (engine tasks).
  virtual void on_unknown_member(Application& app) { (void)app; }
  // A chat message that a member delivered (engine tasks); true when taken.
  virtual bool on_chat(Application& app, const std::string& sender,
                       const proto::Request::Chat& chat) {
    (void)app, (void)sender, (void)chat;
    return false;
  }
  // The status loop found a pause (sleep) and relaunched the engine.
  virtual void on_resume(Application& app) { (void)app; }
  // Orderly shutdown, before the engine stops; no task of the module runs afterwards.
  virtual void stop(Application& app) { (void)app; }
};

// The modules of this build, created after the data folder is known (their state is loaded
// there, from the data folder).
std::vector<std::shared_ptr<AppModule>> make_modules(const std::filesystem::path& data_dir);

class Application {
 public:
  // `shell` must outlive the Application. Builds the command table (with the modules' commands).
  Application(AppConfig config, std::unique_ptr<App> app, shell::Shell& shell,
              std::vector<std::shared_ptr<AppModule>> modules,
              async::RuntimeOptions runtime = {.worker_threads = 2, .blocking_threads = 8});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  App& app() { return *app_; }
  shell::Shell& shell() { return shell_; }
  async::Runtime& runtime() { return *runtime_; }
  const AppConfig& config() const { return config_; }
  const CommandTable& commands() const { return commands_; }
  const shell::Autostart& autostart() const { return autostart_; }
  const shell::Updater& updater() const { return updater_; }
  const std::vector<std::shared_ptr<AppModule>>& modules() const { return modules_; }

  // Every call of the page (UI thread): false for an unknown command.
  bool invoke(shell::Call call);
  // The shell's setup step (UI thread): the tray icon, then the background tasks.
  Result<> setup();
  // The tray menu's handler (UI thread).
  void on_tray_menu(std::string_view id);
  // True once setup() created the tray icon.
  bool tray_created() const { return tray_created_; }

  // Ends the program and asks for it to be started again (any thread): the event loop ends
  // with 0 and restart_requested() holds.
  void restart();
  bool restart_requested() const { return restart_requested_; }
  // After the event loop: stops the modules and the engine (its router, so that peers see the
  // end at once), writes the totals, and stops every task. Idempotent.
  void shutdown();

 private:
  AppConfig config_;
  std::unique_ptr<App> app_;
  shell::Shell& shell_;
  std::vector<std::shared_ptr<AppModule>> modules_;
  shell::Autostart autostart_;
  shell::Updater updater_;
  CommandTable commands_;
  std::unique_ptr<async::Runtime> runtime_;
  bool tray_created_ = false;
  std::atomic<bool> restart_requested_{false};
  std::once_flag shutdown_once_;
};

}  // namespace ombrik::desktop
