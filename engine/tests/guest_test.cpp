// The requesting side against a scripted serving side on the in-memory endpoint double.
#include "engine/guest.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "engine/host.hpp"
#include "engine/tests/host_fixture.hpp"
#include "platform/async/runtime.hpp"
#include "platform/blake3/blake3.hpp"
#include "proto/frame.hpp"

namespace ombrik::engine {
namespace {

using namespace std::chrono_literals;
using proto::Request;
using proto::Response;
using testing::run;

// Stands for "no bytes after the message". It is a named object because answer takes a span, and
// that span must point at storage that lives until the coroutine is done.
const std::vector<std::uint8_t> kNoTail;

// Answers each stream with `script(request, stream, connection)`.
using Script =
    std::function<async::Task<>(Request, p2p::BiStream&, const p2p::ConnectionPtr& connection)>;

// Each test that calls serve gets one connection whose streams are answered by its script. The
// serving task and the test share script_ and serving_: the task holds raw pointers to both, so
// neither may go away before it ends.
class Guest : public ::testing::Test {
 protected:
  // Both endpoints are bound to the same in-memory network, which lets the client find the server
  // by its identity. The server has to accept the family protocol before guest_connect_member can
  // reach it.
  void SetUp() override {
    server_ = transport_.bind(p2p::SecretKey::generate());
    client_ = transport_.bind(p2p::SecretKey::generate());
    server_->set_alpns({std::string(kFamilyAlpn)});
  }
  // Closing the endpoints comes first, because that makes the pending accept or accept_bi fail and
  // so ends accept_loop. In a test that calls no serve, serving_ is still false and the wait
  // returns at once.
  void TearDown() override {
    server_->close();
    client_->close();
    // The serving task ends with the endpoint; it must not outlive the test.
    EXPECT_TRUE(testing::eventually([&] { return !serving_; }));
  }

  // Starts serving with `script` and connects to it.
  p2p::ConnectionPtr serve(Script script) {
    // The script is stored in the fixture since the loop keeps a pointer to it, and a coroutine
    // lambda reads its captures from this stored object each time it resumes.
    script_ = std::move(script);
    // Set before the spawn. The other way round, a task that ended quickly would clear the flag
    // first, and TearDown would then wait for a change that had already happened.
    serving_ = true;
    testing::runtime().spawn(accept_loop(server_, &script_, &serving_));
    auto connection = run(guest_connect_member(client_, server_->node_id().to_string(), {}));
    EXPECT_TRUE(connection.has_value()) << connection.error().text();
    return *connection;
  }

  // Handles one connection, and its streams one after another: the next stream is taken up after
  // the script has finished with the current one. The endpoint is passed by value so that the
  // coroutine frame shares its ownership.
  static async::Task<> accept_loop(p2p::EndpointPtr endpoint, const Script* script,
                                   std::atomic<bool>* serving) {
    // The destructor clears the flag on every way out, the early co_returns included, so that
    // TearDown need not know which step failed.
    struct Done {
      std::atomic<bool>* flag;
      ~Done() { *flag = false; }
    } done{serving};
    auto incoming = co_await endpoint->accept();
    if (!incoming)
      co_return;
    auto connection = co_await (*incoming)->handshake();
    if (!connection)
      co_return;
    for (;;) {
      auto stream = co_await (*connection)->accept_bi();
      if (!stream)
        co_return;
      auto request = co_await proto::read_message<Request>(*stream->recv);
      if (!request)
        co_return;
      // The script gets the stream and the connection by reference. Both are locals of this frame
      // and outlive the awaited task; running the task detached would leave it with dangling
      // references.
      auto task = (*script)(std::move(*request), *stream, *connection);
      co_await std::move(task);
    }
  }

  // Callers build `response` and `tail` before the co_await (see engine/session.cpp).
  static async::Task<> answer(p2p::BiStream& stream, const Response& response,
                              std::span<const std::uint8_t> tail) {
    (void)co_await proto::write_message(*stream.send, response);
    // An empty tail is not written at all. finish still follows, since it is what tells the guest
    // that no more bytes will come.
    if (!tail.empty())
      (void)co_await stream.send->write_all(tail);
    (void)co_await stream.send->finish();
  }

  testing::MemoryTransport transport_;
  p2p::EndpointPtr server_, client_;
  Script script_;
  // Atomic because the serving task clears it on the runtime while the test thread polls it.
  std::atomic<bool> serving_{false};
};

// Two ways to fail before any stream exists: a well-formed identity that nobody has bound on this
// network, and a text that is no identity at all.
TEST_F(Guest, ConnectFailures) {
  auto nobody = p2p::SecretKey::generate().public_key().to_string();
  auto unreachable = run(guest_connect_member(client_, nobody, {}));
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().message(),
            "computer unreachable (is it switched on and connected?)");
  // Both arguments are bad here, and the expected message shows that the identity is the one
  // reported.
  auto bad = run(guest_connect_member(client_, "xyz", {"also bad"}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid member identity");
}

// The script picks its answer by the kind of request, so that each of the three guest calls gets
// one it cannot use. All three run over the same connection: a refused answer on one stream leaves
// the others usable.
TEST_F(Guest, AnswersOfTheWrongKindAndErrors) {
  auto connection =
      serve([](Request request, p2p::BiStream& stream, const p2p::ConnectionPtr&) -> async::Task<> {
        if (std::holds_alternative<Request::ListShares>(request.body)) {
          {
            // The kind alone makes this answer wrong. Its length of 5 comes back in the error text
            // as "len: 5", although no data follows.
            const Response r(Response::Data{5});
            co_await answer(stream, r, kNoTail);
          }
        } else if (std::holds_alternative<Request::Chat>(request.body)) {
          {
            const Response r(Response::Error{"not a member of this group"});
            co_await answer(stream, r, kNoTail);
          }
        } else {
          {
            const Response r(Response::Shares{{{"id", "Docs"}}});
            co_await answer(stream, r, kNoTail);
          }
        }
      });
  auto shares = run(guest_list_shares(connection));
  ASSERT_FALSE(shares.has_value());
  EXPECT_EQ(shares.error().text(), "unexpected response: Data { len: 5 }");
  auto chat = run(guest_send_chat(connection, Request::Chat{1, "G", false, "hi", 2}));
  ASSERT_FALSE(chat.has_value());
  // The host's own text reaches the caller as it is, without the "unexpected response" put before
  // answers of the wrong kind.
  EXPECT_EQ(chat.error().text(), "not a member of this group");
  auto blob = run(guest_get_blob(connection, std::nullopt, "s/f", 1, 2));
  ASSERT_FALSE(blob.has_value());
  // Compares the beginning alone, so the way the list of shares is printed after it can change
  // freely.
  EXPECT_TRUE(blob.error().text().starts_with("unexpected response: Shares"))
      << blob.error().text();
}

// The script looks at mode once per stream and the test changes it between calls, so one
// connection serves every case in turn.
TEST_F(Guest, IndexIsCheckedAgainstItsHashAndSize) {
  std::vector<proto::Entry> entries = {{"a.txt", false, {3, 4}}, {"dir", true, {0, 0}}};
  auto bytes = proto::encode_entry_list(entries);
  // Taken over the very bytes that are sent, since the guest checks the encoded form it receives
  // and not the decoded entries.
  auto hash = blake3::hash(bytes);
  enum Mode { kGood, kTooLarge, kTruncated, kCorrupt, kUnchanged };
  Mode mode = kGood;
  auto connection =
      serve([&](Request, p2p::BiStream& stream, const p2p::ConnectionPtr&) -> async::Task<> {
        switch (mode) {
          case kGood: {
            const Response r(Response::Index{hash, bytes.size(), true});
            co_await answer(stream, r, bytes);
          } break;
          case kTooLarge: {
            // One past the limit, with no bytes behind it. The guest must refuse on the announced
            // size: had it tried to read, the error would be "truncated index" instead.
            const Response r(Response::Index{hash, kMaxIndexSize + 1, true});
            co_await answer(stream, r, kNoTail);
          } break;
          case kTruncated: {
            // Three bytes of the announced size, then a normal end of stream. The vector is
            // declared outside the inner block because answer refers to it through a span while it
            // runs.
            std::vector<std::uint8_t> half(bytes.begin(), bytes.begin() + 3);
            {
              const Response r(Response::Index{hash, bytes.size(), true});
              co_await answer(stream, r, half);
            }
            break;
          }
          case kCorrupt: {
            auto damaged = bytes;
            // Flips a single bit and keeps the length, so that the hash is the one check that can
            // notice. The change is made on a copy because bytes serves the other modes too.
            damaged[1] ^= 1;
            {
              const Response r(Response::Index{hash, bytes.size(), false});
              co_await answer(stream, r, damaged);
            }
            break;
          }
          case kUnchanged: {
            const Response r(Response::Unchanged{});
            co_await answer(stream, r, kNoTail);
          } break;
        }
      });
  auto index = run(guest_get_index(connection, "share", std::nullopt));
  ASSERT_TRUE(index.has_value()) << index.error().text();
  ASSERT_TRUE(index->has_value());
  EXPECT_EQ((*index)->entries, entries);
  EXPECT_TRUE((*index)->complete);

  const std::pair<Mode, std::string> failures[] = {{kTooLarge, "index too large"},
                                                   {kTruncated, "truncated index"},
                                                   {kCorrupt, "corrupted index"}};
  for (const auto& [m, text] : failures) {
    mode = m;
    auto failed = run(guest_get_index(connection, "share", std::nullopt));
    ASSERT_FALSE(failed.has_value()) << text;
    EXPECT_EQ(failed.error().text(), text);
  }
  mode = kUnchanged;
  // Passing the known hash makes an "unchanged" answer meaningful. The result then has three
  // outcomes: an error, a value holding an index, or, as here, a value holding nothing.
  auto same = run(guest_get_index(connection, "share", hash));
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());
}

// Every Read gets an answer whose announced length, actual length or ending depends on mode. The
// lengths asked for are recorded, which also shows how the guest splits a download.
TEST_F(Guest, DownloadRefusesShortOrMiscountedData) {
  enum Mode { kHalf, kMiscounted, kReset, kOverlong, kExact };
  Mode mode = kHalf;
  std::vector<std::uint64_t> asked;
  auto connection = serve(
      [&](Request request, p2p::BiStream& stream, const p2p::ConnectionPtr&) -> async::Task<> {
        auto& read = std::get<Request::Read>(request.body);
        asked.push_back(*read.len);
        std::uint64_t len = *read.len;
        if (mode == kMiscounted)
          len -= 1;
        // For a Read of 1000 bytes, kHalf announces 1000 and sends 500, kMiscounted announces and
        // sends 999, and kOverlong announces 1000 and sends 1010.
        std::vector<std::uint8_t> tail(mode == kHalf ? len / 2 : len, 'x');
        if (mode == kOverlong)
          tail.resize(len + 10, 'y');
        if (mode == kReset) {
          // Every byte, then the reset of a host that saw the file change meanwhile.
          const Response r(Response::Data{len});
          (void)co_await proto::write_message(*stream.send, r);
          (void)co_await stream.send->write_all(tail);
          // A reset in place of finish: the byte count is right, so the way the stream ends is all
          // that tells the guest not to count the data as done.
          stream.send->reset(1);
          co_return;
        }
        {
          const Response r(Response::Data{len});
          co_await answer(stream, r, tail);
        }
      });
  testing::RecordingSink sink;
  // The numbers are the file's size, its modification time and the offset to start from.
  auto half = run(guest_download(connection, "f", 1000, 7, 0, sink, {}, {}));
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().text(), "transfer interrupted by the host (500/1000 bytes)");

  mode = kMiscounted;
  auto miscounted = run(guest_download(connection, "f", 1000, 7, 0, sink, {}, {}));
  ASSERT_FALSE(miscounted.has_value());
  EXPECT_EQ(miscounted.error().text(),
            "unexpected data length (999 bytes announced, 1000 asked for)");

  mode = kReset;
  // A sink of its own, so that its chunks tell about this transfer alone.
  testing::RecordingSink reset_sink;
  auto reset = run(guest_download(connection, "f", 1000, 7, 0, reset_sink, {}, {}));
  EXPECT_FALSE(reset.has_value());
  EXPECT_TRUE(reset_sink.chunks.empty());  // nothing flushed as done

  // Bytes past the announced count, even in the same read as the last announced ones.
  mode = kOverlong;
  testing::RecordingSink overlong_sink;
  auto overlong = run(guest_download(connection, "f", 1000, 7, 0, overlong_sink, {}, {}));
  ASSERT_FALSE(overlong.has_value());
  EXPECT_EQ(overlong.error().text(), "the host sent more bytes than it announced");
  EXPECT_TRUE(overlong_sink.chunks.empty());

  // A cancelled download asks nothing more; a download already complete asks nothing at all.
  mode = kExact;
  // Emptied here so that the check further down proves that neither of the next two downloads sent
  // a Read.
  asked.clear();
  auto cancelled = run(guest_download(connection, "f", 1000, 7, 0, sink, {},
                                      [] { return Result<>(fail("cancelled by the user")); }));
  EXPECT_EQ(cancelled.error().text(), "cancelled by the user");
  testing::RecordingSink done;
  EXPECT_TRUE(run(guest_download(connection, "f", 1000, 7, 1000, done, {}, {})).has_value());
  EXPECT_TRUE(asked.empty());
  // A download that starts at its end still flushes once, with no bytes pending, which the sink
  // records as a 0.
  EXPECT_EQ(done.chunks, std::vector<std::uint64_t>{0});

  auto resumed =
      run(guest_download(connection, "f", 9 * 1024 * 1024, 7, 1024 * 1024, done, {}, {}));
  ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
  // From 1 MiB to 9 MiB there are 8 MiB left, asked for as two Reads of 4 MiB (4u << 20 is
  // 4194304).
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{4u << 20, 4u << 20}));
}

// A close with code 403 reads as "access revoked by the owner", whatever its reason; an Error
// answer keeps its text even when the connection closes right after it.
TEST_F(Guest, AccessRevokedByTheOwner) {
  int streams = 0;
  auto connection =
      serve([&](Request, p2p::BiStream& stream, const p2p::ConnectionPtr& conn) -> async::Task<> {
        // The first stream gets its error answer and then the connection is closed under it. The
        // serving loop ends by itself, as its next accept_bi fails.
        if (++streams == 1) {
          {
            const Response r(Response::Error{"share not visible to the family"});
            co_await answer(stream, r, kNoTail);
          }
          conn->close(kAccessRevokedCode, "family access revoked");
        }
      });
  auto first = run(guest_list_shares(connection));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().text(), "share not visible to the family");
  // The close takes a moment to reach the guest. Without this wait the second request could start
  // on a connection that still looks open.
  ASSERT_TRUE(testing::eventually([&] { return connection_closed(*connection); }));
  auto next = run(guest_list_shares(connection));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().text(), "access revoked by the owner");

  p2p::CloseReason other{p2p::CloseReason::Kind::kApplication, 0, "bye"};
  EXPECT_EQ(close_reason_text(other), other.text());
  // The code counts only together with an application close: the same 403 on a timeout must not
  // read as a revocation.
  p2p::CloseReason local{p2p::CloseReason::Kind::kTimedOut, 403, ""};
  EXPECT_NE(close_reason_text(local), "access revoked by the owner");
}

}  // namespace
}  // namespace ombrik::engine
