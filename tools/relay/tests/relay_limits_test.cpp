// The relay program under clients that never finish connecting: each is closed once the
// authentication limit has passed, whatever stage it stopped at, and gives its place back;
// half-open connections never keep an honest client out.
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/async/time.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/relay_protocol.hpp"
#include "platform/p2p/testing/handlers.hpp"
#include "platform/p2p/testing/runtime.hpp"

extern char** environ;

namespace ombrik::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using async::Task;
using p2p::SecretKey;
using p2p::relay::FrameType;

// The relay program, started with `args`, stopped on destruction.
class RelayProcess {
 public:
  explicit RelayProcess(std::vector<std::string> args) {
    args.insert(args.begin(), RELAY_PROGRAM);
    int fds[2];
    if (pipe(fds) != 0)
      std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = UniqueFd(fds[0]);
    auto banner = line();
    auto at = banner.find("://");
    if (banner.rfind("relay listening on ", 0) == 0 && at != std::string::npos) {
      url = banner.substr(std::string_view("relay listening on ").size());
      port = static_cast<unsigned short>(std::stoi(banner.substr(banner.rfind(':') + 1)));
    }
  }
  ~RelayProcess() {
    if (pid_ <= 0)
      return;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }

  std::string url;
  unsigned short port = 0;

 private:
  // A line of the relay's output, or "" when none comes within 30 s.
  std::string line() {
    std::string text;
    for (;;) {
      pollfd p{out_.get(), POLLIN, 0};
      char c;
      if (poll(&p, 1, 30'000) <= 0 || read(out_.get(), &c, 1) != 1)
        return "";
      if (c == '\n')
        return text;
      text.push_back(c);
    }
  }

  pid_t pid_ = -1;
  UniqueFd out_;
};

// A certificate for 127.0.0.1 and its key, in a folder removed at the end. One for the whole
// program: relay links keep the trust anchors of a file once loaded.
struct Certificate {
  Certificate() {
    dir = std::filesystem::temp_directory_path() / fmt::format("relay-limits-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto pem = p2p::detail::make_self_signed_pem("127.0.0.1");
    if (!pem)
      std::abort();
    std::ofstream(dir / "cert.pem") << pem->certificate;
    std::ofstream(dir / "key.pem") << pem->key;
  }
  ~Certificate() { std::filesystem::remove_all(dir); }
  std::string cert() const { return (dir / "cert.pem").string(); }
  std::string key() const { return (dir / "key.pem").string(); }

  std::filesystem::path dir;
};

const Certificate& certificate() {
  static const Certificate shared;
  return shared;
}

// --- Clients that misbehave, written with blocking sockets ---

UniqueFd connect_tcp(unsigned short port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    return UniqueFd();
  return fd;
}

bool send_bytes(int fd, std::span<const std::uint8_t> bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Waits up to `budget` for the relay to end the connection, without reading what it sent.
bool closed_within(int fd, std::chrono::milliseconds budget) {
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, static_cast<int>(budget.count())) <= 0)
    return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The first flight of a TLS client: the record holding its ClientHello.
std::vector<std::uint8_t> client_hello() {
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
  std::vector<std::uint8_t> out;
  gnutls_transport_set_ptr(session, &out);
  gnutls_transport_set_push_function(
      session, [](gnutls_transport_ptr_t p, const void* data, std::size_t size) -> ssize_t {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        static_cast<std::vector<std::uint8_t>*>(p)->insert(
            static_cast<std::vector<std::uint8_t>*>(p)->end(), bytes, bytes + size);
        return static_cast<ssize_t>(size);
      });
  gnutls_transport_set_pull_function(session,
                                     [](gnutls_transport_ptr_t, void*, std::size_t) -> ssize_t {
                                       errno = EAGAIN;
                                       return -1;
                                     });
  gnutls_transport_set_errno_function(session, [](gnutls_transport_ptr_t) { return EAGAIN; });
  gnutls_handshake(session);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(cred);
  return out;
}

// A kAuth frame header announcing the 96 bytes of a node id and a signature.
const std::vector<std::uint8_t> kAuthHeader = {2, 0, 0, 0, 96};

struct Mode {
  const char* name;
  bool tls;
};
void PrintTo(const Mode& mode, std::ostream* out) {
  *out << mode.name;
}

// What one misbehaving client does until the relay closes it: gets `fd` just connected and
// the relay's limit; returns whether the relay closed the connection within `budget`.
using Act = bool (*)(int fd, bool tls, std::chrono::milliseconds limit,
                     std::chrono::milliseconds budget);

bool act_silent(int fd, bool, std::chrono::milliseconds, std::chrono::milliseconds budget) {
  return closed_within(fd, budget);
}

// The start of a TLS record (type, version, a length of 256), then one byte of it.
bool act_half_record(int fd, bool, std::chrono::milliseconds, std::chrono::milliseconds budget) {
  const std::vector<std::uint8_t> half = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01};
  return send_bytes(fd, half) && closed_within(fd, budget);
}

// The first bytes the relay expects, one at a time, ten per limit: never a whole message.
bool act_trickle(int fd, bool tls, std::chrono::milliseconds limit,
                 std::chrono::milliseconds budget) {
  auto bytes = tls ? client_hello() : kAuthHeader;
  bytes.resize(bytes.size() + 1000);
  auto end = Clock::now() + budget;
  for (std::size_t i = 0; i < bytes.size() && Clock::now() < end; ++i) {
    if (!send_bytes(fd, std::span(bytes).subspan(i, 1)))
      return true;
    if (closed_within(fd, limit / 10))
      return true;
  }
  return false;
}

// Starts the handshake, then neither reads what the relay answers nor sends anything more.
bool act_stall(int fd, bool tls, std::chrono::milliseconds, std::chrono::milliseconds budget) {
  return send_bytes(fd, tls ? client_hello() : kAuthHeader) && closed_within(fd, budget);
}

// Finishes the TLS handshake and reads the challenge, then never authenticates.
bool act_no_auth(int fd, bool tls, std::chrono::milliseconds, std::chrono::milliseconds budget) {
  std::uint8_t challenge[p2p::relay::kHeaderSize + p2p::relay::kChallengeSize];
  if (!tls) {
    timeval t{static_cast<time_t>(budget.count() / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    if (::recv(fd, challenge, sizeof challenge, MSG_WAITALL) != sizeof challenge)
      return false;
    return closed_within(fd, budget);
  }
  gnutls_certificate_credentials_t cred;
  gnutls_certificate_allocate_credentials(&cred);
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, static_cast<unsigned>(budget.count()));
  gnutls_record_set_timeout(session, static_cast<unsigned>(budget.count()));
  bool ok = gnutls_handshake(session) == GNUTLS_E_SUCCESS;
  std::size_t got = 0;
  while (ok && got < sizeof challenge) {
    auto n = gnutls_record_recv(session, challenge + got, sizeof challenge - got);
    ok = n > 0;
    got += ok ? static_cast<std::size_t>(n) : 0;
  }
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(cred);
  return ok && challenge[0] == static_cast<std::uint8_t>(FrameType::kChallenge) &&
         closed_within(fd, budget);
}

// --- Honest clients, through the endpoint's own relay link ---

struct Honest {
  SecretKey key = SecretKey::generate();
  std::shared_ptr<p2p::Link> link;
};

// Connects and proves `key`; fails unless the relay answers kAccepted.
Task<Result<std::shared_ptr<p2p::Link>>> join_relay(std::string url, std::string trust,
                                                    SecretKey key) {
  auto parsed = p2p::RelayUrl::parse(url);
  if (!parsed)
    co_return std::unexpected(parsed.error());
  auto link = co_await p2p::connect_relay_link(co_await asio::this_coro::executor, *parsed, trust);
  if (!link)
    co_return std::unexpected(link.error());
  std::shared_ptr<p2p::Link> shared(std::move(*link));
  auto challenge = co_await p2p::relay::read_frame(*shared, 64);
  if (!challenge)
    co_return std::unexpected(challenge.error());
  auto sig = key.sign(p2p::relay::auth_message(challenge->payload));
  std::vector<std::uint8_t> auth(key.public_key().bytes().begin(), key.public_key().bytes().end());
  auth.insert(auth.end(), sig.begin(), sig.end());
  auto frame = p2p::relay::encode_frame(FrameType::kAuth, auth);
  auto sent = co_await shared->write_all(frame);
  if (!sent)
    co_return std::unexpected(sent.error());
  auto answer = co_await p2p::relay::read_frame(*shared, 1024);
  if (!answer)
    co_return std::unexpected(answer.error());
  if (answer->type != FrameType::kAccepted)
    co_return fail("not accepted");
  co_return shared;
}

// Sends a packet from `from` to `to` through the relay and reads it at `to`.
Task<Result<>> relay_packet(const Honest& from, const Honest& to, std::uint8_t seed) {
  auto packet = p2p::testing::pattern(1200, seed);
  auto frame = p2p::relay::encode_packet_frame(FrameType::kSend, to.key.public_key(), packet);
  auto sent = co_await from.link->write_all(frame);
  if (!sent)
    co_return sent;
  auto got = co_await p2p::relay::read_frame(*to.link, p2p::relay::kMaxPayload);
  if (!got)
    co_return std::unexpected(got.error());
  auto split = p2p::relay::split_packet(got->payload);
  if (got->type != FrameType::kRecv || !split || split->first != from.key.public_key() ||
      !std::ranges::equal(split->second, packet))
    co_return fail("wrong packet");
  co_return Result<>{};
}

// `task`, or a failure when it has not finished within 20 s: a relay that stops answering fails
// the test instead of hanging it.
template <class R>
Task<R> in_time(Task<R> task) {
  auto done = co_await async::timeout(20s, std::move(task));
  if (!done)
    co_return fail("no answer from the relay within 20 s");
  co_return std::move(*done);
}

Result<> join(p2p::testing::Runtime& runtime, const RelayProcess& relay, std::string trust,
              Honest& client) {
  auto link = runtime.run(in_time(join_relay(relay.url, std::move(trust), client.key)));
  if (!link)
    return std::unexpected(link.error());
  client.link = *link;
  return {};
}

Result<> relayed(p2p::testing::Runtime& runtime, const Honest& from, const Honest& to,
                 std::uint8_t seed) {
  return runtime.run(in_time(relay_packet(from, to, seed)));
}

class RelayLimitsTest : public ::testing::TestWithParam<Mode> {
 protected:
  std::unique_ptr<RelayProcess> start(std::vector<std::string> args) {
    args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    if (GetParam().tls)
      args.insert(args.end(),
                  {"--certificate", certificate().cert(), "--key", certificate().key()});
    auto relay = std::make_unique<RelayProcess>(args);
    EXPECT_NE(relay->port, 0) << "the relay did not start";
    return relay;
  }

  Result<> join(const RelayProcess& relay, Honest& client) {
    return relay::join(runtime_, relay, GetParam().tls ? certificate().cert() : "", client);
  }
  Result<> relayed(const Honest& from, const Honest& to, std::uint8_t seed) {
    return relay::relayed(runtime_, from, to, seed);
  }

  p2p::testing::Runtime runtime_;
};

// Every kind of slow client at once: each is closed when the limit is up (or at once, when
// what it sent is no relay frame), an honest pair relays all along, and afterwards every
// place of the client cap can be taken by an honest client again.
TEST_P(RelayLimitsTest, SlowClientsAreClosedAtTheLimitAndGiveTheirPlaceBack) {
  const auto limit = 3000ms;
  // Closing at once means well before the limit; at the limit, within this margin after it.
  const auto margin = 5000ms;
  const std::size_t max_clients = 24;
  auto relay = start({"--max-clients", std::to_string(max_clients), "--auth-timeout", "3"});
  ASSERT_NE(relay->port, 0);

  struct Case {
    const char* name;
    Act act;
    // Whether the relay waits for the limit, over plain TCP and over TLS; otherwise it ends
    // the client as soon as it reads what the client sent.
    bool waits_plain, waits_tls;
  };
  const Case cases[] = {
      {"silent", act_silent, true, true},
      {"half a TLS record", act_half_record, false, true},
      {"a byte at a time", act_trickle, true, true},
      {"stops reading in the handshake", act_stall, true, true},
      {"handshake done, no authentication", act_no_auth, true, true},
  };
  Honest a, b;
  ASSERT_TRUE(join(*relay, a));
  ASSERT_TRUE(join(*relay, b));

  struct Outcome {
    bool closed = false;
    Clock::duration took{};
  };
  std::vector<Outcome> outcomes(std::size(cases));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    threads.emplace_back([&, i] {
      auto fd = connect_tcp(relay->port);
      auto began = Clock::now();
      outcomes[i].closed =
          fd.valid() && cases[i].act(fd.get(), GetParam().tls, limit, limit + margin);
      outcomes[i].took = Clock::now() - began;
    });
  }
  // The honest pair keeps relaying while the slow clients hold their places.
  EXPECT_TRUE(relayed(a, b, 1));
  for (auto& t : threads)
    t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(outcomes[i].took);
    ASSERT_TRUE(outcomes[i].closed) << "still open after " << took.count() << " ms";
    if (GetParam().tls ? cases[i].waits_tls : cases[i].waits_plain) {
      EXPECT_GE(took, limit - 50ms);
      EXPECT_LE(took, limit + margin);
    } else {
      EXPECT_LT(took, limit / 2);
    }
  }
  EXPECT_TRUE(relayed(b, a, 2));

  // Every place is free again: honest clients fill the cap, and one more is turned away.
  std::vector<Honest> more(max_clients - 2);
  for (auto& c : more)
    ASSERT_TRUE(join(*relay, c)) << "place " << (&c - more.data()) + 3 << " of " << max_clients;
  Honest extra;
  EXPECT_FALSE(join(*relay, extra));
  EXPECT_TRUE(relayed(more.back(), a, 3));
}

// The client cap filled by half-open connections: the oldest go as newer ones arrive, long
// before the limit, and an honest client is let in and relays.
TEST_P(RelayLimitsTest, HalfOpenClientsNeverKeepAnHonestClientOut) {
  const std::size_t max_clients = 8;  // so at most 2 unauthenticated
  auto relay = start({"--max-clients", std::to_string(max_clients), "--auth-timeout", "60"});
  ASSERT_NE(relay->port, 0);
  const std::vector<std::uint8_t> half = {0x16, 0x03, 0x01, 0x01, 0x00, 0x01};
  std::vector<UniqueFd> half_open;
  for (std::size_t i = 0; i < max_clients; ++i) {
    half_open.push_back(connect_tcp(relay->port));
    ASSERT_TRUE(half_open.back().valid());
    if (GetParam().tls) {
      ASSERT_TRUE(send_bytes(half_open.back().get(), half));
    }
  }
  for (std::size_t i = 0; i + 2 < max_clients; ++i)
    EXPECT_TRUE(closed_within(half_open[i].get(), 10s)) << "connection " << i;
  EXPECT_FALSE(closed_within(half_open[max_clients - 2].get(), 0ms));
  EXPECT_FALSE(closed_within(half_open[max_clients - 1].get(), 0ms));

  Honest a, b;
  auto joined = join(*relay, a);
  ASSERT_TRUE(joined) << joined.error().text();
  joined = join(*relay, b);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_TRUE(relayed(a, b, 4));
  // The first honest client took the place of the older of the two; the second found room.
  EXPECT_TRUE(closed_within(half_open[max_clients - 2].get(), 10s));
  EXPECT_FALSE(closed_within(half_open[max_clients - 1].get(), 0ms));
}

INSTANTIATE_TEST_SUITE_P(Relay, RelayLimitsTest,
                         ::testing::Values(Mode{"plain", false}, Mode{"tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A relay out of file descriptors closes what it cannot take in, and takes clients in again once
// descriptors are free.
TEST(RelayDescriptors, ClosesWhatItCannotTakeInAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime needs free descriptors for its own checks";
#endif
  RelayProcess relay({"--listen", "127.0.0.1:0", "--max-clients", "1000"});
  ASSERT_NE(relay.port, 0);
  rlimit few{48, 48};
  ASSERT_EQ(::prlimit(relay.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  // More connections than descriptors: the relay greets those it could take in (the
  // challenge) and closes the others at once rather than leaving them in its backlog.
  std::vector<UniqueFd> flood;
  for (int i = 0; i < 80; ++i)
    flood.push_back(connect_tcp(relay.port));
  std::size_t greeted = 0, shed = 0;
  for (auto& fd : flood) {
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 20'000), 1) << "neither greeted nor closed";
    std::uint8_t byte;
    (::recv(fd.get(), &byte, 1, 0) == 1 ? greeted : shed)++;
  }
  EXPECT_GT(greeted, 0u);
  EXPECT_GT(shed, 0u);
  flood.clear();

  // The relay frees the flood's descriptors as it reads their ends, which on a loaded machine
  // may come after the first honest attempt: a client refused meanwhile tries again.
  p2p::testing::Runtime runtime;
  auto join_soon = [&](Honest& client) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      auto joined = join(runtime, relay, "", client);
      if (joined || std::chrono::steady_clock::now() > deadline)
        return joined;
      std::this_thread::sleep_for(100ms);
    }
  };
  Honest a, b;
  auto joined = join_soon(a);
  ASSERT_TRUE(joined) << joined.error().text();
  joined = join_soon(b);
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_TRUE(relayed(runtime, a, b, 5));
}

}  // namespace
}  // namespace ombrik::relay
