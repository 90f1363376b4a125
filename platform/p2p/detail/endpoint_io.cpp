/*
 * Binds the endpoint's UDP socket and moves packets in and out. recv_loop() reads batches of
 * datagrams and sorts them: STUN to on_stun(), the rest to on_datagram(), which also gets what the
 * relays deliver. Packets leave through a relay or udp_send(). When the socket is full, what is
 * left goes to pending_tx_, and later packets line up behind it until on_writable() has sent the
 * queue in order and lets blocked connections write again. bind() has to come first, since it sets
 * the socket, its address and the receive mode the others use.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "platform/base/fd_io.hpp"
#include "platform/p2p/detail/endpoint_core.hpp"

namespace ombrik::p2p::detail {
namespace asio = boost::asio;
using asio::ip::udp;

Result<> EndpointCore::bind() {
  auto creds = detail::NodeCredentials::create(key_);
  if (!creds)
    return std::unexpected(creds.error());
  credentials_ = *creds;
  boost::system::error_code ec;
  socket_.open(options_.bind_address.protocol(), ec);
  // Lets one IPv6 socket carry IPv4 as well, as mapped addresses. It has to be set before the
  // socket is bound.
  if (!ec && options_.bind_address.address().is_v6())
    socket_.set_option(asio::ip::v6_only(false), ec);
  if (!ec)
    socket_.bind(options_.bind_address, ec);
  if (ec)
    return fail(fmt::format("cannot bind {}", fmt::to_string(options_.bind_address.port())),
                Error(ec.message()));
  int size = 8 * 1024 * 1024;
  int fd = socket_.native_handle();
  // The FORCE form may exceed the system's limit but needs privileges; otherwise the plain option
  // asks for the same 8 MiB and the kernel caps it. A failure here does not stop the bind.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Lets the kernel hand over a train of equal-sized datagrams from one sender as one buffer
  // (split again in recv_loop): far fewer socket buffers and system calls per byte.
  int one = 1;
  gro_ = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  socket_.native_non_blocking(true, ec);
  // Binding to port 0 lets the kernel choose; the address read back has the real port, which
  // local_addresses() and addr() give out.
  local_ = socket_.local_endpoint(ec);
  std::memcpy(&local_sa_, local_.data(), local_.size());
  local_len_ = static_cast<socklen_t>(local_.size());
  return {};
}

void EndpointCore::send_stateless(const Route& route, const std::uint8_t* data, std::size_t len) {
  if (route.relay) {
    route.relay->send(route.relay_peer, std::span(data, len));
    return;
  }
  if (!pending_tx_.empty()) {
    queue_tx(route.remote, data, len, len);
    return;
  }
  udp_send(route.remote, data, len, len);
}

// Each wake-up reads up to eight batches, then waits for the socket again. The unused parameter
// keeps the endpoint alive.
async::Task<void> EndpointCore::recv_loop(std::shared_ptr<EndpointCore> /*self*/) {
  std::vector<std::uint8_t> buffers(kRecvBatch * kRecvBufferSize);
  std::array<mmsghdr, kRecvBatch> msgs;
  std::array<iovec, kRecvBatch> iovs;
  std::array<sockaddr_storage, kRecvBatch> addrs;
  struct alignas(cmsghdr) Control {
    char data[CMSG_SPACE(sizeof(int))];
  };
  std::array<Control, kRecvBatch> controls;
  while (!closed_) {
    auto [ec] =
        co_await socket_.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec || closed_)
      break;
    for (int round = 0; round < 8 && !closed_; ++round) {
      for (std::size_t i = 0; i < kRecvBatch; ++i) {
        iovs[i] = {buffers.data() + i * kRecvBufferSize, kRecvBufferSize};
        // The kernel overwrites the name length, control length and flags, so each header is set
        // up afresh for every call.
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        if (gro_) {
          msgs[i].msg_hdr.msg_control = controls[i].data;
          msgs[i].msg_hdr.msg_controllen = sizeof controls[i].data;
        }
      }
      int n = retry_eintr([&] {
        return recvmmsg(socket_.native_handle(), msgs.data(), kRecvBatch, MSG_DONTWAIT, nullptr);
      });
      if (n <= 0)
        break;
      for (int i = 0; i < n; ++i) {
        Route route;
        route.remote.assign(&addrs[i], msgs[i].msg_hdr.msg_namelen);
        // Cut-off data is useless, and a cut-off control message may have held the segment size
        // needed to split the buffer.
        if (msgs[i].msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
          continue;
        const std::uint8_t* data = buffers.data() + i * kRecvBufferSize;
        std::size_t len = msgs[i].msg_len;
        // A buffer of 3000 bytes with a segment of 1200 splits into 1200, 1200 and 600. Without a
        // segment size it is one datagram; an empty one skips the loop.
        std::size_t segment = gro_ ? gro_segment(msgs[i].msg_hdr) : 0;
        if (segment == 0)
          segment = len;
        for (std::size_t off = 0; off < len; off += segment) {
          std::span<const std::uint8_t> one(data + off, std::min(segment, len - off));
          // A QUIC packet sets one of the two top bits, which is_stun() looks at first.
          if (stun::is_stun(one))
            on_stun(route.remote, one);
          else
            on_datagram(route, one.data(), one.size());
        }
      }
      flush_touched();
      if (static_cast<std::size_t>(n) < kRecvBatch)
        break;
      // Lets the readers take the bytes of this batch while they are still in the
      // processor's cache, and the timers and writes run, before the next batch.
      co_await asio::post(strand_, asio::use_awaitable);
    }
    flush_touched();
  }
}

// The kernel passes the segment size in a control message; 0 stands for none.
std::size_t EndpointCore::gro_segment(msghdr& msg) {
  for (auto* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO &&
        cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int size;
      std::memcpy(&size, CMSG_DATA(cm), sizeof size);
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}

void EndpointCore::on_relay_packet(const std::string& url, const NodeId& from,
                                   std::span<const std::uint8_t> packet) {
  auto it = relays_.find(url);
  if (it == relays_.end() || closed_)
    return;
  // No address yet: a packet of a connection takes its connection's, a first packet gets one
  // in accept_new().
  Route route;
  route.relay = it->second;
  route.relay_peer = from;
  // The relay client calls flush_touched() once the packets of one read are in.
  on_datagram(route, packet.data(), packet.size());
}

void EndpointCore::on_relay_drained() {
  // Taken out before the loop, so that additions during write() neither disturb the iteration nor
  // get lost.
  auto list = std::move(relay_held_conns_);
  relay_held_conns_.clear();
  for (auto& weak : list) {
    if (auto c = weak.lock()) {
      c->relay_held = false;
      write(c);
    }
  }
}

// A gso_size of 0 means one packet; otherwise `data` is a run of packets of that size, the last
// perhaps shorter, which a relay gets one at a time. A connection with a relay uses it unless it
// looks for direct paths and `to` differs from route.remote, the address that marks the relay
// path.
void EndpointCore::send_out(Conn& c, const SocketAddress& to, const std::uint8_t* data,
                            std::size_t len, std::size_t gso_size) {
  if (len == 0)
    return;
  if (gso_size == 0)
    gso_size = len;
  // A connection looking for a direct path sends each packet on the path ngtcp2 wrote it for.
  if (c.route.relay &&
      (!c.paths || (to.len == c.route.remote.len &&
                    std::memcmp(&to.storage, &c.route.remote.storage, to.len) == 0))) {
    for (std::size_t off = 0; off < len; off += gso_size)
      c.route.relay->send(c.route.relay_peer, std::span(data + off, std::min(gso_size, len - off)));
    return;
  }
  if (!pending_tx_.empty()) {
    queue_tx(to, data, len, gso_size);
    return;
  }
  udp_send(to, data, len, gso_size);
}

// Returns false only when the socket is full; the unsent part is then at the back of pending_tx_
// and a wait for room is on. Other send errors count as lost packets and still return true.
bool EndpointCore::udp_send(const SocketAddress& to, const std::uint8_t* data, std::size_t len,
                            std::size_t gso_size) {
  for (;;) {
    if (gso_ && len > gso_size) {
      msghdr msg{};
      iovec iov{const_cast<std::uint8_t*>(data), len};
      msg.msg_name = const_cast<sockaddr_storage*>(&to.storage);
      msg.msg_namelen = to.len;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      auto* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto seg = static_cast<std::uint16_t>(gso_size);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      auto rv = retry_eintr([&] { return sendmsg(socket_.native_handle(), &msg, 0); });
      if (rv >= 0)
        return true;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) {
        pending_tx_.push_back({to, std::vector<std::uint8_t>(data, data + len), gso_size});
        wait_writable();
        return false;
      }
      // These errors are taken to mean that segmentation does not work here: it is turned off and
      // the loop sends the same data again, one packet per call.
      if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
        gso_ = false;
        continue;
      }
      return true;
    }
    for (std::size_t off = 0; off < len;) {
      auto n = std::min(gso_size, len - off);
      auto rv = retry_eintr(
          [&] { return sendto(socket_.native_handle(), data + off, n, 0, to.get(), to.len); });
      // Only the unsent tail is queued: of 3000 bytes in packets of 1200, if the second call finds
      // the socket full, the last 1800.
      if (rv < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        pending_tx_.push_back({to, std::vector<std::uint8_t>(data + off, data + len), gso_size});
        wait_writable();
        return false;
      }
      off += n;
    }
    return true;
  }
}

// Callers use this only while the queue is not empty, so udp_send() has already begun the wait for
// room. Past 256 entries the data is dropped, which QUIC treats as packet loss.
void EndpointCore::queue_tx(const SocketAddress& to, const std::uint8_t* data, std::size_t len,
                            std::size_t gso) {
  if (pending_tx_.size() >= 256)
    return;
  pending_tx_.push_back({to, std::vector<std::uint8_t>(data, data + len), gso});
}

// One wait serves the whole queue. The flag is cleared before on_writable() runs, so that a send
// that blocks again can start the next wait; the captured pointer keeps the endpoint alive until
// the handler is done.
void EndpointCore::wait_writable() {
  if (tx_wait_socket_ready_)
    return;
  tx_wait_socket_ready_ = true;
  socket_.async_wait(udp::socket::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->tx_wait_socket_ready_ = false;
                       if (ec || self->closed_)
                         return;
                       self->on_writable();
                     });
}

void EndpointCore::on_writable() {
  while (!pending_tx_.empty()) {
    auto tx = std::move(pending_tx_.front());
    pending_tx_.pop_front();
    if (!udp_send(tx.to, tx.data.data(), tx.data.size(), tx.gso)) {
      // udp_send queued the batch again at the back; put it first.
      auto again = std::move(pending_tx_.back());
      pending_tx_.pop_back();
      pending_tx_.push_front(std::move(again));
      return;
    }
  }
  // Reached once the queue is empty: connections that wrote earlier would only add to it.
  auto list = std::move(blocked_conns_);
  blocked_conns_.clear();
  for (auto& weak : list)
    if (auto c = weak.lock())
      write(c);
}

// Names this node by key, first relay and bound addresses. Unlike local_addresses() it lists
// loopback addresses of a wildcard socket, after the others, and sets no limit on the number; if
// the interfaces cannot be read, key and relay still go out.
NodeAddr EndpointCore::addr() const {
  NodeAddr out{key_.public_key(), std::nullopt, {}};
  if (!options_.relays.empty())
    out.relay_url = options_.relays.front();
  auto bound = local_;
  if (!bound.address().is_unspecified()) {
    out.direct_addresses.push_back(bound);
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return out;
  std::vector<udp::endpoint> loopback;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP))
      continue;
    udp::endpoint ep;
    if (i->ifa_addr->sa_family == AF_INET) {
      std::memcpy(ep.data(), i->ifa_addr, sizeof(sockaddr_in));
    } else if (i->ifa_addr->sa_family == AF_INET6 && bound.address().is_v6()) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      // A link-local IPv6 address needs an interface number that means nothing on another host.
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr))
        continue;
      std::memcpy(ep.data(), i->ifa_addr, sizeof(sockaddr_in6));
    } else {
      continue;
    }
    ep.port(bound.port());
    (ep.address().is_loopback() ? loopback : out.direct_addresses).push_back(ep);
  }
  freeifaddrs(list);
  out.direct_addresses.insert(out.direct_addresses.end(), loopback.begin(), loopback.end());
  return out;
}

}  // namespace ombrik::p2p::detail
