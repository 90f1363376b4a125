// A peer whose process dies and starts again on its key: the connections to the process before
// end at once (its stateless resets, or its new handshake), so that the next request on that
// node goes to the new process within seconds instead of waiting out the idle timeout; and what
// an endpoint answers to packets of connections it does not know stays small and rate-limited.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>
#include <thread>

#include "platform/base/hex.hpp"
#include "platform/base/random.hpp"
#include "platform/p2p/detail/endpoint_stats.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/testing/child_process.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;

// The idle timeout of the program's endpoints, which a dead connection used to wait out.
constexpr auto kIdle = 30'000ms;

std::string relay_url(ChildProcess& relay) {
  auto banner = relay.line();
  auto at = banner.find("http://");
  return at == std::string::npos ? std::string() : banner.substr(at);
}

// The owner: a p2p_test_peer process on a key of its own, killed with SIGKILL and started again
// on the same key (and the same UDP port, unless told otherwise), as a program that crashed and
// came back.
class Owner {
 public:
  explicit Owner(std::string relay, SecretKey key = SecretKey::generate(),
                 bool direct_paths = false)
      : relay_(std::move(relay)), key_(std::move(key)), direct_paths_(direct_paths) {}

  // Starts the process and waits for it to be reachable; false when it did not come up. With
  // `new_port`, it binds another port than before.
  bool start(bool new_port = false) {
    if (new_port)
      port_ = 0;
    std::vector<std::string> args{P2P_TEST_PEER, to_hex(key_.seed()), relay_.empty() ? "-" : relay_,
                                  std::to_string(kIdle.count()), std::to_string(port_)};
    if (direct_paths_)
      args.push_back("direct");
    process_ = std::make_unique<ChildProcess>(std::move(args));
    std::istringstream ready(process_->line());
    std::string word, id;
    unsigned short port = 0;
    ready >> word >> id >> port;
    if (word != "ready" || id != key_.public_key().to_string() || port == 0)
      return false;
    port_ = port;
    return true;
  }
  // Kills the process at once, without a word to its peers.
  void crash() {
    if (auto id = pid(); id > 0)
      ::kill(id, SIGKILL);
  }
  // Reaps the killed process.
  void reap() { process_.reset(); }
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  NodeAddr addr(bool via_relay) const {
    NodeAddr out{key_.public_key(), std::nullopt, {}};
    if (via_relay)
      out.relay_url = *RelayUrl::parse(relay_);
    else
      out.direct_addresses.push_back({asio::ip::make_address("127.0.0.1"), port_});
    return out;
  }
  unsigned short port() const { return port_; }

 private:
  std::string relay_;
  SecretKey key_;
  bool direct_paths_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// What an application does with a node it asks things of: it keeps one connection for its
// requests, and asks a request that failed on a connection that has ended once more on a new one.
struct Member {
  EndpointPtr endpoint;
  NodeAddr owner;
  ConnectionPtr connection;

  Task<Result<ConnectionPtr>> connected() {
    if (connection && !connection->is_closed())
      co_return connection;
    auto made = co_await endpoint->connect(owner, testing::kEcho);
    if (!made)
      co_return std::unexpected(made.error());
    connection = *made;
    co_return connection;
  }

  Task<Result<std::vector<std::uint8_t>>> request(std::vector<std::uint8_t> data) {
    for (int attempt = 0;; ++attempt) {
      auto c = co_await connected();
      if (!c)
        co_return std::unexpected(c.error());
      auto answer = co_await testing::exchange(*c, data);
      if (answer || attempt == 1 || !(*c)->is_closed())
        co_return answer;
    }
  }
};

// Echoes `size` bytes on a stream of `c` and reads them back; `on_the_way` runs once, when a
// tenth of the bytes is back.
Task<Result<>> download(ConnectionPtr c, std::size_t size, std::function<void()> on_the_way) {
  auto stream = co_await c->open_bi();
  if (!stream)
    co_return std::unexpected(stream.error());
  auto data = testing::pattern(size, 5);
  if (auto sent = co_await stream->send->write_all(data); !sent)
    co_return sent;
  if (auto fin = co_await stream->send->finish(); !fin)
    co_return fin;
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t done = 0;
  for (;;) {
    auto n = co_await stream->recv->read_some(buffer);
    if (!n)
      co_return std::unexpected(n.error());
    if (*n == 0)
      break;
    if (!std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n),
                    data.begin() + static_cast<std::ptrdiff_t>(done)))
      co_return fail("the bytes that came back differ");
    done += *n;
    if (on_the_way && done >= size / 10)
      std::exchange(on_the_way, nullptr)();
  }
  if (done != size)
    co_return fail("the stream ended early");
  co_return Result<>{};
}

// Writes 1 MiB pieces on a stream of `c` until a write fails; `on_the_way` runs once, after
// 8 MiB.
Task<Result<>> upload(ConnectionPtr c, std::function<void()> on_the_way) {
  auto stream = co_await c->open_bi();
  if (!stream)
    co_return std::unexpected(stream.error());
  auto chunk = testing::pattern(1024 * 1024, 9);
  for (int i = 0;; ++i) {
    if (auto sent = co_await stream->send->write_all(chunk); !sent)
      co_return sent;
    if (on_the_way && i == 8)
      std::exchange(on_the_way, nullptr)();
  }
}

enum class Phase { kIdle, kDownloading, kUploading };

// How the member reaches the owner: through the relay; straight over UDP (the owner comes back on
// its port); or through the relay first, then on the direct path both ends found (the owner comes
// back on another port, as the program does, and the connection falls back to the relay).
enum class Way { kRelay, kDirect, kRelayThenDirect };

struct RestartCase {
  const char* name;
  Way way;
  Phase phase;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << c.name;
}

class RestartTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartTest, TheNextRequestReachesTheNewProcessWithinSeconds) {
  const auto& param = GetParam();
  bool moves = param.way == Way::kRelayThenDirect;
  ChildProcess relay({RELAY_PROGRAM, "--listen", "127.0.0.1:0"});
  auto url = relay_url(relay);
  ASSERT_FALSE(url.empty());
  Owner owner(url, SecretKey::generate(), moves);
  ASSERT_TRUE(owner.start());

  testing::Runtime runtime;
  testing::Endpoints endpoints;
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  if (param.way != Way::kDirect)
    options.relays = {*RelayUrl::parse(url)};
  options.idle_timeout = kIdle;
  if (moves) {
    options.discover_addresses = true;
    options.direct_paths = true;
    options.direct_fallback = 1000ms;
  }
  Member member{
      endpoints.add(bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options)),
      owner.addr(param.way != Way::kDirect), nullptr};
  ASSERT_TRUE(runtime.run(member.endpoint->online()));
  auto hello = testing::pattern(1000, 1);
  auto first = runtime.run(member.request(hello));
  ASSERT_TRUE(first) << first.error().text();
  auto old = member.connection;
  if (moves) {
    auto on_direct = [&] { return runtime.run(detail::endpoint_stats(member.endpoint)).direct; };
    for (auto until = Clock::now() + 10s; on_direct() == 0 && Clock::now() < until;)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(on_direct(), 1u) << "the connection did not move onto the direct path";
  }

  // The owner dies: at once while the member is idle, or in the middle of a transfer on the
  // member's connection.
  auto killed = std::make_shared<std::atomic<bool>>(false);
  auto kill_now = [pid = owner.pid(), killed] {
    ::kill(pid, SIGKILL);
    *killed = true;
  };
  std::future<Result<>> transfer;
  if (param.phase == Phase::kIdle)
    kill_now();
  else if (param.phase == Phase::kDownloading)
    transfer =
        asio::co_spawn(runtime.io, download(old, 64 * 1024 * 1024, kill_now), asio::use_future);
  else
    transfer = asio::co_spawn(runtime.io, upload(old, kill_now), asio::use_future);
  for (auto until = Clock::now() + 30s; !*killed && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(*killed) << "the transfer did not get far enough to kill the owner";
  owner.reap();
  ASSERT_TRUE(owner.start(moves));
  auto back = Clock::now();

  auto next = runtime.run(member.request(hello));
  auto answered = Clock::now() - back;
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, hello);
  EXPECT_LT(answered, 5s) << "the next request took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
                          << " ms";
  EXPECT_NE(member.connection, old);
  ASSERT_TRUE(old->is_closed());
  EXPECT_EQ(old->close_reason()->kind, CloseReason::Kind::kReset) << old->close_reason()->text();

  if (param.phase != Phase::kIdle) {
    // The transfer on the dead connection has failed by now, with the reset's error.
    ASSERT_EQ(transfer.wait_for(2s), std::future_status::ready);
    auto outcome = transfer.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), old->close_reason()->text());
    // It can be made again on the new connection.
    auto redo = runtime.run(download(member.connection, 16 * 1024 * 1024, nullptr));
    EXPECT_TRUE(redo) << redo.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartTest,
    ::testing::Values(RestartCase{"RelayIdle", Way::kRelay, Phase::kIdle},
                      RestartCase{"RelayDownloading", Way::kRelay, Phase::kDownloading},
                      RestartCase{"RelayUploading", Way::kRelay, Phase::kUploading},
                      RestartCase{"DirectIdle", Way::kDirect, Phase::kIdle},
                      RestartCase{"DirectDownloading", Way::kDirect, Phase::kDownloading},
                      RestartCase{"DirectUploading", Way::kDirect, Phase::kUploading},
                      RestartCase{"MovedIdle", Way::kRelayThenDirect, Phase::kIdle},
                      RestartCase{"MovedDownloading", Way::kRelayThenDirect, Phase::kDownloading},
                      RestartCase{"MovedUploading", Way::kRelayThenDirect, Phase::kUploading}),
    [](const auto& info) { return std::string(info.param.name); });

// A UDP socket of the test on a loopback address of its own, which the owner sees as another
// source.
class RawSocket {
 public:
  explicit RawSocket(const char* address = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawSocket() {
    if (fd_ >= 0)
      close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool bound() const { return bound_; }
  void send(unsigned short port, std::span<const std::uint8_t> packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Every datagram that arrives within `wait` of the last one (or of the call); with no wait,
  // the ones that are there.
  std::vector<std::vector<std::uint8_t>> answers(std::chrono::milliseconds wait) {
    std::vector<std::vector<std::uint8_t>> out;
    timeval tv{0, static_cast<suseconds_t>(wait.count() * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      std::vector<std::uint8_t> buffer(2048);
      auto n = recv(fd_, buffer.data(), buffer.size(), wait.count() == 0 ? MSG_DONTWAIT : 0);
      if (n < 0)
        return out;
      buffer.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(buffer));
    }
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A short-header packet of `size` bytes for the connection id `dcid`, which no connection has.
std::vector<std::uint8_t> short_packet(std::size_t size, std::span<const std::uint8_t> dcid) {
  std::vector<std::uint8_t> p(size);
  random_bytes(std::span(p));
  p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x3f));
  std::copy(dcid.begin(), dcid.begin() + std::min(dcid.size(), size - 1), p.begin() + 1);
  return p;
}

std::vector<std::uint8_t> random_cid() {
  std::vector<std::uint8_t> cid(18);
  random_bytes(std::span(cid));
  return cid;
}

std::vector<std::uint8_t> token_of(const std::vector<std::uint8_t>& reset) {
  return {reset.end() - 16, reset.end()};
}

TEST(StatelessReset, AnUnknownConnectionGetsASmallerAnswerWithATokenOfTheNodeKey) {
  auto key = SecretKey::generate();
  Owner owner("", key);
  ASSERT_TRUE(owner.start());
  RawSocket socket;
  ASSERT_TRUE(socket.bound());
  auto cid = random_cid();

  // Too small to be a packet of a connection here, or to be answered by anything smaller than
  // itself that the sender could take for a reset: nothing.
  for (std::size_t size : {20u, 21u, 22u, 30u, 38u})
    socket.send(owner.port(), short_packet(size, cid));
  EXPECT_TRUE(socket.answers(300ms).empty());

  std::vector<std::uint8_t> token;
  for (std::size_t size : {39u, 43u, 100u, 1200u}) {
    SCOPED_TRACE(size);
    socket.send(owner.port(), short_packet(size, cid));
    auto got = socket.answers(200ms);
    ASSERT_EQ(got.size(), 1u);
    const auto& reset = got.front();
    EXPECT_LT(reset.size(), size);
    EXPECT_GE(reset.size(), 21u);
    EXPECT_EQ(reset[0] & 0xc0, 0x40) << "a short header";
    // The token names the connection id, not the packet.
    if (token.empty())
      token = token_of(reset);
    EXPECT_EQ(token_of(reset), token);
  }

  // Another connection id gets another token; the same one from the process started again on
  // the key gets the same token; another key gives another.
  socket.send(owner.port(), short_packet(100, random_cid()));
  auto other = socket.answers(200ms);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(token_of(other.front()), token);
  owner.crash();
  owner.reap();
  ASSERT_TRUE(owner.start());
  socket.send(owner.port(), short_packet(100, cid));
  auto again = socket.answers(200ms);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(token_of(again.front()), token);
  Owner stranger("");
  ASSERT_TRUE(stranger.start());
  socket.send(stranger.port(), short_packet(100, cid));
  auto strangers = socket.answers(200ms);
  ASSERT_EQ(strangers.size(), 1u);
  EXPECT_NE(token_of(strangers.front()), token);
}

TEST(StatelessReset, AnswersAreRateLimitedPerSourceAndOverall) {
  Owner owner("");
  ASSERT_TRUE(owner.start());

  // One source that sends many packets: a few answers, then about two a second.
  RawSocket one;
  ASSERT_TRUE(one.bound());
  auto started = Clock::now();
  for (int i = 0; i < 500; ++i)
    one.send(owner.port(), short_packet(1200, random_cid()));
  auto got = one.answers(300ms);
  auto seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GE(got.size(), 1u);
  EXPECT_LE(static_cast<double>(got.size()), 8 + 2 * seconds + 1) << seconds << " s";
  for (const auto& reset : got)
    EXPECT_LT(reset.size(), 1200u);

  // Many sources (addresses of the loopback network), each within its own limit: the endpoint
  // still answers at most about 64 at once and 32 a second.
  std::vector<std::unique_ptr<RawSocket>> sources;
  for (int i = 2; i < 102; ++i) {
    sources.push_back(std::make_unique<RawSocket>(fmt::format("127.0.0.{}", i).c_str()));
    ASSERT_TRUE(sources.back()->bound());
  }
  started = Clock::now();
  for (int round = 0; round < 4; ++round)
    for (auto& s : sources)
      s->send(owner.port(), short_packet(200, random_cid()));
  std::this_thread::sleep_for(300ms);
  std::size_t total = 0;
  for (auto& s : sources)
    total += s->answers(0ms).size();
  seconds = std::chrono::duration<double>(Clock::now() - started).count();
  EXPECT_GE(total, 1u);
  EXPECT_LE(static_cast<double>(total), 64 + 32 * seconds + 1) << seconds << " s";
}

// A node that connects anew from another endpoint on its key (a process started again) ends the
// connections this endpoint holds with the endpoint before, in both directions and for every
// protocol, while the connections of one endpoint all stay.
TEST(StatelessReset, ANewHandshakeFromANodeEndsTheConnectionsOfItsEndpointBefore) {
  testing::Runtime runtime;
  testing::Endpoints endpoints;
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  options.idle_timeout = kIdle;
  auto key = SecretKey::generate();
  auto member =
      endpoints.add(bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options));
  auto before = endpoints.add(bind_endpoint(runtime.io.get_executor(), key, options));
  std::vector<std::string> alpns{std::string(testing::kEcho), std::string(testing::kSink)};
  member->set_alpns(alpns);
  before->set_alpns(alpns);

  // The member holds three connections with the owner's first endpoint: two it accepted (two
  // protocols) and one it made.
  auto accept_one = [&](EndpointPtr on, EndpointPtr from, std::string_view alpn) {
    auto addr = on->addr();
    auto dialed = asio::co_spawn(runtime.io, from->connect(addr, alpn), asio::use_future);
    auto incoming = runtime.run(on->accept());
    EXPECT_TRUE(incoming) << incoming.error().text();
    auto accepted = runtime.run((*incoming)->handshake());
    EXPECT_TRUE(accepted) << accepted.error().text();
    auto made = dialed.get();
    EXPECT_TRUE(made) << made.error().text();
    return std::pair{*accepted, *made};
  };
  auto [echo_in, echo_out] = accept_one(member, before, testing::kEcho);
  auto [sink_in, sink_out] = accept_one(member, before, testing::kSink);
  auto [owner_side, made] = accept_one(before, member, testing::kEcho);
  std::vector<ConnectionPtr> olds{echo_in, sink_in, made};
  for (const auto& c : olds)
    EXPECT_FALSE(c->is_closed());

  // The owner's new endpoint on the same key connects: each of the three ends at once.
  auto after = endpoints.add(bind_endpoint(runtime.io.get_executor(), key, options));
  after->set_alpns(alpns);
  auto [new_in, new_out] = accept_one(member, after, testing::kEcho);
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    if (std::ranges::all_of(olds, [](const auto& c) { return c->is_closed(); }))
      break;
    std::this_thread::sleep_for(10ms);
  }
  for (const auto& c : olds) {
    auto reason = c->close_reason();
    ASSERT_TRUE(reason) << "a connection with the endpoint before is still open";
    EXPECT_EQ(reason->kind, CloseReason::Kind::kReset) << reason->text();
  }
  // The new endpoint's connections stay, a second one of the same protocol too.
  auto [second_in, second_out] = accept_one(member, after, testing::kEcho);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(new_in->is_closed());
  EXPECT_FALSE(second_in->is_closed());
  EXPECT_FALSE(new_out->is_closed());
  EXPECT_FALSE(second_out->is_closed());
}

}  // namespace
}  // namespace ombrik::p2p
