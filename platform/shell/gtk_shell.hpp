// The GTK window shell: a GtkApplication with the main window hosting a WebKitGTK view of the
// embedded page, the command bridge, an AppIndicator tray icon, libnotify notifications and the
// native folder chooser.
//
// The page is served from the custom secure scheme "ombrik" (origin "ombrik://app"), each answer
// with the content security policy. A script injected at document start into the main frame
// defines window.__OMBRIK_BRIDGE__.invoke(command, args), which posts one message and returns a
// promise of the JSON answer (rejected with the error text). Only the embedded origin's main
// frame reaches the bridge; other addresses open with the system and never in the window.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace ombrik::shell {

// A file of the page: its bytes and MIME type (views into data that outlive the shell).
struct PageFile {
  std::string_view bytes;
  std::string_view mime;
};

struct GtkShellOptions {
  // The GApplication id; a second start with the same id shows the running window and exits 0.
  std::string application_id;
  // The id under which the page's local storage is kept ($XDG_DATA_HOME/<storage_id>).
  std::string storage_id;
  std::function<std::optional<PageFile>(std::string_view path)> find_file;
  std::string content_security_policy;
  std::string tray_icon_png;  // the PNG bytes of the tray icon
  std::string window_title = "Ombrik Share";
  int width = 1000, height = 780, min_width = 420, min_height = 400;
  // For the window tests alone: WebKit's automation (WebDriver) drives the main window's view,
  // and the page's console goes to standard output.
  bool test_automation = false;
};

// When the window loads its page again after the page's process ended (a crash, the memory
// killer). A process that ran for kGap or more since the last such reload is replaced at once; one
// that ends sooner is replaced once the gap since that reload has passed, and the gap doubles at
// each such end, up to kMaxGap: a page that ends its process at once is not started over and
// over, yet the window always comes back. Times are monotonic.
class CrashReloads {
 public:
  static constexpr std::chrono::microseconds kGap = std::chrono::seconds(10);
  static constexpr std::chrono::microseconds kMaxGap = std::chrono::seconds(60);

  // The page's process ended at `now`: how long until the page is loaded again (zero: at once).
  // An end while a reload waits gives the time left until that reload.
  std::chrono::microseconds ended(std::chrono::microseconds now);

 private:
  std::optional<std::chrono::microseconds> last_;  // the last reload's time, maybe to come
  std::chrono::microseconds gap_ = kGap;
};

class GtkShell final : public Shell {
 public:
  // Opens the display. Fails with "no graphical display (DISPLAY and WAYLAND_DISPLAY are not
  // set)" or "cannot open the display {name}" when there is none.
  static Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options, Handlers handlers);
  ~GtkShell() override;

  // Runs the application until quit(); the exit code. A second instance hands over to the first
  // and returns 0 at once. SIGTERM and SIGINT quit with 0. A setup error ends the run with 101.
  int run();
  // The error that a failed setup returned, if any.
  const std::optional<Error>& setup_error() const;

  void post(std::function<void()> f) override;
  void show_main_window() override;
  bool main_window_focused() override;
  Result<> set_tray_menu(const std::vector<MenuItem>& items) override;
  void set_tray_tooltip(const std::string& text) override;
  void choose_folder(std::function<void(std::optional<std::string>)> done) override;
  void quit(int code) override;
  void notify(std::string body) override;

  struct Impl;

 private:
  explicit GtkShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrik::shell
