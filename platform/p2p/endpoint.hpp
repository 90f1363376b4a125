// The QUIC endpoint: one UDP socket, TLS 1.3 with node keys on both sides, and relay links.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "platform/p2p/connection.hpp"
#include "platform/p2p/key.hpp"
#include "platform/p2p/relay_url.hpp"

namespace ombrik::p2p {

// How a connection paces what it has in flight against the path's losses and round trip.
enum class CongestionControl { kCubic, kBbr, kReno };

struct EndpointOptions {
  // The relays this endpoint listens on; the first is the one its address names. Empty: no
  // relay, peers must dial a direct address.
  std::vector<RelayUrl> relays;
  boost::asio::ip::udp::endpoint bind_address{boost::asio::ip::address_v4::any(), 0};
  // PEM trust anchors added to the system's ones for https relays (local and test relays).
  std::string relay_trust_file;

  // Limits against abuse.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds handshake_timeout{10'000};
  // Incoming connections the application does not have open yet (handshake under way, or done
  // and waiting for accept()): the most state that dialers who never finish can make this
  // endpoint keep. From half of it on, a dialer over UDP first proves its address with a Retry
  // round trip; past it, the first packets of proven dialers wait, a few per place, for places
  // to free, so that a burst of honest dials completes.
  std::size_t max_pending_handshakes = 64;
  // Bidirectional streams a peer may have open at once on one connection.
  std::uint64_t max_streams_per_connection = 128;

  // Flow control: bytes a peer may send ahead of the reader, per stream and per connection.
  std::uint64_t stream_window = 32 * 1024 * 1024;
  std::uint64_t connection_window = 64 * 1024 * 1024;
  // Bytes a writer may have unacknowledged on one stream before write_all waits.
  std::size_t send_buffer = 8 * 1024 * 1024;
  // The same on a loopback path (the smaller of the two counts). Its round trip is the time the
  // two ends take to run; more bytes in flight only queue up, and the copies of bytes that went
  // cold in the queue cost both ends more than the bytes would gain.
  std::size_t loopback_send_buffer = 1024 * 1024;
  // The largest UDP payload sent to a loopback address (1200 to 65507): the loopback interface
  // takes the largest, which costs the least per byte. Other paths keep to a network's 1452
  // bytes.
  std::size_t loopback_udp_payload = 65507;
  // The congestion controller of every connection. BBR, the default, paces by the bandwidth
  // and round trip it measures and does not take each random loss for congestion: on a path of
  // 20 ms that loses 1% or 5% of its packets it moved about five and four times what CUBIC and
  // Reno did (the transport benchmark's lossy rows), and no less on a clean path.
  CongestionControl congestion_control = CongestionControl::kBbr;

  std::chrono::milliseconds relay_retry{100};
  // The relay links' TCP keep-alive: after relay_keepalive of silence (whole seconds, at least
  // one) a link sends a probe, and again every relay_keepalive, which also keeps the mappings of
  // the NATs on the way; a link that hears nothing back for relay_timeout (probes or its own
  // packets unanswered) is dead, logged and made again by the relay_retry path. Idle, a link
  // costs a probe and its answer per period. Values are held to what the system takes: the
  // period to 1 s .. 32767 s, the timeout to the period .. 2^31 - 1 ms (about 24.8 days).
  std::chrono::milliseconds relay_keepalive{15'000};
  std::chrono::milliseconds relay_timeout{30'000};

  // STUN servers ("stun:HOST[:PORT]" or "HOST[:PORT]", as the registry lists them; other
  // schemes are passed over) asked, on this endpoint's own UDP socket, for the address its
  // packets come from past the NATs on the way. At most the first four are asked.
  std::vector<std::string> stun_servers;
  // Learns the candidates (the interfaces' addresses with the socket's port, and the addresses
  // stun_servers report), then again every discovery_refresh so that a new network or a NAT's
  // new mapping shows. Off by default: connections do not use the candidates yet.
  bool discover_addresses = false;
  std::chrono::milliseconds discovery_refresh{30'000};
  // The first wait for a STUN server's answer; each retry (two) waits twice as long.
  std::chrono::milliseconds stun_timeout{250};

  // Asks the local router (the default gateway) for a mapping of this endpoint's UDP port, by
  // PCP or NAT-PMP and else by UPnP IGD, on a thread of its own; renews it at half its lifetime,
  // removes it on close (Endpoint::closed waits for that, about a second at most), and adds the
  // router's address and port to the candidates. Only a mapping on a global address with a port
  // is taken. A router that does not answer costs nothing but the thread's wait. Off by default:
  // it opens a port on the router (the program's own endpoint turns it on:
  // engine::reach_peers_directly).
  bool map_port = false;
  // The lifetime asked for (the router may grant another, which is taken between 120 s, or this
  // lifetime when shorter, and a day).
  std::chrono::seconds port_mapping_lifetime{7200};

  // Looks for a direct path for each connection that runs over a relay: the two ends send each
  // other their candidates inside the connection, probe them at once for a few rounds, and the
  // dialer moves the connection onto a path that answers both ways (QUIC's path validation),
  // then back onto the relay once the direct path has been silent for direct_fallback. Both
  // ends need it and discover_addresses. Off by default until it has been tried behind real
  // NATs.
  bool direct_paths = false;
  std::chrono::milliseconds direct_fallback{3'000};
  // After falling back, the candidates that answered before are probed again this much later.
  std::chrono::milliseconds direct_retry{10'000};
};

// Binds a UDP socket and starts the relay links. Every internal task runs on a strand of
// `executor`; the endpoint lives until close() or the release of its last handle.
//
// A packet of a connection the endpoint does not know (one of a process before it on the same
// key) is answered with a QUIC stateless reset keyed by the node key, smaller than the packet
// and a few per source at most, so that the peer's connection ends at once (CloseReason kReset)
// rather than at its idle timeout. A node whose new endpoint (another process on its key)
// completes a handshake ends every connection with its endpoint before, in both directions.
// The resets of a node started again end the connections this endpoint had dialled to it; one
// the node had dialled (whose first connection id QUIC gives no reset token for) ends when the
// node connects again, or at its idle timeout.
Result<EndpointPtr> bind_endpoint(boost::asio::any_io_executor executor, const SecretKey& key,
                                  EndpointOptions options = {});

}  // namespace ombrik::p2p
