#include "desktop/family/blob_fetch.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "desktop/family/blocking.hpp"
#include "desktop/family/directory_client.hpp"
#include "desktop/family/queue.hpp"
#include "desktop/family/stall.hpp"
#include "desktop/i18n/lang.hpp"
#include "engine/family.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"

namespace ombrik::desktop::family {

std::vector<BlobSource> member_sources(FamilyState& family, std::string_view owner,
                                       bool owner_is_source) {
  auto registry = engine::load_registry(family.data_dir);
  if (!registry)
    registry = engine::default_registry();
  auto own = machine_id(family.data_dir);
  const std::string me = own ? *own : std::string();
  std::map<std::string, bool> online;
  {
    std::lock_guard lock(family.online_mu);
    online = family.online;
  }
  std::set<std::string> taken;
  std::vector<BlobSource> sources;
  for (const auto& group : registry->families)
    for (const auto& member : group.members) {
      if (member.node == me || taken.contains(member.node))
        continue;
      bool source = member.node == owner ? owner_is_source : [&] {
        auto it = online.find(member.node);
        return it != online.end() && it->second;
      }();
      if (!source)
        continue;
      taken.insert(member.node);
      auto addr = engine::parse_member_identity(member.node, member.relays);
      if (addr)
        sources.push_back({member.node, std::move(*addr)});
    }
  return engine::shuffle_sources(std::move(sources));
}

std::optional<engine::GuestBlob> agreed_blob(const std::vector<engine::GuestBlob>& answers,
                                             std::uint64_t size) {
  std::optional<engine::GuestBlob> chosen;
  for (const auto& answer : answers) {
    if (!answers.empty() && answer.hash != answers.front().hash)
      return std::nullopt;
    if (!chosen && answer.size == size)
      chosen = answer;
  }
  return chosen;
}

std::vector<std::string> shared_groups(const engine::Registry& registry, std::string_view me,
                                       std::string_view owner,
                                       const std::vector<std::string>& groups) {
  std::vector<std::string> out;
  for (const auto& code : groups)
    for (const auto& group : registry.families)
      if (group.code == code && engine::family_has_member(group, me) &&
          engine::family_has_member(group, owner)) {
        out.push_back(code);
        break;
      }
  return out;
}

async::Task<Result<std::string>> fetch_from_members(engine::GuestBlob blob, Item record,
                                                    FamilyStatePtr family,
                                                    p2p::EndpointPtr endpoint,
                                                    bool owner_is_source) {
  (void)blob, (void)record, (void)family, (void)endpoint, (void)owner_is_source;
  // The blob service that this needs is not part of this build: FamilyState::set_blobs is never
  // called, so no caller gets here.
  co_return fail(std::string(engine::kNoMultiSource));
}

async::Task<> blob_download(engine::Member member, FamilyStatePtr family, TaskContextPtr context,
                            p2p::EndpointPtr endpoint) {
  struct Busy {
    FamilyState& family;
    std::string node;
    ~Busy() {
      std::lock_guard lock(family.busy_mu);
      family.busy_members.erase(node);
    }
  } busy{*family, member.node};

  if (!family->blobs())
    co_return;
  std::vector<p2p::ConnectionPtr> connected;
  {
    std::lock_guard online(family->online_mu);
    std::lock_guard connections(family->connections_mu);
    for (const auto& [node, connection] : family->connections) {
      auto it = family->online.find(node);
      if (it != family->online.end() && it->second && !connection->is_closed())
        connected.push_back(connection);
    }
  }
  if (connected.empty())
    co_return;
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(family->downloads_mu);
    for (const auto& item : family->downloads)
      if (item.node == member.node && item.state == DownloadState::kWaiting)
        ids.push_back(item.id);
  }
  auto data_dir = family->data_dir;
  for (auto id : ids) {
    auto record = copy_download(*family, id);
    if (!record)
      continue;
    const std::string key = record->share + "/" + record->path;
    std::vector<engine::GuestBlob> answers;
    for (const auto& connection : connected) {
      auto asked =
          engine::guest_get_blob(connection, member.node, key, record->size, record->mtime_ns);
      auto answer = co_await within_stall_limit(*family->clock, family->options.stall_limit,
                                                *connection, std::move(asked));
      if (answer)
        answers.push_back(std::move(*answer));
    }
    auto blob = agreed_blob(answers, record->size);
    if (!blob)
      continue;
    auto read = [data_dir] {
      auto registry = engine::load_registry(data_dir);
      auto own = machine_id(data_dir);
      return std::pair(registry ? std::move(*registry) : engine::default_registry(),
                       own ? *own : std::string());
    };
    auto [registry, me] = co_await blocking(std::move(read));
    blob->groups = shared_groups(registry, me, member.node, blob->groups);

    auto running = [family, id] { mark_queue_item(*family, id, QueueChange::running()); };
    co_await blocking(std::move(running));
    auto fetched = co_await fetch_from_members(*blob, *record, family, endpoint, false);
    if (fetched) {
      auto done = [family, id] { mark_queue_item(*family, id, QueueChange::done()); };
      co_await blocking(std::move(done));
      context->notify(current_lang().notify_received(*fetched, member.name));
      continue;
    }
    auto after = [family, id, error = fetched.error().text()] {
      if (take_cancel_request(*family, id))
        discard_download(*family, id);
      else
        mark_queue_item(*family, id, QueueChange::waiting(error));
    };
    co_await blocking(std::move(after));
  }
}

}  // namespace ombrik::desktop::family
