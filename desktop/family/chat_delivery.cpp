/*
 * Sends waiting chat messages to the members that still lack them. A round starts from the retry
 * loop or from a direct deliver_chat call, reads the registry and spawns one task per member with
 * pending messages; that task connects, then hands its connection to exchange_chat. The registry
 * is loaded again before the exchange, so a group change made while connecting still counts. Tasks
 * share the family state, where online and chat_errors are each changed under their own mutex.
 */
#include "desktop/family/chat_delivery.hpp"

#include <set>

#include "desktop/family/blocking.hpp"
#include "desktop/family/member_connection.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "engine/session.hpp"
#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"

namespace ombrik::desktop::family {

namespace {

// The lambda owns a copy of the path because it runs on another thread. A failed load yields the
// default registry instead of an error.
async::Task<engine::Registry> read_registry(const std::filesystem::path& data_dir) {
  auto read = [data_dir] { return engine::load_registry(data_dir); };
  auto registry = co_await blocking(std::move(read));
  co_return registry ? std::move(*registry) : engine::default_registry();
}

async::Task<> deliver_to_members(FamilyStatePtr family, p2p::EndpointPtr endpoint) {
  auto registry = co_await read_registry(family->data_dir);
  const auto pending = engine::chat_pending(*family->chat);
  // A member listed in two groups comes up twice; the second insert returns false, so it gets one
  // task.
  std::set<std::string> chosen;
  for (const auto& group : registry.families)
    for (const auto& member : group.members) {
      if (!pending.contains(member.node) || !chosen.insert(member.node).second)
        continue;
      async::spawn(endpoint->executor(), chat_delivery_task(family, endpoint, member));
    }
}

}  // namespace

async::Task<> chat_delivery_loop(FamilyStatePtr family, DesktopPort& port) {
  for (;;) {
    co_await family->clock->sleep(family->options.chat_retry);
    auto endpoint = co_await port.endpoint();
    if (!endpoint)
      continue;
    if (!engine::chat_pending(*family->chat).empty())
      deliver_chat(family, std::move(endpoint));
  }
}

void deliver_chat(FamilyStatePtr family, p2p::EndpointPtr endpoint) {
  // Taken before the call below, whose arguments move endpoint away.
  auto executor = endpoint->executor();
  async::spawn(executor, deliver_to_members(std::move(family), std::move(endpoint)));
}

async::Task<> chat_delivery_task(FamilyStatePtr family, p2p::EndpointPtr endpoint,
                                 engine::Member member) {
  auto connection = co_await connect_member(family, std::move(endpoint), member);
  if (!connection)
    co_return;
  {
    // The inner scope releases the mutex before the task suspends in exchange_chat.
    std::lock_guard lock(family->online_mu);
    family->online[member.node] = true;
  }
  co_await exchange_chat(family, std::move(member), std::move(*connection));
}

async::Task<> exchange_chat(FamilyStatePtr family, engine::Member member,
                            p2p::ConnectionPtr connection) {
  // The groups that list the member now: a message of a group it left is not sent to it.
  auto registry = co_await read_registry(family->data_dir);
  std::set<std::string> groups;
  for (const auto& group : registry.families)
    if (engine::family_has_member(group, member.node))
      groups.insert(group.code);
  engine::ChatDeliverOptions options;
  options.deliverable = [groups](const engine::Msg& m) { return groups.contains(m.group); };
  options.stall_limit = family->options.stall_limit;
  auto delivered =
      co_await engine::chat_deliver(family->chat, member.node, std::move(connection), options);

  std::lock_guard lock(family->chat_errors_mu);
  if (delivered) {
    family->chat_errors.erase(member.node);
    co_return;
  }
  const std::string text = delivered.error().text();
  // A first failure creates an empty entry, so its text differs and is logged. The same text on
  // later retries stays quiet until a success erases the entry.
  auto& stored = family->chat_errors[member.node];
  if (stored == text)
    co_return;
  log::logger("ombrik_desktop::family")
      ->warn("messages pour {} : {}", engine::log_escape(member.name), engine::log_escape(text));
  stored = text;
}

}  // namespace ombrik::desktop::family
