// The relay frames, and the relay server's checks on what clients send.
#include "platform/p2p/relay_protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/endpoint.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"
#include "tools/relay/relay_server.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using relay::FrameType;

// Reads from a fixed byte string, `chunk` bytes at a time at most.
class BytesReader : public async::ByteReader {
 public:
  // The default of three bytes is less than a frame's five-byte header (one type byte, four length
  // bytes), so each header arrives in pieces unless a test asks for larger chunks.
  explicit BytesReader(std::vector<std::uint8_t> bytes, std::size_t chunk = 3)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // The smallest of the room offered, the bytes left and the chunk. Once all bytes are given
    // this is 0, which the frame readers take for the end of the stream.
    auto n = std::min({buffer.size(), bytes_.size() - pos_, chunk_});
    std::copy_n(bytes_.begin() + static_cast<long>(pos_), n, buffer.begin());
    pos_ += n;
    co_return n;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t chunk_;
  // Never passes the size of bytes_, since each read is bounded by the bytes left; the unsigned
  // subtraction in read_some relies on that.
  std::size_t pos_ = 0;
};

// Every frame a FrameReader gives until the stream fails or ends, and the text of that error.
struct ReadFrames {
  std::vector<relay::Frame> frames;
  std::string error;
};

// Drives a FrameReader the way its callers must: take frames with next() until it has none, then
// fill() from the stream and ask again. The loop ends only through an error of one of the two, so
// a clean end of the stream is reported in `error` as well.
Task<ReadFrames> read_frames(async::ByteReader& reader, std::size_t max_payload) {
  relay::FrameReader frames(max_payload);
  ReadFrames out;
  for (;;) {
    auto frame = frames.next();
    if (!frame) {
      out.error = frame.error().text();
      co_return out;
    }
    // An empty optional is no failure: the bytes buffered so far hold no whole frame, and more
    // must be read before next() is asked again.
    if (!*frame) {
      auto filled = co_await frames.fill(reader);
      if (!filled) {
        out.error = filled.error().text();
        co_return out;
      }
      continue;
    }
    // The payload is copied, because the result outlives the FrameReader, which is a local of this
    // coroutine.
    out.frames.push_back({(*frame)->type, {(*frame)->payload.begin(), (*frame)->payload.end()}});
  }
}

// Two frames back to back, then the end: a stream that ends between frames gives "relay connection
// closed", while one that ends inside a frame gives "unexpected end of file", as
// DamagedInputIsRefused checks.
TEST(RelayFrames, ReadWhatWasWritten) {
  testing::Runtime runtime;
  auto node = SecretKey::generate().public_key();
  auto packet = testing::pattern(1200, 1);
  auto bytes = relay::encode_packet_frame(FrameType::kSend, node, packet);
  auto empty = relay::encode_frame(FrameType::kAccepted, {});
  bytes.insert(bytes.end(), empty.begin(), empty.end());
  BytesReader reader(bytes);
  auto first = runtime.run(relay::read_frame(reader, relay::kMaxPayload));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->type, FrameType::kSend);
  auto split = relay::split_packet(first->payload);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->first, node);
  EXPECT_TRUE(std::equal(split->second.begin(), split->second.end(), packet.begin(), packet.end()));
  auto second = runtime.run(relay::read_frame(reader, relay::kMaxPayload));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, FrameType::kAccepted);
  EXPECT_TRUE(second->payload.empty());
  auto end = runtime.run(relay::read_frame(reader, relay::kMaxPayload));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().text(), "relay connection closed");
}

// Frames of every size up to the largest, more bytes than the reader's buffer holds, cut at
// places that fall inside headers and payloads.
TEST(RelayFrames, FrameReaderReadsWhatWasWritten) {
  testing::Runtime runtime;
  auto node = SecretKey::generate().public_key();
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::uint8_t> bytes;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, relay::kMaxPacket, std::size_t{1200},
                           relay::kMaxPacket - 1, std::size_t{16384}}) {
    for (int copy = 0; copy < 4; ++copy) {
      // The seed is the packet's place in the list, so the four copies of one size do not share a
      // seed and a frame that came twice or out of order can be noticed.
      packets.push_back(testing::pattern(size, static_cast<int>(packets.size())));
      relay::append_packet_frame(bytes, FrameType::kRecv, node, packets.back());
    }
  }
  auto accepted = relay::encode_frame(FrameType::kAccepted, {});
  bytes.insert(bytes.end(), accepted.begin(), accepted.end());
  // With 4099 bytes a read, the cuts move through the frames from one read to the next; with 1
  // MiB, the room the reader offers or the bytes left set the size of a read of up to that much.
  for (std::size_t chunk : {std::size_t{4099}, std::size_t{1} << 20}) {
    BytesReader reader(bytes, chunk);
    auto [frames, end] = runtime.run(read_frames(reader, relay::kMaxPayload));
    EXPECT_EQ(end, "relay connection closed");
    // An assertion that stops the test, since the loop below indexes `frames` by the packets'
    // places. The one frame more is the empty kAccepted at the end.
    ASSERT_EQ(frames.size(), packets.size() + 1) << chunk;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(frames[i].type, FrameType::kRecv);
      auto split = relay::split_packet(frames[i].payload);
      ASSERT_TRUE(split);
      EXPECT_EQ(split->first, node);
      EXPECT_TRUE(std::ranges::equal(split->second, packets[i])) << i;
    }
    EXPECT_EQ(frames.back().type, FrameType::kAccepted);
    EXPECT_TRUE(frames.back().payload.empty());
  }
}

TEST(RelayFrames, DamagedInputIsRefused) {
  testing::Runtime runtime;
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::size_t limit;
    std::string error;
  };
  // Each header is the type and then the length, highest byte first: {5, 0, 0, 0, 101} announces
  // 101 bytes against a limit of 100 and is refused with no payload sent. Four 0xff bytes must
  // read as 4294967295, not as a negative length. The last two cases stop after three of five
  // header bytes and after two of four payload bytes.
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, 100, "invalid relay frame type 0"},
      {{7, 0, 0, 0, 0}, 100, "invalid relay frame type 7"},
      {{5, 0, 0, 0, 101}, 100, "relay frame too large (101 bytes)"},
      {{5, 0xff, 0xff, 0xff, 0xff}, relay::kMaxPayload, "relay frame too large (4294967295 bytes)"},
      {{5, 0, 0}, 100, "unexpected end of file"},
      {{5, 0, 0, 0, 4, 1, 2}, 100, "unexpected end of file"},
  };
  for (const auto& c : cases) {
    BytesReader reader(c.bytes);
    auto frame = runtime.run(relay::read_frame(reader, c.limit));
    ASSERT_FALSE(frame) << c.error;
    EXPECT_EQ(frame.error().text(), c.error);
    // The buffered reader fails the same way, after the whole frame before the damage.
    auto good = relay::encode_frame(FrameType::kAccepted, std::vector<std::uint8_t>(7, 1));
    good.insert(good.end(), c.bytes.begin(), c.bytes.end());
    BytesReader again(good);
    auto [frames, error] = runtime.run(read_frames(again, c.limit));
    EXPECT_EQ(frames.size(), 1u) << c.error;
    EXPECT_EQ(error, c.error);
  }
  // One byte short of the 32 of a node id.
  EXPECT_FALSE(relay::split_packet(std::vector<std::uint8_t>(31)));
  // Forty bytes are long enough for an id and a packet, so only the check of the id itself can
  // refuse this payload.
  std::vector<std::uint8_t> not_a_key(40, 0xff);
  not_a_key[0] = 0x02;
  EXPECT_FALSE(relay::split_packet(not_a_key));
}

// The splitter remembers ids it checked, but gives what split_packet gives for every payload:
// more ids than it remembers, ids seen before, ids that are no key, too short payloads.
TEST(RelayFrames, PacketSplitterSplitsLikeSplitPacket) {
  std::vector<std::uint8_t> not_a_key(40, 0xff);
  not_a_key[0] = 0x02;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (int i = 0; i < 40; ++i) {
    auto id = SecretKey::generate().public_key();
    std::vector<std::uint8_t> payload(id.bytes().begin(), id.bytes().end());
    // One byte of packet after the id, so that the second half of the split is not empty.
    payload.push_back(static_cast<std::uint8_t>(i));
    payloads.push_back(payload);
  }
  // Each id again, in the same and in reverse order, with the damaged ones among them.
  auto order = payloads;
  // The last id now comes twice in a row and the first one 80 payloads apart, so ids are met again
  // after few and after many others.
  order.insert(order.end(), payloads.rbegin(), payloads.rend());
  order.insert(order.end(), payloads.begin(), payloads.begin() + 3);
  // The three insertions go from front to back, so each payload stays at the place named: 20, 50
  // and 60. With the 83 before them that makes 86 payloads.
  order.insert(order.begin() + 20, not_a_key);
  order.insert(order.begin() + 50, std::vector<std::uint8_t>(31, 1));
  // The first 31 bytes of an id that was already split whole at place 5: having seen the id before
  // must not make up for the missing byte.
  order.insert(order.begin() + 60,
               std::vector<std::uint8_t>(payloads[5].begin(), payloads[5].begin() + 31));
  relay::PacketSplitter splitter;
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto want = relay::split_packet(order[i]);
    auto got = splitter.split(order[i]);
    ASSERT_EQ(got.has_value(), want.has_value()) << i;
    if (!want)
      continue;
    EXPECT_EQ(got->first, want->first) << i;
    // The same address, not just equal bytes: the packet must be a view into the payload given, as
    // split_packet's is.
    EXPECT_EQ(got->second.data(), want->second.data()) << i;
    EXPECT_EQ(got->second.size(), want->second.size()) << i;
  }
}

// A relay client speaking the frames by hand.
class RawClient {
 public:
  static Task<Result<RawClient>> connect(tcp::endpoint server) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (ec)
      co_return fail("connect", Error(ec.message()));
    co_return RawClient{std::shared_ptr<Link>(plain_link(std::move(socket)))};
  }

  // Reads the challenge and answers it with `key`, signing `tamper`ed bytes when asked.
  Task<Result<relay::Frame>> authenticate(const SecretKey& key, bool tamper = false) {
    // The relay speaks first. The challenge may have 64 bytes of payload at most, or the read
    // fails.
    auto challenge = co_await relay::read_frame(*link, 64);
    if (!challenge)
      co_return std::unexpected(challenge.error());
    auto message = relay::auth_message(challenge->payload);
    if (tamper)
      message.back() ^= 1;
    // A tampered message still gets a well-formed signature by the real key; it just covers bytes
    // that differ in one bit from what the relay expects.
    auto sig = key.sign(message);
    std::vector<std::uint8_t> auth(key.public_key().bytes().begin(),
                                   key.public_key().bytes().end());
    // The payload of kAuth is the public key followed by the signature.
    auth.insert(auth.end(), sig.begin(), sig.end());
    auto sent = co_await link->write_all(relay::encode_frame(FrameType::kAuth, auth));
    if (!sent)
      co_return std::unexpected(sent.error());
    // A refusal is a frame like any other, so this succeeds for kRefused too; callers that need to
    // be accepted must look at the type.
    co_return co_await relay::read_frame(*link, 1024);
  }

  // Shared, so that a RawClient can be copied, as RelayServerTest::client() does when it returns
  // one; the copies speak over the same link.
  std::shared_ptr<Link> link;
};

// Runs the relay server and its hand-driven clients on one runtime. A test calls start() first,
// because client() reads the server's address, and each client() is a new connection that has not
// authenticated yet.
class RelayServerTest : public ::testing::Test {
 protected:
  void start(ombrik::relay::RelayServerOptions options = {}) {
    auto server = ombrik::relay::RelayServer::start(runtime_.io.get_executor(), options);
    ASSERT_TRUE(server) << server.error().text();
    server_ = *server;
  }
  void TearDown() override {
    // Null when the server was never started or failed to start.
    if (server_)
      server_->stop();
  }
  RawClient client() {
    auto c = runtime_.run(RawClient::connect(server_->local_endpoint()));
    EXPECT_TRUE(c);
    return *c;
  }

  // Declared before server_, so the server is released first and the runtime it runs on outlives
  // it.
  testing::Runtime runtime_;
  std::shared_ptr<ombrik::relay::RelayServer> server_;
};

TEST_F(RelayServerTest, ForwardsPacketsBetweenProvenNodes) {
  start();
  auto a_key = SecretKey::generate();
  auto b_key = SecretKey::generate();
  auto a = client();
  auto b = client();
  auto a_ok = runtime_.run(a.authenticate(a_key));
  // Both nodes are accepted before anything is sent: a packet for a node that is not on the relay
  // reaches nobody.
  auto b_ok = runtime_.run(b.authenticate(b_key));
  ASSERT_TRUE(a_ok && b_ok);
  EXPECT_EQ(a_ok->type, FrameType::kAccepted);
  EXPECT_EQ(b_ok->type, FrameType::kAccepted);

  auto packet = testing::pattern(relay::kMaxPacket, 2);
  EXPECT_TRUE(runtime_.run(
      a.link->write_all(relay::encode_packet_frame(FrameType::kSend, b_key.public_key(), packet))));
  auto got = runtime_.run(relay::read_frame(*b.link, relay::kMaxPayload));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->type, FrameType::kRecv);
  auto split = relay::split_packet(got->payload);
  ASSERT_TRUE(split);
  // The id changes its meaning on the way: in kSend it names the receiver, in kRecv the sender.
  // The relay puts in the id that `a` proved.
  EXPECT_EQ(split->first, a_key.public_key());
  EXPECT_EQ(std::vector<std::uint8_t>(split->second.begin(), split->second.end()), packet);
}

// The relay forwards the frames of one read from where they were read, rewritten in place: one
// write holding frames for two nodes (and for one that is not there) in turns, of every size and
// more than the relay reads at once, reaches each node whole, in order, from the sender.
TEST_F(RelayServerTest, ForwardsEveryFrameOfOneWriteToItsNode) {
  start();
  auto a_key = SecretKey::generate();
  auto b_key = SecretKey::generate();
  auto c_key = SecretKey::generate();
  auto a = client();
  auto b = client();
  auto c = client();
  for (auto [link, key] : {std::pair{&a, &a_key}, std::pair{&b, &b_key}, std::pair{&c, &c_key}}) {
    auto ok = runtime_.run(link->authenticate(*key));
    ASSERT_TRUE(ok && ok->type == FrameType::kAccepted);
  }
  auto nobody = SecretKey::generate().public_key();
  // The nodes the frames go to, in the order written: runs for one node, single frames between
  // the two, and frames for a node that is not there, which break a run.
  const std::vector<int> to = {1, 1, 1, 2, 1, 2, 2, 0, 1, 1, 0, 0, 2, 1, 2, 1, 1, 1, 2, 2,
                               2, 1, 0, 1, 2, 1, 1, 2, 2, 1, 1, 0, 2, 2, 1, 2, 1, 1, 2, 1};
  const std::vector<std::size_t> sizes = {1, 100, relay::kMaxPacket, 1200, 65000, 33333, 7};
  std::vector<std::uint8_t> frames;
  // The packets each node must get, in order: 20 for node 1 and 15 for node 2. The five for the
  // absent node are not kept; each is followed by packets for both others, so one delivered by
  // mistake would upset a comparison below.
  std::map<int, std::vector<std::vector<std::uint8_t>>> want;
  for (std::size_t i = 0; i < to.size(); ++i) {
    auto packet = testing::pattern(sizes[i % sizes.size()], static_cast<std::uint8_t>(i));
    const auto& node = to[i] == 1 ? b_key.public_key() : to[i] == 2 ? c_key.public_key() : nobody;
    relay::append_packet_frame(frames, FrameType::kSend, node, packet);
    // Moved only after its bytes went into `frames`.
    if (to[i] != 0)
      want[to[i]].push_back(std::move(packet));
  }
  // 786432 bytes. The packets of the fixed sizes make 565986 with 37 bytes of header and id for
  // each of the 40 frames; the six of kMaxPacket must bring the rest. Changing either list above
  // can break this.
  ASSERT_GT(frames.size(), 3 * 256 * 1024u);
  ASSERT_TRUE(runtime_.run(a.link->write_all(frames)));
  // All of b's frames are read before c's, so those for c have to wait meanwhile. Only the order
  // within one node is checked, not the order between the two.
  for (auto [node, link] : {std::pair{1, &b}, std::pair{2, &c}}) {
    for (std::size_t i = 0; i < want[node].size(); ++i) {
      auto got = runtime_.run(relay::read_frame(*link->link, relay::kMaxPayload));
      ASSERT_TRUE(got) << node << " " << i << ": " << got.error().text();
      EXPECT_EQ(got->type, FrameType::kRecv);
      auto split = relay::split_packet(got->payload);
      ASSERT_TRUE(split);
      EXPECT_EQ(split->first, a_key.public_key());
      EXPECT_EQ(std::vector<std::uint8_t>(split->second.begin(), split->second.end()),
                want[node][i])
          << node << " " << i;
    }
  }
}

TEST_F(RelayServerTest, RefusesAClientThatCannotProveItsKey) {
  start();
  auto c = client();
  auto answer = runtime_.run(c.authenticate(SecretKey::generate(), true));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, FrameType::kRefused);
  EXPECT_EQ(std::string(answer->payload.begin(), answer->payload.end()), "authentication failed");
  // After the refusal the relay closes the link, so there is no further frame to read.
  EXPECT_FALSE(runtime_.run(relay::read_frame(*c.link, 1024)));
}

TEST_F(RelayServerTest, ClosesLinksThatBreakTheLimits) {
  ombrik::relay::RelayServerOptions options;
  options.max_clients = 2;
  // Short, because the silent client below waits it out in full.
  options.auth_timeout = std::chrono::milliseconds(200);
  start(options);

  // A frame over the size limit ends the link.
  auto big = client();
  ASSERT_TRUE(runtime_.run(big.authenticate(SecretKey::generate())));
  // A header alone, with the length bytes 0, 2, 0, 0 for 131072: the relay must refuse on the
  // announced length, without waiting for a payload.
  std::vector<std::uint8_t> header = {static_cast<std::uint8_t>(FrameType::kSend), 0, 2, 0, 0};
  ASSERT_TRUE(runtime_.run(big.link->write_all(header)));
  EXPECT_FALSE(runtime_.run(relay::read_frame(*big.link, relay::kMaxPayload)));

  // A client that never authenticates is dropped after the deadline.
  auto silent = client();
  EXPECT_TRUE(runtime_.run(relay::read_frame(*silent.link, 64)));  // the challenge
  // Waits until the relay drops the link, about 200 ms after it was made.
  EXPECT_FALSE(runtime_.run(relay::read_frame(*silent.link, 64)));

  // Past a client cap held by authenticated clients, connections are closed at once.
  auto one = client();
  // The two clients above no longer count against the cap of two: their failed reads showed that
  // the relay had ended both links.
  ASSERT_TRUE(runtime_.run(one.authenticate(SecretKey::generate())));
  auto two = client();
  ASSERT_TRUE(runtime_.run(two.authenticate(SecretKey::generate())));
  auto three = client();
  // Not even a challenge comes.
  EXPECT_FALSE(runtime_.run(relay::read_frame(*three.link, 64)));
}

TEST(RelayTls, EndpointsMeetThroughAnHttpsRelay) {
  // The process id keeps runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("p2p-tls-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // Made for the host that the relay's URL names, which the clients check the certificate against.
  auto pem = detail::make_self_signed_pem("127.0.0.1");
  ASSERT_TRUE(pem) << pem.error().text();
  // Each stream is a temporary, closed at the end of its statement, so both files are complete
  // before the server reads them.
  std::ofstream(dir / "cert.pem") << pem->certificate;
  std::ofstream(dir / "key.pem") << pem->key;

  testing::Runtime runtime;
  ombrik::relay::RelayServerOptions ro;
  ro.certificate_file = (dir / "cert.pem").string();
  ro.key_file = (dir / "key.pem").string();
  auto server = ombrik::relay::RelayServer::start(runtime.io.get_executor(), ro);
  ASSERT_TRUE(server) << server.error().text();
  auto url = *RelayUrl::parse((*server)->url());
  EXPECT_TRUE(url.tls());

  EndpointOptions options;
  options.bind_address = {asio::ip::make_address("127.0.0.1"), 0};
  options.relays = {url};
  // The certificate is self-signed, so it serves as its own trust anchor.
  options.relay_trust_file = (dir / "cert.pem").string();
  auto a = *bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  auto b = *bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), options);
  auto router = testing::echo_router(b);
  ASSERT_TRUE(runtime.run(a->online()));
  ASSERT_TRUE(runtime.run(b->online()));
  // No direct addresses are given: the dial has only the relay to go through.
  NodeAddr via_relay{b->node_id(), url, {}};
  auto connection = runtime.run(a->connect(via_relay, testing::kEcho));
  ASSERT_TRUE(connection) << connection.error().text();
  // The lambda captures nothing and takes the connection by value, so the coroutine holds it for
  // as long as it runs; a capture would live in the temporary lambda instead.
  auto back = runtime.run([](ConnectionPtr c) -> Task<Result<std::vector<std::uint8_t>>> {
    auto s = co_await c->open_bi();
    if (!s)
      co_return std::unexpected(s.error());
    co_await s->send->write_all(testing::pattern(1000, 3));
    co_await s->send->finish();
    co_return co_await s->recv->read_to_end(2000);
  }(*connection));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, testing::pattern(1000, 3));

  // Without the trust anchor the relay's certificate is refused and the endpoint stays offline.
  EndpointOptions untrusting = options;
  untrusting.relay_trust_file.clear();
  auto c = *bind_endpoint(runtime.io.get_executor(), SecretKey::generate(), untrusting);
  // Opens a link by hand to get the reason for the refusal as text. A link that was made gives an
  // empty string, and the check below fails.
  auto probe = runtime.run([](asio::io_context& io, tcp::endpoint at) -> Task<std::string> {
    auto link = co_await connect_relay_link(
        io.get_executor(), *RelayUrl::parse(fmt::format("https://127.0.0.1:{}", at.port())), "");
    co_return link ? std::string() : link.error().text();
  }(runtime.io, (*server)->local_endpoint()));
  EXPECT_NE(probe.find("TLS handshake failed"), std::string::npos) << probe;

  // The router shuts down while the relay is still there; the server stops after the endpoints
  // closed here.
  runtime.run(router->shutdown());
  a->close();
  c->close();
  (*server)->stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ombrik::p2p
