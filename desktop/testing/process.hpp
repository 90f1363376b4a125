// A helper process of a test (relay, test guest, bus daemon): started with its arguments and
// extra environment, its standard output collected line by line, ended when dropped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Spawns a child with its output on a pipe and lets tests wait for what it prints. A reader thread
// appends lines to a list under a mutex and wakes the waiters, which search the list from its
// start, so output that came before the wait counts too. The exit status is polled apart from that
// and kept once known. Destruction stops the child first and joins the reader after, since the
// reader runs until the pipe ends.
extern char** environ;

namespace ombrik::desktop::testing {

class Process {
 public:
  Process(std::vector<std::string> argv,
          std::vector<std::pair<std::string, std::string>> env = {}) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> env_text;
    // An inherited variable is dropped when env sets the same name, so the child sees one value.
    // The "=" makes the whole name count: PATH replaces PATH=/bin but leaves PATHEXT=x alone.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const auto& [name, value] : env)
        replaced = replaced || entry.starts_with(name + "=");
      if (!replaced)
        env_text.push_back(entry);
    }
    for (const auto& [name, value] : env)
      env_text.push_back(name + "=" + value);
    // These point into env_text and argv, so neither may change from here until the spawn: growing
    // a vector can move its strings.
    std::vector<char*> envp, args;
    for (auto& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    // Looks argv[0] up on the PATH when it has no slash; argv must hold at least that entry.
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      throw std::runtime_error("spawning " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Started last, when the members it uses exist and the parent's write end is closed. With that
    // end still open, getline would never see the end of the output.
    reader_ = std::thread([this, fd = out[0]] {
      FILE* stream = ::fdopen(fd, "r");
      char* line = nullptr;
      size_t capacity = 0;
      ssize_t n;
      // A last line without a newline is delivered as well, and a blank line is kept as an empty
      // string.
      while ((n = ::getline(&line, &capacity, stream)) > 0) {
        std::string text(line, static_cast<std::size_t>(n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
          text.pop_back();
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(text));
        cv_.notify_all();
      }
      std::free(line);
      std::fclose(stream);
    });
  }
  ~Process() {
    // A child that was already waited for is not signalled: its process id may belong to another
    // process by now.
    if (!exit_code_) {
      ::kill(pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    if (reader_.joinable())
      reader_.join();
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The first output line that `match` accepts, waiting up to `limit`. `match` runs under the
  // lines' lock: it must not call back into this Process.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& match,
                                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& l : lines_)
        if (match(l)) {
          // Copied under the lock, because the reader may move the stored lines afterwards.
          // Nothing is consumed: the same search finds the same line again, so repeated events
          // need wait_count.
          found = l;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<std::string> wait_prefix(
      const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_line([&](const std::string& l) { return l.starts_with(prefix); }, limit);
  }
  // True once `count` output lines start with `prefix`, waiting up to `limit`.
  bool wait_count(const std::string& prefix, std::size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& l : lines_)
        n += l.starts_with(prefix) ? 1 : 0;
      return n >= count;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Checks at least once, even with a limit of zero, and returns nothing if the child is still
  // running at the end. Reaping works only once, hence the stored code for later calls.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_)
      return exit_code_;
    auto until = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Death by a signal is reported the way shells do: SIGTERM, 15, gives 143.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace ombrik::desktop::testing
