// ombrik-share-driver: the whole application (state, command table, background tasks, the real
// engine and endpoint) with a double of the window shell, for tests. The data folder is chosen
// as the program chooses it ($OMBRIK_HOME).
//
// Standard input, one JSON object a line:
//   {"id":N,"cmd":NAME,"args":{...}}  a call of the page; answered {"id":N,"ok":VALUE} or
//                                      {"id":N,"err":TEXT}
//   {"id":N,"tray":ITEM}               a click on the tray item ITEM; answered {"id":N,"ok":null}
// End of input quits like the tray's "quit", once the calls read before it are answered. Standard
// output also carries what the shell is asked to show, as events: {"event":"ready"} once set up,
// {"event":"notify","body":…},
// {"event":"tooltip","text":…}, {"event":"tray_menu","items":[[id,label],…]}, {"event":"show"},
// {"event":"restart"} (the program would start again) and {"event":"exit","code":N}.
// With --exec-on-restart a restart starts the program again as the desktop program does: after
// the "restart" event the process runs the --program executable with the same arguments (no
// "exit" event), keeping its standard input and output.
//
// Options: --version V, --program PATH (the executable an update replaces, and the autostart
// entry's Exec), --update-feed URL, --update-key BASE64, --no-update-check, --exec-on-restart,
// --status-period-ms N, --update-period-ms N, --update-age-secs N, --guest-poll-ms N,
// --default-instance-host HOST, --legacy-instance ADDRESS, --choose-folder PATH (the folder
// chooser's answer; none: cancelled).
// The family client: --family-tick-ms N, --family-chat-ms N, --family-directory-secs N,
// --family-listing-secs N, --family-stall-ms N, --family-lost-retry-ms N, --family-connect-ms N,
// --directory-timeout-ms N;
// the family directory service is $OMBRIK_DIRECTORY with the credential $OMBRIK_DIRECTORY_KEY.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "desktop/app/application.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/family/directory_client.hpp"
#include "platform/base/log.hpp"
#include "platform/json/value.hpp"

namespace {

using namespace ombrik;

// Lines on standard output, whole, from any thread.
void emit(const json::Value& line) {
  static std::mutex mu;
  auto text = json::to_text(line);
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

json::Value event(const char* name) {
  return json::Value{{"event", name}};
}

class DriverShell final : public shell::Shell {
 public:
  std::optional<std::string> chosen_folder;

  void post(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    if (!ended_)
      queue_.push_back(std::move(f));
    cv_.notify_one();
  }
  void show_main_window() override { emit(event("show")); }
  bool main_window_focused() override { return false; }
  Result<> set_tray_menu(const std::vector<shell::MenuItem>& items) override {
    auto line = event("tray_menu");
    line["items"] = json::Value::array();
    for (const auto& item : items)
      line["items"].push_back(json::Value::array({item.id, item.label}));
    emit(line);
    return {};
  }
  void set_tray_tooltip(const std::string& text) override {
    auto line = event("tooltip");
    line["text"] = text;
    emit(line);
  }
  void choose_folder(std::function<void(std::optional<std::string>)> done) override {
    done(chosen_folder);
  }
  void quit(int code) override {
    std::lock_guard lock(mu_);
    code_ = code;
    quit_ = true;
    cv_.notify_one();
  }
  void notify(std::string body) override {
    auto line = event("notify");
    line["body"] = std::move(body);
    emit(line);
  }

  // The UI thread's loop: runs what was posted until quit().
  int run() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
        if (quit_) {
          ended_ = true;
          queue_.clear();
          return code_;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool ended_ = false;
  int code_ = 0;
};

std::uint64_t number(const char* text) {
  return std::stoull(text);
}

}  // namespace

int main(int argc, char** argv) {
  auto log = log::logger("ombrik_desktop::main");
  desktop::AppConfig config;
  config.version = "0.1.0";
  config.application_id = "net.ombrik.Share";
  config.default_instance_host = "instance.ombrik.invalid";
  config.legacy_instance_address = "https://share.ombrik-legacy.invalid";
  config.update.feed_url = "http://127.0.0.1:9/updates/latest.json";
  DriverShell shell;
  std::optional<std::chrono::milliseconds> directory_timeout;
  bool exec_on_restart = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) {
        std::cerr << "driver: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--version")
      config.version = value();
    else if (arg == "--program")
      config.program = value();
    else if (arg == "--update-feed")
      config.update.feed_url = value();
    else if (arg == "--update-key")
      config.update.public_key = value();
    else if (arg == "--exec-on-restart")
      exec_on_restart = true;
    else if (arg == "--no-update-check")
      config.check_updates = false;
    else if (arg == "--status-period-ms")
      config.status_period = std::chrono::milliseconds(number(value()));
    else if (arg == "--update-period-ms")
      config.update_period = std::chrono::milliseconds(number(value()));
    else if (arg == "--update-age-secs")
      config.update_age_secs = number(value());
    else if (arg == "--guest-poll-ms")
      config.guest_poll = std::chrono::milliseconds(number(value()));
    else if (arg == "--default-instance-host")
      config.default_instance_host = value();
    else if (arg == "--legacy-instance")
      config.legacy_instance_address = value();
    else if (arg == "--choose-folder")
      shell.chosen_folder = value();
    else if (arg == "--family-tick-ms")
      config.family.options.tick = std::chrono::milliseconds(number(value()));
    else if (arg == "--family-chat-ms")
      config.family.options.chat_retry = std::chrono::milliseconds(number(value()));
    else if (arg == "--family-directory-secs")
      config.family.options.directory_refresh_secs = number(value());
    else if (arg == "--family-listing-secs")
      config.family.options.listing_refresh_secs = number(value());
    else if (arg == "--family-stall-ms")
      config.family.options.stall_limit = std::chrono::milliseconds(number(value()));
    else if (arg == "--family-lost-retry-ms")
      config.family.options.lost_retry = std::chrono::milliseconds(number(value()));
    else if (arg == "--family-connect-ms")
      config.family.options.connect_limit = std::chrono::milliseconds(number(value()));
    else if (arg == "--directory-timeout-ms")
      directory_timeout = std::chrono::milliseconds(number(value()));
    else {
      std::cerr << "driver: unknown option " << arg << "\n";
      return 2;
    }
  }
  if (config.program.empty())
    config.program = std::filesystem::read_symlink("/proc/self/exe");
  config.family.directory =
      desktop::family::directory_settings("https://directory.ombrik.invalid", "");
  if (directory_timeout)
    config.family.directory.timeout = *directory_timeout;
  config.update.current_version = config.version;
  config.update.executable = config.program;

  auto data_dir = desktop::prepare_data_dir();
  if (!data_dir) {
    log->error("{}", data_dir.error().text());
    return 101;
  }
  desktop::migrate_instance(*data_dir, config);
  auto state = desktop::load_app(*data_dir, config);
  desktop::Application app(config, std::move(state), shell, desktop::make_modules(*data_dir));

  if (auto ready = app.setup(); !ready) {
    log->error("échec du lancement de Ombrik Share : {}", ready.error().text());
    return 101;
  }
  emit(event("ready"));

  // Standard input on a thread of its own; each line is handled on the UI thread. The end of
  // the input quits once every call read before it has been answered.
  std::atomic<int> outstanding{0};
  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty())
        continue;
      ++outstanding;
      shell.post([&app, &shell, &outstanding, line] {
        auto request = json::parse_value(line);
        if (!request || !request->is_object() || !request->contains("id")) {
          emit(json::Value{{"err", "invalid driver line"}});
          --outstanding;
          return;
        }
        auto id = (*request)["id"];
        auto answer = [id, &outstanding](shell::Reply reply) {
          json::Value out{{"id", id}};
          if (reply) {
            auto value = json::parse_value(*reply);
            out["ok"] = value ? *value : json::Value();
          } else {
            out["err"] = reply.error();
          }
          emit(out);
          --outstanding;
        };
        if (auto tray = request->find("tray"); tray != request->end() && tray->is_string()) {
          app.on_tray_menu(tray->get<std::string>());
          answer(std::string("null"));
          return;
        }
        shell::Call call;
        call.command = request->value("cmd", "");
        call.args = request->contains("args") ? json::to_text((*request)["args"]) : "{}";
        call.reply = [&shell, answer](shell::Reply reply) {
          // As the window does: every answer reaches the page on the UI thread.
          shell.post([answer, reply] { answer(reply); });
        };
        auto name = call.command;
        auto reply = call.reply;
        if (!app.invoke(std::move(call)))
          reply(std::unexpected("Command " + name + " not found"));
      });
    }
    while (outstanding > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shell.post([&shell] { shell.quit(0); });
  });
  reader.detach();

  int code = shell.run();
  app.shutdown();
  if (app.restart_requested()) {
    emit(event("restart"));
    if (exec_on_restart) {
      log::flush_all();
      ::execv(config.program.c_str(), argv);
      log->error("redémarrage impossible : {}", std::strerror(errno));
      std::_Exit(101);
    }
  }
  auto exit = event("exit");
  exit["code"] = code;
  emit(exit);
  std::fflush(stdout);
  // The reader may still wait on standard input.
  std::_Exit(code);
}
