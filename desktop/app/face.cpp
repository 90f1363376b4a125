/*
 * Supplies the tray menu's labels, hands notifications to the shell and switches the keep-awake
 * guard under its mutex. A language change replaces the table first, then rebuilds the menu from
 * it.
 */
#include "desktop/app/face.hpp"

#include "desktop/app/commands.hpp"

namespace ombrik::desktop {

std::vector<shell::MenuItem> build_tray_menu(const LangTable& lang) {
  return {{"open", std::string(lang.tray_open)}, {"quit", std::string(lang.tray_quit)}};
}

void notify_user(Application& app, std::string body) {
  app.shell().notify(std::move(body));
}

void set_keep_awake(App& app, bool on) {
  std::lock_guard lock(app.keep_awake_mu);
  app.keep_awake.set(on);
}

Answer cmd_set_lang(Application& app, const std::string& lang) {
  if (!set_lang_table(lang))
    return null_answer();
  // With no tray yet there is no menu to relabel, so the command ends as a success.
  if (!app.tray_created())
    return null_answer();
  if (auto menu = app.shell().set_tray_menu(build_tray_menu(current_lang())); !menu)
    return std::unexpected(menu.error().text());
  return null_answer();
}

Answer cmd_set_autostart(Application& app, bool enabled) {
  if (auto set = app.autostart().set_enabled(enabled); !set)
    return std::unexpected(set.error().text());
  return null_answer();
}

}  // namespace ombrik::desktop
