/*
 * Runs the family client in turns: refresh the member lists if due, sync the other members side by
 * side, then start blob downloads for those with waiting items. A turn waits for its syncs but not
 * for the downloads, so a long download does not hold up the next turn. Between turns
 * family_supervisor sleeps until the wake or the tick, whichever comes first, and
 * new_member_refresh_trigger uses that wake to bring a refresh forward. The port is held by
 * reference throughout and must outlive the spawned tasks.
 */
#include "desktop/family/supervisor.hpp"

#include <set>

#include "desktop/family/blob_fetch.hpp"
#include "desktop/family/blocking.hpp"
#include "desktop/family/chat_delivery.hpp"
#include "desktop/family/directory_client.hpp"
#include "desktop/family/member_sync.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_set.hpp"
#include "platform/base/log.hpp"

namespace ombrik::desktop::family {

namespace {

auto log() {
  return log::logger("ombrik_desktop::family");
}

async::Task<> refresh_directory(FamilyStatePtr family, DesktopPort& port) {
  const auto now = family->now();
  // The request is taken before the fetch, so one that arrives during it stays set for the next
  // turn.
  const bool asked = family->refresh_requested.exchange(false);
  if (!asked && now < family->last_directory_refresh + family->options.directory_refresh_secs)
    co_return;
  auto read = [data_dir = family->data_dir] { return load_family_file(data_dir); };
  auto groups = co_await blocking(std::move(read));
  // Without groups the time is not stamped, so this pass does not make a first group wait out the
  // interval.
  if (groups.empty())
    co_return;
  // Stamped before the fetch, so a failed one also waits out the interval unless a refresh is
  // asked for.
  family->last_directory_refresh = now;
  auto fetched = co_await fetch_family_members(family);
  if (!fetched)
    log()->warn("annuaire familial : {}", fetched.error().text());
  else if (*fetched)
    port.notify(std::string(current_lang().err_group_stopped));
}

// The other members of every group, in order, each once.
std::vector<engine::Member> other_members(const engine::Registry& registry, const std::string& me) {
  std::vector<engine::Member> out;
  std::set<std::string> taken;
  for (const auto& group : registry.families)
    for (const auto& member : group.members)
      if (member.node != me && taken.insert(member.node).second)
        out.push_back(member);
  return out;
}

}  // namespace

async::Task<> supervisor_turn(FamilyStatePtr family, DesktopPort& port, TaskContextPtr context) {
  co_await refresh_directory(family, port);
  auto endpoint = co_await port.endpoint();
  auto read = [data_dir = family->data_dir] {
    auto registry = engine::load_registry(data_dir);
    auto own = machine_id(data_dir);
    return std::pair(registry ? std::move(*registry) : engine::default_registry(),
                     own ? *own : std::string());
  };
  auto [registry, me] = co_await blocking(std::move(read));
  // Without an endpoint or a group nobody can be reached, so no member may stay marked online from
  // an earlier turn.
  if (!endpoint || registry.families.empty()) {
    std::lock_guard lock(family->online_mu);
    family->online.clear();
    co_return;
  }
  const auto members = other_members(registry, me);
  {
    // All syncs are joined before the loop below, which reads the online marks and the queue after
    // they have finished.
    async::TaskSet<> syncs(endpoint->executor());
    for (const auto& member : members)
      syncs.spawn(member_sync_task(member, family, context, endpoint));
    (void)co_await syncs.join_all();
  }
  for (const auto& member : members) {
    {
      std::lock_guard lock(family->online_mu);
      auto it = family->online.find(member.node);
      if (it == family->online.end() || it->second)
        continue;
    }
    if (!next_waiting_download(*family, member.node) || !family->blobs())
      continue;
    {
      std::lock_guard lock(family->busy_mu);
      // The insertion is itself the claim: it fails when the member is already being served, so
      // two downloads are not started for one member. It comes before the spawn, and this turn
      // does not take the entry out again.
      if (!family->busy_members.insert(member.node).second)
        continue;
    }
    async::spawn(endpoint->executor(), blob_download(member, family, context, endpoint));
  }
}

async::Task<> family_supervisor(FamilyStatePtr family, DesktopPort& port) {
  auto context = std::make_shared<const TaskContext>(TaskContext{
      .notify = [&port](std::string body) { port.notify(std::move(body)); },
      .downloads_dir = [&port] { return port.downloads_dir(); },
  });
  auto executor = co_await boost::asio::this_coro::executor;
  // Spawned once, beside the turns, so a slow sync does not delay chat delivery.
  async::spawn(executor, chat_delivery_loop(family, port));
  for (;;) {
    co_await supervisor_turn(family, port, context);
    (void)co_await async::race(family->wake.wait(), family->clock->sleep(family->options.tick));
  }
}

void new_member_refresh_trigger(FamilyState& family) {
  const auto now = family.now();
  // The time is replaced even when the call is refused, so with a gap of 30, calls at 100, 120 and
  // 140 let only the first through. The exchange also lets just one of two simultaneous calls
  // pass.
  const auto previous = family.last_refresh_trigger.exchange(now);
  if (now < previous + family.options.refresh_trigger_gap_secs)
    return;
  // Set before the wake, so that the turn it starts finds the request.
  family.refresh_requested.store(true);
  family.wake.notify_one();
}

// The callback shares ownership, so the state lives as long as the callback is kept.
std::function<void()> refresh_trigger_callback(FamilyStatePtr family) {
  return [family = std::move(family)] { new_member_refresh_trigger(*family); };
}

}  // namespace ombrik::desktop::family
