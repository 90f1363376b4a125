/*
 * Serves the connections that family members open to this computer. A connection is admitted once
 * its node is found in the registry, at once or after a bounded wait; a loop then gives each
 * incoming stream its own task, which reads one request and answers it. Requests on files are
 * split into a share and a path inside it and go to share_session_family; the others are answered
 * here. Beside the loop, a watcher rereads the registry and closes the connection when access is
 * withdrawn, which also ends the loop. What is needed from the registry is copied out before slow
 * work starts.
 */
#include "engine/family.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <variant>

#include "engine/blobs.hpp"
#include "engine/chat.hpp"
#include "engine/fs.hpp"
#include "engine/host.hpp"
#include "engine/registry_ops.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"
#include "platform/base/unicode.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {

using proto::Request;
using proto::Response;

namespace {

std::shared_ptr<spdlog::logger> family_log() {
  return log::logger("ombrik_engine::family");
}

}  // namespace

namespace family {

// Gives back the place taken by enter_waiting; a null handler_ means that this slot holds none. A
// node's entry goes when its count reaches zero, so the map does not grow with every node that
// ever waited.
Handler::WaitingSlot::~WaitingSlot() {
  if (handler_ == nullptr)
    return;
  std::lock_guard lock(handler_->waiting_mu_);
  --handler_->waiting_;
  auto it = handler_->waiting_by_node_.find(node_);
  if (it != handler_->waiting_by_node_.end() && --it->second == 0)
    handler_->waiting_by_node_.erase(it);
}

// Takes a place under two limits, one for all nodes and one for each node. With
// max_waiting_per_node at 2, a third connection of one node is refused even when the total has
// room, so one node cannot fill every place by itself.
std::optional<Handler::WaitingSlot> Handler::enter_waiting(const std::string& node) const {
  std::lock_guard lock(waiting_mu_);
  if (waiting_ >= options.max_waiting)
    return std::nullopt;
  auto& mine = waiting_by_node_[node];
  if (mine >= options.max_waiting_per_node) {
    // The lookup above creates a missing entry with count 0. When the limit per node is 0, the
    // refusal comes right after that, and the new entry must be removed because no slot will ever
    // do it.
    if (mine == 0)
      waiting_by_node_.erase(node);
    return std::nullopt;
  }
  ++mine;
  ++waiting_;
  // The optional is built by moving from this temporary, which is destroyed while waiting_mu_ is
  // still held. Moving must therefore leave handler_ null in the source, or the place would be
  // given back at once.
  return WaitingSlot(this, node);
}

async::Task<void> Handler::accept(p2p::ConnectionPtr connection) {
  // The shared pointer keeps the handler alive for the connection and the stream tasks it starts,
  // and so for a WaitingSlot, which points back to it without owning it.
  co_await serve_family_connection(shared_from_this(), std::move(connection));
}

}  // namespace family

std::shared_ptr<family::Handler> new_family_handler(HostStatePtr state, ActivityPtr activity,
                                                    UnknownPeerCallback on_unknown_peer,
                                                    ChatCallback on_chat,
                                                    std::shared_ptr<Blobs> blobs,
                                                    FamilyOptions options) {
  return std::make_shared<family::Handler>(std::move(state), std::move(activity),
                                           std::move(on_unknown_peer), std::move(on_chat),
                                           std::move(blobs), options);
}

// Gives a copy of the name, since the member found belongs to the registry and must not be used
// once the read ends. `state` is a reference held across a suspension: the caller keeps it alive.
async::Task<std::optional<std::string>> family_member_name(HostState& state, std::string node) {
  auto registry = co_await state.read();
  if (const Member* member = find_member(*registry, node))
    co_return member->name;
  co_return std::nullopt;
}

namespace {

// Waits up to the admission wait for `node` to become a member, the connection holding one of
// the waiting places meanwhile. Nothing when it is refused (no place, still unknown, or closed).
async::Task<std::optional<std::string>> await_admission(const family::Handler& handler,
                                                        const p2p::ConnectionPtr& connection,
                                                        const std::string& node) {
  // The slot lives as long as this coroutine, so the place is given back on every way out.
  auto slot = handler.enter_waiting(node);
  if (!slot)
    co_return std::nullopt;
  // Called after the place is taken: a connection refused for lack of room does not notify the
  // application.
  if (handler.on_unknown_peer)
    handler.on_unknown_peer();
  // The wait comes before the lookup because the caller has just looked. With 3 lookups and a wait
  // of 2 seconds, a node has about 6 seconds to be admitted and is noticed at the next lookup, not
  // at once.
  for (int i = 0; i < handler.options.admission_lookups; ++i) {
    (void)co_await async::race(connection->closed(), async::sleep(handler.options.admission_wait));
    // The race ends on the close as well as on the timer, so only this check tells them apart.
    if (connection->is_closed())
      co_return std::nullopt;
    auto name = co_await family_member_name(*handler.state, node);
    if (name)
      co_return name;
  }
  co_return std::nullopt;
}

}  // namespace

async::Task<void> serve_family_connection(std::shared_ptr<const family::Handler> handler,
                                          p2p::ConnectionPtr connection) {
  const p2p::NodeId& id = connection->remote_node_id();
  const std::string node = id.to_string();
  const std::string short_id = id.short_string();

  auto name = co_await family_member_name(*handler->state, node);
  // Only a node that is not a member yet takes a waiting place; known members connect even when
  // all places are in use.
  if (!name)
    name = co_await await_admission(*handler, connection, node);
  if (!name) {
    // A peer that left while it waited needs neither a warning nor a second close.
    if (!connection->is_closed()) {
      family_log()->warn("{} : pas membre du groupe familial", short_id);
      connection->close(kAccessRevokedCode, kNotFamilyMember);
    }
    co_return;
  }
  family_log()->info("{} (famille) connecté", log_escape(*name));

  auto session = std::make_shared<FamilySession>();
  session->node = node;
  session->roots = std::make_shared<RootCache>();
  session->used = std::make_shared<UsedShares>();
  session->state = handler->state;
  session->activity = handler->activity;

  auto executor = co_await boost::asio::this_coro::executor;
  // The watcher shares `used` with the session, so it sees the shares recorded there by streams
  // that start later. It ends by itself once the connection is closed.
  async::spawn(executor, watch_family_access(connection, node, handler->state, session->used,
                                             handler->options.watch_period));
  Peer member;
  member.invite = *name;
  member.family = true;
  PeerGuard peer = add_peer(handler->activity, std::move(member));
  session->peer = peer.id();
  {
    auto registry = co_await handler->state->read();
    // Read once for each connection: a later change in the registry reaches new connections only.
    session->stun = registry->stun;
  }

  // The session is complete before the first stream starts, and the tasks get it as const, so they
  // can share its plain fields without a lock.
  std::shared_ptr<const FamilySession> shared = session;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    // Accepting fails once the connection ends, for one when the watcher closes it. Stream tasks
    // still running own their handler and session and may finish after this loop.
    if (!stream)
      break;
    async::spawn(executor, family_stream_task(handler, shared, std::move(*stream)));
  }
}

// Rechecks access every `period`, so a withdrawal takes effect after about one period at the
// latest, even when the member sends no new request.
async::Task<void> watch_family_access(p2p::ConnectionPtr connection, std::string node,
                                      HostStatePtr state, std::shared_ptr<UsedShares> used,
                                      std::chrono::milliseconds period) {
  for (;;) {
    (void)co_await async::race(connection->closed(), async::sleep(period));
    if (connection->is_closed())
      co_return;
    bool allowed = false;
    {
      auto registry = co_await state->read();
      allowed = find_member(*registry, node) != nullptr;
      if (allowed) {
        std::lock_guard lock(used->mu);
        // With no share used yet this is true, and membership alone decides. If the session used
        // shares A and B and B is withdrawn, the whole connection closes although A is still
        // offered; the member must connect again to go on with A.
        allowed = std::all_of(used->ids.begin(), used->ids.end(), [&](const std::string& share) {
          return find_family_share(*registry, node, share) != nullptr;
        });
      }
    }
    if (!allowed) {
      family_log()->info("accès familial retiré, connexion fermée");
      connection->close(kAccessRevokedCode, kFamilyAccessRevoked);
      co_return;
    }
  }
}

// Takes shared pointers by value because handle_family_stream only gets references: this frame
// keeps both objects alive across its suspensions. A failure is logged and ends this stream alone.
async::Task<void> family_stream_task(std::shared_ptr<const family::Handler> handler,
                                     std::shared_ptr<const FamilySession> session,
                                     p2p::BiStream stream) {
  auto handled = co_await handle_family_stream(*handler, *session, std::move(stream));
  if (!handled)
    family_log()->warn("famille : {}", log_escape(handled.error().text()));
}

// "photos/2024/a.jpg" gives "photos", "2024/a.jpg" and true. "photos" and "photos/" both give an
// empty rest; only `separated` tells them apart. The parts are views into `path`, which must
// outlive them.
SharePath split_share_path(std::string_view path) {
  auto slash = path.find('/');
  if (slash == std::string_view::npos)
    return {path, {}, false};
  return {path.substr(0, slash), path.substr(slash + 1), true};
}

// Rewrites a request on files so that its path starts inside the share: List "photos/2024" becomes
// share "photos" and List "2024". Nothing is returned for the other kinds, which
// handle_family_stream answers itself.
std::optional<ShareRequest> to_share_request(const Request& request) {
  auto split = [](const std::string& path) {
    auto parts = split_share_path(path);
    return std::pair{std::string(parts.share), std::string(parts.rest)};
  };
  if (const auto* list = std::get_if<Request::List>(&request.body)) {
    auto [share, rest] = split(list->path);
    return ShareRequest{std::move(share), Request(Request::List{std::move(rest)})};
  }
  if (const auto* stat = std::get_if<Request::Stat>(&request.body)) {
    auto [share, rest] = split(stat->path);
    return ShareRequest{std::move(share), Request(Request::Stat{std::move(rest)})};
  }
  if (const auto* read = std::get_if<Request::Read>(&request.body)) {
    auto [share, rest] = split(read->path);
    // Copied whole, so that the fields other than the path pass through unchanged.
    Request::Read inside = *read;
    inside.path = std::move(rest);
    return ShareRequest{std::move(share), Request(std::move(inside))};
  }
  if (const auto* search = std::get_if<Request::Search>(&request.body)) {
    auto [share, rest] = split(search->path);
    return ShareRequest{std::move(share), Request(Request::Search{std::move(rest), search->query})};
  }
  return std::nullopt;
}

namespace {

// What one family request came to: an answer to write (and, for Index, the bytes after it), or
// an error that leaves the request unanswered.
struct Answer {
  Response response;
  // Null when nothing follows the response. Shared ownership keeps the bytes alive until they are
  // written, even if their other owners let them go meanwhile.
  std::shared_ptr<const std::vector<std::uint8_t>> tail;
};

Answer refusal(std::string_view text) {
  return Answer{Response(Response::Error{std::string(text)}), nullptr};
}

// Frees the cached indexes of the shares that `registry` no longer offers to families.
void forget_unoffered_indexes(const family::Handler& handler, const Registry& registry) {
  // Holds every share offered to families, not only those the asking member sees; otherwise one
  // member's request would drop indexes that others still use.
  std::set<std::string> offered;
  for (const auto& share : registry.shares) {
    if (share.family)
      offered.insert(share.id);
  }
  forget_share_indexes(handler.index_cache, offered);
}

async::Task<Answer> list_shares(const family::Handler& handler, const FamilySession& session) {
  std::vector<proto::ShareInfo> shares;
  {
    auto registry = co_await handler.state->read();
    for (const auto& share : registry->shares) {
      if (share_visible_to(*registry, session.node, share))
        shares.push_back(proto::ShareInfo{share.id, share.name});
    }
    forget_unoffered_indexes(handler, *registry);
  }
  co_return Answer{Response(Response::Shares{std::move(shares)}), nullptr};
}

async::Task<Result<Answer>> get_index(const family::Handler& handler, const FamilySession& session,
                                      const Request::GetIndex& request) {
  // The folder is copied so that the registry is not held while the index is built or refreshed.
  std::optional<std::filesystem::path> folder;
  {
    auto registry = co_await handler.state->read();
    if (const Share* share = find_family_share(*registry, session.node, request.share))
      folder = share->path;
    forget_unoffered_indexes(handler, *registry);
  }
  if (!folder)
    co_return refusal("share not visible to the family");
  auto index = co_await current_share_index(handler.index_cache, request.share, *folder,
                                            handler.options.index, handler.options.index_max_age);
  // Unlike the refusals, this failure is not told to the member in a response:
  // handle_family_stream resets the stream.
  if (!index)
    co_return std::unexpected(index.error());
  // The member already has this content: the hash comparison saves sending the index again.
  if (request.known && *request.known == index->hash)
    co_return Answer{Response(Response::Unchanged{}), nullptr};
  // The announced size is the exact length of the tail: for 1000 bytes of data, the response says
  // 1000 and 1000 bytes follow it.
  Response::Index announced{index->hash, index->data->size(), index->complete};
  co_return Answer{Response(announced), index->data};
}

async::Task<Answer> receive_chat(const family::Handler& handler, const FamilySession& session,
                                 const Request::Chat& chat) {
  bool in_group = false;
  {
    auto registry = co_await handler.state->read();
    // The sender must belong to the very group the message names; membership of another family on
    // this computer is not enough.
    in_group =
        std::any_of(registry->families.begin(), registry->families.end(), [&](const Family& f) {
          return f.code == chat.group && family_has_member(f, session.node);
        });
  }
  if (!in_group)
    co_return refusal("not a member of this group");
  // The limit applies to the text as received: 16385 bytes are refused even if trimming would
  // bring them under 16384. White space is trimmed only to find an empty message.
  if (chat.text.size() > kChatTextLimit || unicode::trim_white_space(chat.text).empty())
    co_return refusal("invalid message");
  bool taken = false;
  if (handler.on_chat) {
    // The application stores the message before it answers: a file written and synced, which
    // is blocking work.
    auto deliver = [on_chat = handler.on_chat, sender = session.node, chat] {
      // The closure owns copies of the callback, the sender and the message, as it runs on another
      // thread.
      return on_chat(sender, chat);
    };
    auto called = co_await async::spawn_blocking(std::move(deliver));
    // A failed task and a callback that answers false count the same. Received must not be sent
    // then: the sender removes this member from the message's pending list when it gets it, and
    // would not deliver the message again.
    taken = called && *called;
  }
  if (!taken)
    co_return refusal("messages not supported");
  co_return Answer{Response(Response::Received{}), nullptr};
}

Answer blob_answer(const BlobAnswer& found) {
  return Answer{Response(Response::Blob{found.hash.bytes(), found.size, found.groups}), nullptr};
}

// The content hash of a file, for downloads that fetch one content from several members: of a
// copy this computer keeps for another member (`owner`), or of a file of its own shares, from
// the blob index or hashed now. Every failure is answered.
async::Task<Answer> get_blob(const family::Handler& handler, const FamilySession& session,
                             const Request::GetBlob& request) {
  if (!handler.blobs)
    co_return refusal(kNoMultiSource);
  const BlobsPtr& blobs = handler.blobs;
  const proto::Version version{request.size, request.mtime_ns};
  if (request.owner) {
    // The closure copies all it needs, so it depends on no reference into the request or session
    // while it runs on the blocking pool.
    auto find = [blobs, owner = *request.owner, path = request.path, version, node = session.node] {
      return blobs->find_kept_blob(owner, path, version, node);
    };
    auto found = co_await async::spawn_blocking(std::move(find));
    // The outer result is the pool's, the inner one the lookup's; both failures give the same
    // refusal.
    if (!found || !*found)
      co_return refusal("file not kept here");
    co_return blob_answer(**found);
  }

  const SharePath parts = split_share_path(request.path);
  // A share name alone, such as "photos", names no file. "photos/" passes here and is left to the
  // path check below.
  if (!parts.separated)
    co_return refusal("invalid path");
  std::vector<std::string> groups;
  std::filesystem::path share_path;
  {
    auto registry = co_await handler.state->read();
    const Share* share = find_family_share(*registry, session.node, parts.share);
    if (share == nullptr)
      co_return refusal("share not visible to the family");
    // `share` points into the registry, so the groups and the folder are copied before the read
    // ends.
    groups = blob_groups(*registry, session.node, *share);
    share_path = share->path;
  }

  // Records are keyed on one spelling of the path, whichever the member sent: otherwise a few
  // hundred spellings of one file would push every other record out of the index.
  auto canonical = canonical_relative_path(parts.rest);
  if (!canonical)
    co_return refusal(canonical.error().text);
  const std::string rest = std::move(*canonical);
  // For share "photos" and path "2024/a.jpg" the key is "photos/2024/a.jpg". The lookup and the
  // hashing below must use the same key, or a stored hash would not be found again.
  const std::string key = std::string(parts.share) + "/" + rest;

  auto find = [blobs, key, version] { return blobs->find_own_blob(key, version); };
  auto found = co_await async::spawn_blocking(std::move(find));
  // A hit answers without opening the file, with groups from the registry as it is now. A failed
  // lookup is treated as a miss, and the file is hashed instead.
  if (found && *found)
    co_return blob_answer(BlobAnswer{(*found)->hash, (*found)->size, std::move(groups)});

  auto locate = [share = share_path.string(), rest] { return locate_share_file(share, rest); };
  auto located = co_await async::spawn_blocking(std::move(locate));
  if (!located)
    co_return refusal(located.error().text());
  if (!*located)
    co_return refusal(located->error().text);
  // Size and modification time must both equal what the member asked for. Without this check, the
  // hash of a newer content could be given for the version the member knows.
  if ((*located)->size != version.size || (*located)->mtime_ns != version.mtime_ns)
    co_return refusal(kFileChanged);

  const std::string share_text = share_path.string();
  // Compares the text of the share's folder, not of the file's path, so the choice is the same for
  // every file of a share.
  const bool copy = share_text.starts_with(kAlbumPrefix);
  // Where the file lies, for the store to read it in place: the share's folder, then the path.
  FileToHash file{std::move((*located)->fd), share_path / rest,
                  proto::Version{(*located)->size, (*located)->mtime_ns}};
  // Hashes through the descriptor whose size and time were just compared, rather than opening the
  // path again, where another file might stand by now.
  auto hashed = co_await hash_file(blobs, std::move(file), key, version, std::move(groups), copy);
  if (!hashed)
    co_return refusal(hashed.error().text());
  co_return blob_answer(*hashed);
}

}  // namespace

async::Task<Result<>> handle_family_stream(const family::Handler& handler,
                                           const FamilySession& session, p2p::BiStream stream) {
  auto request = co_await proto::read_message<Request>(*stream.recv);
  if (!request)
    co_return std::unexpected(request.error());

  Result<> handled;
  if (auto share_request = to_share_request(*request)) {
    // This call gets the send side and writes its own answer; only its result comes back here.
    handled = co_await share_session_family(share_request->request, share_request->share, session,
                                            *stream.send);
  } else {
    // Stays the answer when none of the branches below recognises the request.
    Result<Answer> answer = refusal(kNotOnFamilyProtocol);
    if (std::holds_alternative<Request::ListShares>(request->body)) {
      answer = co_await list_shares(handler, session);
    } else if (const auto* get = std::get_if<Request::GetIndex>(&request->body)) {
      answer = co_await get_index(handler, session, *get);
    } else if (const auto* chat = std::get_if<Request::Chat>(&request->body)) {
      answer = co_await receive_chat(handler, session, *chat);
    } else if (const auto* blob = std::get_if<Request::GetBlob>(&request->body)) {
      answer = co_await get_blob(handler, session, *blob);
    }
    if (!answer) {
      handled = std::unexpected(answer.error());
    } else {
      handled = co_await proto::write_message(*stream.send, answer->response);
      // The bytes go out only after the response that announces their length was written.
      if (handled && answer->tail)
        handled = co_await stream.send->write_all(*answer->tail);
    }
  }
  if (!handled) {
    // A reset lets the member tell a broken answer from a complete one: if 400 of 1000 index bytes
    // went out, finishing normally would look like the end of the data.
    stream.send->reset(kStreamErrorCode);
    co_return handled;
  }
  // Finishing can fail too, and that failure becomes the result of the stream.
  co_return co_await stream.send->finish();
}

}  // namespace ombrik::engine
