#include "desktop/app/dispatch.hpp"

#include "desktop/app/application.hpp"
#include "platform/base/log.hpp"

namespace ombrik::desktop {

namespace {

std::string invalid_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Runs `f`, turning a refused argument into its answer.
template <class F>
Answer guarded(F&& f) {
  try {
    return f();
  } catch (const InvalidArgs& e) {
    return std::unexpected(e.text);
  }
}

}  // namespace

const json::Value* Args::find(std::string_view key) const {
  auto it = object_.find(key);
  return it == object_.end() ? nullptr : &*it;
}

void Args::invalid(std::string_view key, std::string_view reason) const {
  throw InvalidArgs{invalid_text(key, command_, reason)};
}

std::string Args::text(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr)
    invalid(key, fmt::format("missing field `{}`", key));
  auto text = json::get_string(*value);
  if (!text)
    invalid(key, text.error().text());
  return *text;
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  return text(key);
}

bool Args::boolean(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr)
    invalid(key, fmt::format("missing field `{}`", key));
  auto flag = json::get_bool(*value);
  if (!flag)
    invalid(key, flag.error().text());
  return *flag;
}

std::uint64_t Args::number(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr)
    invalid(key, fmt::format("missing field `{}`", key));
  auto n = json::get_u64(*value);
  if (!n)
    invalid(key, n.error().text());
  return *n;
}

std::optional<std::uint64_t> Args::optional_number(std::string_view key) const {
  const auto* value = find(key);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  return number(key);
}

Answer string_answer(std::string_view text) {
  return json::to_text(json::Value(std::string(text)));
}

void CommandTable::add_ui(std::string name, UiBody body) {
  if (!entries_.emplace(std::move(name), Entry{std::move(body), {}, {}}).second)
    fatal("command added twice");
}

void CommandTable::add_task(std::string name, TaskBody body) {
  if (!entries_.emplace(std::move(name), Entry{{}, std::move(body), {}}).second)
    fatal("command added twice");
}

void CommandTable::add_window(std::string name, WindowBody body) {
  if (!entries_.emplace(std::move(name), Entry{{}, {}, std::move(body)}).second)
    fatal("command added twice");
}

bool CommandTable::invoke_dispatch(Application& app, shell::Call call) const {
  auto it = entries_.find(call.command);
  if (it == entries_.end())
    return false;
  // Names only: arguments and answers can carry invitation secrets.
  log::logger("ombrik_desktop::commands")->debug("commande {}", call.command);
  auto parsed = json::parse_value(call.args);
  json::Value object = parsed && parsed->is_object() ? std::move(*parsed) : json::Value();
  if (!object.is_object()) {
    call.reply(std::unexpected(
        fmt::format("invalid args for command `{}`: expected a map", call.command)));
    return true;
  }
  const Entry& entry = it->second;
  Args args(call.command, std::move(object));
  if (entry.ui) {
    call.reply(guarded([&] { return entry.ui(app, args); }));
  } else if (entry.window) {
    try {
      entry.window(app, args, call.reply);
    } catch (const InvalidArgs& e) {
      call.reply(std::unexpected(e.text));
    }
  } else {
    auto body = entry.task;
    auto reply = call.reply;
    app.runtime().spawn([](Application& app, TaskBody body, Args args,
                           std::function<void(Answer)> reply) -> async::Task<> {
      std::optional<Answer> answer;
      try {
        answer = co_await body(app, std::move(args));
      } catch (const InvalidArgs& e) {
        answer = std::unexpected(e.text);
      }
      reply(std::move(*answer));
    }(app, std::move(body), std::move(args), std::move(reply)));
  }
  return true;
}

}  // namespace ombrik::desktop
