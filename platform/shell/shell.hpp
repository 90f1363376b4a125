// The window shell as the application sees it: the UI thread and its event loop, the main window,
// the tray icon and menu, desktop notifications, the folder chooser and opening addresses with
// the system. The GTK shell (gtk_shell.hpp) is the real one; tests drive the application through
// a double of this interface.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/expected.hpp"

namespace ombrik::shell {

// A JSON answer, or the error text that rejects the page's call.
using Reply = std::expected<std::string, std::string>;

// One call of the page: the command name, its JSON arguments, and the means to answer it once.
// `reply` may be called from any thread; the shell hands the answer to the page on the UI thread.
struct Call {
  std::string command;
  std::string args;  // the JSON text of the arguments
  std::function<void(Reply)> reply;
};

struct MenuItem {
  std::string id;
  std::string label;
};

// What the shell hands to the application. Each runs on the UI thread.
struct Handlers {
  // Every call of the page; false when the command is unknown (the shell then answers
  // "Command {} not found").
  std::function<bool(Call)> invoke;
  // A click on the tray menu item `id`.
  std::function<void(std::string_view id)> tray_menu;
  // The event loop runs; the setup step (tray, background tasks). An error stops the start.
  std::function<Result<>()> setup;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `f` on the UI thread, soon; safe from any thread. Dropped once the loop has ended.
  virtual void post(std::function<void()> f) = 0;

  // UI thread only, below.
  // Un-minimizes, shows and focuses the main window; nothing without one.
  virtual void show_main_window() = 0;
  // True when the main window exists and has the keyboard focus.
  virtual bool main_window_focused() = 0;
  // Creates the tray icon on first call; replaces its menu afterwards.
  virtual Result<> set_tray_menu(const std::vector<MenuItem>& items) = 0;
  virtual void set_tray_tooltip(const std::string& text) = 0;
  // The folder chooser; `done` gets the chosen folder's path, or none when cancelled.
  virtual void choose_folder(std::function<void(std::optional<std::string>)> done) = 0;
  // Ends the event loop; run() then returns `code`.
  virtual void quit(int code) = 0;

  // Any thread: a desktop notification titled "Ombrik Share" with `body`; failures are silent.
  virtual void notify(std::string body) = 0;
};

// Opens an http or https address with the system's browser. Other schemes fail with
// "only http and https addresses are opened: {url}".
Result<> open_url(std::string_view url);
// Opens a file with the system's default application for it (through its file:// URI).
Result<> open_file(const std::filesystem::path& path);

// The user's Downloads folder: XDG_DOWNLOAD_DIR of the XDG user dirs, else $HOME/Downloads.
std::filesystem::path downloads_dir();
// $XDG_DATA_HOME, else $HOME/.local/share; $XDG_CONFIG_HOME, else $HOME/.config.
std::filesystem::path data_home();
std::filesystem::path config_home();

}  // namespace ombrik::shell
