// The tests' side of ombrik-share-driver: starts it with a data folder and options, sends calls
// one JSON line each, and collects the answers and the shell's events from its output.
//
//   Driver driver({.home = dir / "home", .args = {"--no-update-check"}});
//   auto snapshot = driver.call("snapshot");              // {ok, value, error}
//   driver.wait_event([](const json::Value& e) { return e["event"] == "notify"; });
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/json/value.hpp"

extern char** environ;

namespace ombrik::desktop::testing {

struct DriverReply {
  bool ok = false;
  json::Value value;  // the answer when ok
  std::string error;  // the error text when not
};

struct DriverOptions {
  std::filesystem::path program;  // the driver executable
  std::filesystem::path home;     // OMBRIK_HOME
  std::vector<std::string> args;
  // Extra environment, over the test's own.
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path stderr_file;  // where its error output goes; empty: inherited
};

class Driver {
 public:
  explicit Driver(DriverOptions options) : options_(std::move(options)) { start(); }
  ~Driver() {
    close_input();
    if (wait_exit(std::chrono::seconds(20)) == std::nullopt) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
    if (reader_.joinable())
      reader_.join();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Sends a call and waits for its answer; an answer that does not come in time is an error
  // "no answer".
  DriverReply call(const std::string& command, json::Value args = json::Value::object(),
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    json::Value line{{"id", next_id_}, {"cmd", command}, {"args", std::move(args)}};
    return send(std::move(line), limit);
  }
  // A click on the tray item `id`.
  DriverReply tray(const std::string& id) {
    return send(json::Value{{"id", next_id_}, {"tray", id}}, std::chrono::seconds(30));
  }

  // The first event (from the start) that `match` accepts, waiting for it up to `limit`.
  std::optional<json::Value> wait_event(
      const std::function<bool(const json::Value&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    std::optional<json::Value> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_)
        if (match(e)) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<json::Value> wait_event(
      const std::string& name, const std::string& field = {}, const std::string& text = {},
      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return wait_event(
        [&](const json::Value& e) {
          return e.value("event", "") == name &&
                 (field.empty() || (e.contains(field) && e[field] == text));
        },
        limit);
  }
  std::vector<json::Value> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // Ends the input: the driver quits as the tray's quit does.
  void close_input() {
    if (input_ >= 0) {
      ::close(input_);
      input_ = -1;
    }
  }
  // The exit code, once the driver has ended within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    if (exit_code_)
      return exit_code_;
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      auto done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }

 private:
  DriverReply send(json::Value line, std::chrono::milliseconds limit) {
    auto id = next_id_++;
    auto text = json::to_text(line) + "\n";
    if (input_ < 0 ||
        ::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      return {false, {}, "driver input closed"};
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return answers_.contains(id); }))
      return {false, {}, "no answer"};
    auto answer = std::move(answers_[id]);
    answers_.erase(id);
    return answer;
  }

  void start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!options_.stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, 2, options_.stderr_file.c_str(),
                                       O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      bool replaced = entry.starts_with("OMBRIK_HOME=");
      for (const auto& [name, value] : options_.env)
        replaced = replaced || entry.starts_with(name + "=");
      if (!replaced)
        env_text.push_back(entry);
    }
    env_text.push_back("OMBRIK_HOME=" + options_.home.string());
    for (const auto& [name, value] : options_.env)
      env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{options_.program.string()};
    argv_text.insert(argv_text.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawning the driver");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }

  void read_lines(int fd) {
    FILE* stream = ::fdopen(fd, "r");
    char* line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, stream) > 0) {
      auto value = json::parse_value(line);
      if (!value || !value->is_object())
        continue;
      std::lock_guard lock(mu_);
      if (value->contains("event")) {
        events_.push_back(*value);
      } else if (value->contains("id")) {
        DriverReply reply;
        reply.ok = value->contains("ok");
        if (reply.ok)
          reply.value = (*value)["ok"];
        else
          reply.error = value->value("err", "");
        answers_[(*value)["id"].get<std::uint64_t>()] = std::move(reply);
      }
      cv_.notify_all();
    }
    std::free(line);
    std::fclose(stream);
  }

  DriverOptions options_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::uint64_t next_id_ = 1;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, DriverReply> answers_;
  std::vector<json::Value> events_;
};

}  // namespace ombrik::desktop::testing
