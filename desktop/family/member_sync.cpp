/*
 * Carries one member through a sync cycle: connection, chat, listings, then downloads. The first
 * step decides whether the rest runs, while a failed listing refresh is logged and still lets
 * waiting downloads start. A refresh asks for the share list, fetches indexes one by one against
 * the hashes already held, writes each to the cache and then to memory, and finally drops what the
 * member stopped offering. State shared with other tasks sits behind separate mutexes, each held
 * for a short block and released before the next co_await.
 */
#include "desktop/family/member_sync.hpp"

#include <set>

#include "desktop/family/blocking.hpp"
#include "desktop/family/chat_delivery.hpp"
#include "desktop/family/download_worker.hpp"
#include "desktop/family/member_connection.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/family/stall.hpp"
#include "engine/guest.hpp"
#include "engine/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"

namespace ombrik::desktop::family {

namespace {

auto log() {
  return log::logger("ombrik_desktop::family");
}

// Returns a copy, so the caller can keep using the listing across suspensions, after listings_mu
// is released.
std::optional<Cached> held_listing(FamilyState& family, const ListingKey& key) {
  std::lock_guard lock(family.listings_mu);
  auto it = family.listings.find(key);
  if (it == family.listings.end())
    return std::nullopt;
  return it->second;
}

}  // namespace

// `member` is a reference kept across suspensions: the caller must keep it alive until the task
// ends, as member_sync_task does by awaiting it directly.
async::Task<Result<>> refresh_member_listings(FamilyStatePtr family, const engine::Member& member,
                                              p2p::ConnectionPtr connection) {
  const Clock& clock = *family->clock;
  const auto limit = family->options.stall_limit;
  auto list = engine::guest_list_shares(connection);
  auto shares = co_await within_stall_limit(clock, limit, *connection, std::move(list));
  if (!shares)
    co_return std::unexpected(shares.error());

  std::set<std::string> offered;
  const std::size_t most = family->options.shares_per_member;
  for (std::size_t i = 0; i < shares->size(); ++i) {
    const auto& info = (*shares)[i];
    if (!valid_share_id(info.id)) {
      log()->warn("{} : partage « {} » laissé de côté, identifiant invalide",
                  engine::log_escape(member.name), engine::log_escape(info.id));
      continue;
    }
    // The limit counts distinct ids, so a repeated one still passes at the limit. With most = 2
    // and ids A, B, A, C, the second A is processed, and C at i = 3 logs 4 - 3 = 1 share left
    // aside.
    if (offered.size() == most && !offered.contains(info.id)) {
      // What is left aside counts as not offered: listings kept of it go below.
      log()->warn("{} : {} partages de plus que les {} acceptés, laissés de côté",
                  engine::log_escape(member.name), shares->size() - i, most);
      break;
    }
    // Recorded before the index is fetched or saved: a share that yields no new listing below
    // still counts as offered and keeps its old one.
    offered.insert(info.id);
    const ListingKey key{member.node, info.id};
    auto held = held_listing(*family, key);
    std::optional<std::array<std::uint8_t, 32>> known;
    if (held)
      known = held->index.hash;
    auto ask = engine::guest_get_index(connection, info.id, known);
    auto index = co_await within_stall_limit(clock, limit, *connection, std::move(ask));
    if (!index)
      co_return std::unexpected(index.error());
    std::optional<Cached> next;
    // An empty answer leaves the held entries in use, with only name and time renewed. With
    // nothing held either, `next` stays empty and the share is skipped.
    if (!*index) {
      if (held) {
        next = std::move(*held);
        next->name = info.name;
        next->at = family->now();
      }
    } else {
      next = Cached{info.name, family->now(),
                    Index{(*index)->hash, std::move((*index)->entries), (*index)->complete}};
    }
    if (!next)
      continue;
    // The closure takes its own copy because `next` is moved into the map afterwards, once the
    // save has succeeded.
    auto save = [family, key, cached = *next] {
      return store_cached_listing(*family, key, cached);
    };
    auto saved = co_await blocking(std::move(save));
    if (!saved)
      co_return std::unexpected(saved.error());
    if (!*saved) {
      log()->warn("{} : partage « {} » laissé de côté, le cache des listes dépasserait {} octets",
                  engine::log_escape(member.name), engine::log_escape(info.id),
                  family->options.listing_cache_limit);
      continue;
    }
    std::lock_guard lock(family->listings_mu);
    family->listings.insert_or_assign(key, std::move(*next));
  }

  // Reached only when no request or save failed; an early return must not make unvisited shares
  // look withdrawn. Keys sort by member first, so one contiguous run holds all of this member's
  // listings. They are gathered before erasing because the loop below suspends between removals,
  // when an iterator could go stale.
  std::vector<std::string> stale;
  {
    std::lock_guard lock(family->listings_mu);
    for (auto it = family->listings.lower_bound(ListingKey{member.node, std::string()});
         it != family->listings.end() && it->first.first == member.node; ++it)
      if (!offered.contains(it->first.second))
        stale.push_back(it->first.second);
  }
  for (const auto& share : stale) {
    {
      std::lock_guard lock(family->listings_mu);
      family->listings.erase(ListingKey{member.node, share});
      set_listing_bytes(*family, ListingKey{member.node, share}, std::nullopt);
    }
    auto remove = [data_dir = family->data_dir, node = member.node, share] {
      remove_cached_listing(data_dir, node, share);
    };
    co_await blocking(std::move(remove));
  }
  co_return Result<>{};
}

async::Task<> member_sync_task(engine::Member member, FamilyStatePtr family, TaskContextPtr context,
                               p2p::EndpointPtr endpoint) {
  // Read before connecting, so that a sighting during the attempt also differs from this count if
  // the worker later loses the connection.
  const auto arrivals = member_arrivals(*family, member.node);
  auto connection = co_await connect_member(family, endpoint, member);
  {
    std::lock_guard lock(family->online_mu);
    family->online[member.node] = connection.has_value();
  }
  if (!connection) {
    // A member lost in the middle of its downloads is tried again soon, not a tick later.
    if (next_waiting_download(*family, member.node))
      retry_unreachable_member(family, member.node, endpoint->executor());
    else
      forget_lost_member(*family, member.node);
    co_return;
  }

  co_await exchange_chat(family, member, *connection);

  std::uint64_t last = 0;
  {
    std::lock_guard lock(family->last_sync_mu);
    if (auto it = family->last_sync.find(member.node); it != family->last_sync.end())
      last = it->second;
  }
  // With a last success at 1000 and a refresh interval of 300, the next refresh is due from 1300
  // on. The time is stored on success alone, so a failed refresh is tried again in the next cycle.
  if (family->now() >= last + family->options.listing_refresh_secs) {
    auto refreshed = co_await refresh_member_listings(family, member, *connection);
    if (refreshed) {
      std::lock_guard lock(family->last_sync_mu);
      family->last_sync[member.node] = family->now();
    } else {
      log()->warn("index de {} : {}", engine::log_escape(member.name),
                  engine::log_escape(refreshed.error().text()));
    }
  }

  if (!next_waiting_download(*family, member.node))
    co_return;
  {
    std::lock_guard lock(family->busy_mu);
    // Testing and claiming in one insert keeps two overlapping cycles from both starting a worker.
    // The claim outlives this task; the worker gives it up when it ends.
    if (!family->busy_members.insert(member.node).second)
      co_return;
  }
  // Taken out first, since `endpoint` is moved into the worker's arguments.
  auto executor = endpoint->executor();
  async::spawn(executor,
               download_to_destination(std::move(member), std::move(family), std::move(context),
                                       std::move(*connection), arrivals, std::move(endpoint)));
}

}  // namespace ombrik::desktop::family
