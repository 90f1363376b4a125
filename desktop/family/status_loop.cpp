/*
 * Compares, on each pass, a snapshot of the connected peers with that of the pass before, and
 * turns the differences into notifications. The same snapshot and a fresh read of the registry
 * then decide the tooltip and the keep-awake guard. Registry reads, guard changes and saves are
 * handed to blocking(), and each is awaited before the pass goes on. What one pass remembers for
 * the next lives in the locals of startup_task, so a new run treats every connected peer as new.
 */
#include "desktop/family/status_loop.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "desktop/family/blocking.hpp"
#include "desktop/family/commands.hpp"
#include "desktop/family/member_connection.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "platform/base/log.hpp"

namespace ombrik::desktop::family {

namespace {

std::uint64_t active_invites(const engine::Registry& registry, std::uint64_t now) {
  std::uint64_t n = 0;
  for (const auto& invite : registry.invites)
    if (engine::find_valid_invite(registry, invite.id, now))
      ++n;
  return n;
}

// The node ids of the members named `names` in any group (a name two members share gives both).
std::vector<std::string> member_nodes(const engine::Registry& registry,
                                      const std::vector<std::string>& names) {
  std::vector<std::string> nodes;
  for (const auto& group : registry.families)
    for (const auto& member : group.members)
      if (std::find(names.begin(), names.end(), member.name) != names.end())
        nodes.push_back(member.node);
  return nodes;
}

}  // namespace

async::Task<> startup_task(DesktopPort& port, FamilyStatePtr family, StatusOptions options) {
  const Clock& clock = *family->clock;
  co_await port.launch_engine();
  std::map<std::uint64_t, engine::Peer> previous;
  std::uint64_t last_tick = clock.now_secs();
  // Taken after the launch, so that only what is sent from here on causes a save.
  std::uint64_t saved_files = port.activity().files.load();
  std::uint64_t saved_bytes = port.activity().bytes.load();
  std::string tooltip;
  for (;;) {
    const auto now = clock.now_secs();
    // With a last pass at 100 and a gap of 30, 130 is still an ordinary pass and 131 a return.
    // Adding to the old time, not subtracting from the new, avoids an unsigned wrap if the clock
    // was set back.
    if (now > last_tick + options.resume_gap_secs) {
      log::logger("ombrik_desktop::main")->info("reprise après une pause de {} s", now - last_tick);
      co_await port.launch_engine();
      reset_member_connections(*family);
    }
    last_tick = now;

    std::map<std::uint64_t, engine::Peer> current;
    bool family_peer = false;
    std::vector<std::string> came;  // names of members seen connecting since the last pass
    for (auto& peer : engine::activity_snapshot(port.activity())) {
      family_peer = family_peer || peer.family;
      if (!previous.contains(peer.id)) {
        // For a family peer the invite field carries the member's name, which member_nodes later
        // matches against the groups.
        if (peer.family)
          came.push_back(peer.invite);
        const auto& lang = current_lang();
        port.notify(peer.family ? lang.notify_family_browsing(peer.invite)
                                : lang.notify_opened(peer.invite, peer.share));
      }
      current.emplace(peer.id, std::move(peer));
    }
    // Must run before the snapshots are swapped: the name and sent bytes of a peer that left exist
    // only in the old one.
    for (const auto& [id, peer] : previous)
      if (!current.contains(id))
        port.notify(current_lang().notify_disconnected(peer.invite, format_size(peer.sent)));
    previous = std::move(current);

    auto read = [data_dir = family->data_dir] { return engine::load_registry(data_dir); };
    auto registry = co_await blocking(std::move(read));
    // An unreadable registry counts as no invites, so only a family peer can then keep the
    // computer awake.
    const std::uint64_t invites = registry ? active_invites(*registry, now) : 0;
    if (registry && !came.empty())
      members_came_back(*family, member_nodes(*registry, came));
    const auto& lang = current_lang();
    // previous already holds this pass's peers here.
    auto text =
        !previous.empty() ? lang.tooltip_guests(previous.size()) : lang.tooltip_invites(invites);
    if (text != tooltip) {
      tooltip = text;
      port.set_tooltip(std::move(text));
    }
    auto guard = [&port, awake = invites > 0 || family_peer] { port.set_keep_awake(awake); };
    co_await blocking(std::move(guard));

    const auto files = port.activity().files.load();
    const auto bytes = port.activity().bytes.load();
    // Each counter is read once, so the saved figures and the new baseline agree, and bytes sent
    // during the save are picked up by the next pass.
    if (files != saved_files || bytes != saved_bytes) {
      saved_files = files;
      saved_bytes = bytes;
      auto save = [&port, files, bytes] {
        port.save_stats(files, bytes);
        port.save_recent();
      };
      co_await blocking(std::move(save));
    }
    co_await clock.sleep(options.period);
  }
}

}  // namespace ombrik::desktop::family
