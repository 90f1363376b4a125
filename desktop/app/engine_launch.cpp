/*
 * Starts, stops and restarts the peer-to-peer engine, manages the blob store it shares with the
 * family client, and changes the instance address. A launch takes the old router out, reads
 * registry and host key on the blocking pool, binds an endpoint, obtains the store and starts the
 * host; the first step that fails sets the status and ends the launch. The router and the store
 * each sit in a lockable slot of App, and the lock is kept across the awaits that change them.
 * Changing the instance saves the new address first and then launches, because the launch reads
 * the registry from disk.
 */
#include "desktop/app/engine_launch.hpp"

#include <cstdio>

#include "desktop/i18n/lang.hpp"
#include "engine/registry_file.hpp"
#include "platform/base/hex.hpp"
#include "platform/base/log.hpp"
#include "platform/base/unicode.hpp"
#include "platform/p2p/key.hpp"

namespace ombrik::desktop {

namespace {

auto log() {
  return log::logger("ombrik_desktop::engine");
}

// Runs `f` on the blocking pool; a pool that could not run it gives `f`'s error type's text.
template <class F>
async::Task<std::invoke_result_t<F&>> blocking(F f) {
  // There are two layers of failure: the outer one says whether the pool ran `f`, the inner one is
  // the result of `f` itself, passed on unchanged. `f` must therefore return an expected type
  // whose error can be made from an Error.
  auto joined = co_await async::spawn_blocking(std::move(f));
  if (!joined)
    co_return std::unexpected(Error(joined.error().text()));
  co_return std::move(*joined);
}

}  // namespace

std::string short_node_id(const std::array<std::uint8_t, 32>& node) {
  return to_hex(std::span(node.data(), 5));
}

async::Task<engine::BlobsPtr> obtain_blob_store(App& app) {
  // The lock is held while the store opens, so a second caller waits and then finds the slot
  // filled instead of opening the same folder twice.
  auto cell = co_await app.blob_store.lock();
  if (*cell)
    co_return *cell;
  auto opened = co_await engine::open_blobs(
      app.data_dir, ovra_blobs::CollectorOptions{kBlobCollectionInterval, {}});
  if (!opened) {
    std::fprintf(stderr, "téléchargement multi-source indisponible : %s\n",
                 opened.error().text().c_str());
    co_return nullptr;
  }
  *cell = std::move(*opened);
  co_return *cell;
}

async::Task<> stop_blob_store(Application& application) {
  // The store ends once no handle is left: the family client lets go of its own first.
  if (application.app().family)
    application.app().family->drop_blobs();
  auto cell = co_await application.app().blob_store.lock();
  // Emptying the slot first means that a later obtain_blob_store opens a new store rather than
  // handing out the one being stopped.
  engine::BlobsPtr blobs = std::exchange(*cell, nullptr);
  if (!blobs)
    co_return;
  // Fetched now because the store is reachable only through `blobs`, which is released before the
  // wait.
  auto closed = blobs->store().closed();
  // The metadata store removes its run record, so that the next start knows it ended cleanly.
  if (auto done = co_await blobs->store().shutdown(); !done)
    log()->warn("magasin de blobs : {}", done.error().text());
  // This handle has to go before the wait: the store ends only when no handle is left, so waiting
  // while holding one would not finish.
  blobs.reset();
  co_await closed->wait_async();
}

async::Task<> stop_engine(Application& application) {
  auto guard = co_await application.app().endpoint.lock();
  if (auto router = std::exchange(*guard, nullptr); router && !router->is_shut_down())
    co_await router->shutdown();
}

async::Task<> launch_engine(Application& application) {
  App& app = application.app();
  // Kept until the function returns. The old router is taken out of the slot right after, so every
  // early return below leaves the slot empty.
  auto guard = co_await app.endpoint.lock();
  if (auto previous = std::exchange(*guard, nullptr); previous && !previous->is_shut_down())
    co_await previous->shutdown();

  auto data_dir = app.data_dir;
  auto read = [data_dir] { return engine::load_registry(data_dir); };
  auto registry = co_await blocking(std::move(read));
  if (!registry) {
    app.set_status(Status::offline(registry.error().text()));
    co_return;
  }
  auto options = engine::build_endpoint(registry->relays);
  if (!options) {
    app.set_status(Status::offline(options.error().text()));
    co_return;
  }
  auto load_key = [data_dir] { return engine::load_host_key(data_dir); };
  auto key = co_await blocking(std::move(load_key));
  if (!key) {
    app.set_status(Status::offline(key.error().text()));
    co_return;
  }
  // A copy of the configured options, so the relays and STUN addresses set here apply to this
  // launch alone and the next one starts again from the configuration.
  p2p::EndpointOptions settings = application.config().endpoint;
  settings.relays = std::move(options->relays);
  engine::reach_peers_directly(settings, registry->stun);
  auto endpoint = p2p::bind_endpoint(application.runtime().executor(),
                                     p2p::SecretKey(key->secret()), std::move(settings));
  if (!endpoint) {
    app.set_status(Status::offline(endpoint.error().text()));
    co_return;
  }
  auto detail = short_node_id(key->public_key());

  // Opened once per process; without it the engine runs without the blob transfer protocol.
  auto blobs = co_await obtain_blob_store(app);
  // The family client's downloads fetch by content hash through the same service.
  if (blobs && app.family)
    app.family->set_blobs(blobs);

  // The callbacks are used after this coroutine has ended, so they hold a pointer to the
  // Application, which must outlive the router.
  auto* self = &application;
  auto on_unknown_member = [self] {
    // Every module is told of an unknown member, whereas a chat message stops at the first module
    // that accepts it.
    for (const auto& module : self->modules())
      module->on_unknown_member(*self);
  };
  engine::ChatCallback on_chat = [self](const std::string& sender,
                                        const proto::Request::Chat& chat) {
    for (const auto& module : self->modules())
      if (module->on_chat(*self, sender, chat))
        return true;
    // Nobody stored it: the sender is not told Received.
    return false;
  };
  auto router = engine::start_host(*endpoint, data_dir, app.activity, on_unknown_member, on_chat,
                                   std::move(blobs), application.config().host);
  // The endpoint is already bound at this point, so a host that fails to start must close it. This
  // is the one failure reported as an error instead of offline.
  if (!router) {
    (*endpoint)->close();
    app.set_status(Status::error(router.error().text()));
    co_return;
  }
  *guard = std::move(*router);
  app.set_status(Status::online(detail));
  log()->info("moteur démarré ({})", detail);
}

std::optional<std::string> instance_host(std::string_view address) {
  std::string_view text = unicode::trim_white_space(address);
  // The two loops run once each, in this order. An https prefix behind an http one therefore
  // stays, and its slashes make the test below refuse the address. A port is kept: `box:8443/`
  // gives `box:8443`.
  while (text.starts_with("https://"))
    text.remove_prefix(8);
  while (text.starts_with("http://"))
    text.remove_prefix(7);
  while (text.ends_with('/'))
    text.remove_suffix(1);
  if (text.empty() || text.find('/') != std::string_view::npos ||
      text.find(' ') != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

std::string instance_stun(std::string_view host) {
  // An IPv6 literal keeps its brackets: cut at its first ":" it would name no host at all.
  std::string_view name = host;
  // For `box:8443` the cut falls at index 3 and the result is `stun:box:3478`. Without a colon,
  // find gives npos and the whole host is kept.
  if (name.starts_with('[') && name.find(']') != std::string_view::npos)
    name = name.substr(0, name.find(']') + 1);
  else
    name = name.substr(0, name.find(':'));
  return "stun:" + std::string(name) + ":3478";
}

Result<> save_instance(App& app, const std::string& stun, const std::string& instance) {
  return engine::update_registry(app.data_dir, [&](engine::Registry& r) -> Result<> {
    // Checked before the first assignment, so a refused address leaves the registry values as they
    // were.
    if (auto checked = engine::build_endpoint({instance}); !checked)
      return std::unexpected(checked.error());
    // The lists are replaced, not extended: earlier relays and STUN addresses are dropped.
    r.relays = {instance};
    r.webapp = instance;
    r.stun = {stun};
    return {};
  });
}

async::Task<Answer> cmd_set_instance(Application& application, std::string address) {
  auto host = instance_host(address);
  if (!host)
    co_return std::unexpected(std::string(current_lang().err_bad_address));
  auto instance = "https://" + *host;
  auto stun = instance_stun(*host);
  App* app = &application.app();
  // `instance` is copied into the closure because it is needed again for the answer.
  auto save = [app, stun, instance] { return save_instance(*app, stun, instance); };
  auto saved = co_await blocking(std::move(save));
  if (!saved)
    co_return std::unexpected(saved.error().text());
  co_await launch_engine(application);
  // launch_engine reports only through the status, so the saved address is the answer even when
  // the engine did not come online.
  co_return string_answer(instance);
}

}  // namespace ombrik::desktop
