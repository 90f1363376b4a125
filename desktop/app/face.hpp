// The program's face outside the page: the tray menu, desktop notifications, keep-awake.
#pragma once

#include <string>
#include <vector>

#include "desktop/app/application.hpp"
#include "desktop/i18n/lang.hpp"

namespace ombrik::desktop {

// The two tray items, "open" then "quit", in `lang`.
std::vector<shell::MenuItem> build_tray_menu(const LangTable& lang);

// A notification titled "Ombrik Share" (any thread); failures are silent.
void notify_user(Application& app, std::string body);

// Holds the keep-awake guard while `on`, releases it when not.
void set_keep_awake(App& app, bool on);

}  // namespace ombrik::desktop
