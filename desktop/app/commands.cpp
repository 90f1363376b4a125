/*
 * Fills the command table with lambdas that read their arguments from Args and hand them to the
 * functions that do the work. Bodies added with add_ui answer before the dispatcher returns, those
 * added with add_task are coroutines that await their work, and the folder chooser answers later
 * through its reply. Reading an argument can throw InvalidArgs, which the dispatcher turns into
 * the answer, so each lambda reads its arguments before it calls anything that changes state.
 */
#include "desktop/app/commands.hpp"

#include "desktop/app/engine_launch.hpp"
#include "desktop/app/update.hpp"
#include "platform/base/time.hpp"

namespace ombrik::desktop {

void add_builtin_commands(CommandTable& table) {
  table.add_ui("snapshot",
               [](Application& app, const Args&) { return serialize_snapshot(cmd_snapshot(app)); });
  table.add_ui("set_lang", [](Application& app, const Args& args) {
    return cmd_set_lang(app, args.text("lang"));
  });
  table.add_task("set_instance", [](Application& app, Args args) -> async::Task<Answer> {
    auto address = args.text("address");
    co_return co_await cmd_set_instance(app, std::move(address));
  });
  table.add_ui("set_autostart", [](Application& app, const Args& args) {
    return cmd_set_autostart(app, args.boolean("enabled"));
  });
  table.add_task("update_now", [](Application& app, Args) -> async::Task<Answer> {
    co_return co_await cmd_update_now(app);
  });
  table.add_ui("add_share", [](Application& app, const Args& args) {
    auto path = args.text("path");
    auto name = args.optional_text("name");
    return cmd_add_share(app, path, name);
  });
  table.add_ui("remove_share", [](Application& app, const Args& args) {
    return cmd_remove_share(app, args.text("id"));
  });
  table.add_ui("create_invite", [](Application& app, const Args& args) {
    auto share = args.text("share");
    auto name = args.optional_text("name");
    auto download = args.boolean("download");
    auto hours = args.optional_number("hours");
    std::optional<std::uint64_t> expires_at;
    // A missing key, null and 0 all leave `expires_at` empty; 2 hours would give now + 7200.
    if (hours && *hours != 0) {
      // hours × 3600 added to now must fit in 64 bits.
      std::uint64_t now = now_secs();
      // The limit is divided rather than the hours multiplied, so the test itself cannot overflow.
      // invalid() throws, so the sum below is reached only with a value that fits.
      if (*hours > (UINT64_MAX - now) / 3600)
        args.invalid("hours", fmt::format("invalid value: integer `{}`, expected a number of "
                                          "hours whose expiry time fits in u64",
                                          *hours));
      expires_at = now + *hours * 3600;
    }
    return serialize_invite_result(cmd_create_invite(app, share, name, download, expires_at));
  });
  table.add_ui("revoke",
               [](Application& app, const Args& args) { return cmd_revoke(app, args.text("id")); });

  // The window's own commands.
  table.add_window("choose_folder",
                   [](Application& app, const Args&, std::function<void(Answer)> reply) {
                     // The callback keeps its own copy of `reply`, because the folder may be
                     // chosen after this body has returned. No folder is answered with JSON null,
                     // not with an error.
                     app.shell().choose_folder([reply](std::optional<std::string> folder) {
                       reply(folder ? string_answer(*folder) : null_answer());
                     });
                   });
  table.add_ui("open_url", [](Application&, const Args& args) -> Answer {
    if (auto opened = shell::open_url(args.text("url")); !opened)
      return std::unexpected(opened.error().text());
    return null_answer();
  });
}

}  // namespace ombrik::desktop
