/*
 * Relays datagrams on one thread that polls two loopback sockets: dialers reach the front one, the
 * host sees only the back one. The latest sender's address is kept as the destination for answers,
 * so one dialer at a time is served. Other threads read the progress through atomics.
 */
#include "platform/p2p/testing/udp_forwarder.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace ombrik::p2p::testing {
namespace {

// A UDP socket on 127.0.0.1 with a port of its own and room for bursts.
int loopback_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    std::abort();
  int size = 8 * 1024 * 1024;
  // The FORCE options pass the system's buffer limit but need CAP_NET_ADMIN; without it the
  // default size stays, as the result is not checked.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    std::abort();
  return fd;
}

}  // namespace

UdpForwarder::UdpForwarder(unsigned short target, Options options)
    : front_(loopback_socket()), back_(loopback_socket()), options_(options) {
  target_.sin_family = AF_INET;
  target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target_.sin_port = htons(target);
  // Started last, since run() reads target_ at once.
  thread_ = std::thread([this] { run(); });
}

UdpForwarder::~UdpForwarder() {
  stop();
  close(front_);
  close(back_);
}

unsigned short UdpForwarder::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void UdpForwarder::stop() {
  stop_ = true;
  // Lets the destructor call this again after an explicit stop; the 20 ms poll timeout bounds the
  // wait when idle.
  if (thread_.joinable())
    thread_.join();
}

void UdpForwarder::run() {
  std::vector<std::uint8_t> buffer(65536);
  sockaddr_in dialer{};
  bool known = false;
  std::size_t bytes = 0;
  while (!stop_) {
    pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0)
      continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = recvfrom(front_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                        reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) {
        dialer = from;
        known = true;
        sendto(back_, buffer.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
        bytes += static_cast<std::size_t>(n);
        ++forwarded_;
        if (options_.rebind_after && !rebound_ && bytes >= *options_.rebind_after) {
          // Made while the old socket is still open, so both port and descriptor differ. With
          // rebind_after 3000 and datagrams of 1200 bytes, the third (3600) still leaves from the
          // old port, the fourth from the new.
          int fresh = loopback_socket();
          close(back_);
          back_ = fresh;
          rebound_ = true;
        }
      }
    }
    // Not after a rebinding in this round: the flags are the old socket's.
    if ((fds[1].revents & POLLIN) && fds[1].fd == back_) {
      // Read even when answers are dropped, or poll() would keep returning at once.
      auto n = recv(back_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0 && known && !options_.drop_answers)
        sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&dialer), sizeof dialer);
    }
  }
}

}  // namespace ombrik::p2p::testing
