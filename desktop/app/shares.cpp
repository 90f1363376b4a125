/*
 * Changes shares and invitations by passing a callback to update_registry, which hands it the
 * registry to edit. An error returned from the callback becomes the command's error text. Creating
 * an invitation also needs the host key, and it builds the link and the QR code inside the
 * callback.
 */
#include "desktop/app/commands.hpp"
#include "desktop/app/qr.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unicode.hpp"
#include "proto/ticket.hpp"

namespace ombrik::desktop {

namespace {

// A name that holds only white space counts as none.
std::optional<std::string> non_blank(const std::optional<std::string>& name) {
  if (!name)
    return std::nullopt;
  if (unicode::trim_white_space(*name).empty())
    return std::nullopt;
  // The name is returned as given, with its outer white space; trimming serves the test only.
  return name;
}

Answer done(const Result<>& outcome) {
  if (!outcome)
    return std::unexpected(outcome.error().text());
  return null_answer();
}

}  // namespace

// An instance counts as configured only with at least one relay and a web app other than the
// default; the first relay then stands for it.
std::optional<std::string> registry_instance(const engine::Registry& registry) {
  if (registry.relays.empty() || registry.webapp == engine::kDefaultWebapp)
    return std::nullopt;
  return registry.relays.front();
}

Answer cmd_add_share(Application& app, const std::string& path,
                     const std::optional<std::string>& name) {
  return done(engine::update_registry(app.app().data_dir, [&](engine::Registry& r) -> Result<> {
    auto share = engine::registry_add_share(r, path, non_blank(name));
    if (!share)
      return std::unexpected(share.error());
    return {};
  }));
}

Answer cmd_remove_share(Application& app, const std::string& id) {
  return done(engine::update_registry(app.app().data_dir, [&](engine::Registry& r) -> Result<> {
    auto removed = engine::registry_remove_share(r, id);
    if (!removed)
      return std::unexpected(removed.error());
    return {};
  }));
}

Answer cmd_revoke(Application& app, const std::string& id) {
  return done(engine::update_registry(app.app().data_dir, [&](engine::Registry& r) -> Result<> {
    auto revoked = engine::registry_revoke_invite(r, id);
    if (!revoked)
      return std::unexpected(revoked.error());
    return {};
  }));
}

std::expected<InviteResult, std::string> cmd_create_invite(
    Application& app, const std::string& share, const std::optional<std::string>& name,
    bool download, std::optional<std::uint64_t> expires_at) {
  // Loaded before the update, since the callback needs the public key and a missing key should end
  // the command with the registry untouched.
  auto key = engine::load_host_key(app.app().data_dir);
  if (!key)
    return std::unexpected(key.error().text());
  InviteResult result;
  auto saved = engine::update_registry(app.app().data_dir, [&](engine::Registry& r) -> Result<> {
    // Tested inside the callback, so the check and the new invitation see the same registry.
    if (!registry_instance(r))
      return fail(std::string(current_lang().err_no_instance));
    auto made = engine::registry_new_invite(r, key->public_key(), share, non_blank(name), download,
                                            expires_at);
    if (!made)
      return std::unexpected(made.error());
    proto::ShareTicket ticket{made->node, made->relays, made->id, made->secret};
    auto link = proto::format_share_link(ticket, r.webapp);
    // The QR code before the save: an invitation whose code cannot be made is not kept.
    auto image = render_qr_svg(link);
    if (!image)
      return fail(image.error());
    result = InviteResult{made->invite.name, link, image->whatsapp, image->svg};
    return {};
  });
  // The result was filled before the save, so it is returned only if the save succeeded; otherwise
  // the caller would get a link to an invitation that was not stored.
  if (!saved)
    return std::unexpected(saved.error().text());
  return result;
}

}  // namespace ombrik::desktop
