/*
 * Exchanges JSON with the directory service by POST and folds the replies into two stores on disk,
 * the family file and the registry, and into the in-memory state that hangs on them. A refresh
 * walks the stored groups one by one: it offers the service the shares that the group may see,
 * then either applies the reply or forgets the group. Both of those paths hold groups_mu from load
 * to save and write the family file before the registry, because the registry's groups are then
 * filtered by the codes of the stored records. The asynchronous functions push their file work
 * through blocking().
 */
#include "desktop/family/directory_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "desktop/family/blocking.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "engine/session.hpp"
#include "platform/base/log.hpp"
#include "platform/http/client.hpp"

namespace ombrik::desktop::family {

namespace fs = std::filesystem;

namespace {

auto log() {
  return log::logger("ombrik_desktop::family");
}

// Replies are small records; anything larger is not the service.
constexpr std::uint64_t kMaxReply = 1024 * 1024;

// The view points into `body` or at a literal, so `body` has to outlive its use; the callers keep
// the text in their own coroutine frame while it is parsed.
std::string_view body_or_null(const std::string& body) {
  return body.empty() ? std::string_view("null") : std::string_view(body);
}

bool success(long status) {
  return status >= 200 && status <= 299;
}

// The fields are given by position, so their order here must follow the declaration of
// engine::Member.
engine::Member to_registry_member(const Member& m) {
  return engine::Member{m.name, m.node, m.relays, m.shares, m.seen, m.organizer};
}

}  // namespace

DirectorySettings directory_settings(std::string_view built_base, std::string_view built_key) {
  DirectorySettings settings;
  // Only an absent variable falls back to the built-in value; one that is set but empty still
  // overrides it.
  const char* base = std::getenv("OMBRIK_DIRECTORY");
  settings.base_url = base != nullptr ? std::string(base) : std::string(built_base);
  // Every trailing slash goes, so "base//" becomes "base", and the "/" put between base and path
  // later is the only one there.
  while (settings.base_url.ends_with('/'))
    settings.base_url.pop_back();
  const char* key = std::getenv("OMBRIK_DIRECTORY_KEY");
  settings.credential = key != nullptr ? std::string(key) : std::string(built_key);
  return settings;
}

// `settings` is a reference held by a coroutine: the caller keeps it alive until the task has
// finished. The callers in the refresh do so through their FamilyStatePtr.
async::Task<Result<DirectoryReply>> send_directory_request(const DirectorySettings& settings,
                                                           std::string path, json::Value body) {
  http::Request request;
  request.method = "POST";
  request.url = settings.base_url + "/" + path;
  // Checked ahead of the send, so that a refused address is reported with its own text and not as
  // an unreachable service.
  if (auto checked = http::check_url(request.url); !checked)
    co_return std::unexpected(checked.error());
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept-Language", std::string(current_lang().lang_code)}};
  request.body = json::to_text(body);
  request.timeout = settings.timeout;
  request.max_body = kMaxReply;
  auto response = co_await http::send(std::move(request));
  // The localised text becomes the message and the transport's error its cause;
  // directory_error_text recognises the failure by exactly this message.
  if (!response)
    co_return fail(std::string(current_lang().err_service_unreachable), response.error());
  co_return DirectoryReply{response->status, std::move(response->body)};
}

namespace {

// The body of a successful answer to `path`; a failed exchange, or the service's refusal with
// its body as the error's text.
async::Task<Result<std::string>> successful_body(const DirectorySettings& settings,
                                                 std::string path, json::Value body) {
  auto reply = co_await send_directory_request(settings, std::move(path), std::move(body));
  if (!reply)
    co_return std::unexpected(reply.error());
  if (!success(reply->status))
    co_return fail(reply->body);
  co_return std::move(reply->body);
}

}  // namespace

async::Task<Result<Directory>> call_directory(const DirectorySettings& settings, std::string path,
                                              json::Value body) {
  auto text = co_await successful_body(settings, std::move(path), std::move(body));
  if (!text)
    co_return std::unexpected(text.error());
  auto directory = deserialize_directory(body_or_null(*text));
  if (!directory)
    co_return std::unexpected(directory.error().to_error());
  co_return std::move(*directory);
}

async::Task<Result<>> call_directory_unit(const DirectorySettings& settings, std::string path,
                                          json::Value body) {
  auto text = co_await successful_body(settings, std::move(path), std::move(body));
  if (!text)
    co_return std::unexpected(text.error());
  if (auto null = parse_null_reply(body_or_null(*text)); !null)
    co_return std::unexpected(null.error().to_error());
  co_return Result<>{};
}

async::Task<Result<Codes>> call_directory_codes(const DirectorySettings& settings, std::string path,
                                                json::Value body) {
  auto text = co_await successful_body(settings, std::move(path), std::move(body));
  if (!text)
    co_return std::unexpected(text.error());
  auto codes = deserialize_codes(body_or_null(*text));
  if (!codes)
    co_return std::unexpected(codes.error().to_error());
  co_return std::move(*codes);
}

std::string directory_error_text(const Error& error) {
  // The message was built in the language current when the request failed, which may have changed
  // since, so it is compared with all three tables. A match answers the message without its
  // causes.
  for (const LangTable* lang : {&english(), &french(), &spanish()})
    if (error.message() == lang->err_service_unreachable)
      return error.message();
  return error.text();
}

Result<std::string> machine_id(const fs::path& data_dir) {
  auto key = engine::load_host_key(data_dir);
  if (!key)
    return std::unexpected(key.error());
  return key->node_id_text();
}

std::vector<std::string> registry_relays(const fs::path& data_dir) {
  auto registry = engine::load_registry(data_dir);
  return registry ? registry->relays : std::vector<std::string>{};
}

std::vector<std::string> group_share_ids(const engine::Registry& registry, std::string_view code) {
  std::vector<std::string> out;
  for (const auto& share : registry.shares) {
    if (!share.family)
      continue;
    // An empty group list means visible to every group. With shares A (no groups), B (x) and C
    // (y), all offered to families, the code "x" gives A and B, and an empty code gives all three.
    if (code.empty() || share.groups.empty() ||
        std::find(share.groups.begin(), share.groups.end(), code) != share.groups.end())
      out.push_back(share.id);
  }
  return out;
}

// Works from one snapshot of the stored groups. Groups applied or dropped before a failure stay
// that way, since each is saved on its own before the next request goes out.
async::Task<Result<bool>> fetch_family_members(FamilyStatePtr family) {
  auto data_dir = family->data_dir;
  auto own = [data_dir] { return machine_id(data_dir); };
  auto machine = co_await blocking(std::move(own));
  if (!machine)
    co_return std::unexpected(machine.error());
  auto read_groups = [data_dir] { return load_family_file(data_dir); };
  auto groups = co_await blocking(std::move(read_groups));
  bool dropped = false;
  for (const auto& group : groups) {
    // Read again for each group, because applying or forgetting the previous one may have
    // rewritten the share visibility that goes into this request.
    auto read = [data_dir] { return engine::load_registry(data_dir); };
    auto registry = co_await blocking(std::move(read));
    if (!registry)
      co_return std::unexpected(registry.error());
    json::Value body{{"key", group.key},
                     {"machine", *machine},
                     {"relays", registry->relays},
                     {"shares", group_share_ids(*registry, group.code)}};
    auto reply =
        co_await send_directory_request(family->directory, "family/members", std::move(body));
    if (!reply)
      co_return std::unexpected(reply.error());
    if (reply->status == 403) {
      log()->warn("groupe familial : {}", engine::log_escape(reply->body));
      auto forget = [family, key = group.key] { forget_family_group(*family, key); };
      co_await blocking(std::move(forget));
      dropped = true;
      continue;
    }
    if (reply->status == 404) {
      // A wrong base address answers 404 too: the group, its keys and downloads are kept.
      log()->warn("groupe familial {} gardé, l'annuaire répond 404 : {}",
                  engine::log_escape(group.code), engine::log_escape(reply->body));
      continue;
    }
    if (reply->status != 200)
      co_return fail(reply->body);
    auto directory = deserialize_directory(reply->body);
    if (!directory)
      co_return std::unexpected(directory.error().to_error());
    // The group's key goes along for replies that carry none, so that apply_directory can still
    // find the record.
    auto apply = [family, directory = std::move(*directory), key = group.key] {
      return apply_directory(*family, directory, key);
    };
    if (auto applied = co_await blocking(std::move(apply)); !applied)
      co_return std::unexpected(applied.error());
  }
  co_return dropped;
}

void prune_share_groups(engine::Registry& registry, std::span<const std::string> earlier_codes) {
  std::set<std::string> current;
  for (const auto& group : registry.families)
    current.insert(group.code);
  for (auto& share : registry.shares) {
    // Must come before the codes are pruned. With earlier codes a and b, and a and c in the
    // registry now, a share open to every group becomes (a, b) and then (a): the new group c does
    // not gain sight of it.
    if (share.family && share.groups.empty())
      share.groups.assign(earlier_codes.begin(), earlier_codes.end());
    std::erase_if(share.groups, [&](const std::string& code) { return !current.contains(code); });
    // Clearing the flag keeps a list emptied by pruning from being read as "every group".
    share.family = !share.groups.empty();
  }
}

namespace {

// The members of `reply` that a node id names; the others are logged and left out, and so are
// share ids that are not share ids.
std::vector<engine::Member> checked_members(const Directory& reply) {
  std::vector<engine::Member> out;
  for (const auto& m : reply.members) {
    if (!engine::is_node_id_text(m.node)) {
      log()->warn("groupe familial {} : membre « {} » laissé de côté, identifiant invalide",
                  engine::log_escape(reply.code), engine::log_escape(m.name));
      continue;
    }
    auto member = to_registry_member(m);
    std::erase_if(member.shares, [](const std::string& id) { return !valid_share_id(id); });
    out.push_back(std::move(member));
  }
  return out;
}

// The stored record that `reply` updates.
Stored* find_record(std::vector<Stored>& groups, const Directory& reply, std::string_view key) {
  // The result points into `groups` and holds only until the vector grows.
  auto by_key = [&](std::string_view k) -> Stored* {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const Stored& s) { return s.key == k; });
    return it == groups.end() ? nullptr : &*it;
  };
  // A key in the reply decides alone: when no record has it, the answer is null even if a record
  // has the same code, and apply_directory then adds a new record.
  if (reply.key)
    return by_key(*reply.key);
  auto it = std::find_if(groups.begin(), groups.end(),
                         [&](const Stored& s) { return s.code == reply.code; });
  if (it != groups.end())
    return &*it;
  // An empty key names no record here: a record kept under an empty key may be another group's.
  return key.empty() ? nullptr : by_key(key);
}

// Removes the listings for which `keep` is false, with their cache files.
template <class Keep>
void remove_listings(FamilyState& family, Keep keep) {
  // Keys are collected first, since erasing inside the loop would invalidate its iterator. `keep`
  // runs under listings_mu and so must not lock it.
  std::vector<ListingKey> gone;
  {
    std::lock_guard lock(family.listings_mu);
    for (const auto& [key, cached] : family.listings)
      if (!keep(key))
        gone.push_back(key);
  }
  for (const auto& key : gone) {
    {
      // The entry and its byte count change under one lock, so they stay in step; the cache file
      // is deleted after the lock is released.
      std::lock_guard lock(family.listings_mu);
      family.listings.erase(key);
      set_listing_bytes(family, key, std::nullopt);
    }
    remove_cached_listing(family.data_dir, key.first, key.second);
  }
}

}  // namespace

Result<> apply_directory(FamilyState& family, const Directory& reply, std::string_view key) {
  // Held to the end, so that no other apply or forget can load the family file between this load
  // and its save.
  std::lock_guard changing(family.groups_mu);
  auto groups = load_family_file(family.data_dir);
  Stored* record = find_record(groups, reply, key);
  if (record == nullptr) {
    // Growing the vector may move its elements, so the pointer is taken again afterwards.
    groups.push_back(Stored{reply.key ? *reply.key : std::string(key), {}, {}});
    record = &groups.back();
  }
  record->code = reply.code;
  record->invites = reply.invites;
  if (auto saved = save_family_file(family.data_dir, groups); !saved)
    return saved;

  // Taken after the record got the reply's code. If the stored code A turns into B, the registry
  // gains B below and loses A, which no record names any more.
  std::set<std::string> stored_codes;
  for (const auto& g : groups)
    stored_codes.insert(g.code);
  std::map<std::string, std::set<std::string>> listed;
  auto updated = engine::update_registry(family.data_dir, [&](engine::Registry& r) -> Result<> {
    // Collected before the reply's group is added, so that shares open to every group are pinned
    // to the groups that existed until now.
    std::vector<std::string> earlier;
    for (const auto& g : r.families)
      earlier.push_back(g.code);
    auto it = std::find_if(r.families.begin(), r.families.end(),
                           [&](const engine::Family& f) { return f.code == reply.code; });
    if (it == r.families.end()) {
      r.families.push_back({});
      it = r.families.end() - 1;
    }
    it->name = reply.name;
    it->code = reply.code;
    it->members = checked_members(reply);
    it->organizer = reply.organizer;
    // Erasing invalidates `it`, so the group is filled in first; pruning follows because it judges
    // by the groups that are left.
    std::erase_if(r.families,
                  [&](const engine::Family& f) { return !stored_codes.contains(f.code); });
    prune_share_groups(r, earlier);
    for (const auto& f : r.families)
      for (const auto& m : f.members)
        listed[m.node].insert(m.shares.begin(), m.shares.end());
    return {};
  });
  if (!updated)
    return updated;
  // Reached only once the registry is updated. `listed` spans all groups: a node listing share 1
  // in one group and share 2 in another keeps both listings.
  remove_listings(family, [&](const ListingKey& k) {
    auto it = listed.find(k.first);
    return it != listed.end() && it->second.contains(k.second);
  });
  return {};
}

void forget_family_group(FamilyState& family, std::string_view key) {
  std::lock_guard changing(family.groups_mu);
  auto groups = load_family_file(family.data_dir);
  std::erase_if(groups, [&](const Stored& s) { return s.key == key; });
  (void)save_family_file(family.data_dir, groups);
  // Built from the list in memory, so the registry drops the group even when the save above
  // failed.
  std::set<std::string> stored_codes;
  for (const auto& g : groups)
    stored_codes.insert(g.code);

  std::set<std::string> remaining;
  (void)engine::update_registry(family.data_dir, [&](engine::Registry& r) -> Result<> {
    std::vector<std::string> earlier;
    for (const auto& g : r.families)
      earlier.push_back(g.code);
    std::erase_if(r.families,
                  [&](const engine::Family& f) { return !stored_codes.contains(f.code); });
    prune_share_groups(r, earlier);
    for (const auto& f : r.families)
      for (const auto& m : f.members)
        remaining.insert(m.node);
    return {};
  });

  // remove_listings visits only the listings held in memory, so when no computer is left the cache
  // is removed as a whole.
  if (remaining.empty())
    remove_listing_cache(family.data_dir);
  // Judged by computer alone, unlike in apply_directory: one that is still in another group keeps
  // all its listings.
  remove_listings(family, [&](const ListingKey& k) { return remaining.contains(k.first); });
  {
    // Each of these locks has its own scope, so under groups_mu at most one of them is held at a
    // time.
    std::lock_guard lock(family.connections_mu);
    std::erase_if(family.connections, [&](const auto& e) { return !remaining.contains(e.first); });
  }
  {
    std::lock_guard lock(family.online_mu);
    std::erase_if(family.online, [&](const auto& e) { return !remaining.contains(e.first); });
  }
  // Kept through the save, so that the queue written is the one just changed.
  std::lock_guard lock(family.downloads_mu);
  const std::string stopped(current_lang().err_group_stopped);
  for (auto& item : family.downloads) {
    // Relies on the order of the enumerators: the states before kDone count as unfinished, and a
    // new state must be placed accordingly.
    if (item.state < DownloadState::kDone && !remaining.contains(item.node)) {
      item.state = DownloadState::kFailed;
      item.error = stopped;
    }
  }
  save_download_queue(family.data_dir, family.downloads);
}

async::Task<std::expected<void, std::string>> remove_directory_entry(FamilyStatePtr family,
                                                                     std::string code,
                                                                     std::string member,
                                                                     std::string invite) {
  auto data_dir = family->data_dir;
  auto own = [data_dir] { return machine_id(data_dir); };
  auto machine = co_await blocking(std::move(own));
  if (!machine)
    co_return std::unexpected(machine.error().text());
  // Here "key" is the service credential, while the member refresh sends the group's own key under
  // that name.
  json::Value body{{"family", std::move(code)},
                   {"invite", std::move(invite)},
                   {"key", family->directory.credential},
                   {"machine", *machine},
                   {"member", std::move(member)}};
  auto removed = co_await call_directory_unit(family->directory, "family/remove", std::move(body));
  if (!removed)
    co_return std::unexpected(directory_error_text(removed.error()));
  // Brings the local stores in line with the removal. A failure here is answered as an error
  // although the service has already removed the entry.
  auto refreshed = co_await fetch_family_members(family);
  if (!refreshed)
    co_return std::unexpected(directory_error_text(refreshed.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace ombrik::desktop::family
