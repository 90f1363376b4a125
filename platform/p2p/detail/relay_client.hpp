// The endpoint's side of one relay server: a link that proves the node key, then carries QUIC
// packets to and from other nodes. Keeps the link alive while idle, and reconnects after a
// failure (a dead link included) until closed.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/uninitialized.hpp"
#include "platform/p2p/detail/waiters.hpp"
#include "platform/p2p/key.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/relay_url.hpp"

namespace ombrik::p2p::detail {

struct RelayClientOptions {
  std::string extra_trust_file;
  // First pause after a failed attempt (at most a day); doubled, from at least 1 ms, up to
  // max_retry.
  std::chrono::milliseconds retry{100};
  std::chrono::milliseconds max_retry{5000};
  // Packets queued while the link is busy or down; more are dropped as a network would.
  std::size_t max_queued_bytes = 4 * 1024 * 1024;
  // Queued bytes from which congested() holds the endpoint's packets back, so that its
  // congestion control sees the link's speed instead of drops at the full queue.
  std::size_t high_water = 1024 * 1024;
  // Keep-alive and dead-link detection of the link's socket.
  LinkLiveness liveness;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  // Called on the strand for every packet that arrives.
  using PacketHandler = std::function<void(const NodeId& from, std::span<const std::uint8_t>)>;
  // Called on the strand after the packets of one read of the link.
  using BatchHandler = std::function<void()>;
  // Called on the strand once queued packets were written to the link (or dropped on close).
  using DrainHandler = std::function<void()>;

  RelayClient(Strand strand, RelayUrl url, SecretKey key, RelayClientOptions options,
              PacketHandler handler, BatchHandler batch_done = {}, DrainHandler drained = {});

  // Starts connecting. Call on the strand, like every other call.
  void start();
  // Queues one packet for `to`.
  void send(const NodeId& to, std::span<const std::uint8_t> packet);
  // Room for a packet of at most `max` bytes (at most relay::kMaxPacket) to `to`, at the end of
  // the queue, so that the packet is written there and not copied; empty when the link is closed
  // or the queue full. Call commit_send() before anything else touches this client.
  std::span<std::uint8_t> prepare_send(const NodeId& to, std::size_t max);
  // Queues the first `n` bytes of the room prepare_send() gave as one packet; 0 queues nothing.
  void commit_send(std::size_t n);
  // True while the queue holds high_water bytes or more: senders should wait for the drain
  // handler before they queue more.
  bool congested() const { return queue_.size() >= options_.high_water; }
  // Waits until the relay has accepted this node (or fails once closed).
  async::Task<Result<>> wait_ready();
  void close();
  // Closes once the packets already queued are written, or after `grace`.
  void close_after_flush(std::chrono::milliseconds grace);

  const RelayUrl& url() const { return url_; }
  bool ready() const { return ready_; }

 private:
  async::Task<void> run();
  async::Task<Result<>> session();
  async::Task<void> writer(std::shared_ptr<Link> link);

  Strand strand_;
  RelayUrl url_;
  SecretKey key_;
  RelayClientOptions options_;
  PacketHandler handler_;
  BatchHandler batch_done_;
  DrainHandler drained_;
  bool ready_ = false;
  bool closed_ = false;
  // Set by close_after_flush(): the writer closes the link once the queue is empty.
  bool closing_ = false;
  std::shared_ptr<Link> link_;
  // Room reserved for a frame is written over at once.
  using Bytes = UninitializedBytes;
  // Encoded frames waiting for the writer, back to back.
  Bytes queue_;
  // Where the frame that prepare_send() began starts in queue_.
  std::optional<std::size_t> preparing_;
  Waiters queue_waiters_;
  Waiters ready_waiters_;
  boost::asio::steady_timer retry_timer_;
};

}  // namespace ombrik::p2p::detail
