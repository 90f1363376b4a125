#include "desktop/family/member_connection.hpp"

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

}  // namespace ombrik::desktop::family
