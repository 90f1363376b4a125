/*
 * Carries bytes to and from a relay over TCP, in the clear or under TLS, behind the one Link
 * interface. connect_relay_link() resolves, connects and then wraps the socket as a plain or a TLS
 * link; an accepted socket goes through plain_link() or tls_accept_link(). In a TLS link GnuTLS
 * works on memory alone: its callbacks push() and pull() use buffers, which the coroutines flush()
 * and fill() write to and read from the socket, so that no GnuTLS call blocks a thread. A session
 * keeps a pointer to its TlsLink, which therefore must not move.
 */
#include "platform/p2p/link.hpp"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "platform/base/fd_io.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/detail/waiters.hpp"

namespace ombrik::p2p {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Makes an operation give its error code as a value, beside its result, instead of throwing it.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Error socket_error(std::string message, const boost::system::error_code& ec) {
  return Error(std::move(message), Error(ec.message()));
}

// From this size on, write_whole() corks the socket.
constexpr std::size_t kCorkFrom = 64 * 1024;

// Writes `data` whole. A large write goes with the socket corked, so that it leaves in full
// segments: without Nagle's delay the kernel would push a short segment at the end of every
// piece it takes while its buffer fills, and every segment costs both ends their work per
// packet. Uncorking sends the last, short one at once.
async::Task<boost::system::error_code> write_whole(tcp::socket& socket,
                                                   std::span<const std::uint8_t> data) {
  bool cork = data.size() >= kCorkFrom;
  int on = 1;
  // The result is not looked at: without the cork the bytes still arrive, in more segments.
  if (cork)
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data.data(), data.size()), kAwait);
  int off = 0;
  // Done after a failed write as well, so that the socket does not stay corked.
  if (cork)
    setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  co_return ec;
}

// A link that hands bytes straight to the socket.
class PlainLink final : public Link {
 public:
  explicit PlainLink(tcp::socket socket) : socket_(std::move(socket)) {}

  async::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    auto [ec, n] =
        co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
    // The far end's orderly close is a read of 0 bytes, not an error.
    if (ec == asio::error::eof)
      co_return 0;
    if (ec)
      co_return std::unexpected(socket_error("relay connection lost", ec));
    co_return n;
  }

  async::Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    // Keeps try_write() from putting its bytes between two pieces of this write while the
    // coroutine is suspended. It is a flag and not a queue: two write_all() calls on one link must
    // not overlap.
    writing_ = true;
    auto ec = co_await write_whole(socket_, data);
    writing_ = false;
    if (ec)
      co_return std::unexpected(socket_error("relay connection lost", ec));
    co_return Result<>{};
  }

  // Sends what the kernel takes at once and returns that count, which may be less than asked: if
  // 3000 of 5000 bytes fit, it returns 3000 and the caller still has 2000 to send.
  std::size_t try_write(std::span<const std::uint8_t> data) override {
    if (writing_ || data.empty() || !socket_.is_open())
      return 0;
    // One send: the kernel cuts it into full segments and pushes only the last, short one, so
    // unlike write_whole()'s series of writes this needs no cork.
    auto n = retry_eintr([&] {
      // MSG_DONTWAIT returns instead of blocking when the buffer is full, and MSG_NOSIGNAL turns a
      // broken connection into an error instead of a SIGPIPE that would end the process.
      return ::send(socket_.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    });
    // A full buffer and a broken socket both give 0; the error shows at the next read_some() or
    // write_all().
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  async::Task<Result<>> finish() override {
    boost::system::error_code ec;
    // Closes the sending direction alone, so the far end can still send its last bytes.
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return Result<>{};
  }

  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  tcp::socket socket_;
  // A write_all() is under way.
  bool writing_ = false;
};

// A link under TLS. It owns the session and frees it on destruction. The handshake, reads and
// writes share one scheme: call GnuTLS, flush what it produced, and fill the input when it asks
// for more.
class TlsLink final : public Link {
 public:
  TlsLink(tcp::socket socket, gnutls_session_t session)
      : socket_(std::move(socket)), session_(session) {
    // From here on the session's callbacks find the link through this address.
    gnutls_transport_set_ptr(session_, this);
    gnutls_transport_set_push_function(session_, &TlsLink::push);
    gnutls_transport_set_pull_function(session_, &TlsLink::pull);
  }
  ~TlsLink() override { gnutls_deinit(session_); }

  gnutls_session_t session() const { return session_; }

  // Runs the handshake to its end, one GnuTLS call per round, until it succeeds, fails for good or
  // the socket does. A non-fatal code, such as a warning alert, just goes round again.
  async::Task<Result<>> handshake() {
    for (;;) {
      int rv = gnutls_handshake(session_);
      // Flushed before rv is looked at: a failing round may have produced an alert for the far
      // end, and a round that waits for an answer has to send its question first.
      auto flushed = co_await flush();
      if (!flushed)
        co_return flushed;
      if (rv == GNUTLS_E_SUCCESS)
        co_return Result<>{};
      if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
        auto filled = co_await fill();
        if (!filled)
          co_return filled;
        continue;
      }
      if (gnutls_error_is_fatal(rv)) {
        std::string detail = gnutls_strerror(rv);
        // The most precise reason wins: GnuTLS's general text, replaced by the certificate's
        // status when that is what failed, replaced in turn by what verify_pinned() noted.
        if (rv == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
          auto status = gnutls_session_get_verify_cert_status(session_);
          gnutls_datum_t out{};
          if (gnutls_certificate_verification_status_print(
                  status, gnutls_certificate_type_get(session_), &out, 0) == 0) {
            detail.assign(reinterpret_cast<const char*>(out.data), out.size);
            // GnuTLS allocated the text, so it is freed with its own function once copied.
            gnutls_free(out.data);
          }
        }
        if (!verify_failure_.empty())
          detail = verify_failure_;
        co_return fail("TLS handshake failed", Error(detail));
      }
    }
  }

  async::Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    for (;;) {
      auto n = gnutls_record_recv(session_, buffer.data(), buffer.size());
      if (n > 0) {
        // Receiving can produce output too, such as the answer to a key update, which would
        // otherwise wait for the next write.
        if (!out_.empty()) {
          auto flushed = co_await flush();
          if (!flushed)
            co_return std::unexpected(flushed.error());
        }
        co_return static_cast<std::size_t>(n);
      }
      if (n == 0)
        co_return 0;
      // pull() had no complete record to give; read from the socket and try again.
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
        auto filled = co_await fill();
        if (!filled)
          co_return std::unexpected(filled.error());
        continue;
      }
      // The far end closed TCP without TLS's closing alert. This counts as the end of the stream,
      // as in PlainLink.
      if (n == GNUTLS_E_PREMATURE_TERMINATION && eof_)
        co_return 0;
      if (!gnutls_error_is_fatal(static_cast<int>(n)))
        continue;
      co_return std::unexpected(detail::tls_error("relay connection lost", static_cast<int>(n)));
    }
  }

  async::Task<Result<>> write_all(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      // A TLS record holds at most 16384 bytes of data: 40000 bytes go as 16384, 16384 and 7232.
      auto chunk = std::min<std::size_t>(data.size(), 16384);
      auto n = gnutls_record_send(session_, data.data(), chunk);
      // push() takes everything it is given, so there is no socket to wait for here and the same
      // chunk is offered again.
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED)
        continue;
      if (n < 0)
        co_return std::unexpected(detail::tls_error("relay connection lost", static_cast<int>(n)));
      data = data.subspan(static_cast<std::size_t>(n));
      // Bounds the encrypted bytes held in memory during a large write. Starting from an empty
      // buffer, the sixteenth full record reaches 256 KiB, and the rest of the data waits until
      // those are written.
      if (out_.size() >= 256 * 1024) {
        auto flushed = co_await flush();
        if (!flushed)
          co_return flushed;
      }
    }
    co_return co_await flush();
  }

  async::Task<Result<>> finish() override {
    // Queues the closing alert without waiting for the far end's own. It has to be flushed before
    // the shutdown below, after which nothing more can be sent.
    gnutls_bye(session_, GNUTLS_SHUT_WR);
    auto flushed = co_await flush();
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    co_return flushed;
  }

  // Ends the socket's pending operations with an error and sends no closing alert; finish() does
  // that. The session stays until the destructor.
  void close() override {
    boost::system::error_code ec;
    socket_.close(ec);
    closed_ = true;
  }

  void set_verify_failure(std::string text) { verify_failure_ = std::move(text); }

 private:
  // Called by GnuTLS with encrypted bytes. It reports them all as sent although they merely wait
  // in out_, so whoever calls GnuTLS must flush() afterwards.
  static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t size) {
    auto* self = static_cast<TlsLink*>(p);
    auto* bytes = static_cast<const std::uint8_t*>(data);
    self->out_.insert(self->out_.end(), bytes, bytes + size);
    return static_cast<ssize_t>(size);
  }

  static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t size) {
    auto* self = static_cast<TlsLink*>(p);
    if (self->in_pos_ == self->in_len_) {
      // 0 tells GnuTLS that the connection has ended, while -1 with EAGAIN says that bytes may
      // still come and makes the calling loop run fill().
      if (self->eof_)
        return 0;
      // Set on the session, where GnuTLS looks for it with a custom pull function.
      gnutls_transport_set_errno(self->session_, EAGAIN);
      return -1;
    }
    // May give fewer bytes than asked, and keeps the rest for the next call: asked for 5 with 700
    // buffered, it copies 5 and leaves 695.
    auto n = std::min(size, self->in_len_ - self->in_pos_);
    std::memcpy(data, self->in_.data() + self->in_pos_, n);
    self->in_pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Reads more bytes from the socket for the pull function.
  async::Task<Result<>> fill() {
    // The end has been reported once already. Failing now keeps a caller that still wants bytes
    // from looping for ever.
    if (eof_)
      co_return fail("relay connection closed");
    if (in_.empty())
      in_.resize(kReadSize);
    // Drops whatever in_ still holds, so call this once pull() has taken everything. Both are
    // zeroed before the wait, so that a pull() in the meantime finds an empty buffer.
    in_pos_ = 0;
    in_len_ = 0;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(in_), kAwait);
    in_len_ = ec ? 0 : n;
    if (ec == asio::error::eof) {
      // A success, so that the caller goes back to GnuTLS, which then meets the end through pull()
      // and decides whether it came too early.
      eof_ = true;
      co_return Result<>{};
    }
    if (ec)
      co_return std::unexpected(socket_error("relay connection lost", ec));
    co_return Result<>{};
  }

  // Writes what the push function gathered; one coroutine writes at a time, the others wait.
  async::Task<Result<>> flush() {
    // A loop, because notify_all() wakes every waiter: the first to run sets writing_ again and
    // the others must go back to waiting.
    while (writing_) {
      auto woke = co_await waiters_.wait(socket_.get_executor());
      if (!woke)
        co_return fail("cancelled");
    }
    writing_ = true;
    Result<> result;
    // Other coroutines may have GnuTLS push more bytes while a write is suspended; those are sent
    // here too, in the order they were produced.
    while (!out_.empty()) {
      writing_buffer_.clear();
      // push() may grow out_ during the write, which could move its bytes in memory, so the socket
      // is given a buffer that push() does not touch.
      writing_buffer_.swap(out_);
      auto ec = co_await write_whole(socket_, writing_buffer_);
      if (ec) {
        result = std::unexpected(socket_error("relay connection lost", ec));
        break;
      }
    }
    // Reached after a failed write as well; without this the waiting coroutines would not wake.
    writing_ = false;
    waiters_.notify_all();
    co_return result;
  }

  tcp::socket socket_;
  gnutls_session_t session_;
  static constexpr std::size_t kReadSize = 64 * 1024;
  // Bytes read from the socket; those from in_pos_ to in_len_ are not yet taken by GnuTLS.
  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  // Bytes produced by GnuTLS and not yet written to the socket.
  std::vector<std::uint8_t> out_;
  // The bytes being written, swapped with out_ so that both keep their capacity.
  std::vector<std::uint8_t> writing_buffer_;
  bool writing_ = false;
  detail::Waiters waiters_;
  std::string verify_failure_;

 public:
  // The node the far end must prove to be. It is set before the handshake when verify_pinned() is
  // installed, which dereferences it without a test.
  std::optional<NodeId> pinned;
};

// Called by GnuTLS during the handshake; any value but 0 ends it. The far end is judged by its
// node key alone, with no certificate authority or host name. The reason is left in the link,
// where handshake() picks it up for its error.
int verify_pinned(gnutls_session_t session) {
  auto* link = static_cast<TlsLink*>(gnutls_session_get_ptr(session));
  auto id = detail::peer_node_id(session);
  if (!id) {
    link->set_verify_failure(id.error().text());
    return -1;
  }
  if (*id != *link->pinned) {
    link->set_verify_failure(
        fmt::format("the peer is {} and not {}", id->to_string(), link->pinned->to_string()));
    return -1;
  }
  return 0;
}

}  // namespace

std::unique_ptr<Link> plain_link(tcp::socket socket) {
  boost::system::error_code ec;
  // Small writes leave at once instead of waiting for earlier ones to be acknowledged. A failure
  // is ignored, as it costs delay and no data.
  socket.set_option(tcp::no_delay(true), ec);
  return std::make_unique<PlainLink>(std::move(socket));
}

// The server's side of a TLS link. GnuTLS keeps a reference to the credentials and not a copy, so
// they must outlive the link.
async::Task<Result<std::unique_ptr<Link>>> tls_accept_link(
    tcp::socket socket, gnutls_certificate_credentials_t credentials, const char* priorities) {
  gnutls_session_t session;
  int rv = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET);
  if (rv < 0)
    co_return std::unexpected(detail::tls_error("TLS handshake failed", rv));
  // The link owns the session from here on, so the error returns below free it.
  auto link = std::make_unique<TlsLink>(std::move(socket), session);
  rv = gnutls_priority_set_direct(session, priorities, nullptr);
  if (rv >= 0)
    rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rv < 0)
    co_return std::unexpected(detail::tls_error("TLS handshake failed", rv));
  // The client is not asked for a certificate.
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  auto done = co_await link->handshake();
  if (!done)
    co_return std::unexpected(done.error());
  co_return std::unique_ptr<Link>(std::move(link));
}

// The client's side of a TLS link, which checks the far end in one of two ways: against the node
// id when pinned is given, else against the trust anchors and the host name. As on the server's
// side, the credentials must outlive the link.
async::Task<Result<std::unique_ptr<Link>>> tls_connect_link(
    tcp::socket socket, gnutls_certificate_credentials_t credentials, const std::string& host,
    std::optional<NodeId> pinned, const char* priorities) {
  gnutls_session_t session;
  int rv = gnutls_init(&session, GNUTLS_CLIENT);
  if (rv < 0)
    co_return std::unexpected(detail::tls_error("TLS handshake failed", rv));
  auto link = std::make_unique<TlsLink>(std::move(socket), session);
  link->pinned = pinned;
  rv = gnutls_priority_set_direct(session, priorities, nullptr);
  if (rv >= 0)
    rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  if (rv < 0)
    co_return std::unexpected(detail::tls_error("TLS handshake failed", rv));
  // verify_pinned() finds the link through this pointer, so it is set before the handshake starts.
  gnutls_session_set_ptr(session, link.get());
  if (pinned) {
    gnutls_session_set_verify_function(session, &verify_pinned);
  } else {
    unsigned char ip[16];
    // The server name extension carries DNS names and no addresses, so it is left out for an IPv4
    // or IPv6 literal. The bytes parsed into ip are not used.
    bool literal =
        inet_pton(AF_INET, host.c_str(), ip) == 1 || inet_pton(AF_INET6, host.c_str(), ip) == 1;
    if (!literal)
      gnutls_server_name_set(session, GNUTLS_NAME_DNS, host.data(), host.size());
    // Checks the chain and that the certificate is for host. GnuTLS keeps the pointer, so the
    // string must last through the handshake.
    gnutls_session_set_verify_cert(session, host.c_str(), 0);
  }
  auto done = co_await link->handshake();
  if (!done)
    co_return std::unexpected(done.error());
  co_return std::unique_ptr<Link>(std::move(link));
}

void set_liveness(tcp::socket& socket, const LinkLiveness& liveness) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The largest values Linux takes: TCP_KEEPIDLE and TCP_KEEPINTVL in seconds, TCP_KEEPCNT, and
  // TCP_USER_TIMEOUT in milliseconds (an int). A value past them is refused, which would leave
  // the system's own keep-alive of two hours; one cast past 32 bits would wrap to a short one.
  constexpr std::int64_t kMaxPeriod = 32767;
  constexpr std::int64_t kMaxCount = 127;
  constexpr std::int64_t kMaxTimeout = std::numeric_limits<int>::max();
  auto fd = socket.native_handle();
  int on = 1;
  // The cast drops fractions: 1500 ms becomes 1 s, and 900 ms becomes 0, which is raised to 1.
  auto period_s =
      std::clamp<std::int64_t>(duration_cast<seconds>(liveness.keepalive).count(), 1, kMaxPeriod);
  // A timeout shorter than one period is raised to it. The largest period, 32767000 ms, is still
  // below kMaxTimeout, so the bounds stay in order.
  auto timeout_ms =
      std::clamp<std::int64_t>(liveness.timeout.count(), period_s * 1000, kMaxTimeout);
  // Probes go out after `period` of silence and then every `period`; TCP_USER_TIMEOUT, which
  // also bounds unacknowledged bytes and the connect's SYNs, ends the link `timeout` after it
  // last heard from the far end. The count only matters to a kernel that ignores the latter.
  auto period = static_cast<int>(period_s);
  // The timeout in periods, rounded up, less the first period of silence before any probe. A
  // period of 15 s with 30 s gives 2 - 1 = 1 probe; 10 s with 45 s gives 5 - 1 = 4, which ends the
  // link after 50 s.
  int count = static_cast<int>(
      std::clamp<std::int64_t>((timeout_ms / 1000 + period_s - 1) / period_s - 1, 1, kMaxCount));
  auto user_timeout = static_cast<unsigned>(timeout_ms);
  // The results are not checked: a socket that refuses an option still carries data.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

// Resolves the relay's host, connects to the first address that answers and returns the finished
// link, TLS handshake included. The references must stay valid until the task ends.
async::Task<Result<std::unique_ptr<Link>>> connect_relay_link(asio::any_io_executor executor,
                                                              const RelayUrl& url,
                                                              const std::string& extra_trust_file,
                                                              LinkLiveness liveness) {
  tcp::resolver resolver(executor);
  auto [ec, results] =
      co_await resolver.async_resolve(url.host(), std::to_string(url.port()), kAwait);
  if (ec)
    co_return std::unexpected(socket_error(fmt::format("cannot resolve {}", url.host()), ec));
  tcp::socket socket(executor);
  // Each address in turn, with the liveness options set before the connect so that its SYNs
  // give up after liveness.timeout too, instead of the minutes of the system's retries.
  boost::system::error_code cec = asio::error::host_not_found;
  // When no address answers, the error reported is that of the last one tried; the initial value
  // stands in for an empty list.
  for (const auto& entry : results) {
    boost::system::error_code ignored;
    // A socket whose connect failed is still open, and the next address may be of another family,
    // so it is closed before being opened again. The first time round this does nothing.
    socket.close(ignored);
    socket.open(entry.endpoint().protocol(), cec);
    if (cec)
      continue;
    set_liveness(socket, liveness);
    std::tie(cec) = co_await socket.async_connect(entry.endpoint(), kAwait);
    if (!cec)
      break;
  }
  if (cec)
    co_return std::unexpected(
        socket_error(fmt::format("cannot connect to {}", url.to_string()), cec));
  boost::system::error_code ignored;
  // Needed here for TLS links, which do not go through plain_link().
  socket.set_option(tcp::no_delay(true), ignored);
  if (!url.tls())
    co_return plain_link(std::move(socket));

  // Frees the credentials with their last reference, which also covers a set that failed to load
  // halfway.
  struct Credentials {
    gnutls_certificate_credentials_t v = nullptr;
    ~Credentials() {
      if (v)
        gnutls_certificate_free_credentials(v);
    }
  };
  // Shared by every https relay link of the process: trust anchors are loaded once per file.
  static std::mutex mutex;
  // Keyed by the extra file's path, with "" for the system's anchors alone. Entries are not
  // removed, which keeps the credentials alive for the sessions that point to them; a file changed
  // later is not read again.
  static std::map<std::string, std::shared_ptr<Credentials>> cache;
  std::shared_ptr<Credentials> cred;
  {
    // There is no co_await in this block: a coroutine suspended with the mutex held could block
    // other threads and resume on one that does not own it.
    std::lock_guard lock(mutex);
    auto& slot = cache[extra_trust_file];
    if (!slot) {
      auto fresh = std::make_shared<Credentials>();
      int rv = gnutls_certificate_allocate_credentials(&fresh->v);
      // The result is not looked at, so a system without a trust store still goes on to the extra
      // file.
      if (rv >= 0)
        gnutls_certificate_set_x509_system_trust(fresh->v);
      if (rv >= 0 && !extra_trust_file.empty())
        rv = gnutls_certificate_set_x509_trust_file(fresh->v, extra_trust_file.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
      if (rv < 0)
        co_return std::unexpected(detail::tls_error("cannot load the relay trust anchors", rv));
      // Stored after everything has loaded. A failure leaves the slot null, so the next connection
      // tries again.
      slot = fresh;
    }
    cred = slot;
  }
  // The priorities turn every protocol version off and then allow TLS 1.3 and 1.2.
  co_return co_await tls_connect_link(std::move(socket), cred->v, url.host(), std::nullopt,
                                      "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2");
}

}  // namespace ombrik::p2p
