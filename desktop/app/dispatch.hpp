// The command table between the page and the backend, and its dispatcher.
//
// A command runs on the UI thread (its body answers before the dispatcher returns), as a task of
// the runtime (the dispatcher returns at once; the task reads the arguments, runs the body and
// answers), or as a window command that answers later through its reply (the folder chooser).
// Arguments are read from the call's JSON object in the order the body asks for them; the first
// that is missing or of the wrong type answers "invalid args `{key}` for command `{name}`:
// {reason}" and the body stops there. Keys that a command does not read are ignored. A body that
// throws anything else is answered with the exception's text ("command `{name}` failed" when it
// has none), so that every call gets its one answer; a task cancelled by the runtime's shutdown
// is not answered.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/records/answer.hpp"
#include "platform/async/stream.hpp"
#include "platform/json/value.hpp"
#include "platform/shell/shell.hpp"

namespace ombrik::desktop {

class Application;

// Thrown by an Args reader and caught by the dispatcher, which answers with `text`.
struct InvalidArgs {
  std::string text;
};

// The arguments of one call.
class Args {
 public:
  Args(std::string command, json::Value object)
      : command_(std::move(command)), object_(std::move(object)) {}

  // A JSON string.
  std::string text(std::string_view key) const;
  // A JSON string or null; a missing key is null.
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  // A non-negative integer that fits in 64 bits.
  std::uint64_t number(std::string_view key) const;
  std::optional<std::uint64_t> optional_number(std::string_view key) const;
  // Refuses the argument `key` with `reason`.
  [[noreturn]] void invalid(std::string_view key, std::string_view reason) const;

  const std::string& command() const { return command_; }

 private:
  const json::Value* find(std::string_view key) const;
  std::string command_;
  json::Value object_;
};

// The answer of a body that gives nothing.
inline Answer null_answer() {
  return std::string("null");
}
// A text as a JSON string answer.
Answer string_answer(std::string_view text);

class CommandTable {
 public:
  using UiBody = std::function<Answer(Application&, const Args&)>;
  using TaskBody = std::function<async::Task<Answer>(Application&, Args)>;
  using WindowBody = std::function<void(Application&, const Args&, std::function<void(Answer)>)>;

  // Adds a command; a name added twice is a programming error.
  void add_ui(std::string name, UiBody body);
  void add_task(std::string name, TaskBody body);
  void add_window(std::string name, WindowBody body);

  bool contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

  // Runs the call's command as its row says (UI thread). False for an unknown name (exact,
  // case-sensitive); the caller then answers "Command {} not found".
  bool invoke_dispatch(Application& app, shell::Call call) const;

 private:
  struct Entry {
    UiBody ui;
    TaskBody task;
    WindowBody window;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ombrik::desktop
