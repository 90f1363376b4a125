/*
 * Gathers the program's state into one value: the registry read from disk, then the status, the
 * activity counters and lists, whatever the modules add, and the update on offer. share_rows joins
 * each share with its groups and invitations. An unreadable registry fails the whole command,
 * while a failed autostart query only reads as off.
 */
#include "desktop/app/commands.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "platform/base/time.hpp"

namespace ombrik::desktop {

namespace {

std::vector<ShareRow> share_rows(const engine::Registry& registry, std::uint64_t now) {
  std::vector<ShareRow> rows;
  for (const auto& share : registry.shares) {
    ShareRow row{share.id, share.name, share.path.string(), share.family, {}, {}};
    if (share.family) {
      for (const auto& group : registry.families)
        if (engine::share_visible_in_group(share, group.code))
          row.groups.push_back(group.code);
    }
    for (const auto& invite : registry.invites) {
      if (invite.share != share.id)
        continue;
      std::optional<std::uint64_t> left;
      // An expiry of 1000 at time 940 leaves 60 seconds; at 1000 or later it gives 0, where a bare
      // subtraction would wrap around. An empty value means no expiry, so the two must stay
      // distinct.
      if (invite.expires_at)
        left = *invite.expires_at > now ? *invite.expires_at - now : 0;
      row.invites.push_back({invite.id, invite.name, invite.download, left});
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::expected<Snapshot, std::string> cmd_snapshot(Application& application) {
  App& app = application.app();
  auto registry = engine::load_registry(app.data_dir);
  if (!registry)
    return std::unexpected(registry.error().text());
  auto now = now_secs();
  Snapshot snapshot;
  snapshot.shares = share_rows(*registry, now);
  // The guard lasts until the return, so the modules run with status_mu held and update_mu is
  // taken inside it; code that needs both must take them in this order.
  std::lock_guard status(app.status_mu);
  snapshot.host = app.status;
  snapshot.instance = registry_instance(*registry);
  auto autostart = application.autostart().enabled();
  snapshot.autostart = autostart && *autostart;
  snapshot.files = app.activity->files.load();
  snapshot.bytes = app.activity->bytes.load();
  for (auto& peer : engine::activity_snapshot(*app.activity))
    snapshot.peers.push_back({peer.id, std::move(peer.invite), std::move(peer.share), peer.since,
                              peer.sent, std::move(peer.reading), peer.left, peer.family});
  for (auto& sent : engine::recent_sent(*app.activity))
    snapshot.recent.push_back({std::move(sent.invite), std::move(sent.share), std::move(sent.path),
                               sent.size, sent.at, sent.family});
  // A computer in no group until a module fills the family part.
  for (const auto& module : application.modules())
    module->fill_snapshot(application, *registry, snapshot);
  snapshot.version = application.config().version;
  std::lock_guard update(app.update_mu);
  snapshot.update = app.update;
  return snapshot;
}

}  // namespace ombrik::desktop
