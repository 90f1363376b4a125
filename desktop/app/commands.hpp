// The bodies of the application's own commands, and the table that names them. The family and
// chat commands come from the family module (AppModule::add_commands); until a module adds
// them they are unknown commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/application.hpp"
#include "desktop/records/command_results.hpp"
#include "desktop/records/snapshot.hpp"
#include "engine/registry.hpp"

namespace ombrik::desktop {

// Adds snapshot, set_lang, set_instance, set_autostart, update_now, add_share, remove_share,
// create_invite, revoke and the window commands choose_folder and open_url.
void add_builtin_commands(CommandTable& table);

// The instance address of `registry`: its first relay, unless it has none or its web app
// address is still the built-in placeholder.
std::optional<std::string> registry_instance(const engine::Registry& registry);

// Shares and invitations. Each reads, changes and saves "registry.json" through
// update_registry, so that no other writer interleaves.
Answer cmd_add_share(Application& app, const std::string& path,
                     const std::optional<std::string>& name);
Answer cmd_remove_share(Application& app, const std::string& id);
Answer cmd_revoke(Application& app, const std::string& id);
// `expires_at` is checked by the caller (the hours argument).
std::expected<InviteResult, std::string> cmd_create_invite(Application& app,
                                                           const std::string& share,
                                                           const std::optional<std::string>& name,
                                                           bool download,
                                                           std::optional<std::uint64_t> expires_at);

// The snapshot: every value the page shows, gathered in one pass. Fails with the registry's
// error text.
std::expected<Snapshot, std::string> cmd_snapshot(Application& app);

// set_lang: selects the language; rebuilds the tray menu when it changed.
Answer cmd_set_lang(Application& app, const std::string& lang);
Answer cmd_set_autostart(Application& app, bool enabled);

}  // namespace ombrik::desktop
