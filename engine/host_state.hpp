// The running host's copy of the registry, the task that keeps it in step with "registry.json",
// and the binding of this computer's endpoint.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/registry.hpp"
#include "platform/async/lock.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/endpoint.hpp"

namespace ombrik::engine {

// The host's registry, shared by every handler and connection. Readers hold the read lock only
// for a lookup; the refresh task is the only writer and only swaps the whole registry.
using HostState = async::RwLock<Registry>;
using HostStatePtr = std::shared_ptr<HostState>;

inline HostStatePtr new_host_state(Registry registry) {
  return std::make_shared<HostState>(std::move(registry));
}

inline constexpr std::chrono::milliseconds kRegistryRefreshPeriod{200};

// The endpoint's settings for `relays`: exactly those relay servers, or the platform's defaults
// (none here) for an empty list. Fails with "invalid relay URL: {text}" at the first bad text.
Result<p2p::EndpointOptions> build_endpoint(const std::vector<std::string>& relays);

// Sets what lets this computer's endpoint reach a peer without a relay: `stun` (the registry's
// list) as its STUN servers, address discovery, router port mapping and direct paths. The library
// leaves them off; the program's own endpoint, bound by bind_host_endpoint and by the desktop
// application, turns them on.
void reach_peers_directly(p2p::EndpointOptions& options, const std::vector<std::string>& stun);

// Binds this computer's endpoint as the application does: loads the registry, builds the options
// from its relays and STUN servers (with reach_peers_directly), loads (or makes) the host key and
// binds with it. `base` supplies anything else (bind address, limits); its relays are replaced.
Result<p2p::EndpointPtr> bind_host_endpoint(boost::asio::any_io_executor executor,
                                            const std::filesystem::path& data_dir,
                                            p2p::EndpointOptions base = {});

// Until the endpoint is closed: reloads "registry.json" and swaps it into `state` when the file
// may have changed since the last good load, `period` after an event of the data folder's inotify
// watch (waiting for one, it still looks every 25 periods whether the endpoint was closed);
// without a watch, every `period`. An unreadable file leaves the registry in memory and logs a
// warning at every pass.
async::Task<> registry_refresh_task(std::filesystem::path data_dir, p2p::EndpointPtr endpoint,
                                    HostStatePtr state,
                                    std::chrono::milliseconds period = kRegistryRefreshPeriod);

}  // namespace ombrik::engine
