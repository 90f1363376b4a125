// Bringing the peer-to-peer side up: the engine launch (also the restart), and the instance
// address that the settings change.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app/application.hpp"
#include "platform/async/stream.hpp"

namespace ombrik::desktop {

// Stops the running engine, binds a new endpoint with the registry's relays and the host key,
// starts the engine host on it and keeps its router in App::endpoint. The outcome is the status
// alone: online with the short node id, offline (registry, relay, key or bind failure) or error
// (the host could not start). Holds App::endpoint throughout, so launches never overlap.
async::Task<> launch_engine(Application& app);

// Stops the running engine, if any, and leaves App::endpoint empty.
async::Task<> stop_engine(Application& app);

// The interval of the blob store's garbage collector.
inline constexpr std::chrono::seconds kBlobCollectionInterval{300};

// App::blob_store, filled on the first call that can open the store in the data folder's
// "blobs" (with its garbage collector); nothing, after the line "téléchargement multi-source
// indisponible : {}" on the error output, when it cannot be opened (a later call tries again).
async::Task<engine::BlobsPtr> obtain_blob_store(App& app);

// Ends the blob store cleanly (ShutdownRequest, so that its run record is removed), empties
// App::blob_store (and the family client's handle) and waits until the store has closed its
// files.
async::Task<> stop_blob_store(Application& app);

// The first 5 bytes of a node id, as 10 lowercase hexadecimal digits.
std::string short_node_id(const std::array<std::uint8_t, 32>& node);

// The host text of a typed instance address: trimmed, every leading "https://" then "http://"
// removed (exact case), every trailing "/" removed; none when it is then empty or holds a "/" or
// a space.
std::optional<std::string> instance_host(std::string_view address);

// The STUN entry of the instance at `host` (a host text as instance_host gives it, with or
// without a port): "stun:{name}:3478", {name} being `host` without its port. An IPv6 literal keeps
// its brackets ("[2001:db8::1]:8443" gives "stun:[2001:db8::1]:3478").
std::string instance_stun(std::string_view host);

// Stores "https://{host}" as relay and web app address and `stun` as STUN address, once the
// address is accepted as a relay address ("invalid relay URL: …" otherwise).
Result<> save_instance(App& app, const std::string& stun, const std::string& instance);

// set_instance: the stored instance address, after the engine was relaunched with it.
async::Task<Answer> cmd_set_instance(Application& app, std::string address);

}  // namespace ombrik::desktop
