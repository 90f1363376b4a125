// The GTK shell on a virtual display of the test's own (Xvfb), with a page of the test's own:
// the page's calls answered from a worker thread while the shell goes; and when the window
// loads its page again after the page's process ended.
#include "platform/shell/gtk_shell.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace ombrik::shell {
namespace {

using namespace std::chrono_literals;

// An X server of the test's own; none when Xvfb is not installed.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd,          "-screen",
                                     "0",    "800x600x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // Xvfb writes its display's number once it listens.
    std::string number;
    pollfd wait{fds[0], POLLIN, 0};
    while (pid_ > 0 && ::poll(&wait, 1, 30'000) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n')
        break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty())
      name_ = ":" + number;
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The display, a session bus that is not there (the shell then runs without a single instance,
// and nothing starts a bus of its own) and folders of the test's own.
class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (display_.name().empty())
      GTEST_SKIP() << "no Xvfb";
    dir_ = std::filesystem::temp_directory_path() /
           ("ombrik-gtk-shell-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
    ::setenv("DISPLAY", display_.name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty())
      std::filesystem::remove_all(dir_, ignored);
  }

  // Options for a page of `script`.
  static GtkShellOptions page(const std::string* script) {
    static const std::string index =
        "<!doctype html><html><body><script src=\"page.js\"></script></body></html>";
    GtkShellOptions options;
    options.application_id = "net.ombrik.ShellTest";
    options.storage_id = "ombrik-shell-test";
    options.find_file = [script](std::string_view path) -> std::optional<PageFile> {
      if (path == "/index.html")
        return PageFile{index, "text/html"};
      if (path == "/page.js")
        return PageFile{*script, "text/javascript"};
      return std::nullopt;
    };
    options.content_security_policy = "default-src 'self'";
    return options;
  }

  VirtualDisplay display_;
  std::filesystem::path dir_;
};

// A command answered from a worker thread while the shell ends and goes: the answer must touch
// nothing of the shell, whose memory is freed (the sanitizer build sees any such read). The answer
// starts while the loop still runs, and the command's long name, which the answer copies before
// it posts, makes it post only after the shell went. A second command, left unanswered, is
// dropped only after the shell went: its "gave no answer" goes nowhere either.
TEST_F(GtkShellTest, AnswerFromAWorkerWhileTheShellGoesPostsNothing) {
  constexpr std::size_t kNameSize = 16 << 20;
  const std::string script =
      "const bridge = window.__OMBRIK_BRIDGE__;\n"
      "bridge.invoke('unanswered', {});\n"
      "bridge.invoke('x'.repeat(" +
      std::to_string(kNameSize) + "), {});\n";
  std::unique_ptr<GtkShell> shell;
  std::function<void(Reply)> unanswered, answered;
  std::thread worker;
  std::atomic<bool> go = false, answering = false;
  std::chrono::steady_clock::time_point answer_start, answer_end;
  Handlers handlers;
  handlers.invoke = [&](Call call) {
    if (call.command == "unanswered") {
      unanswered = std::move(call.reply);
      return true;
    }
    EXPECT_EQ(call.command.size(), kNameSize);
    answered = std::move(call.reply);
    // Once the page's message is handled: the answer starts on the worker, then, with its
    // start seen, the UI thread ends the loop at once.
    worker = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      shell->post([&] {
        go.store(true);
        while (!answering.load())
          std::this_thread::yield();
        shell->quit(7);
      });
      while (!go.load())
        std::this_thread::yield();
      answer_start = std::chrono::steady_clock::now();
      answering.store(true);
      answered(Reply("{}"));
      answer_end = std::chrono::steady_clock::now();
    });
    return true;
  };
  auto created = GtkShell::create(page(&script), std::move(handlers));
  ASSERT_TRUE(created) << created.error().text();
  shell = std::move(*created);
  // A page that never calls ends the run with 99 rather than a hung test.
  std::mutex mutex;
  std::condition_variable ended;
  bool ran = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!ended.wait_for(lock, 90s, [&] { return ran; }) && !go.load())
      shell->post([&] { shell->quit(99); });
  });
  EXPECT_EQ(shell->run(), 7);
  {
    std::lock_guard lock(mutex);
    ran = true;
  }
  ended.notify_one();
  watchdog.join();
  shell.reset();
  auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(worker.joinable()) << "the page's call never came";
  worker.join();
  unanswered = nullptr;
  answered = nullptr;
  // A note of what the case covered: the answer posted after the shell had gone.
  auto ms = [&](auto t) {
    return std::chrono::duration<double, std::milli>(t - answer_start).count();
  };
  std::printf(
      "from the answer's start: the shell gone after %.1f ms, the answer done after %.1f ms\n",
      ms(gone), ms(answer_end));
}

// When the page is loaded again after its process ended, for ends at the given times: the wait
// before each reload.
TEST(CrashReloads, WaitsTheGapAfterAQuickEndAndDoublesIt) {
  struct Case {
    const char* name;
    std::vector<double> ends;   // s
    std::vector<double> waits;  // s
  };
  const Case cases[] = {
      {"the first end reloads at once", {100}, {0}},
      // Each new process ends 1 s after its page loaded: 10 s, then 20, 40 and at most 60 s
      // between two reloads.
      {"a page that ends its process at once",
       {100, 101, 111, 131, 171, 231},
       {0, 9, 19, 39, 59, 59}},
      // After the back-off, a process that ran for the gap is replaced at once, and the next
      // quick end waits the first gap again.
      {"a process that ran for the gap", {100, 101, 111, 140, 141}, {0, 9, 19, 0, 9}},
      {"a process that ran longer than the gap", {100, 125, 150}, {0, 0, 0}},
      // An end while a reload waits gives that reload's time and does not double the gap again.
      {"an end while a reload waits", {100, 101, 105, 111}, {0, 9, 5, 19}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashReloads reloads;
    ASSERT_EQ(c.ends.size(), c.waits.size());
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      auto at = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::duration<double>(c.ends[i]));
      auto wait = std::chrono::duration<double>(reloads.ended(at)).count();
      EXPECT_DOUBLE_EQ(wait, c.waits[i]) << "end " << i << " at " << c.ends[i] << " s";
    }
  }
}

}  // namespace
}  // namespace ombrik::shell
