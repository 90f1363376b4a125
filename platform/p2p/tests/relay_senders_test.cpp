// A relay hands an endpoint packets from any node it authenticated: the endpoint must keep
// nothing for a sender it has no connection with, however many there are.
#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/relay_frame_reader.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"

#ifdef __SANITIZE_ADDRESS__
// The address sanitizer's count of live heap bytes (g++ ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Bytes the process has allocated on the heap and not freed.
std::size_t allocated_bytes() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// A relay stand-in on 127.0.0.1 that accepts every node, hands each link one packet from each
// sender of its round, and closes it. The endpoint's link then reconnects; the link after the
// last round is accepted and left waiting for its challenge.
class RoundsRelay {
 public:
  RoundsRelay(asio::any_io_executor executor, std::vector<std::vector<NodeId>> rounds)
      : acceptor_(executor, {asio::ip::make_address("127.0.0.1"), 0}), rounds_(std::move(rounds)) {
    asio::co_spawn(executor, serve(), asio::detached);
  }

  std::string url() const {
    return fmt::format("http://127.0.0.1:{}/", acceptor_.local_endpoint().port());
  }
  // Links accepted so far.
  int links() const { return links_; }
  void stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (waiting_)
      waiting_->close(ignored);
  }

 private:
  Task<void> serve() {
    for (const auto& senders : rounds_) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec)
        co_return;
      auto link = plain_link(std::move(socket));
      ++links_;
      std::vector<std::uint8_t> challenge(relay::kChallengeSize);
      co_await link->write_all(relay::encode_frame(relay::FrameType::kChallenge, challenge));
      co_await relay::read_frame(*link, relay::kMaxPayload);
      co_await link->write_all(relay::encode_frame(relay::FrameType::kAccepted, {}));
      // One byte is no QUIC packet of any connection.
      std::vector<std::uint8_t> frames;
      const std::array<std::uint8_t, 1> packet{0x40};
      for (const auto& id : senders)
        relay::append_packet_frame(frames, relay::FrameType::kRecv, id, packet);
      co_await link->write_all(frames);
      link->close();
    }
    auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return;
    waiting_.emplace(std::move(socket));
    ++links_;
  }

  tcp::acceptor acceptor_;
  std::vector<std::vector<NodeId>> rounds_;
  std::atomic<int> links_{0};
  std::optional<tcp::socket> waiting_;
};

std::vector<NodeId> node_ids(int count) {
  std::vector<NodeId> out;
  for (int i = 0; i < count; ++i)
    out.push_back(SecretKey::generate().public_key());
  return out;
}

TEST(RelaySenders, PacketsFromManySendersLeaveNoStateBehind) {
  testing::Runtime runtime;
  // A few senders first, so that what the endpoint allocates once is in place before the first
  // count; then many.
  constexpr int kMany = 10'000;
  RoundsRelay relay(runtime.io.get_executor(), {node_ids(100), node_ids(kMany)});
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  options.relays.push_back(*RelayUrl::parse(relay.url()));
  options.relay_retry = std::chrono::milliseconds(10);
  testing::Endpoints endpoints;
  endpoints.add(bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options));

  // The endpoint's link reconnects once it has read every packet of a round.
  auto wait_for_links = [&](int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (relay.links() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(relay.links(), n);
    // The new link is made and waits for its challenge, as the last one did.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  wait_for_links(2);
  auto before = allocated_bytes();
  wait_for_links(3);
  auto after = allocated_bytes();
  // A few dozen bytes per sender would be hundreds of KiB.
  EXPECT_LT(after, before + 64 * 1024)
      << "grew by " << (after - before) << " bytes for " << kMany << " senders";
  relay.stop();
}

}  // namespace
}  // namespace ombrik::p2p
