#include "desktop/family/member_connection.hpp"

#include <algorithm>

#include "engine/guest.hpp"
#include "platform/async/race.hpp"
#include "platform/async/time.hpp"

namespace ombrik::desktop::family {

namespace {

async::Task<Result<p2p::ConnectionPtr>> connect_and_probe(p2p::EndpointPtr endpoint,
                                                          engine::Member member) {
  auto connection = co_await engine::guest_connect_member(endpoint, member.node, member.relays);
  if (!connection)
    co_return std::unexpected(connection.error());
  auto shares = co_await engine::guest_list_shares(*connection);
  if (!shares)
    co_return std::unexpected(shares.error());
  co_return std::move(*connection);
}

}  // namespace

async::Task<Result<p2p::ConnectionPtr>> connect_member(FamilyStatePtr family,
                                                       p2p::EndpointPtr endpoint,
                                                       engine::Member member) {
  {
    std::lock_guard lock(family->connections_mu);
    auto it = family->connections.find(member.node);
    if (it != family->connections.end() && !it->second->is_closed())
      co_return it->second;
  }
  const std::string node = member.node;
  auto attempt = connect_and_probe(std::move(endpoint), std::move(member));
  auto raced =
      co_await async::race(std::move(attempt), async::sleep(family->options.connect_limit));
  // An attempt the limit cancelled may still end with a value: its success counts, its failure
  // is the cancellation's.
  if (!raced.first || (raced.winner == 1 && !*raced.first))
    co_return fail("timeout");
  auto& made = *raced.first;
  if (!made)
    co_return std::unexpected(made.error());
  std::lock_guard lock(family->connections_mu);
  family->connections.insert_or_assign(node, *made);
  co_return *made;
}

void drop_member_connection(FamilyState& family, const std::string& member,
                            const p2p::ConnectionPtr& connection) {
  std::lock_guard lock(family.connections_mu);
  auto it = family.connections.find(member);
  if (it != family.connections.end() && it->second == connection)
    family.connections.erase(it);
}

namespace {

// Wakes the supervisor once `delay` has passed, for the next try at `member`.
async::Task<> wake_for_retry(FamilyStatePtr family, std::string member,
                             std::chrono::milliseconds delay) {
  co_await family->clock->sleep(delay);
  {
    std::lock_guard lock(family->lost_mu);
    if (auto it = family->lost_members.find(member); it != family->lost_members.end())
      it->second.pending = false;
  }
  family->wake.notify_one();
}

// Counts one more try at `member` (the first, with `restart`) and sends the wake for the next,
// unless one is on its way already; with `at_once`, wakes the supervisor now and counts the tries
// from the start.
void schedule_retry(FamilyStatePtr family, const std::string& member, bool restart, bool at_once,
                    const async::Executor& executor) {
  std::chrono::milliseconds delay{};
  {
    std::lock_guard lock(family->lost_mu);
    auto& lost = family->lost_members[member];
    if (at_once) {
      lost.tries = 0;
    } else {
      lost.tries = restart ? 1 : lost.tries + 1;
      if (lost.pending)
        return;
      lost.pending = true;
      delay = family->options.lost_retry;
      for (unsigned i = 1; i < lost.tries && delay < family->options.tick; ++i)
        delay *= 2;
      delay = std::min(delay, family->options.tick);
    }
  }
  if (at_once)
    family->wake.notify_one();
  else
    async::spawn(executor, wake_for_retry(std::move(family), member, delay));
}

}  // namespace

std::uint64_t member_arrivals(FamilyState& family, const std::string& member) {
  std::lock_guard lock(family.lost_mu);
  auto it = family.arrivals.find(member);
  return it == family.arrivals.end() ? 0 : it->second;
}

void member_connection_lost(FamilyStatePtr family, const std::string& member,
                            const p2p::ConnectionPtr& connection, bool progressed,
                            std::uint64_t arrivals_before, const async::Executor& executor) {
  if (!connection->is_closed())
    connection->close(0, kLostText);
  drop_member_connection(*family, member, connection);
  // Its program seen connecting while this connection was in use: that program answers now,
  // wherever the connection's loss and the sighting fell in between.
  const bool back = member_arrivals(*family, member) != arrivals_before;
  schedule_retry(std::move(family), member, progressed, back, executor);
}

void retry_unreachable_member(FamilyStatePtr family, const std::string& member,
                              const async::Executor& executor) {
  {
    std::lock_guard lock(family->lost_mu);
    if (!family->lost_members.contains(member))
      return;
  }
  schedule_retry(std::move(family), member, false, false, executor);
}

void forget_lost_member(FamilyState& family, const std::string& member) {
  std::lock_guard lock(family.lost_mu);
  family.lost_members.erase(member);
}

void members_came_back(FamilyState& family, std::span<const std::string> nodes) {
  bool wake = false;
  {
    std::lock_guard lock(family.lost_mu);
    for (const auto& node : nodes) {
      ++family.arrivals[node];
      if (auto it = family.lost_members.find(node); it != family.lost_members.end()) {
        it->second.tries = 0;
        wake = true;
      }
    }
  }
  if (wake)
    family.wake.notify_one();
}

}  // namespace ombrik::desktop::family
