// The engine host: the share protocol "ombrik/share/0" for guests holding an invitation, the
// revocation watch that ends their connections, and start_host, which puts the protocol
// handlers on a bound endpoint.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "engine/activity.hpp"
#include "engine/family.hpp"
#include "engine/host_state.hpp"
#include "ovra-blobs/api/protocol.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"
#include "platform/p2p/router.hpp"
#include "proto/request.hpp"

namespace ombrik::engine {

inline constexpr std::string_view kShareAlpn = "ombrik/share/0";
inline constexpr std::string_view kFamilyAlpn = "ombrik/family/0";
inline constexpr std::string_view kBlobsAlpn = ovra_blobs::kBlobsAlpn;

// The application close code of a connection whose access was withdrawn.
inline constexpr std::uint64_t kAccessRevokedCode = 403;
inline constexpr std::string_view kInvitationRevoked = "invitation revoked";

// The host's periods, as parameters so that tests run them short.
struct HostOptions {
  std::chrono::milliseconds refresh_period{200};  // reload of "registry.json"
  std::chrono::milliseconds watch_period{200};    // recheck of a guest's invitation
  std::chrono::milliseconds hello_deadline{10'000};
  std::chrono::milliseconds refusal_delay{500};   // before a refused Hello is answered
  std::chrono::milliseconds refusal_hold{5'000};  // a refused guest's connection is kept at most
  FamilyOptions family;                           // the family protocol's periods and bounds
};

// The share protocol's handler: each accepted connection is served by accept_share_connection.
class Handler : public p2p::ProtocolHandler {
 public:
  Handler(HostStatePtr state, ActivityPtr activity, HostOptions options = {})
      : state(std::move(state)), activity(std::move(activity)), options_(options) {}

  async::Task<void> accept(p2p::ConnectionPtr connection) override;

  const HostStatePtr state;
  const ActivityPtr activity;

 private:
  HostOptions options_;
};

// Serves one guest connection until it ends: Hello within the deadline, the invitation checked
// against `state` (a refusal answered no sooner than the refusal delay), Welcome, then one
// session task per stream. Failures are logged, never returned.
async::Task<void> accept_share_connection(p2p::ConnectionPtr connection, HostStatePtr state,
                                          ActivityPtr activity, HostOptions options = {});

// Every `period` until the connection closes: closes it with 403 "invitation revoked" once the
// invitation `invite_id` is gone, expired, or its share gone.
async::Task<void> watch_revocation(
    p2p::ConnectionPtr connection, HostStatePtr state, std::string invite_id,
    std::string invite_name, std::string short_id,
    std::chrono::milliseconds period = std::chrono::milliseconds(200));

// Makes this computer serve on the bound `endpoint`: loads the registry into a new host state,
// starts its refresh task and the router with the share protocol and the family protocol (whose
// handler gets the two callbacks and `blobs`). Fails only when the registry cannot be loaded.
Result<std::shared_ptr<p2p::Router>> start_host(p2p::EndpointPtr endpoint,
                                                const std::filesystem::path& data_dir,
                                                ActivityPtr activity,
                                                std::function<void()> on_unknown_peer,
                                                ChatCallback on_chat, std::shared_ptr<Blobs> blobs,
                                                HostOptions options = {});

}  // namespace ombrik::engine
