/*
 * Runs a provider against a second peer and checks what a getter sees on the wire and what the
 * host is told. Most tests add data to the server, start serving, connect, and send hand-framed
 * requests through ask_raw, which collects the answer's bytes and the way the stream ended. The
 * host's log is the other half of the evidence: its entries are counted or compared in order.
 * Events may arrive after the answer, so tests poll for them with eventually. Tests that need
 * requests to overlap make the host hold its gets before they connect, and release them later.
 */
#include "ovra-blobs/provider/provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "ovra-blobs/provider/tests/transfer_fixture.hpp"
#include "platform/base/leb128.hpp"

namespace ovra_blobs::testing {
namespace {

using namespace std::chrono_literals;

// What a getter sees of one request written raw on a new stream: the bytes of the answer and,
// when the provider reset its side, the code.
struct Answer {
  std::vector<std::uint8_t> bytes;
  // Filled when a read fails, with whatever code the stream reports. It stays empty after a normal
  // end, and also when the stream could not be opened.
  std::optional<std::uint64_t> reset_code;
  bool ended = false;  // the provider finished its side
};

// Takes its arguments by value because some tests start it with co_spawn and go on, when
// temporaries of the call are already gone. Results of the writes are ignored, as a provider that
// refuses may cut them short; the read side tells the outcome.
Task<Answer> ask_raw(ConnectionPtr connection, std::vector<std::uint8_t> request) {
  Answer out;
  auto stream = co_await connection->open_bi();
  // EXPECT and not ASSERT, since ASSERT holds a plain return, which a coroutine does not allow.
  // Hence the separate check below.
  EXPECT_TRUE(stream.has_value());
  if (!stream)
    co_return out;
  (void)co_await stream->send->write_all(request);
  (void)co_await stream->send->finish();
  std::array<std::uint8_t, 16 * 1024> buffer;
  for (;;) {
    auto n = co_await stream->recv->read_some(buffer);
    if (!n) {
      out.reset_code = stream->recv->reset_code();
      break;
    }
    // A read of zero bytes is the provider's regular finish, unlike the failed read above.
    if (*n == 0) {
      out.ended = true;
      break;
    }
    out.bytes.insert(out.bytes.end(), buffer.begin(), buffer.begin() + *n);
  }
  co_return out;
}

// Builds the head of a push: type byte, length of the request as LEB128, then the request. The
// blob data is appended by the caller and is not part of the length.
std::vector<std::uint8_t> framed_push(const PushRequest& push) {
  auto body = encode_blob_get_request(TransferRequest(push));
  // The encoder's own first byte is dropped, because the type has to stand before the length. A
  // remaining body of 40 bytes becomes the type, 0x28 and those 40 bytes.
  body.erase(body.begin());
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(RequestType::Push)};
  ombrik::leb128::write_u64(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Waits up to 10 s for `done`.
template <class F>
bool eventually(F done) {
  // 1000 rounds of 10 ms, and one more look after the last sleep. The sleep blocks the test's
  // thread, so what it waits for must run on another one.
  for (int i = 0; i < 1000; ++i) {
    if (done())
      return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// The order of the members matters: the directory is made before the two peers that live in it and
// destroyed after them.
class ProviderTest : public ::testing::Test {
 protected:
  TempDir dir;
  Peer server{dir.path() / "server"};
  Peer client{dir.path() / "client"};
  // Six full groups of 16 KiB, 98,304 bytes, and a last one of 1,696, so the tests also cover a
  // short final group.
  std::vector<std::uint8_t> data = make_data(100'000, 7);
};

TEST_F(ProviderTest, EngineMaskServesOnlyGets) {
  const Hash hash = server.add(data);
  server.serve();
  auto connection = client.connect(server);
  const auto all = ChunkRangesSeq::from_single(ChunkRanges::all());
  struct Case {
    const char* name;
    std::vector<std::uint8_t> request;
  };
  const Case refused[] = {
      {"get-many", encode_blob_get_request(GetManyRequest{{hash}, all})},
      {"push", framed_push(PushRequest{hash, all})},
      {"observe", encode_blob_get_request(TransferObserveRequest{hash, ChunkRanges::all()})},
  };
  // All go over one connection, which the get below uses again: a refused request must cost only
  // its own stream.
  for (const auto& c : refused) {
    auto answer = run(ask_raw(connection, c.request));
    EXPECT_TRUE(answer.bytes.empty()) << c.name;
    EXPECT_EQ(answer.reset_code, std::optional<std::uint64_t>(1)) << c.name;
  }
  // None of them reached the host; the get that follows does.
  auto get = run(ask_raw(connection, encode_blob_get_request(GetRequest::blob(hash))));
  EXPECT_TRUE(get.ended);
  EXPECT_EQ(get.bytes, encode(data, ChunkRanges::all()).bytes);
  EXPECT_EQ(server.host().count("get"), 1u);
  EXPECT_EQ(server.host().count("message"), 0u);
}

// Among the inputs are an empty request and a get that breaks off two bytes after its type. The
// connection has to stay usable, as each input is sent over the same one.
TEST_F(ProviderTest, UnreadableRequestsGetNoBytesAndNoEvent) {
  server.add(data);
  server.serve();
  auto connection = client.connect(server);
  const std::vector<std::vector<std::uint8_t>> requests = {
      {0x02}, {0x0A, 0x00}, {0x80, 0x00}, {}, {0x00, 0x01, 0x02}};
  for (const auto& request : requests) {
    auto answer = run(ask_raw(connection, request));
    EXPECT_TRUE(answer.bytes.empty());
    // Code 1 is what a refused permission gives in the other tests, and an unreadable request must
    // not look like one. No reset at all would pass here too.
    EXPECT_NE(answer.reset_code, std::optional<std::uint64_t>(1));
  }
  // The log holds the connection alone, so no request got as far as the host.
  EXPECT_EQ(server.host().log(), std::vector<std::string>{"connected"});
}

TEST_F(ProviderTest, RefusedConnectionsAreClosedWithTheRefusal) {
  struct Case {
    events::EventRefusal refusal;
    std::uint64_t code;
    std::string reason;
  };
  for (const auto& c : {Case{events::EventRefusal::Permission, 1, "permission"},
                        Case{events::EventRefusal::Limit, 2, "limit"}}) {
    TempDir other;
    // Each case needs its own server, as the refusal is fixed when serving starts.
    Peer refusing(other.path() / "s");
    // The callback refuses the connection query and leaves every other message undecided. It holds
    // `c` by reference, which works because the server is gone before the loop moves on.
    refusing.serve(engine_mask(), [&](const events::ProviderMessage& m) {
      return std::holds_alternative<events::ConnectedQuery>(m) ? std::optional(c.refusal)
                                                               : std::nullopt;
    });
    auto connection = client.connect(refusing);
    // Waits for the close itself, so no polling is needed before the code and the reason are
    // compared.
    auto reason = run(connection->closed());
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->kind, ombrik::p2p::CloseReason::Kind::kApplication);
    EXPECT_EQ(reason->code, c.code);
    EXPECT_EQ(reason->reason, c.reason);
    // A refused connection is never announced as closed.
    EXPECT_EQ(refusing.host().log(), std::vector<std::string>{"connected"});
  }
}

TEST_F(ProviderTest, AdmittedGetReportsItsTransfer) {
  const Hash hash = server.add(data);
  server.serve();
  auto connection = client.connect(server);
  auto answer = run(ask_raw(connection, encode_blob_get_request(GetRequest::blob(hash))));
  ASSERT_TRUE(answer.ended);
  // Rounds up to whole groups of 16 KiB: (100,000 + 16,383) / 16,384 gives 7. A binary tree over 7
  // groups has 6 parents of 64 bytes, so with the 8-byte size the overhead is 392.
  const std::uint64_t groups = (data.size() + 16383) / 16384;
  const std::uint64_t overhead = 8 + 64 * (groups - 1);
  // The getter can see the end of the stream before the host has logged the completion.
  ASSERT_TRUE(eventually([&] { return server.host().count("completed") == 1; }));
  auto log = server.host().log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], "get 0");
  EXPECT_EQ(log[2], fmt::format("started 0 {}", data.size()));
  EXPECT_EQ(log.back(), fmt::format("completed {} {}", data.size(), overhead));
  std::uint64_t last = 0;
  // The entries between the start and the completion must all be progress. Each names a higher end
  // than the one before, and the last must reach 100,000, so a repeated or missing report fails
  // the test.
  for (std::size_t i = 3; i + 1 < log.size(); ++i) {
    std::uint64_t end = 0;
    ASSERT_EQ(std::sscanf(log[i].c_str(), "progress %lu", &end), 1) << log[i];
    EXPECT_GT(end, last);
    last = end;
  }
  EXPECT_EQ(last, data.size());
}

// The callback refuses the get query only, so the connection is admitted and the reset belongs to
// the request.
TEST_F(ProviderTest, RefusedGetIsResetAndNeverStarted) {
  const Hash hash = server.add(data);
  server.serve(engine_mask(), [](const events::ProviderMessage& m) {
    return std::holds_alternative<events::GetQuery>(m)
               ? std::optional(events::EventRefusal::Permission)
               : std::nullopt;
  });
  auto connection = client.connect(server);
  auto answer = run(ask_raw(connection, encode_blob_get_request(GetRequest::blob(hash))));
  EXPECT_TRUE(answer.bytes.empty());
  EXPECT_EQ(answer.reset_code, std::optional<std::uint64_t>(1));
  EXPECT_EQ(server.host().count("started"), 0u);
}

// The server has been given no blob. The getter sees code 3, different from the 1 and 2 of
// refusals, and the host hears of an abort.
TEST_F(ProviderTest, MissingBlobAbortsTheTransfer) {
  server.serve();
  auto connection = client.connect(server);
  auto answer = run(ask_raw(
      connection, encode_blob_get_request(GetRequest::blob(Hash::of(std::string_view("absent"))))));
  EXPECT_EQ(answer.reset_code, std::optional<std::uint64_t>(3));
  EXPECT_TRUE(eventually([&] { return server.host().count("aborted") == 1; }));
}

TEST_F(ProviderTest, ConnectionServesAtMostItsLimitOfStreamsAtOnce) {
  const Hash hash = server.add(data);
  server.serve(engine_mask(), {}, provider::ProviderOptions{.max_streams = 2});
  // Set before the first request, so that admitted gets stay open and keep their streams occupied.
  server.host().hold_gets();
  auto connection = client.connect(server);
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 3; ++i) {
    // Started side by side, because run() would wait for the first answer, which cannot come while
    // its get is held.
    answers.push_back(boost::asio::co_spawn(
        runtime().executor(), ask_raw(connection, encode_blob_get_request(GetRequest::blob(hash))),
        boost::asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return server.host().count("get") == 2; }));
  // That something does not happen cannot be polled for, so the third get is given some time to
  // show up wrongly.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.host().count("get"), 2u) << "a third stream was taken while two were served";
  server.host().release();
  // The third stream is taken once the first two are done. Its get is held in turn, which is why a
  // second release follows.
  ASSERT_TRUE(eventually([&] { return server.host().count("get") == 3; }));
  server.host().release();
  for (auto& answer : answers)
    EXPECT_TRUE(answer.get().ended);
}

// A get whose RangeSpecSeq holds `pairs` pairs, alternating every chunk and nothing blob by blob:
// pairs + (pairs + 1) / 2 range values.
std::vector<std::uint8_t> get_of_many_pairs(const Hash& hash, std::uint64_t pairs) {
  std::vector<std::uint8_t> out;
  // Room for the type, the hash, a LEB128 number of at most 10 bytes and up to 3 bytes for each
  // pair.
  out.reserve(1 + Hash::kSize + 10 + 3 * pairs);
  out.push_back(0x00);
  for (std::uint8_t byte : hash.bytes())
    out.push_back(byte);
  // Writes the number of pairs as LEB128, seven bits at a time with the lowest first. 16,000 is
  // 125 * 128, so it becomes 0x80 0x7D.
  for (std::uint64_t v = pairs;; v >>= 7) {
    out.push_back(static_cast<std::uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0)));
    if (v < 0x80)
      break;
  }
  // The first byte of a pair is 0 for the first and 1 for each later one. Even pairs go on with 1
  // 0 and odd ones with 0 alone: three pairs give 00 01 00, 01 00, 01 01 00, which count as 3 + 2
  // = 5 values.
  for (std::uint64_t i = 0; i < pairs; ++i) {
    out.push_back(i == 0 ? 0x00 : 0x01);
    if (i % 2 == 0)
      out.push_back(0x01);
    out.push_back(0x00);
  }
  return out;
}

// The requests of one connection hold at most kMaxConnectionRangeValues range values together
// while they are served: a third large get while two are held is refused with the limit code and
// never reaches the host; once they ended, the same get is taken again.
TEST_F(ProviderTest, RangesOfAConnectionAreBoundedTogether) {
  const Hash hash = server.add(data);
  server.serve();
  server.host().hold_gets();
  auto connection = client.connect(server);
  const std::uint64_t pairs = 16'000;  // 24,000 values: two fit, three do not
  // These two checks guard the premise: one request must be allowed by itself, and three, 72,000
  // values, must be too many. If the limits change, the test stops here and not at a puzzling
  // reset code.
  ASSERT_LE(pairs + (pairs + 1) / 2, kMaxRangeValues);
  ASSERT_GT(3 * (pairs + (pairs + 1) / 2), kMaxConnectionRangeValues);
  std::vector<std::future<Answer>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(boost::asio::co_spawn(runtime().executor(),
                                         ask_raw(connection, get_of_many_pairs(hash, pairs)),
                                         boost::asio::use_future));
  }
  // Both gets must have reached the host before the third is sent, or they might not yet count
  // against the limit.
  ASSERT_TRUE(eventually([&] { return server.host().count("get") == 2; }));
  auto refused = run(ask_raw(connection, get_of_many_pairs(hash, pairs)));
  EXPECT_EQ(refused.reset_code, std::optional<std::uint64_t>(2));
  EXPECT_EQ(server.host().count("get"), 2u);
  server.host().release();
  // Waits until both held requests have ended; only then can the same get be expected to fit
  // again.
  for (auto& answer : held)
    (void)answer.get();
  // Not through run(), since this get is held as well and would block the thread that has to
  // release it.
  auto again = boost::asio::co_spawn(runtime().executor(),
                                     ask_raw(connection, get_of_many_pairs(hash, pairs)),
                                     boost::asio::use_future);
  EXPECT_TRUE(eventually([&] { return server.host().count("get") == 3; }));
  server.host().release();
  (void)again.get();
}

TEST_F(ProviderTest, OpenMaskServesGetManyPushAndObserve) {
  const auto other = make_data(40'000, 9);
  const Hash a = server.add(data, "a");
  const Hash b = server.add(other, "b");
  // Starts from the mask that refuses these three kinds and opens each of them.
  events::EventMask open = engine_mask();
  open.get_many = events::RequestEventMode::Notify;
  open.push = events::RequestEventMode::Intercept;
  open.observe = events::ObserveEventMode::Notify;
  server.serve(open);
  auto connection = client.connect(server);

  // Get-many: blob 1 has no ranges and is left out.
  const ChunkRanges pieces[] = {ChunkRanges::all(), ChunkRanges(), ChunkRanges::all()};
  auto many = run(ask_raw(connection, encode_blob_get_request(GetManyRequest{
                                          {a, b, b}, ChunkRangesSeq::from_ranges(pieces)})));
  // The blobs of a get-many follow each other directly, each with its own size in front and
  // nothing between them.
  auto expected = encode(data, ChunkRanges::all()).bytes;
  auto second = encode(other, ChunkRanges::all()).bytes;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_TRUE(many.ended);
  EXPECT_EQ(many.bytes, expected);

  // Observe: the first message is the whole bitfield.
  auto observe = run([&]() -> Task<std::vector<std::uint8_t>> {
    auto stream = co_await connection->open_bi();
    auto request = encode_blob_get_request(TransferObserveRequest{a, ChunkRanges::all()});
    (void)co_await stream->send->write_all(request);
    (void)co_await stream->send->finish();
    // An observe stream stays open for later changes, so reading to its end would not return. The
    // test reads exactly the length of the expected message and then stops the stream, which ends
    // the observation.
    const auto want = encode_observe_message(Bitfield::complete(data.size()));
    std::vector<std::uint8_t> got(want.size());
    auto read = co_await stream->recv->read_exact(got);
    EXPECT_TRUE(read.has_value());
    stream->recv->stop(0);
    co_return got;
  }());
  EXPECT_EQ(observe, encode_observe_message(Bitfield::complete(data.size())));

  // Push: a blob the server lacks arrives verified and complete.
  const auto pushed = make_data(70'000, 11);
  const Hash p = Hash::of(std::span<const std::uint8_t>(pushed));
  // The encoded blob comes right after the framed request on the same stream. A push is answered
  // with no bytes, only with the end of the stream, so the result is checked in the server's
  // store.
  auto request = framed_push(PushRequest{p, ChunkRangesSeq::from_single(ChunkRanges::all())});
  auto body = encode(pushed, ChunkRanges::all()).bytes;
  request.insert(request.end(), body.begin(), body.end());
  auto push = run(ask_raw(connection, request));
  EXPECT_TRUE(push.ended);
  EXPECT_TRUE(push.bytes.empty());
  EXPECT_EQ(server.bitfield(p), Bitfield::complete(pushed.size()));
  EXPECT_EQ(server.exported(p), pushed);
}

// The counterpart of the push above, with the mode None in place of Intercept: the data is sent
// along, yet the request is reset with code 1 and the store has nothing of the blob.
TEST_F(ProviderTest, PushWithoutAHostDecisionIsRefused) {
  events::EventMask mask = engine_mask();
  mask.push = events::RequestEventMode::None;
  server.serve(mask);
  auto connection = client.connect(server);
  const auto pushed = make_data(5'000, 3);
  const Hash p = Hash::of(std::span<const std::uint8_t>(pushed));
  auto request = framed_push(PushRequest{p, ChunkRangesSeq::from_single(ChunkRanges::all())});
  auto body = encode(pushed, ChunkRanges::all()).bytes;
  request.insert(request.end(), body.begin(), body.end());
  auto push = run(ask_raw(connection, request));
  EXPECT_EQ(push.reset_code, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(server.bitfield(p).is_empty());
}

// Pins both forms of the mask, so that a changed value or name shows up here. The default mask
// differs from engine_mask() in the second byte alone, 2 in place of 4.
TEST(ProviderEvents, MaskBytesAndDebugForm) {
  const auto mask = engine_mask();
  EXPECT_EQ(mask.to_bytes(), (std::array<std::uint8_t, 6>{2, 4, 5, 5, 3, 0}));
  EXPECT_EQ(mask.debug(),
            "EventMask { connected: Intercept, get: InterceptLog, get_many: Disabled, push: "
            "Disabled, observe: Disabled, throttle: None }");
  EXPECT_EQ(events::EventMask{}.to_bytes(), (std::array<std::uint8_t, 6>{2, 2, 5, 5, 3, 0}));
}

}  // namespace
}  // namespace ovra_blobs::testing
