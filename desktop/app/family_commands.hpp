// The family and chat commands of the command table: the group commands that talk to the family
// directory service (tasks), the browsing, download and chat commands (UI thread and tasks),
// over the family client of desktop/family.
#pragma once

#include <optional>
#include <string>

#include "desktop/app/application.hpp"

namespace ombrik::desktop {

// Adds family_create, family_join, family_invite, family_cancel_invite, family_remove,
// family_leave, family_add_share, family_set_visible, family_refresh, family_list,
// family_search, family_download, family_open, family_cancel, chat_list, chat_read and chat_send.
void add_family_commands(CommandTable& table);

// The family client's module: these commands, the supervisor, the family part of the snapshot
// and the engine's family hooks. Its state is App::family.
std::shared_ptr<AppModule> make_family_module();

// The bodies of the group commands; each answers the text of its first failure.
async::Task<Answer> cmd_family_create(Application& app, std::string name, std::string me);
async::Task<Answer> cmd_family_join(Application& app, std::string input);
async::Task<Answer> cmd_family_invite(Application& app, std::string family, std::string name,
                                      std::optional<std::string> email);
async::Task<Answer> cmd_family_leave(Application& app, std::string family);
async::Task<Answer> cmd_family_add_share(Application& app, std::string path, std::string family);
async::Task<Answer> cmd_family_set_visible(Application& app, std::string share, std::string family,
                                           bool visible);
async::Task<Answer> cmd_chat_send(Application& app, std::string group,
                                  std::optional<std::string> to, std::string text);

// The engine's chat hook: stores the message and, when it is new and the window does not have
// the focus, notifies "{sender name}: {text}". True: the message was taken and is in the chat
// file (new or stored before); false when the file could not be saved.
bool on_chat_received(Application& app, const std::string& sender,
                      const proto::Request::Chat& chat);

}  // namespace ombrik::desktop
