/*
 * Sets up and shuts down the endpoint and owns its relay links. The constructor prepares secrets
 * and addresses, and start() launches the receive loop, relays, discovery and port mapping.
 * close() may be called repeatedly and posts close_all to the strand, which ends the connections
 * before the socket; closed() waits for that and for the port mapper. Callbacks into the endpoint
 * from relays and the mapper hold it weakly, so they do not prolong its life.
 */
#include "platform/p2p/detail/endpoint_core.hpp"

#include <arpa/inet.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "platform/async/time.hpp"
#include "platform/base/random.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;

// Starts at 1 and is shared by all endpoints in the process, so ids from different endpoints don't
// collide.
std::uint64_t new_connection_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

EndpointCore::EndpointCore(asio::any_io_executor executor, const SecretKey& secret,
                           EndpointOptions opts)
    : strand_(asio::make_strand(executor)),
      key_(secret),
      options_(std::move(opts)),
      socket_(strand_),
      discovery_timer_(strand_),
      lookup_wake_(strand_) {
  // Derived from the node's key, so an endpoint restarted with the same key computes the same
  // reset tokens. The Retry secret is random instead: tokens from an earlier run don't verify.
  reset_secret_ = key_.derive_secret("ombrik p2p stateless reset tokens v1");
  token_secret_ = random_array<32>();
  std::memset(&relay_local_, 0, sizeof relay_local_);
  relay_local_.sin6_family = AF_INET6;
  relay_local_.sin6_addr.s6_addr[0] = 0xfd;
  relay_local_.sin6_port = htons(1);
}

// Separate from the constructor because shared_from_this needs an owning shared_ptr to exist
// already.
void EndpointCore::start() {
  asio::co_spawn(strand_, recv_loop(shared_from_this()), asio::detached);
  for (const auto& url : options_.relays)
    relay_client(url);
  if (options_.discover_addresses)
    asio::co_spawn(strand_, discovery_loop(shared_from_this()), asio::detached);
  if (options_.map_port)
    start_port_mapping();
}

// One client per URL, created and started on first use and shared afterwards. The endpoint owns it
// through relays_, so its callbacks hold the endpoint weakly; a strong pointer would form a cycle
// and neither would be freed.
std::shared_ptr<RelayClient> EndpointCore::relay_client(const RelayUrl& url) {
  auto& slot = relays_[url.to_string()];
  if (!slot) {
    detail::RelayClientOptions ro;
    ro.extra_trust_file = options_.relay_trust_file;
    ro.retry = options_.relay_retry;
    ro.liveness = {options_.relay_keepalive, options_.relay_timeout};
    std::weak_ptr<EndpointCore> weak = shared_from_this();
    auto text = url.to_string();
    slot = std::make_shared<RelayClient>(
        strand_, url, key_, ro,
        [weak, text](const NodeId& from, std::span<const std::uint8_t> p) {
          if (auto self = weak.lock())
            self->on_relay_packet(text, from, p);
        },
        [weak] {
          if (auto self = weak.lock())
            self->flush_touched();
        },
        [weak] {
          if (auto self = weak.lock())
            self->on_relay_drained();
        });
    slot->start();
  }
  return slot;
}

// Gives each relayed connection a distinct address for ngtcp2's path handling. The counter fills
// the last eight bytes in network order: 258 puts 1 in byte 14 and 2 in byte 15.
SocketAddress EndpointCore::relay_path_address() {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr.s6_addr[0] = 0xfd;
  a.sin6_addr.s6_addr[1] = 0x01;
  auto n = next_relay_addr_++;
  for (int i = 0; i < 8; ++i)
    a.sin6_addr.s6_addr[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  a.sin6_port = htons(1);
  SocketAddress out;
  out.assign(&a, sizeof a);
  return out;
}

void EndpointCore::close_all() {
  if (closed_)
    return;
  closed_ = true;
  closed_flag_ = true;
  // Works on a copy because remove() erases from conns_, which would invalidate the iteration.
  auto list = conns_;
  for (auto& c : list) {
    if (c->alive()) {
      // Recorded first, so this reason stands whatever start_close does. remove() follows at once,
      // without lingering, since the socket is about to close.
      set_reason(*c, {CloseReason::Kind::kEndpointClosed, 0, {}});
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_set_application_error(&cc, 0, nullptr, 0);
      start_close(c, cc, {CloseReason::Kind::kEndpointClosed, 0, {}});
    }
    remove(c);
  }
  incoming_.clear();
  incoming_waiters_.notify_all();
  waiting_initials_.clear();
  waiting_bytes_ = 0;
  // The close packets of relayed connections may still be queued on the link, so it gets up to a
  // second to send them.
  for (auto& [url, rc] : relays_)
    rc->close_after_flush(std::chrono::milliseconds(1000));
  boost::system::error_code ec;
  socket_.close(ec);
  pending_tx_.clear();
  discovery_timer_.cancel();
  lookup_wake_.cancel();
  stun_pending_.clear();
  // The mapper removes the mapping on its own thread; closed() waits for it.
  if (port_mapper_) {
    std::weak_ptr<EndpointCore> weak = shared_from_this();
    port_mapper_->stop([weak, strand = strand_] {
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) {
          self->port_mapper_ended_ = true;
          self->closed_waiters_.notify_all();
        }
      });
    });
  }
  closed_waiters_.notify_all();
}

// The check comes before the wait, so a call after the shutdown returns without sleeping.
async::Task<void> EndpointCore::closed() {
  auto self = shared_from_this();
  auto ended = [](std::shared_ptr<EndpointCore> core) -> async::Task<void> {
    while (!core->closed_ || (core->port_mapper_ && !core->port_mapper_ended_))
      if (!co_await core->closed_waiters_.wait(core->strand_))
        co_return;
  };
  // The mapper ends within kRemovalWait of its stop by itself; this bounds the wait whatever it
  // does.
  co_await async::timeout(2 * kRemovalWait, ended(self));
}

void EndpointCore::set_alpns(std::vector<std::string> alpns) {
  std::lock_guard lock(alpn_mutex_);
  alpns_ = std::move(alpns);
}

// Waits for the first configured relay only. Without relays there is nothing to wait for and it
// succeeds at once.
async::Task<Result<>> EndpointCore::online() {
  auto self = shared_from_this();
  if (closed_)
    co_return fail("endpoint closed");
  if (options_.relays.empty())
    co_return Result<>{};
  auto rc = relay_client(options_.relays.front());
  co_return co_await rc->wait_ready();
}

void EndpointCore::close() {
  // The atomic flag lets one caller through, from whichever thread. closed_ is a separate flag set
  // on the strand, so close_all is not stopped by this one.
  if (closed_flag_.exchange(true))
    return;
  asio::post(strand_, [self = shared_from_this()] { self->close_all(); });
}

// Walks conns_ without a lock, so it must run on the strand.
EndpointStats EndpointCore::stats() const {
  std::size_t direct = 0;
  for (const auto& c : conns_)
    direct += c->on_direct ? 1 : 0;
  return EndpointStats{conns_.size(), unclaimed_, waiting_initials_.size(), direct};
}

}  // namespace ombrik::p2p::detail
