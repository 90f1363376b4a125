// A NAT between the two endpoints that gives the dialer a new outbound port in the middle of a
// transfer: the host must follow the connection to the new address.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/tests/test_util.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using testing::EchoHandler;
using testing::kEcho;
using testing::pattern;

// A UDP socket on 127.0.0.1 with an ephemeral port.
int loopback_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    std::abort();
  int size = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    std::abort();
  return fd;
}

unsigned short port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Forwards datagrams between the dialer, which sends to front_port(), and the host at `target`,
// reached from an outbound socket of its own. Once `rebind_after` bytes went to the host, the
// outbound socket is replaced by one on another port and the old one closed, as a NAT that lost
// its mapping does: what the host sends to the old port is lost.
class Nat {
 public:
  Nat(unsigned short target, std::size_t rebind_after)
      : front_(loopback_socket()), back_(loopback_socket()), rebind_after_(rebind_after) {
    target_.sin_family = AF_INET;
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target_.sin_port = htons(target);
    thread_ = std::thread([this] { run(); });
  }
  ~Nat() {
    stop_ = true;
    thread_.join();
    close(front_);
    close(back_);
  }

  unsigned short front_port() const { return port_of(front_); }
  bool rebound() const { return rebound_; }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in dialer{};
    bool known = false;
    std::size_t forwarded = 0;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0)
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
          forwarded += static_cast<std::size_t>(n);
          if (!rebound_ && forwarded >= rebind_after_) {
            int fresh = loopback_socket();
            close(back_);
            back_ = fresh;
            rebound_ = true;
          }
        }
      }
      // Not after a rebinding in this round: the flags are the old socket's.
      if ((fds[1].revents & POLLIN) && fds[1].fd == back_) {
        auto n = recv(back_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0 && known)
          sendto(front_, buffer.data(), static_cast<std::size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&dialer), sizeof dialer);
      }
    }
  }

  int front_;
  int back_;
  sockaddr_in target_{};
  std::size_t rebind_after_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> rebound_{false};
  std::thread thread_;
};

Task<Result<std::vector<std::uint8_t>>> echo_over(ConnectionPtr connection,
                                                  std::vector<std::uint8_t> data) {
  auto stream = co_await connection->open_bi();
  if (!stream)
    co_return std::unexpected(stream.error());
  auto sent = co_await stream->send->write_all(data);
  if (!sent)
    co_return std::unexpected(sent.error());
  sent = co_await stream->send->finish();
  if (!sent)
    co_return std::unexpected(sent.error());
  co_return co_await stream->recv->read_to_end(data.size() + 1);
}

TEST(Rebinding, ATransferGoesOnAfterTheDialersPortChanges) {
  testing::Runtime runtime;
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  // A connection whose packets are lost ends here instead of after the default 30 s.
  options.idle_timeout = std::chrono::milliseconds(5000);
  testing::Endpoints endpoints;
  auto host =
      endpoints.add(bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options));
  auto dialer =
      endpoints.add(bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options));
  auto router =
      Router::builder(host).accept(std::string(kEcho), std::make_shared<EchoHandler>()).spawn();

  constexpr std::size_t kSize = 10 * 1024 * 1024;
  Nat nat(host->addr().direct_addresses.front().port(), kSize / 2);
  NodeAddr through_nat{
      host->node_id(), std::nullopt, {{asio::ip::make_address("127.0.0.1"), nat.front_port()}}};
  auto connection = runtime.run(dialer->connect(through_nat, kEcho));
  ASSERT_TRUE(connection) << connection.error().text();

  auto data = pattern(kSize, 11);
  auto back = runtime.run(echo_over(*connection, data));
  EXPECT_TRUE(nat.rebound());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == data);
}

}  // namespace
}  // namespace ombrik::p2p
