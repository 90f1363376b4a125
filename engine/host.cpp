/*
 * Admits guests by invitation, serves their streams and puts the protocol handlers on an endpoint.
 * The first stream of a share connection carries a Hello, whose invitation is checked against the
 * registry in the shared host state; the guest gets a Welcome or, after a delay, an error. An
 * admitted connection has a revocation watch beside it and one session task per further stream,
 * all sharing one context. start_host gives the same state to the refresh task and the handlers,
 * which is how a registry change reaches connections that are already open.
 */
#include "engine/host.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/blobs.hpp"
#include "engine/registry_file.hpp"
#include "engine/registry_ops.hpp"
#include "engine/session.hpp"
#include "platform/async/race.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/time.hpp"
#include "platform/base/log.hpp"
#include "platform/base/time.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {

using proto::Request;
using proto::Response;

namespace {

std::shared_ptr<spdlog::logger> host_log() {
  return log::logger("ombrik_engine::host");
}

// The stream is kept with the message because the Welcome or the refusal goes back on it.
struct Hello {
  p2p::BiStream stream;
  Request::Hello hello;
};

// The first stream and the Hello on it.
async::Task<Result<Hello>> receive_hello(p2p::ConnectionPtr connection, std::string short_id) {
  auto stream = co_await connection->accept_bi();
  if (!stream)
    co_return std::unexpected(stream.error());
  auto request = co_await proto::read_message<Request>(*stream->recv);
  if (!request)
    co_return std::unexpected(request.error());
  auto* hello = std::get_if<Request::Hello>(&request->body);
  // The Hello must come first: any other request on the first stream ends the connection.
  if (hello == nullptr)
    co_return fail(short_id + ": Hello expected");
  co_return Hello{std::move(*stream), *hello};
}

async::Task<> run_session(p2p::BiStream stream, SessionContextPtr context, RtcConnectionsPtr rtc,
                          std::string short_id) {
  auto served = co_await share_session_quic(std::move(stream), std::move(context), std::move(rtc));
  // A session's failure stops here as a warning, so one broken stream does not end the others of
  // the connection.
  if (!served)
    host_log()->warn("{} : {}", short_id, log_escape(served.error().text()));
}

// The procedure of one connection; an error is the reason it ended early.
async::Task<Result<>> serve_connection(p2p::ConnectionPtr connection, HostStatePtr state,
                                       ActivityPtr activity, HostOptions options) {
  const std::string short_id = connection->remote_node_id().short_string();
  auto received = co_await async::race(receive_hello(connection, short_id),
                                       async::sleep(options.hello_deadline));
  // The deadline cancels the stream accept or the frame read, which then end with an error of
  // their own: a receive that the deadline beat failed for want of a Hello.
  const bool deadline_first = received.second && received.winner == 1;
  // A Hello that was fully received counts even if the deadline won the race. A failure that came
  // before the deadline is not renamed here but returned with its own error below.
  if (!received.first || (deadline_first && !*received.first))
    co_return fail("Hello not received");
  if (!*received.first)
    co_return std::unexpected(received.first->error());
  Hello first = std::move(**received.first);
  // Taken before the check, so the refusal delay includes the time the check takes: with 500 ms, a
  // check of 20 ms leaves a wait of 480 ms.
  const auto hello_at = async::Clock::now();

  Result<Authorized> authorized = fail("unchecked");
  {
    // The block ends the hold on the registry before the waits and writes below, so a slow guest
    // does not keep the refresh task from replacing it.
    auto registry = co_await state->read();
    authorized =
        authorize_invitation(*registry, first.hello.invite, first.hello.secret, now_secs());
  }

  if (!authorized) {
    host_log()->warn("{} : {}", short_id, authorized.error().text());
    co_await async::sleep_until(hello_at + options.refusal_delay);
    const Response refusal(Response::Error{authorized.error().text()});
    auto w = co_await proto::write_message(*first.stream.send, refusal);
    if (!w)
      co_return w;
    // After this the connection is held until the guest closes it or `refusal_hold` runs out,
    // which gives the guest time to read the refusal.
    if (auto f = co_await first.stream.send->finish(); !f)
      co_return f;
    (void)co_await async::timeout(options.refusal_hold, connection->closed());
    // A delivered refusal is a normal end, already logged above, so the caller has no error to
    // report.
    co_return Result<>{};
  }

  // Both references point into `authorized`, which must stay in place, neither moved nor
  // reassigned, until the connection ends.
  const Share& share = authorized->share;
  const Invite& invite = authorized->invite;
  auto welcome = Response(Response::Welcome{share.name, invite.browse, invite.download});
  if (auto w = co_await proto::write_message(*first.stream.send, welcome); !w)
    co_return w;
  // The guest may read the Welcome and release its receiving half before the finish gets there,
  // which then fails although the Welcome is on its way: the connection goes on (a connection
  // that is lost instead ends the stream accept below).
  (void)co_await first.stream.send->finish();
  first.stream.recv.reset();
  host_log()->info("{} connecté au partage « {} » via l'invitation « {} »", short_id, share.name,
                   invite.name);

  // Opening the folder can block, so it runs on the blocking pool; the closure takes its own copy
  // of the path.
  auto open_root = [path = share.path.string()] { return open_share_root(path); };
  auto opened = co_await async::spawn_blocking(std::move(open_root));
  // There are two layers of failure: the outer result says whether the background task ran, the
  // inner one whether the folder could be opened.
  if (!opened)
    co_return fail("background task failed", Error(opened.error().text()));
  if (!*opened)
    co_return fail(opened->error().text);

  auto executor = co_await boost::asio::this_coro::executor;
  // Runs beside the loop below. When it closes the connection, the pending stream accept fails,
  // and that ends the loop.
  async::spawn(executor, watch_revocation(connection, state, invite.id, invite.name, short_id,
                                          options.watch_period));
  PeerGuard peer = register_peer(activity, invite.name, share.name);

  auto context = std::make_shared<SessionContext>();
  {
    // The STUN servers are read once per connection; the guard is released before the loop, which
    // may last as long as the guest stays.
    auto registry = co_await state->read();
    context->stun = registry->stun;
  }
  context->root = std::move(**opened);
  context->activity = activity;
  context->peer = peer.id();
  // The rights are those of the invitation at admission; the watch rechecks only whether it is
  // still valid.
  context->browse = invite.browse;
  context->download = invite.download;
  auto rtc = std::make_shared<RtcConnections>();

  // Sessions are not awaited, so several streams are served at once. The failing accept is the
  // only way out of this loop.
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream)
      break;
    async::spawn(executor, run_session(std::move(*stream), context, rtc, short_id));
  }

  // Sessions may still be running at this point; they share ownership of `context` and `rtc`,
  // which therefore outlive this coroutine if needed.
  co_await close_peer_connections(rtc);
  co_return Result<>{};
}

}  // namespace

async::Task<void> accept_share_connection(p2p::ConnectionPtr connection, HostStatePtr state,
                                          ActivityPtr activity, HostOptions options) {
  auto served = co_await serve_connection(std::move(connection), std::move(state),
                                          std::move(activity), options);
  // An early end, such as a missing Hello, is logged at info level and goes no further.
  if (!served)
    host_log()->info("connexion terminée : {}", served.error().text());
}

async::Task<void> Handler::accept(p2p::ConnectionPtr connection) {
  // `state` and `activity` are copied, not moved, because one handler serves many connections.
  co_await accept_share_connection(std::move(connection), state, activity, options_);
}

async::Task<void> watch_revocation(p2p::ConnectionPtr connection, HostStatePtr state,
                                   std::string invite_id, std::string invite_name,
                                   std::string short_id, std::chrono::milliseconds period) {
  for (;;) {
    (void)co_await async::race(connection->closed(), async::sleep(period));
    // Both a close and the end of the period lead here; a closed connection needs no further look
    // at the registry.
    if (connection->is_closed())
      co_return;
    bool valid = false;
    {
      auto registry = co_await state->read();
      // The current time is passed at each check, so an invitation that expires is caught even
      // when the registry has not changed.
      valid = find_valid_invite(*registry, invite_id, now_secs());
    }
    if (!valid) {
      host_log()->info("{} : invitation « {} » révoquée, connexion fermée", short_id, invite_name);
      // The guest recognises the revocation by the code 403, not by this text: close_reason_text
      // gives its own wording for it.
      connection->close(kAccessRevokedCode, kInvitationRevoked);
      co_return;
    }
  }
}

Result<std::shared_ptr<p2p::Router>> start_host(p2p::EndpointPtr endpoint,
                                                const std::filesystem::path& data_dir,
                                                ActivityPtr activity,
                                                std::function<void()> on_unknown_peer,
                                                ChatCallback on_chat, std::shared_ptr<Blobs> blobs,
                                                HostOptions options) {
  // Loaded before anything is spawned, so an unreadable registry fails the start with no task or
  // router left running.
  auto registry = load_registry(data_dir);
  if (!registry)
    return std::unexpected(registry.error());
  auto state = new_host_state(std::move(*registry));
  // Spawned before the router, the task keeps its own share of `state` and stops by itself once
  // the endpoint is closed or released.
  async::spawn(endpoint->executor(),
               registry_refresh_task(data_dir, endpoint, state, options.refresh_period));

  auto builder = p2p::Router::builder(endpoint);
  builder.accept(std::string(kShareAlpn), std::make_shared<Handler>(state, activity, options));
  builder.accept(std::string(kFamilyAlpn),
                 new_family_handler(state, activity, std::move(on_unknown_peer), std::move(on_chat),
                                    blobs, options.family));
  // Without a blob store "/ovra-bytes/4" is not served at all: the endpoint refuses it.
  if (blobs) {
    builder.accept(std::string(kBlobsAlpn), std::make_shared<Provider>(blobs_protocol(
                                                blobs, activity, endpoint->executor())));
  }
  return builder.spawn();
}

}  // namespace ombrik::engine
