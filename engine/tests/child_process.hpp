// A program run as a child process for a test: its standard output read line by line, its
// standard error written to a file, extra environment variables set. Killed on destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Spawns a program with its standard output on a pipe and hands that output to the test one line
// at a time. The constructor starts the process, line() moves bytes from the pipe through a buffer
// kept between calls, and kill() ends and reaps the process. The pipe outlives kill(), so output
// written before it can still be read.
extern char** environ;

namespace ombrik::engine::testing {

class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& stderr_file,
        const std::map<std::string, std::string>& env = {}) {
    int fds[2];
    if (::pipe(fds) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Appending keeps the log of an earlier run when a test starts the program again with the same
    // file.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      // An inherited entry whose name is in env is dropped, so each overridden name reaches the
      // child once, with the new value.
      if (!env.contains(entry.substr(0, entry.find('='))))
        environment.push_back(std::move(entry));
    }
    for (const auto& [name, value] : env)
      environment.push_back(name + "=" + value);
    // These pointers refer into argv and environment, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> args, envp;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      pid_ = -1;
    // The parent's write end must go too, or reading would never see the end of output once the
    // child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    kill();
    if (out_ >= 0)
      ::close(out_);
  }

  // The next line of output, or nothing when none comes within `limit` (or the output ended).
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Buffered lines come first, even with a limit of zero: after reading "a\nb\n", one call
      // returns "a" and the next "b" without polling.
      auto eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string text = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0)
        return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void kill() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a repeated call, such as the destructor's, do nothing instead of signalling a reused
    // process id.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace ombrik::engine::testing
