/*
 * Takes a call from the page, finds its command in the table, parses the arguments and runs the
 * body in one of three ways: directly, as a window command with a reply, or as a task on the
 * runtime. The Args readers refuse a bad argument by throwing InvalidArgs, which lets bodies read
 * values without checking each one. Whatever a body throws ends in thrown_answer, which makes it
 * an error answer; only the cancellation of a task passes through. Commands have to be added
 * before they can be dispatched, and the table is not changed by a dispatch.
 */
#include "desktop/app/dispatch.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "desktop/app/application.hpp"
#include "platform/base/log.hpp"

namespace ombrik::desktop {

namespace {

std::string invalid_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// The answer of a body that threw `thrown`: a refused argument's text, else the exception's own
// text, so that the page's call is answered whatever the body met.
Answer thrown_answer(std::string_view command, std::exception_ptr thrown) {
  // A stored exception can only be sorted by type by throwing it again. InvalidArgs does not
  // derive from std::exception, so it needs its own handler; it is also the one case that is not
  // logged as an error.
  try {
    std::rethrow_exception(thrown);
  } catch (const InvalidArgs& e) {
    return std::unexpected(e.text);
  } catch (const std::exception& e) {
    log::logger("ombrik_desktop::commands")->error("commande {} : exception", command);
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    log::logger("ombrik_desktop::commands")->error("commande {} : exception", command);
    return std::unexpected(fmt::format("command `{}` failed", command));
  }
}

// Runs `f`, turning what it throws into its answer.
template <class F>
Answer guarded(std::string_view command, F&& f) {
  try {
    return f();
  } catch (...) {
    return thrown_answer(command, std::current_exception());
  }
}

}  // namespace

// Gives null for a missing key. The pointer leads into `object_`, so it is good only as long as
// this Args is.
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
  // Only a missing key or an explicit null counts as absent. A value of another type, such as 5,
  // still goes to text() and is refused there.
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
  // emplace leaves an existing entry untouched and reports false, which is how a duplicate name is
  // noticed. Each add function fills one of the three bodies, and the dispatcher picks the way to
  // run the command by which one is set.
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
  // Text that does not parse and JSON that is not an object, such as `[1]`, are both replaced by a
  // default Value, so the single test below answers both.
  json::Value object = parsed && parsed->is_object() ? std::move(*parsed) : json::Value();
  if (!object.is_object()) {
    call.reply(std::unexpected(
        fmt::format("invalid args for command `{}`: expected a map", call.command)));
    return true;
  }
  const Entry& entry = it->second;
  Args args(call.command, std::move(object));
  if (entry.ui) {
    call.reply(guarded(call.command, [&] { return entry.ui(app, args); }));
  } else if (entry.window) {
    // The body gets a copy of the reply, so `call.reply` can still be used in the handler when the
    // body throws.
    try {
      entry.window(app, args, call.reply);
    } catch (...) {
      call.reply(thrown_answer(call.command, std::current_exception()));
    }
  } else {
    // The task goes on after this function has returned, so it takes its own copies of the body
    // and the reply. They are passed as parameters, not captured: a coroutine's parameters live in
    // its frame, while captures would vanish with the temporary lambda.
    auto body = entry.task;
    auto reply = call.reply;
    app.runtime().spawn([](Application& app, TaskBody body, Args args,
                           std::function<void(Answer)> reply) -> async::Task<> {
      std::optional<Answer> answer;
      // Copied before `args` is moved into the body, since the handlers below still need the name.
      const std::string command = args.command();
      try {
        answer = co_await body(app, std::move(args));
      } catch (const boost::system::system_error& e) {
        // Cancelled: the runtime is shutting down with the program, and no page waits any more.
        if (e.code() == boost::asio::error::operation_aborted)
          throw;
        answer = thrown_answer(command, std::current_exception());
      } catch (...) {
        answer = thrown_answer(command, std::current_exception());
      }
      reply(std::move(*answer));
    }(app, std::move(body), std::move(args), std::move(reply)));
  }
  return true;
}

}  // namespace ombrik::desktop
