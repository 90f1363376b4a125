#include "engine/host_state.hpp"

#include "engine/identity.hpp"
#include "engine/registry_file.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"

namespace ombrik::engine {

Result<p2p::EndpointOptions> build_endpoint(const std::vector<std::string>& relays) {
  p2p::EndpointOptions options;
  auto urls = relay_map_from_urls(relays);
  if (!urls)
    return std::unexpected(urls.error());
  options.relays = std::move(*urls);
  return options;
}

Result<p2p::EndpointPtr> bind_host_endpoint(boost::asio::any_io_executor executor,
                                            const std::filesystem::path& data_dir,
                                            p2p::EndpointOptions base) {
  auto registry = load_registry(data_dir);
  if (!registry)
    return std::unexpected(registry.error());
  auto options = build_endpoint(registry->relays);
  if (!options)
    return std::unexpected(options.error());
  base.relays = std::move(options->relays);
  auto key = load_host_key(data_dir);
  if (!key)
    return std::unexpected(key.error());
  return p2p::bind_endpoint(std::move(executor), p2p::SecretKey(key->secret()), std::move(base));
}

async::Task<> registry_refresh_task(std::filesystem::path data_dir, p2p::EndpointPtr endpoint,
                                    HostStatePtr state, std::chrono::milliseconds period) {
  auto log = log::logger("ombrik_engine::host");
  // A weak handle: the task must not keep a released endpoint alive.
  std::weak_ptr<p2p::Endpoint> weak = endpoint;
  endpoint.reset();
  for (;;) {
    if (auto ep = weak.lock(); !ep || ep->is_closed())
      co_return;
    co_await async::sleep(period);
    auto load = [data_dir] { return load_registry(data_dir); };
    auto joined = co_await async::spawn_blocking(std::move(load));
    Result<Registry> loaded =
        joined ? std::move(*joined) : Result<Registry>(fail(joined.error().text()));
    if (loaded) {
      auto guard = co_await state->write();
      *guard = std::move(*loaded);
    } else {
      log->warn("registre illisible, conservé en mémoire : {}", loaded.error().text());
    }
  }
}

}  // namespace ombrik::engine
