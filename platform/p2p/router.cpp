/*
 * Routes incoming connections to protocol handlers by ALPN. Builder::spawn announces the ALPNs and
 * starts accept_loop, which looks up each incoming connection and starts a serve task for it;
 * serve awaits on_connecting and, if that succeeds, accept. The handler map is filled before the
 * loop starts and does not change afterwards, so the tasks share it without a lock, and shut_down_
 * is the only state that changes.
 */
#include "platform/p2p/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/base/log.hpp"

namespace ombrik::p2p {
namespace asio = boost::asio;

Task<Result<ConnectionPtr>> ProtocolHandler::on_connecting(std::unique_ptr<Incoming> incoming) {
  co_return co_await incoming->handshake();
}

Task<void> ProtocolHandler::shutdown() {
  co_return;
}

Router::Builder& Router::Builder::accept(std::string alpn,
                                         std::shared_ptr<ProtocolHandler> handler) {
  handlers_[std::move(alpn)] = std::move(handler);
  return *this;
}

std::shared_ptr<Router> Router::Builder::spawn() {
  std::vector<std::string> alpns;
  for (const auto& [alpn, handler] : handlers_)
    alpns.push_back(alpn);
  endpoint_->set_alpns(std::move(alpns));
  // The handlers move into the router, so a builder is good for one spawn.
  auto router = std::make_shared<Router>(endpoint_, std::move(handlers_));
  // The loop holds the router by shared pointer: it stays alive until accepting fails or shutdown
  // is seen, even if the caller drops it.
  asio::co_spawn(endpoint_->executor(), accept_loop(router), asio::detached);
  return router;
}

Task<void> Router::accept_loop(std::shared_ptr<Router> self) {
  auto log = log::logger("ombrik_p2p::router");
  for (;;) {
    auto incoming = co_await self->endpoint_->accept();
    if (!incoming) {
      log->debug("accept loop ended: {}", incoming.error().text());
      co_return;
    }
    // A connection that arrives once shutdown has begun is dropped here, before any handler sees
    // it.
    if (self->shut_down_)
      co_return;
    auto it = self->handlers_.find((*incoming)->alpn());
    if (it == self->handlers_.end()) {
      // Refused when the incoming value is released.
      log->debug("connection for unknown ALPN \"{}\" refused", (*incoming)->alpn());
      continue;
    }
    // A task of its own, so a slow handshake does not hold up the next accept. It owns the handler
    // and the incoming connection and needs nothing from the router.
    asio::co_spawn(self->endpoint_->executor(), serve(it->second, std::move(*incoming)),
                   asio::detached);
  }
}

Task<void> Router::serve(std::shared_ptr<ProtocolHandler> handler,
                         std::unique_ptr<Incoming> incoming) {
  auto connection = co_await handler->on_connecting(std::move(incoming));
  if (!connection) {
    log::logger("ombrik_p2p::router")
        ->debug("incoming connection failed: {}", connection.error().text());
    co_return;
  }
  co_await handler->accept(std::move(*connection));
}

Task<void> Router::shutdown() {
  // The atomic exchange lets one of several concurrent callers through. The others return at once,
  // possibly before the first has finished.
  if (shut_down_.exchange(true))
    co_return;
  endpoint_->close();
  // Handlers shut down one after another in the order of their ALPNs, with the endpoint's close
  // already requested; a slow one delays the rest.
  for (auto& [alpn, handler] : handlers_)
    co_await handler->shutdown();
  // What the close leaves running, the removal of the port mapping from the local router (the
  // gateway), ends before the shutdown does: the program's end waits for it.
  co_await endpoint_->closed();
}

}  // namespace ombrik::p2p
