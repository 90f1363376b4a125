#include "tools/relay/relay_server.hpp"

#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <map>
#include <set>

#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
#include "platform/base/unique_fd.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/detail/waiters.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/relay_protocol.hpp"

namespace ombrik::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using p2p::NodeId;
namespace proto = p2p::relay;

// How long the accept loop rests after an accept failed for a reason it cannot shed (out of
// memory, say), so that a listener that stays readable does not spin.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

struct Client {
  // Accept order: the oldest unauthenticated client is the first to go.
  std::uint64_t serial = 0;
  // The socket's descriptor, valid while some object of the session owns the socket: the
  // accepted socket, then the TLS handshake, then `link`. Shutting it down fails every read and
  // write of whichever code holds the socket, so closing works the same at every stage; the
  // owner closes the descriptor itself when it lets go of the socket.
  int fd = -1;
  std::shared_ptr<p2p::Link> link;
  std::optional<NodeId> id;
  // Frames waiting for the writer, back to back.
  std::vector<std::uint8_t> queue;
  p2p::detail::Waiters waiters;
  bool closed = false;
  // Why close_client closed it, for the log.
  std::string why;
};

class Server final : public RelayServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::any_io_executor executor, RelayServerOptions options)
      : strand_(asio::make_strand(executor)), options_(std::move(options)), acceptor_(strand_) {
    if (options_.max_unauthenticated == 0)
      options_.max_unauthenticated = std::max<std::size_t>(1, options_.max_clients / 4);
  }
  ~Server() override {
    if (cred_)
      gnutls_certificate_free_credentials(cred_);
  }

  Result<> bind() {
    if (!options_.certificate_file.empty() || !options_.key_file.empty()) {
      int rv = gnutls_certificate_allocate_credentials(&cred_);
      if (rv >= 0)
        rv = gnutls_certificate_set_x509_key_file(cred_, options_.certificate_file.c_str(),
                                                  options_.key_file.c_str(), GNUTLS_X509_FMT_PEM);
      if (rv < 0)
        return std::unexpected(p2p::detail::tls_error("cannot load the relay certificate", rv));
    }
    boost::system::error_code ec;
    acceptor_.open(options_.listen.protocol(), ec);
    if (!ec)
      acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
      acceptor_.bind(options_.listen, ec);
    if (!ec)
      acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
      acceptor_.non_blocking(true, ec);
    if (ec)
      return fail("cannot listen", Error(ec.message()));
    local_ = acceptor_.local_endpoint(ec);
    spare_ = spare_descriptor();
    return {};
  }

  void run() { asio::co_spawn(strand_, accept_loop(shared_from_this()), asio::detached); }

  tcp::endpoint local_endpoint() const override { return local_; }

  std::string url() const override {
    auto host = local_.address().is_v6() ? fmt::format("[{}]", local_.address().to_string())
                                         : local_.address().to_string();
    return fmt::format("{}://{}:{}/", cred_ ? "https" : "http", host, local_.port());
  }

  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      boost::system::error_code ec;
      self->acceptor_.close(ec);
      for (auto& c : self->clients_)
        self->close_client(*c, "relay stopped");
    });
  }

 private:
  // The one way a client ends, at any stage: its socket is shut down, it gives up its place
  // (its slot, its node id, its unauthenticated rank) at once, and every coroutine serving it
  // fails its next read or write and ends. Later calls do nothing.
  void close_client(Client& c, std::string_view why) {
    if (c.closed)
      return;
    c.closed = true;
    c.why = why;
    if (c.fd >= 0)
      ::shutdown(c.fd, SHUT_RDWR);
    std::vector<std::uint8_t>().swap(c.queue);
    c.waiters.notify_all();
    --open_;
    if (c.id) {
      auto it = by_id_.find(*c.id);
      if (it != by_id_.end() && it->second.get() == &c)
        by_id_.erase(it);
    } else {
      unauthenticated_.erase(c.serial);
    }
  }

  // Takes a new connection in, or closes it when every place is held by an authenticated
  // client. Then closes the oldest unauthenticated clients until both caps hold again.
  void admit(tcp::socket socket) {
    if (open_ >= options_.max_clients && unauthenticated_.empty()) {
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    p2p::set_liveness(socket, options_.client_liveness);
    auto client = std::make_shared<Client>();
    client->serial = next_serial_++;
    client->fd = socket.native_handle();
    clients_.insert(client);
    unauthenticated_.emplace(client->serial, client);
    ++open_;
    while (unauthenticated_.size() > options_.max_unauthenticated || open_ > options_.max_clients) {
      auto oldest = unauthenticated_.begin()->second;
      close_client(*oldest, "dropped for a newer connection: too many unauthenticated clients");
    }
    asio::co_spawn(strand_, serve(shared_from_this(), client, std::move(socket)), asio::detached);
  }

  static UniqueFd spare_descriptor() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

  static async::Task<void> accept_loop(std::shared_ptr<Server> self) {
    auto log = log::logger("ombrik_relay");
    bool failing = false;
    asio::steady_timer pause(self->strand_);
    for (;;) {
      auto [ec, socket] =
          co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (self->stopped_)
        co_return;
      if (ec == asio::error::connection_aborted)
        continue;
      if (!ec) {
        failing = false;
        self->admit(std::move(socket));
        continue;
      }
      bool out_of_descriptors = ec == asio::error::no_descriptors ||
                                ec == boost::system::errc::too_many_files_open_in_system;
      if (!self->spare_.valid())
        self->spare_ = spare_descriptor();
      bool shed = out_of_descriptors && self->spare_.valid();
      // Out of descriptors: the spare one is let go, so that the connection waiting longest can
      // be taken and closed at once (its client learns that the relay is full instead of
      // waiting in the backlog); then the spare is taken back.
      if (shed)
        self->spare_.reset();
      if (!failing)
        log->warn("relay: cannot accept a connection: {}{}", ec.message(),
                  shed ? "; new connections are closed until descriptors are free" : "");
      failing = true;
      if (shed) {
        boost::system::error_code ignored;
        auto pending = self->acceptor_.accept(ignored);
        pending.close(ignored);
        self->spare_ = spare_descriptor();
        continue;
      }
      pause.expires_after(kAcceptRetry);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  static async::Task<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Client> client,
                                 tcp::socket socket) {
    auto result = co_await self->session(client, std::move(socket));
    self->close_client(*client, result ? "connection closed" : result.error().text());
    log::logger("ombrik_relay")->debug("relay client: {}", client->why);
    self->clients_.erase(client);
  }

  async::Task<Result<>> session(std::shared_ptr<Client> client, tcp::socket socket) {
    if (client->closed)
      co_return Result<>{};
    asio::steady_timer deadline(strand_);
    deadline.expires_after(options_.auth_timeout);
    // Without proof of a key in time the client is closed, whatever stage it is at.
    deadline.async_wait([self = shared_from_this(), client](const boost::system::error_code& ec) {
      if (!ec && !client->id)
        self->close_client(*client, "no proof of a node key in time");
    });
    struct CancelOnExit {
      asio::steady_timer& t;
      ~CancelOnExit() { t.cancel(); }
    } cancel{deadline};

    if (cred_) {
      auto linked = co_await p2p::tls_accept_link(std::move(socket), cred_,
                                                  "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2");
      if (!linked) {
        // The handshake closed the socket as it ended, and nothing ran on the strand since:
        // the descriptor's number is free for reuse from here on.
        client->fd = -1;
        co_return std::unexpected(linked.error());
      }
      client->link = std::shared_ptr<p2p::Link>(std::move(*linked));
    } else {
      client->link = std::shared_ptr<p2p::Link>(p2p::plain_link(std::move(socket)));
    }
    if (client->closed)
      co_return fail("closed before authentication");
    auto link = client->link;

    auto challenge = random_array<proto::kChallengeSize>();
    auto sent =
        co_await link->write_all(proto::encode_frame(proto::FrameType::kChallenge, challenge));
    if (!sent)
      co_return sent;
    auto auth = co_await proto::read_frame(*link, p2p::kKeySize + p2p::kSignatureSize);
    if (!auth)
      co_return std::unexpected(auth.error());
    if (auth->type != proto::FrameType::kAuth ||
        auth->payload.size() != p2p::kKeySize + p2p::kSignatureSize)
      co_return co_await refuse(*link, "authentication expected");
    auto id = NodeId::from_bytes(std::span(auth->payload).first(p2p::kKeySize));
    if (!id || !id->verify(proto::auth_message(challenge),
                           std::span(auth->payload).subspan(p2p::kKeySize)))
      co_return co_await refuse(*link, "authentication failed");
    if (client->closed)
      co_return fail("closed before authentication");
    deadline.cancel();
    unauthenticated_.erase(client->serial);
    client->id = *id;

    auto& slot = by_id_[*id];
    auto previous = slot;
    slot = client;
    if (previous)
      close_client(*previous, "replaced by a newer link of the same node");
    sent = co_await link->write_all(proto::encode_frame(proto::FrameType::kAccepted, {}));
    if (!sent)
      co_return sent;
    asio::co_spawn(strand_, writer(shared_from_this(), client), asio::detached);

    proto::FrameReader frames(proto::kMaxPayload);
    proto::PacketSplitter splitter;
    // Frames for one client that lie back to back in the reader's buffer, each already made the
    // kRecv frame that client gets: forwarded as one piece before the buffer is read into again.
    Run run;
    for (;;) {
      auto frame = frames.next();
      if (!frame) {
        forward(run);
        co_return std::unexpected(frame.error());
      }
      if (!*frame) {
        forward(run);
        auto filled = co_await frames.fill(*link);
        if (!filled)
          co_return filled;
        continue;
      }
      if ((*frame)->type != proto::FrameType::kSend) {
        forward(run);
        co_return fail("unexpected relay frame");
      }
      auto packet = splitter.split((*frame)->payload);
      if (!packet) {
        forward(run);
        co_return std::unexpected(packet.error());
      }
      auto it = by_id_.find(packet->first);
      if (it == by_id_.end())
        continue;
      auto& target = it->second;
      auto bytes = (*frame)->bytes;
      auto ahead = run.target == target ? run.bytes.size() : 0;
      if (target->closed || target->queue.size() + ahead + bytes.size() > options_.max_queued_bytes)
        continue;
      // A kRecv frame is as long as the kSend frame it comes from: the sender's id takes the
      // place of the target's.
      bytes[0] = static_cast<std::uint8_t>(proto::FrameType::kRecv);
      std::memcpy(bytes.data() + proto::kHeaderSize, id->bytes().data(), p2p::kKeySize);
      if (run.target == target && run.bytes.data() + run.bytes.size() == bytes.data()) {
        run.bytes = std::span(run.bytes.data(), run.bytes.size() + bytes.size());
        continue;
      }
      forward(run);
      run = {target, bytes};
    }
  }

  struct Run {
    std::shared_ptr<Client> target;
    std::span<const std::uint8_t> bytes;
  };

  // Hands the frames of `run` to their client: written at once from where they lie when its
  // link is idle and takes them, else (what it does not take) queued for its writer. Empties
  // `run`.
  static void forward(Run& run) {
    auto target = std::move(run.target);
    auto bytes = run.bytes;
    run = {};
    if (!target || target->closed || bytes.empty())
      return;
    if (target->queue.empty())
      bytes = bytes.subspan(target->link->try_write(bytes));
    if (bytes.empty())
      return;
    target->queue.insert(target->queue.end(), bytes.begin(), bytes.end());
    target->waiters.notify_all();
  }

  static async::Task<Result<>> refuse(p2p::Link& link, std::string_view why) {
    std::vector<std::uint8_t> text(why.begin(), why.end());
    co_await link.write_all(proto::encode_frame(proto::FrameType::kRefused, text));
    co_return fail(std::string(why));
  }

  static async::Task<void> writer(std::shared_ptr<Server> self, std::shared_ptr<Client> client) {
    std::vector<std::uint8_t> batch;
    while (!client->closed) {
      if (client->queue.empty()) {
        co_await client->waiters.wait(self->strand_);
        continue;
      }
      // Swapped with the queue, so that both keep their capacity.
      batch.clear();
      batch.swap(client->queue);
      auto rest = std::span<const std::uint8_t>(batch).subspan(client->link->try_write(batch));
      // No co_await inside a conditional: GCC 12 destroys its temporary twice.
      Result<> sent;
      if (!rest.empty())
        sent = co_await client->link->write_all(rest);
      if (!sent) {
        self->close_client(*client, sent.error().text());
        co_return;
      }
    }
  }

  p2p::detail::Strand strand_;
  RelayServerOptions options_;
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  // A descriptor held back for the accept loop to let go when the process runs out of them.
  UniqueFd spare_;
  bool stopped_ = false;
  // Every client whose session still runs, closed or not.
  std::set<std::shared_ptr<Client>> clients_;
  // Clients not closed: what max_clients counts.
  std::size_t open_ = 0;
  // Clients not closed and not yet authenticated, by accept order.
  std::map<std::uint64_t, std::shared_ptr<Client>> unauthenticated_;
  std::uint64_t next_serial_ = 0;
  std::map<NodeId, std::shared_ptr<Client>> by_id_;
};

}  // namespace

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::any_io_executor executor,
                                                        RelayServerOptions options) {
  auto server = std::make_shared<Server>(std::move(executor), std::move(options));
  auto bound = server->bind();
  if (!bound)
    return std::unexpected(bound.error());
  server->run();
  return std::shared_ptr<RelayServer>(server);
}

}  // namespace ombrik::relay
