// Behaviour every transport shares, checked on QUIC over direct UDP (with loopback-sized and
// network-sized packets), QUIC through a relay and the in-memory double, with both endpoints in
// this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/memory.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"
#include "tools/relay/relay_server.hpp"

namespace ombrik::p2p {
namespace {

using testing::EchoHandler;
using testing::exchange;
using ::testing::HasSubstr;
using testing::kEcho;
using testing::pattern;
namespace asio = boost::asio;

// Each value selects a branch in SetUp(), and the same test bodies then run on whatever endpoints
// that branch made.
enum class Transport { kDirect, kDirectNetworkPackets, kRelay, kMemory };

// Gives gtest the last part of each test's name, as in
// "All/TransportTest.UnknownAlpnIsRefused/Relay". gtest accepts letters, digits and underscores
// here, and each name must be unique within the suite.
std::string transport_name(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::kDirect:
      return "Direct";
    case Transport::kDirectNetworkPackets:
      return "DirectNetworkPackets";
    case Transport::kRelay:
      return "Relay";
    case Transport::kMemory:
      return "Memory";
  }
  return "?";
}

// Closes the connection with a code and a reason as soon as it is accepted.
class Refuser : public ProtocolHandler {
 public:
  // The close comes after the connection is accepted, so the dialer's connect succeeds and the
  // refusal shows up later through closed().
  Task<void> accept(ConnectionPtr connection) override {
    connection->close(403, "invitation revoked");
    co_await connection->closed();
  }
};

// On each stream: reads 3 bytes, stops the receiving half with 7 and resets the sending half
// with 9.
class Coder : public ProtocolHandler {
 public:
  // A failed accept_bi() means that no more streams will come and ends the loop, while a failed
  // read gives up that one stream and goes on to the next.
  Task<void> accept(ConnectionPtr connection) override {
    for (;;) {
      auto stream = co_await connection->accept_bi();
      if (!stream)
        break;
      std::array<std::uint8_t, 3> head;
      auto ok = co_await stream->recv->read_exact(head);
      if (!ok)
        continue;
      stream->recv->stop(7);
      stream->send->reset(9);
      // Moving the stream into the handler keeps its two halves from being destroyed at the end of
      // this iteration, just after the codes were sent.
      held.push_back(std::move(*stream));
    }
  }
  std::vector<BiStream> held;
};

// Reads each stream in 1 KiB pieces, counting the bytes it has taken.
class SlowReader : public ProtocolHandler {
 public:
  // Takes one stream per connection. Its own half is finished after the last byte has been read,
  // so a peer that waits for the end of that half knows that `consumed` is final.
  Task<void> accept(ConnectionPtr connection) override {
    auto stream = co_await connection->accept_bi();
    if (!stream)
      co_return;
    std::vector<std::uint8_t> buffer(1024);
    for (;;) {
      auto n = co_await stream->recv->read_some(buffer);
      // An error and a read of zero bytes both end the count; zero means the end of the stream.
      if (!n || *n == 0)
        break;
      consumed += *n;
    }
    co_await stream->send->finish();
    // Waiting here keeps `stream` in scope until the connection ends, so the finished half is not
    // dropped while the peer may still be reading it.
    co_await connection->closed();
  }
  // Atomic because the writing side looks at it while accept() is still adding to it.
  std::atomic<std::size_t> consumed{0};
};

class TransportTest : public ::testing::TestWithParam<Transport> {
 protected:
  // Small flow-control windows, so that back-pressure shows with a few MiB.
  static constexpr std::size_t kWindow = 64 * 1024;

  // Leaves every transport in the same state: a_ dials, b_ serves, b_addr_ is what a_ dials. A
  // failed ASSERT here makes gtest skip the test body but still run TearDown(), which is why that
  // one checks each pointer.
  void SetUp() override {
    if (GetParam() == Transport::kMemory) {
      MemoryOptions mo;
      mo.stream_window = kWindow;
      // The same limit of two streams as for QUIC below, since the stream tests are shared and
      // rely on it.
      mo.max_streams_per_connection = 2;
      network_ = MemoryNetwork::create(runtime_.io.get_executor(), mo);
      a_ = *network_->bind(SecretKey::generate());
      b_ = *network_->bind(SecretKey::generate());
      b_addr_ = b_->addr();
      return;
    }
    EndpointOptions options;
    // Port 0 lets the system pick a free port, so two endpoints and parallel test runs do not
    // collide.
    options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
    options.stream_window = kWindow;
    // 256 KiB for the whole connection: the two permitted streams can each fill their 64 KiB
    // window without using it up.
    options.connection_window = 4 * kWindow;
    options.send_buffer = kWindow;
    options.max_streams_per_connection = 2;
    // The packet size of a network path, in trains of many datagrams per send.
    if (GetParam() == Transport::kDirectNetworkPackets)
      options.loopback_udp_payload = 1452;
    if (GetParam() == Transport::kRelay) {
      // The relay has to be running before the endpoints are bound, because its URL goes into the
      // options they are bound with.
      auto server = relay::RelayServer::start(runtime_.io.get_executor(), {});
      ASSERT_TRUE(server) << server.error().text();
      relay_ = *server;
      options.relays.push_back(*RelayUrl::parse(relay_->url()));
    }
    auto a = bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(), options);
    auto b = bind_endpoint(runtime_.io.get_executor(), SecretKey::generate(), options);
    ASSERT_TRUE(a && b);
    a_ = *a;
    b_ = *b;
    b_addr_ = b_->addr();
    if (GetParam() == Transport::kRelay) {
      // With the direct addresses gone the relay URL is the one way left to reach b_, so the
      // traffic cannot quietly take the direct path.
      b_addr_.direct_addresses.clear();
      // Both ends must be online before the first dial, as the dialer and the node it looks for
      // meet at the relay.
      ASSERT_TRUE(runtime_.run(a_->online()));
      ASSERT_TRUE(runtime_.run(b_->online()));
    }
  }

  // Goes from the users down to what they use: the router first, then the endpoints, and the relay
  // last, so that closing can still travel through it. Tests may have shut the router or an
  // endpoint down already, so each step has to bear being repeated.
  void TearDown() override {
    if (router_)
      runtime_.run(router_->shutdown());
    if (a_)
      a_->close();
    if (b_)
      b_->close();
    if (relay_)
      relay_->stop();
  }

  // Starts a router on b_ for a single protocol. A test calls it before dialling, or nothing would
  // answer on b_.
  void serve(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
    router_ = Router::builder(b_).accept(std::move(alpn), std::move(handler)).spawn();
  }

  // Blocks the test thread until the handshake has succeeded or failed; the failure comes back as
  // the Result's error.
  Result<ConnectionPtr> dial(std::string_view alpn) {
    return runtime_.run(a_->connect(b_addr_, alpn));
  }

  // Declared first and so destroyed last: the endpoints, network, relay and router below were made
  // on its executor and are released before it.
  testing::Runtime runtime_;
  std::shared_ptr<MemoryNetwork> network_;
  std::shared_ptr<relay::RelayServer> relay_;
  EndpointPtr a_;
  EndpointPtr b_;
  NodeAddr b_addr_;
  std::shared_ptr<Router> router_;
};

// The dialer checks the peer's id on its connection, and the handler's record shows that the
// serving side saw the dialer's id as well.
TEST_P(TransportTest, HandshakeAndEchoProveBothNodeIds) {
  auto echo = std::make_shared<EchoHandler>();
  serve(std::string(kEcho), echo);
  auto connection = dial(kEcho);
  ASSERT_TRUE(connection) << connection.error().text();
  EXPECT_EQ((*connection)->remote_node_id(), b_->node_id());
  EXPECT_EQ((*connection)->alpn(), kEcho);
  EXPECT_FALSE((*connection)->is_closed());

  // An empty stream, one far below the window, and one of 3 MiB and 17 bytes. The last is 48
  // windows of 64 KiB plus a remainder, so it passes only if flow-control credit is renewed many
  // times.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, std::size_t{3 * 1024 * 1024 + 17}}) {
    auto data = pattern(size, 1);
    auto back = runtime_.run(exchange(*connection, data));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, data) << size;
  }
  EXPECT_EQ(echo->last_peer, a_->node_id());
  // Three exchanges have run by now, so a count of one shows that they were streams of a single
  // connection.
  EXPECT_EQ(echo->connections, 1);

  // A second connection is another connection, with its own id.
  auto second = dial(kEcho);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->id(), (*connection)->id());
}

TEST_P(TransportTest, AGatheredWriteArrivesAsItsPartsJoined) {
  serve(std::string(kEcho), std::make_shared<EchoHandler>());
  auto connection = dial(kEcho);
  ASSERT_TRUE(connection) << connection.error().text();
  // Empty and small parts, and parts that cross the stream buffer's blocks.
  std::vector<std::vector<std::uint8_t>> parts;
  std::vector<std::uint8_t> joined;
  // 386457 bytes in all. The parts of 70000 and 300000 bytes are each larger than the 65536-byte
  // window, so the write has to pause and resume in the middle of a part.
  for (std::size_t size : {std::size_t{8}, std::size_t{0}, std::size_t{64}, std::size_t{70000},
                           std::size_t{16384}, std::size_t{1}, std::size_t{300000}}) {
    // The seed is taken before the part is added, so the parts get 7, 8, 9 and so on. Different
    // seeds help to show parts that arrive in the wrong order.
    parts.push_back(pattern(size, static_cast<std::uint8_t>(parts.size() + 7)));
    joined.insert(joined.end(), parts.back().begin(), parts.back().end());
  }
  auto back = runtime_.run([](ConnectionPtr c, const std::vector<std::vector<std::uint8_t>>& parts,
                              std::size_t limit) -> Task<Result<std::vector<std::uint8_t>>> {
    auto s = co_await c->open_bi();
    if (!s)
      co_return std::unexpected(s.error());
    // The views borrow the bytes of `parts` without copying them. This holds because run() blocks
    // until the coroutine is done, and `parts` lives in the test body.
    std::vector<std::span<const std::uint8_t>> views(parts.begin(), parts.end());
    if (auto written = co_await s->send->write_all_gathered(views); !written)
      co_return std::unexpected(written.error());
    if (auto finished = co_await s->send->finish(); !finished)
      co_return std::unexpected(finished.error());
    // The limit is exactly the expected length, so one byte too many is an error and not just a
    // mismatch.
    co_return co_await s->recv->read_to_end(limit);
  }(*connection, parts, joined.size()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, joined);
}

TEST_P(TransportTest, ReadsStopAtTheEndOfTheStream) {
  serve(std::string(kEcho), std::make_shared<EchoHandler>());
  auto connection = dial(kEcho);
  ASSERT_TRUE(connection);
  auto result = runtime_.run([](ConnectionPtr c) -> Task<std::vector<std::string>> {
    std::vector<std::string> errors;
    auto s = co_await c->open_bi();
    co_await s->send->write_all(pattern(5, 2));
    co_await s->send->finish();
    std::array<std::uint8_t, 6> six;
    // The echo returns the 5 bytes that were sent, so asking for exactly 6 meets the end of the
    // stream with one byte missing.
    auto exact = co_await s->recv->read_exact(six);
    errors.push_back(exact ? "" : exact.error().text());
    // finish() has closed the sending half, so this write must be turned down with an error.
    auto late = co_await s->send->write_all(pattern(1, 2));
    errors.push_back(late ? "" : late.error().text());

    auto t = co_await c->open_bi();
    co_await t->send->write_all(pattern(100, 3));
    co_await t->send->finish();
    // The echo is 100 bytes long, one more than the cap. A cap equal to the length is accepted, as
    // exchanges elsewhere in these tests show.
    auto capped = co_await t->recv->read_to_end(99);
    errors.push_back(capped ? "" : capped.error().text());
    co_return errors;
  }(*connection));
  // The texts are compared whole, so every transport must word these errors alike, the in-memory
  // double included.
  EXPECT_THAT(result, ::testing::ElementsAre("unexpected end of file", "stream already finished",
                                             "stream too long"));
}

TEST_P(TransportTest, UnknownAlpnIsRefused) {
  serve(std::string(kEcho), std::make_shared<EchoHandler>());
  // b_ has a router but no handler under this name, so the dial itself fails and no connection is
  // handed out.
  auto connection = dial("test/other/0");
  ASSERT_FALSE(connection);
  EXPECT_THAT(connection.error().text(), HasSubstr("refused the handshake"));
  EXPECT_THAT(connection.error().text(),
              HasSubstr("No supported application protocol could be negotiated"));
  // The endpoint still serves the protocols it knows.
  EXPECT_TRUE(dial(kEcho));
}

TEST_P(TransportTest, CloseCodeAndReasonReachThePeer) {
  serve("test/refuse/0", std::make_shared<Refuser>());
  auto connection = dial("test/refuse/0");
  ASSERT_TRUE(connection) << connection.error().text();
  // The dial has already succeeded, so the refusal must be waited for here; checking is_closed()
  // at once could run before the close arrives.
  auto reason = runtime_.run((*connection)->closed());
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, CloseReason::Kind::kApplication);
  EXPECT_EQ(reason->code, 403u);
  EXPECT_EQ(reason->reason, "invitation revoked");
  EXPECT_EQ(reason->text(), "closed by peer: invitation revoked (code 403)");
  EXPECT_TRUE((*connection)->is_closed());
  // closed() and close_reason() must agree, and an operation begun after the close reports the
  // same text as its error.
  EXPECT_EQ((*connection)->close_reason(), reason);
  auto stream = runtime_.run((*connection)->open_bi());
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text(), "closed by peer: invitation revoked (code 403)");
}

TEST_P(TransportTest, LocalCloseEndsPendingWaits) {
  serve(std::string(kEcho), std::make_shared<EchoHandler>());
  auto connection = dial(kEcho);
  ASSERT_TRUE(connection);
  auto c = *connection;
  // The wait runs on the runtime's io context while the test thread goes on to close(). Either may
  // come first, and accept_bi() has to fail with the same error in both orders.
  auto pending = asio::co_spawn(runtime_.io, c->accept_bi(), asio::use_future);
  c->close(5, "bye");
  // The reason is set by the time close() returns, with kLocal as the kind; the peer of such a
  // close sees kApplication instead.
  EXPECT_EQ(c->close_reason()->kind, CloseReason::Kind::kLocal);
  // get() has no time limit, so a wait that close() failed to end would hang the test here.
  auto accepted = pending.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "closed: bye (code 5)");
}

TEST_P(TransportTest, ResetAndStopCodesReachThePeer) {
  serve("test/codes/0", std::make_shared<Coder>());
  auto connection = dial("test/codes/0");
  ASSERT_TRUE(connection);
  // The optionals keep "no code arrived" apart from a code of 0, which is a valid one.
  struct Seen {
    std::optional<std::uint64_t> stop;
    std::string write_error;
    std::string read_error;
    std::optional<std::uint64_t> reset;
  };
  auto seen = runtime_.run([](ConnectionPtr c) -> Task<Seen> {
    Seen out;
    auto s = co_await c->open_bi();
    // Exactly the 3 bytes that Coder reads before it answers with its codes; with fewer it would
    // go on waiting.
    co_await s->send->write_all(pattern(3, 4));
    // Waiting for the stop first makes the next step certain: a write sent earlier could still be
    // accepted before the code arrived.
    auto stopped = co_await s->send->stopped();
    if (stopped)
      out.stop = *stopped;
    auto w = co_await s->send->write_all(pattern(10, 4));
    out.write_error = w ? "" : w.error().text();
    std::array<std::uint8_t, 1> one;
    auto r = co_await s->recv->read_some(one);
    out.read_error = r ? "" : r.error().text();
    // Asked after the read has failed with the reset, so the code is known by then.
    out.reset = s->recv->reset_code();
    co_return out;
  }(*connection));
  EXPECT_EQ(seen.stop, 7u);
  EXPECT_EQ(seen.write_error, "stream stopped by peer: error 7");
  EXPECT_EQ(seen.read_error, "stream reset by peer: error 9");
  EXPECT_EQ(seen.reset, 9u);
}

// The limit is two open streams per connection, so most of these exchanges must queue in open_bi()
// and start as earlier ones end.
TEST_P(TransportTest, HundredConcurrentStreams) {
  serve(std::string(kEcho), std::make_shared<EchoHandler>());
  auto connection = dial(kEcho);
  ASSERT_TRUE(connection);
  // Each stream has its own length, 20000 to 20099 bytes, and its own seed, so bytes delivered to
  // the wrong stream show up as a mismatch.
  std::vector<std::future<Result<std::vector<std::uint8_t>>>> futures;
  for (int i = 0; i < 100; ++i)
    futures.push_back(asio::co_spawn(
        runtime_.io,
        exchange(*connection,
                 pattern(20'000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i))),
        asio::use_future));
  for (int i = 0; i < 100; ++i) {
    // A lost wakeup would leave a future pending for ever; the limit turns that into a failure.
    ASSERT_EQ(futures[i].wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto back = futures[i].get();
    ASSERT_TRUE(back) << i << ": " << back.error().text();
    EXPECT_EQ(*back, pattern(20'000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)))
        << i;
  }
}

TEST_P(TransportTest, WritersWaitForTheReader) {
  auto reader = std::make_shared<SlowReader>();
  serve("test/slow/0", reader);
  auto connection = dial("test/slow/0");
  ASSERT_TRUE(connection);
  // 64 times the stream window, so a writer that did not wait for the reader would return long
  // before the bytes were taken.
  constexpr std::size_t kTotal = 4 * 1024 * 1024;
  auto consumed_at_return =
      runtime_.run([](ConnectionPtr c, std::shared_ptr<SlowReader> r) -> Task<Result<std::size_t>> {
        auto s = co_await c->open_bi();
        if (!s)
          co_return std::unexpected(s.error());
        auto sent = co_await s->send->write_all(pattern(kTotal, 5));
        if (!sent)
          co_return std::unexpected(sent.error());
        // Sampled as soon as write_all() returns, before finish() and the wait below give the
        // reader time to catch up. With these sizes it must be at least 4194304 - 262144 =
        // 3932160.
        std::size_t seen = r->consumed;
        co_await s->send->finish();
        // SlowReader sends nothing and finishes its half after its last read, so this returns once
        // everything has been consumed. The exact check of the total below depends on it.
        co_await s->recv->read_to_end(0);
        co_return seen;
      }(*connection, reader));
  ASSERT_TRUE(consumed_at_return) << consumed_at_return.error().text();
  // Only the send buffer and the receiver's window may be ahead of the reader.
  EXPECT_GE(*consumed_at_return, kTotal - 4 * kWindow);
  EXPECT_EQ(reader->consumed, kTotal);
}

TEST_P(TransportTest, StreamCreditComesBackAsStreamsEnd) {
  // At most two streams may be open at once; twelve in turn must all get through.
  serve(std::string(kEcho), std::make_shared<EchoHandler>());
  auto connection = dial(kEcho);
  ASSERT_TRUE(connection);
  // If the credit of an ended stream were not returned, the third exchange would find none left
  // and wait in open_bi().
  for (int i = 0; i < 12; ++i) {
    auto back = runtime_.run(exchange(*connection, pattern(100, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(back) << i << ": " << back.error().text();
  }
}

TEST_P(TransportTest, ClosingTheEndpointEndsItsConnections) {
  serve(std::string(kEcho), std::make_shared<EchoHandler>());
  auto connection = dial(kEcho);
  ASSERT_TRUE(connection);
  // Shutting the router down also closes the endpoint it serves, which is what ends the connection
  // on the dialer's side.
  runtime_.run(router_->shutdown());
  EXPECT_TRUE(b_->is_closed());
  auto reason = runtime_.run((*connection)->closed());
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->kind, CloseReason::Kind::kApplication);
  EXPECT_EQ(reason->code, 0u);
  // On a closed endpoint accept() must fail at once, as no connection can come any more.
  auto accepted = runtime_.run(b_->accept());
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "endpoint closed");
}

INSTANTIATE_TEST_SUITE_P(All, TransportTest,
                         ::testing::Values(Transport::kDirect, Transport::kDirectNetworkPackets,
                                           Transport::kRelay, Transport::kMemory),
                         transport_name);

// The router's three steps per handler.
class Steps : public EchoHandler {
 public:
  // Runs before the handshake, when the protocol name is already known. Refusing returns without
  // calling handshake(), so the echo part inherited from EchoHandler gets no connection.
  Task<Result<ConnectionPtr>> on_connecting(std::unique_ptr<Incoming> incoming) override {
    ++connecting;
    alpn = incoming->alpn();
    if (refuse)
      co_return fail("refused by the handler");
    co_return co_await incoming->handshake();
  }
  Task<void> shutdown() override {
    ++shutdowns;
    co_return;
  }
  // Counted on the runtime's side and read by the test thread.
  std::atomic<int> connecting{0};
  std::atomic<int> shutdowns{0};
  std::string alpn;
  bool refuse = false;
};

TEST(Router, RunsTheStepsOfTheHandlerOfEachAlpn) {
  testing::Runtime runtime;
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  // Dialling the closed endpoint at the end waits for this.
  options.handshake_timeout = std::chrono::milliseconds(300);
  auto a = *bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  auto b = *bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  auto one = std::make_shared<Steps>();
  auto two = std::make_shared<Steps>();
  two->refuse = true;
  auto router = Router::builder(b).accept("test/one/0", one).accept("test/two/0", two).spawn();

  auto first = runtime.run(a->connect(b->addr(), "test/one/0"));
  ASSERT_TRUE(first) << first.error().text();
  // Steps replaces on_connecting() and shutdown() but not accept(), so an accepted connection
  // still echoes.
  EXPECT_TRUE(runtime.run(exchange(*first, pattern(10, 1))));
  EXPECT_EQ(one->connecting, 1);
  EXPECT_EQ(one->alpn, "test/one/0");
  EXPECT_EQ(two->connecting, 0);

  // A handler that refuses before the handshake: the dialer's connection ends.
  auto second = runtime.run(a->connect(b->addr(), "test/two/0"));
  // The dial may fail outright or succeed and be closed soon after, depending on how far the
  // dialer had come when the handler refused. Both are right; a connection that stays open is not.
  if (second) {
    EXPECT_TRUE(runtime.run((*second)->closed()));
  }
  EXPECT_EQ(two->connecting, 1);

  runtime.run(router->shutdown());
  // The second call must do nothing more: each handler's count stays at one.
  runtime.run(router->shutdown());
  EXPECT_EQ(one->shutdowns, 1);
  EXPECT_EQ(two->shutdowns, 1);
  EXPECT_TRUE(router->is_shut_down());
  // Nobody answers at that address now, so the dial ends by its own 300 ms limit.
  auto late = runtime.run(a->connect(b->addr(), "test/one/0"));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().text(), HasSubstr("handshake timed out"));
  a->close();
}

TEST(Endpoint, WrongNodeIdIsRefused) {
  testing::Runtime runtime;
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  options.handshake_timeout = std::chrono::milliseconds(5000);
  auto a = *bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  auto b = *bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  auto router =
      Router::builder(b).accept(std::string(kEcho), std::make_shared<EchoHandler>()).spawn();
  auto wrong = b->addr();
  // The address stays real and just the expected id is changed, so a peer does answer and the
  // failure comes from comparing ids.
  wrong.id = SecretKey::generate().public_key();
  auto connection = runtime.run(a->connect(wrong, kEcho));
  ASSERT_FALSE(connection);
  // The wrong id appears twice, short as the dial's target and in full as the expected peer, with
  // the id that really answered in between.
  EXPECT_EQ(connection.error().text(),
            fmt::format("connection to {} failed: handshake failed: the peer is {} and not {}",
                        wrong.id.short_string(), b->node_id().to_string(), wrong.id.to_string()));
  // The right id still connects.
  EXPECT_TRUE(runtime.run(a->connect(b->addr(), kEcho)));
  runtime.run(router->shutdown());
  a->close();
}

TEST(Endpoint, AddressesAndOnlineWithoutRelay) {
  testing::Runtime runtime;
  auto key = SecretKey::generate();
  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  auto e = *bind_endpoint(runtime.io.get_executor(), key, options);
  auto addr = e->addr();
  EXPECT_EQ(addr.id, key.public_key());
  EXPECT_FALSE(addr.relay_url);
  ASSERT_EQ(addr.direct_addresses.size(), 1u);
  // The port the system chose must be reported, not the 0 that was asked for, since others dial
  // what addr() returns.
  EXPECT_NE(addr.direct_addresses[0].port(), 0);
  // Without a relay there is nothing to wait for, so online() must succeed instead of blocking.
  EXPECT_TRUE(runtime.run(e->online()));
  // An id with neither a relay nor a direct address gives connect() nothing to try, so it fails
  // without sending anything.
  NodeAddr nowhere{SecretKey::generate().public_key(), std::nullopt, {}};
  auto c = runtime.run(e->connect(nowhere, kEcho));
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().text(), HasSubstr("no address is known for this node"));
  e->close();
  EXPECT_TRUE(e->is_closed());
  EXPECT_EQ(runtime.run(e->accept()).error().text(), "endpoint closed");
}

TEST(Memory, OneNodeIdPerNetwork) {
  testing::Runtime runtime;
  auto network = MemoryNetwork::create(runtime.io.get_executor());
  auto key = SecretKey::generate();
  auto first = network->bind(key);
  ASSERT_TRUE(first);
  auto again = network->bind(key);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "node id already bound");
  (*first)->close();
  // Waits until accept() has returned on the closed endpoint, dropping its result, before the same
  // key is bound again. Closing must have freed the id by then.
  runtime.run([](EndpointPtr e) -> Task<void> { co_await e->accept(); }(*first));
  EXPECT_TRUE(network->bind(key));
}

}  // namespace
}  // namespace ombrik::p2p
