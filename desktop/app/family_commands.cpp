/*
 * Carries out group and chat requests and takes in chat messages that arrive. Creating, joining
 * and leaving a group ask the directory service first and change local state only once it has
 * agreed; share changes go into the registry and then request a refresh. A sent message is stored
 * before its delivery is tried, a received one before its notification is posted to the UI thread.
 * The coroutines put their file work on the blocking pool. The table at the end unpacks arguments
 * and passes them to these bodies or straight to the family client.
 */
#include "desktop/app/family_commands.hpp"

#include "desktop/app/qr.hpp"
#include "desktop/family/blocking.hpp"
#include "desktop/family/chat_delivery.hpp"
#include "desktop/family/commands.hpp"
#include "desktop/family/directory_client.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "platform/base/unicode.hpp"

namespace ombrik::desktop {

namespace {

using family::blocking;
using family::directory_error_text;

// The commands keep this reference across co_await, so App::family must go on pointing at the same
// state while one of them is suspended. Jobs for the blocking pool capture the shared pointer
// instead.
family::FamilyState& family_of(Application& app) {
  return *app.app().family;
}

Answer failed(std::string text) {
  return std::unexpected(std::move(text));
}

// The machine id, read on the blocking pool.
async::Task<Result<std::string>> own_machine(Application& app) {
  // The job holds its own copy of the path and so reads nothing of App from the pool's thread.
  auto read = [data_dir = app.app().data_dir] { return family::machine_id(data_dir); };
  co_return co_await blocking(std::move(read));
}

async::Task<std::vector<std::string>> own_relays(Application& app) {
  auto read = [data_dir = app.app().data_dir] { return family::registry_relays(data_dir); };
  co_return co_await blocking(std::move(read));
}

// Stores a create or join reply, on the blocking pool.
async::Task<Result<>> apply_reply(Application& app, Directory reply) {
  // The job shares ownership of the state and owns the reply, so neither depends on the caller's
  // frame while the pool works on them.
  auto state = app.app().family;
  auto apply = [state, reply = std::move(reply)] {
    return family::apply_directory(*state, reply, "");
  };
  co_return co_await blocking(std::move(apply));
}

// Collects the node of each member of the groups whose code matches. An unknown code gives an
// empty list, not an error; cmd_chat_send passes the list on as it is.
std::vector<std::string> group_members(const engine::Registry& registry, std::string_view code) {
  std::vector<std::string> out;
  for (const auto& group : registry.families)
    if (group.code == code)
      for (const auto& member : group.members)
        out.push_back(member.node);
  return out;
}

// Msg is filled by position, so a change in the order of its fields must be followed here.
Msg to_record(const engine::Msg& m) {
  return Msg{m.id, m.from, m.group, m.with, m.text, m.at, m.pending, m.read};
}

}  // namespace

// Machine id, relays, directory call, local store, refresh: each step needs the one before it to
// be done, and the first error ends the command with its text. The refresh comes last so that it
// starts from the stored group.
async::Task<Answer> cmd_family_create(Application& app, std::string name, std::string me) {
  auto& family = family_of(app);
  auto machine = co_await own_machine(app);
  if (!machine)
    co_return failed(machine.error().text());
  auto relays = co_await own_relays(app);
  json::Value body{{"key", family.directory.credential},
                   {"machine", *machine},
                   {"me", std::move(me)},
                   {"name", std::move(name)},
                   {"relays", std::move(relays)}};
  auto reply = co_await family::call_directory(family.directory, "family/create", std::move(body));
  if (!reply)
    co_return failed(directory_error_text(reply.error()));
  if (auto applied = co_await apply_reply(app, std::move(*reply)); !applied)
    co_return failed(applied.error().text());
  family::request_family_refresh(family);
  co_return null_answer();
}

async::Task<Answer> cmd_family_join(Application& app, std::string input) {
  auto& family = family_of(app);
  // The input yields two codes, the group's and the invitation's. Input that does not parse is
  // refused here, before the disk or the network is used.
  auto codes = family::parse_join_input(input);
  if (!codes)
    co_return failed(std::string(current_lang().err_join_input));
  auto machine = co_await own_machine(app);
  if (!machine)
    co_return failed(machine.error().text());
  auto relays = co_await own_relays(app);
  json::Value body{{"family", codes->first},
                   {"invite", codes->second},
                   {"machine", *machine},
                   {"relays", std::move(relays)}};
  auto reply = co_await family::call_directory(family.directory, "family/join", std::move(body));
  if (!reply)
    co_return failed(directory_error_text(reply.error()));
  // Copied now because the next statement moves the reply away, and the name is the command's
  // answer.
  const std::string group_name = reply->name;
  if (auto applied = co_await apply_reply(app, std::move(*reply)); !applied)
    co_return failed(applied.error().text());
  family::request_family_refresh(family);
  co_return string_answer(group_name);
}

// The directory issues the codes, then the link it returned is drawn as a QR code. The code and
// the name are copied into the request rather than moved, because the withdrawal and the result
// need them afterwards.
async::Task<Answer> cmd_family_invite(Application& app, std::string code, std::string name,
                                      std::optional<std::string> email) {
  auto& family = family_of(app);
  auto machine = co_await own_machine(app);
  if (!machine)
    co_return failed(machine.error().text());
  // A missing address and one of white space only end up the same: no address here, and JSON null
  // in the request. Anything else is sent trimmed.
  std::optional<std::string> address;
  if (email) {
    auto trimmed = unicode::trim_white_space(*email);
    if (!trimmed.empty())
      address = std::string(trimmed);
  }
  json::Value body{{"email", address ? json::Value(*address) : json::Value()},
                   {"family", code},
                   {"key", family.directory.credential},
                   {"machine", *machine},
                   {"name", name}};
  auto codes =
      co_await family::call_directory_codes(family.directory, "family/invite", std::move(body));
  if (!codes)
    co_return failed(directory_error_text(codes.error()));
  auto qr = render_qr_svg(codes->link);
  if (!qr) {
    // An invitation that cannot be handed over is withdrawn again.
    (void)co_await family::remove_directory_entry(app.app().family, code, "", name);
    // The outcome of the withdrawal is dropped; the caller learns why the QR code failed.
    co_return failed(qr.error());
  }
  family::request_family_refresh(family);
  // The result shows the trimmed name, while the request and a withdrawal carry the name as it was
  // given, so that both use the same spelling. A mail error travels inside a successful result,
  // since the link and the QR code can still be handed over.
  FamilyInviteResult result{std::string(unicode::trim_white_space(name)),
                            codes->family,
                            codes->invite,
                            codes->link,
                            qr->whatsapp,
                            qr->svg,
                            address,
                            codes->mail_error};
  co_return serialize_family_invite_result(result);
}

// Finds the stored record, leaves at the directory with that record's own key, then drops the
// record locally. Create and invite send the directory credential instead.
async::Task<Answer> cmd_family_leave(Application& app, std::string code) {
  auto& family = family_of(app);
  auto read = [data_dir = app.app().data_dir] { return family::load_family_file(data_dir); };
  auto groups = co_await blocking(std::move(read));
  // The group itself; the code-less record of the older one-group file only when no record
  // has the code.
  const Stored* record = nullptr;
  for (const auto& g : groups)
    if (g.code == code) {
      // Points into `groups`, which lives in the coroutine frame and must not be changed while the
      // pointer is in use.
      record = &g;
      break;
    }
  // With records coded "" and "B", leaving "B" takes the second although the code-less one comes
  // first; leaving "C" falls back to the first. One merged loop would take the wrong record for
  // "B".
  if (record == nullptr)
    for (const auto& g : groups)
      if (g.code.empty()) {
        record = &g;
        break;
      }
  if (record == nullptr)
    co_return failed(std::string(current_lang().err_group_stopped));
  const std::string key = record->key;
  auto machine = co_await own_machine(app);
  if (!machine)
    co_return failed(machine.error().text());
  json::Value body{{"key", key}, {"machine", *machine}};
  auto left =
      co_await family::call_directory_unit(family.directory, "family/leave", std::move(body));
  if (!left)
    co_return failed(directory_error_text(left.error()));
  // Done only after the directory has confirmed. Forgetting earlier would lose the key, and a
  // leave that failed could not be tried again.
  auto forget = [state = app.app().family, key] { family::forget_family_group(*state, key); };
  co_await blocking(std::move(forget));
  co_return null_answer();
}

// The share is added and made visible in one registry update, so both changes are saved together.
// If adding fails, the error leaves the callback and the visibility step is not reached.
async::Task<Answer> cmd_family_add_share(Application& app, std::string path, std::string code) {
  auto change = [data_dir = app.app().data_dir, path, code] {
    return engine::update_registry(data_dir, [&](engine::Registry& r) -> Result<> {
      auto share = engine::registry_add_share(r, path, std::nullopt);
      if (!share)
        return std::unexpected(share.error());
      family::set_share_visible_in_group(r, share->id, code, true);
      return {};
    });
  };
  if (auto changed = co_await blocking(std::move(change)); !changed)
    co_return failed(changed.error().text());
  // Requested after the save, so that the refresh can see the new share.
  family::request_family_refresh(family_of(app));
  co_return null_answer();
}

async::Task<Answer> cmd_family_set_visible(Application& app, std::string share, std::string code,
                                           bool visible) {
  // The outer job copies its arguments because it runs on the pool; the inner callback may take
  // them by reference, as it runs while the job is still in progress.
  auto change = [data_dir = app.app().data_dir, share, code, visible] {
    return engine::update_registry(data_dir, [&](engine::Registry& r) -> Result<> {
      // The callback succeeds whatever this call finds, so the command fails only when the
      // registry update itself does.
      family::set_share_visible_in_group(r, share, code, visible);
      return {};
    });
  };
  if (auto changed = co_await blocking(std::move(change)); !changed)
    co_return failed(changed.error().text());
  family::request_family_refresh(family_of(app));
  co_return null_answer();
}

// Stores the message, then starts its delivery. The member list comes from the registry as it is
// on disk at this moment, so the recipients follow the latest saved groups.
async::Task<Answer> cmd_chat_send(Application& app, std::string group,
                                  std::optional<std::string> to, std::string text) {
  auto state = app.app().family;
  auto read = [data_dir = app.app().data_dir] { return engine::load_registry(data_dir); };
  auto registry = co_await blocking(std::move(read));
  if (!registry)
    co_return failed(registry.error().text());
  auto machine = co_await own_machine(app);
  if (!machine)
    co_return failed(machine.error().text());
  auto send = [state, group, members = group_members(*registry, group), me = *machine, to, text] {
    // The view refers to the job's own copy of `to`, which lives until chat_send_message has
    // returned. Without `to` the recipient stays empty and the message is addressed to no single
    // member.
    std::optional<std::string_view> recipient;
    if (to)
      recipient = *to;
    return engine::chat_send_message(*state->chat, group, members, me, recipient, text);
  };
  auto sent = co_await blocking(std::move(send));
  // These two results are refusals with a text for the user; any other goes on to delivery.
  if (sent == engine::ChatSendResult::kTextRejected)
    co_return failed(std::string(current_lang().err_message));
  if (sent == engine::ChatSendResult::kNoRecipient)
    co_return failed(std::string(current_lang().err_no_recipient));
  std::shared_ptr<p2p::Router> router;
  {
    // The lock is held just long enough to copy the shared pointer. The copy keeps the router
    // alive during the call below without blocking others who want the endpoint.
    auto guard = co_await app.app().endpoint.lock();
    router = *guard;
  }
  // No router means no delivery now, yet the command still succeeds.
  if (router)
    family::deliver_chat(state, router->endpoint());
  co_return null_answer();
}

// A first arrival is stored, announced and answered true. The same message sent again is answered
// true without a second notification. Any other result is answered false.
bool on_chat_received(Application& app, const std::string& sender,
                      const proto::Request::Chat& chat) {
  auto& store = *app.app().family->chat;
  const auto received = engine::chat_receive(store, sender, chat);
  // A message the file does not hold is refused, so that the sender sends it again.
  if (received != engine::ChatReceiveResult::kStored)
    return received == engine::ChatReceiveResult::kAlreadyStored;
  // The name stays empty when the registry cannot be read or does not list the sender; the
  // notification is still posted, because the message is already stored.
  std::string name;
  if (auto registry = engine::load_registry(app.app().data_dir))
    if (const auto* member = engine::find_member(*registry, sender))
      name = member->name;
  auto body = current_lang().chat_line(name, chat.text);
  // The posted job runs later and keeps a bare pointer, so the Application must outlive the UI
  // queue. The text is moved into the job, which is `mutable` so that it can move it on.
  auto* application = &app;
  // Focus is a question for the UI thread.
  app.shell().post([application, body = std::move(body)]() mutable {
    if (!application->shell().main_window_focused())
      application->shell().notify(std::move(body));
  });
  return true;
}

// Task handlers are coroutines: they take Args by value, so the arguments live in the coroutine
// frame, and they capture nothing, because captures would stay in the lambda object and not in the
// frame. UI handlers answer before they return, so they can take Args by reference.
void add_family_commands(CommandTable& table) {
  table.add_task("family_create", [](Application& app, Args args) -> async::Task<Answer> {
    auto name = args.text("name");
    auto me = args.text("me");
    co_return co_await cmd_family_create(app, std::move(name), std::move(me));
  });
  table.add_task("family_join", [](Application& app, Args args) -> async::Task<Answer> {
    auto input = args.text("input");
    co_return co_await cmd_family_join(app, std::move(input));
  });
  table.add_task("family_invite", [](Application& app, Args args) -> async::Task<Answer> {
    auto code = args.text("family");
    auto name = args.text("name");
    auto email = args.optional_text("email");
    co_return co_await cmd_family_invite(app, std::move(code), std::move(name), std::move(email));
  });
  // Here the entry is given by its name; family_remove makes the same call with the node instead.
  table.add_task("family_cancel_invite", [](Application& app, Args args) -> async::Task<Answer> {
    auto code = args.text("family");
    auto name = args.text("name");
    auto removed =
        co_await family::remove_directory_entry(app.app().family, std::move(code), "", name);
    co_return removed ? null_answer() : failed(removed.error());
  });
  table.add_task("family_remove", [](Application& app, Args args) -> async::Task<Answer> {
    auto code = args.text("family");
    auto node = args.text("node");
    auto removed =
        co_await family::remove_directory_entry(app.app().family, std::move(code), node, "");
    co_return removed ? null_answer() : failed(removed.error());
  });
  table.add_task("family_leave", [](Application& app, Args args) -> async::Task<Answer> {
    auto code = args.text("family");
    co_return co_await cmd_family_leave(app, std::move(code));
  });
  table.add_task("family_add_share", [](Application& app, Args args) -> async::Task<Answer> {
    auto path = args.text("path");
    auto code = args.text("family");
    co_return co_await cmd_family_add_share(app, std::move(path), std::move(code));
  });
  table.add_task("family_set_visible", [](Application& app, Args args) -> async::Task<Answer> {
    auto share = args.text("share");
    auto code = args.text("family");
    auto visible = args.boolean("visible");
    co_return co_await cmd_family_set_visible(app, std::move(share), std::move(code), visible);
  });
  table.add_ui("family_refresh", [](Application& app, const Args&) {
    family::request_family_refresh(family_of(app));
    return null_answer();
  });
  table.add_ui("family_list", [](Application& app, const Args& args) {
    auto node = args.text("node");
    auto share = args.text("share");
    auto path = args.text("path");
    return serialize_file_rows(family::cmd_family_list(family_of(app), node, share, path));
  });
  table.add_ui("family_search", [](Application& app, const Args& args) {
    auto node = args.text("node");
    auto share = args.text("share");
    auto query = args.text("query");
    return serialize_file_rows(family::cmd_family_search(family_of(app), node, share, query));
  });
  table.add_ui("family_download", [](Application& app, const Args& args) -> Answer {
    auto node = args.text("node");
    auto share = args.text("share");
    auto path = args.text("path");
    // The whole Result is passed on, so a missing downloads folder is dealt with by
    // cmd_family_download and not here.
    Result<std::filesystem::path> downloads = shell::downloads_dir();
    auto queued = family::cmd_family_download(family_of(app), downloads, node, share, path);
    if (!queued)
      return failed(queued.error());
    // The answer is the bare number, so 7 becomes the text "7".
    return std::to_string(*queued);
  });
  table.add_ui("family_open", [](Application& app, const Args& args) -> Answer {
    auto id = args.number("id");
    auto opened = family::cmd_family_open(
        family_of(app), id, [](const std::filesystem::path& p) { return shell::open_file(p); });
    return opened ? null_answer() : failed(opened.error());
  });
  table.add_ui("family_cancel", [](Application& app, const Args& args) {
    family::cmd_family_cancel(family_of(app), args.number("id"));
    return null_answer();
  });
  table.add_ui("chat_list", [](Application& app, const Args& args) -> Answer {
    auto rev = args.number("rev");
    // No listing for this `rev` is answered as nullopt, which differs from a listing that holds no
    // messages.
    auto listing = engine::chat_list_messages(*family_of(app).chat, rev);
    if (!listing)
      return serialize_chat_list(std::nullopt);
    ChatList list{listing->rev, {}};
    for (const auto& m : listing->msgs)
      list.msgs.push_back(to_record(m));
    return serialize_chat_list(list);
  });
  table.add_ui("chat_read", [](Application& app, const Args& args) {
    engine::chat_mark_read(*family_of(app).chat, args.text("conv"));
    return null_answer();
  });
  table.add_task("chat_send", [](Application& app, Args args) -> async::Task<Answer> {
    auto group = args.text("group");
    auto to = args.optional_text("to");
    auto text = args.text("text");
    co_return co_await cmd_chat_send(app, std::move(group), std::move(to), std::move(text));
  });
}

}  // namespace ombrik::desktop
