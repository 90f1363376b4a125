// The share request session: one request of a peer allowed to use a share (a guest on a share
// stream or a data channel, a family member on a family stream), answered with one Response
// frame, and for Read the file's bytes after it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/activity.hpp"
#include "engine/fs.hpp"
#include "engine/host_state.hpp"
#include "engine/rtc.hpp"
#include "platform/async/stream.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/connection.hpp"
#include "proto/request.hpp"

namespace ombrik::engine {

// What one request may use.
struct SessionContext {
  std::vector<std::string> stun;  // offered to WebRTC peer connections
  ShareRootPtr root;              // every file access goes beneath it
  ActivityPtr activity;
  std::uint64_t peer = 0;  // the peer's id in the activity feed
  bool browse = false;     // may list, describe and search
  bool download = false;   // may read files
};

using SessionContextPtr = std::shared_ptr<const SessionContext>;

// The most results of one Search, and the time it may take.
inline constexpr std::size_t kSearchLimit = 500;
inline constexpr std::chrono::seconds kSearchTime{10};
// The block in which a Read copies a file.
inline constexpr std::size_t kReadBuffer = 65536;
// The reset code of a stream whose answer broke off.
inline constexpr std::uint64_t kStreamErrorCode = 1;

// The text a peer receives for a listing or search result too large for one frame.
inline constexpr std::string_view kAnswerTooLarge = "too many entries to send in one answer";

// `answer` (a listing or a search result), or an Error with kAnswerTooLarge when it does not
// fit in one frame: the peer then learns why instead of seeing its stream reset.
proto::Response fit_answer(proto::Response answer);

// Answers `request` on `out` with the rights of `context`: a whole answer (possibly an Error
// answer) gives success; an error means the answer is incomplete (a write or a transfer failed),
// and the carrier decides what becomes of the stream. `out` must outlive the task.
async::Task<Result<>> handle_share_request(const proto::Request& request, async::ByteWriter& out,
                                           const SessionContext& context);

// Serves the one request of a share stream: Offer goes to the WebRTC answering, everything else
// to handle_share_request; the stream is then finished, or reset with kStreamErrorCode when the
// answer broke off.
async::Task<Result<>> share_session_quic(p2p::BiStream stream, SessionContextPtr context,
                                         RtcConnectionsPtr rtc);

// The share roots a family connection has opened, by share id, opened once and reused.
struct RootCache {
  std::mutex mu;
  std::map<std::string, ShareRootPtr> roots;
};

// The ids of the shares that a family connection used; the connection's access watch rechecks
// their visibility.
struct UsedShares {
  std::mutex mu;
  std::set<std::string> ids;
};

// What a family connection hands to each of its share requests.
struct FamilySession {
  std::string node;  // the member's node id text
  std::shared_ptr<RootCache> roots;
  std::shared_ptr<UsedShares> used;
  HostStatePtr state;
  ActivityPtr activity;
  std::uint64_t peer = 0;
  std::vector<std::string> stun;
};

// Serves List, Stat, Read or Search (path relative to the share `share_id`) for a family member:
// "share not visible to the family" unless the share is visible to the member; the share then
// joins the used set, and its root is opened once per connection. An error that is not an answer
// (the root cannot be opened, a write failed) is returned for the caller to reset the stream.
async::Task<Result<>> share_session_family(const proto::Request& request, std::string share_id,
                                           const FamilySession& session, async::ByteWriter& out);

// `text` as it may appear in a log line: control and invisible characters escaped.
std::string log_escape(std::string_view text);

}  // namespace ombrik::engine
