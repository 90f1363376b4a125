#include "tools/relay/relay_server.hpp"

#include <gnutls/gnutls.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <set>

#include "platform/base/log.hpp"
#include "platform/base/random.hpp"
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

struct Client {
  std::shared_ptr<p2p::Link> link;
  std::optional<NodeId> id;
  // Frames waiting for the writer, back to back.
  std::vector<std::uint8_t> queue;
  p2p::detail::Waiters waiters;
  bool closed = false;
};

class Server final : public RelayServer, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::any_io_executor executor, RelayServerOptions options)
      : strand_(asio::make_strand(executor)), options_(std::move(options)), acceptor_(strand_) {}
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
    if (ec)
      return fail("cannot listen", Error(ec.message()));
    local_ = acceptor_.local_endpoint(ec);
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
        close_client(*c);
    });
  }

 private:
  static void close_client(Client& c) {
    c.closed = true;
    if (c.link)
      c.link->close();
    c.queue.clear();
    c.waiters.notify_all();
  }

  static async::Task<void> accept_loop(std::shared_ptr<Server> self) {
    for (;;) {
      auto [ec, socket] =
          co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec || self->stopped_)
        co_return;
      if (self->clients_.size() >= self->options_.max_clients) {
        boost::system::error_code ignored;
        socket.close(ignored);
        continue;
      }
      auto client = std::make_shared<Client>();
      self->clients_.insert(client);
      asio::co_spawn(self->strand_, serve(self, client, std::move(socket)), asio::detached);
    }
  }

  static async::Task<void> serve(std::shared_ptr<Server> self, std::shared_ptr<Client> client,
                                 tcp::socket socket) {
    auto log = log::logger("ombrik_relay");
    auto result = co_await self->session(client, std::move(socket));
    if (!result)
      log->debug("relay client: {}", result.error().text());
    close_client(*client);
    if (client->id) {
      auto it = self->by_id_.find(*client->id);
      if (it != self->by_id_.end() && it->second == client)
        self->by_id_.erase(it);
    }
    self->clients_.erase(client);
  }

  async::Task<Result<>> session(std::shared_ptr<Client> client, tcp::socket socket) {
    asio::steady_timer deadline(strand_);
    deadline.expires_after(options_.auth_timeout);
    // Without proof of a key in time, the link is closed and every wait below fails.
    deadline.async_wait([client](const boost::system::error_code& ec) {
      if (!ec && !client->id)
        close_client(*client);
    });
    struct CancelOnExit {
      asio::steady_timer& t;
      ~CancelOnExit() { t.cancel(); }
    } cancel{deadline};

    if (cred_) {
      auto linked = co_await p2p::tls_accept_link(std::move(socket), cred_,
                                                  "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2");
      if (!linked)
        co_return std::unexpected(linked.error());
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
    client->id = *id;
    deadline.cancel();

    auto& slot = by_id_[*id];
    if (slot && slot != client)
      close_client(*slot);
    slot = client;
    sent = co_await link->write_all(proto::encode_frame(proto::FrameType::kAccepted, {}));
    if (!sent)
      co_return sent;
    asio::co_spawn(strand_, writer(shared_from_this(), client), asio::detached);

    proto::FrameReader frames(proto::kMaxPayload);
    proto::PacketSplitter splitter;
    for (;;) {
      auto frame = frames.next();
      if (!frame)
        co_return std::unexpected(frame.error());
      if (!*frame) {
        auto filled = co_await frames.fill(*link);
        if (!filled)
          co_return filled;
        continue;
      }
      if ((*frame)->type != proto::FrameType::kSend)
        co_return fail("unexpected relay frame");
      auto packet = splitter.split((*frame)->payload);
      if (!packet)
        co_return std::unexpected(packet.error());
      auto it = by_id_.find(packet->first);
      if (it == by_id_.end())
        continue;
      auto& target = *it->second;
      auto size = proto::kHeaderSize + (*frame)->payload.size();
      if (target.closed || target.queue.size() + size > options_.max_queued_bytes)
        continue;
      proto::append_packet_frame(target.queue, proto::FrameType::kRecv, *id, packet->second);
      target.waiters.notify_all();
    }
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
      auto sent = co_await client->link->write_all(batch);
      if (!sent) {
        close_client(*client);
        co_return;
      }
    }
  }

  p2p::detail::Strand strand_;
  RelayServerOptions options_;
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  bool stopped_ = false;
  std::set<std::shared_ptr<Client>> clients_;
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
