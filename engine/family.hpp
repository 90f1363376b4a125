// The family protocol "ombrik/family/0", serving side: the member computers of this computer's
// family groups connect, are admitted by their node id, list the shares visible to them, fetch
// share indexes, browse and read files and deliver chat messages, one request per stream.
//
// A connection is admitted when its node id is the node of a Member of some Family in the
// registry. An unknown node waits (asking the application once for fresh member lists) and is
// closed with kAccessRevokedCode and kNotFamilyMember when it is still unknown after the wait;
// a connection that loses its membership, or a share it used, is closed with
// kAccessRevokedCode and kFamilyAccessRevoked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/activity.hpp"
#include "engine/host_state.hpp"
#include "engine/session.hpp"
#include "engine/share_index.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"
#include "platform/p2p/router.hpp"
#include "proto/request.hpp"
#include "proto/response.hpp"

namespace ombrik::engine {

// The blob service (content hashes of shared files, kept copies of members' files).
class Blobs;

// Receives a chat message that the member `sender` (its node id text) delivered; true when the
// message was taken. Called from threads of the blocking pool, possibly concurrently.
using ChatCallback = std::function<bool(const std::string& sender, const proto::Request::Chat&)>;

// Asks the application to refresh the member lists (a node that is not yet a member connected).
// Called from the runtime's worker threads; must return quickly.
using UnknownPeerCallback = std::function<void()>;

inline constexpr std::string_view kNotFamilyMember = "not a family member";
inline constexpr std::string_view kFamilyAccessRevoked = "family access revoked";
inline constexpr std::string_view kNotOnFamilyProtocol = "not available on the family protocol";
inline constexpr std::string_view kNoMultiSource = "multi-source downloads not available";

// The family handler's periods and bounds, as parameters so that tests run them short.
struct FamilyOptions {
  // An unknown node is looked up again this many times, this far apart, before it is refused.
  std::chrono::milliseconds admission_wait{200};
  int admission_lookups = 25;
  // Connections waiting for admission at once, in all and per node id; one more is refused at
  // once.
  std::size_t max_waiting = 32;
  std::size_t max_waiting_per_node = 2;
  // The recheck of an admitted member's access.
  std::chrono::milliseconds watch_period{200};
  // Share indexes: the bounds of a build and how long a built one is answered.
  IndexLimits index;
  std::chrono::seconds index_max_age = kIndexMaxAge;
};

namespace family {

// The protocol handler, made once per engine start by new_family_handler (it must be held by a
// shared_ptr) and shared by every family connection.
class Handler final : public p2p::ProtocolHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(HostStatePtr state, ActivityPtr activity, UnknownPeerCallback on_unknown_peer,
          ChatCallback on_chat, std::shared_ptr<Blobs> blobs, FamilyOptions options)
      : state(std::move(state)),
        activity(std::move(activity)),
        on_unknown_peer(std::move(on_unknown_peer)),
        on_chat(std::move(on_chat)),
        blobs(std::move(blobs)),
        options(options) {}

  // serve_family_connection.
  async::Task<void> accept(p2p::ConnectionPtr connection) override;

  // A place among the connections that wait for admission; destroying it leaves the place.
  class WaitingSlot {
   public:
    WaitingSlot(const Handler* handler, std::string node)
        : handler_(handler), node_(std::move(node)) {}
    WaitingSlot(WaitingSlot&& other) noexcept
        : handler_(std::exchange(other.handler_, nullptr)), node_(std::move(other.node_)) {}
    WaitingSlot& operator=(WaitingSlot&&) = delete;
    ~WaitingSlot();

   private:
    const Handler* handler_;  // null once moved from
    std::string node_;
  };

  // A waiting place for a connection of `node`; none when options.max_waiting connections wait
  // already, or options.max_waiting_per_node of `node`.
  std::optional<WaitingSlot> enter_waiting(const std::string& node) const;

  const HostStatePtr state;  // the host's registry
  const ActivityPtr activity;
  const UnknownPeerCallback on_unknown_peer;  // may be empty
  const ChatCallback on_chat;                 // may be empty: messages are then refused
  const std::shared_ptr<Blobs> blobs;         // absent without a blob store
  const FamilyOptions options;
  // Share indexes built for members, by share id.
  mutable IndexCache index_cache;

 private:
  // The connections waiting for admission, in all and by node id.
  mutable std::mutex waiting_mu_;
  mutable std::size_t waiting_ = 0;
  mutable std::map<std::string, std::size_t> waiting_by_node_;
};

}  // namespace family

// The handler that start_host registers for kFamilyAlpn; `activity` must not be null.
std::shared_ptr<family::Handler> new_family_handler(HostStatePtr state, ActivityPtr activity,
                                                    UnknownPeerCallback on_unknown_peer,
                                                    ChatCallback on_chat,
                                                    std::shared_ptr<Blobs> blobs,
                                                    FamilyOptions options = {});

// Serves one family connection until it ends: admission (at once, or after the wait), then the
// access watch, an activity entry for the member and one family_stream_task per stream. Never
// fails; refusals close the connection with kAccessRevokedCode.
async::Task<void> serve_family_connection(std::shared_ptr<const family::Handler> handler,
                                          p2p::ConnectionPtr connection);

// The name of the first Member, in registry order, that is `node` (member_is), or nothing.
async::Task<std::optional<std::string>> family_member_name(HostState& state, std::string node);

// Every `period` until the connection closes: closes it with kAccessRevokedCode and
// kFamilyAccessRevoked once `node` is in no family, or a share of `used` is gone or no longer
// visible to it.
async::Task<void> watch_family_access(p2p::ConnectionPtr connection, std::string node,
                                      HostStatePtr state, std::shared_ptr<UsedShares> used,
                                      std::chrono::milliseconds period);

// Runs handle_family_stream once; its error is logged ("famille : {}"), never returned.
async::Task<void> family_stream_task(std::shared_ptr<const family::Handler> handler,
                                     std::shared_ptr<const FamilySession> session,
                                     p2p::BiStream stream);

// Reads the stream's one Request and answers it: ListShares, GetIndex, Chat and GetBlob here;
// List, Stat, Read and Search (path "{share id}/{path}") through share_session_family; Hello and
// Offer with kNotOnFamilyProtocol. Then finishes the stream. An error means the request got no
// whole answer: an unreadable frame (nothing written), or a failure after the answer began (the
// stream is then reset with kStreamErrorCode). `handler` and `session` must outlive the task.
async::Task<Result<>> handle_family_stream(const family::Handler& handler,
                                           const FamilySession& session, p2p::BiStream stream);

// A family request path cut at its first "/".
struct SharePath {
  std::string_view share;  // the share id: the text before the "/" (the whole text without one)
  std::string_view rest;   // the path inside the share: the text after it (possibly empty)
  bool separated = false;  // the text holds a "/"
};
SharePath split_share_path(std::string_view path);

// A share request of the family protocol as the share session takes it.
struct ShareRequest {
  std::string share;
  proto::Request request;  // its path (for Search, its folder) relative to the share
};

// List, Stat, Read and Search with their share id split off; nothing for any other request.
std::optional<ShareRequest> to_share_request(const proto::Request& request);

}  // namespace ombrik::engine
