// A UDP forwarder on 127.0.0.1 between a dialer and a host, standing for a NAT or a lossy path.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>

namespace ombrik::p2p::testing {

// Forwards the datagrams that dialers send to port() on to the host at `target`, from an
// outbound socket of its own, and the host's answers back to the dialer that last sent. Runs in
// a thread of its own until stopped.
class UdpForwarder {
 public:
  struct Options {
    // Once this many bytes went to the host, the outbound socket is replaced by one on another
    // port and the old one closed, as a NAT that lost its mapping does: what the host sends to
    // the old port is lost.
    std::optional<std::size_t> rebind_after;
    // The host's answers are dropped: dialers never hear from it.
    bool drop_answers = false;
  };

  UdpForwarder(unsigned short target, Options options);
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  unsigned short port() const;
  bool rebound() const { return rebound_; }
  // Datagrams forwarded to the host so far.
  std::size_t forwarded() const { return forwarded_; }
  // Forwards nothing more.
  void stop();

 private:
  void run();

  int front_;
  int back_;
  sockaddr_in target_{};
  Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> rebound_{false};
  std::atomic<std::size_t> forwarded_{0};
  std::thread thread_;
};

}  // namespace ombrik::p2p::testing
