// Hands every accepted connection to the handler registered for its ALPN.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "platform/p2p/connection.hpp"

namespace ombrik::p2p {

// One protocol served on an endpoint. The router calls it from tasks of the endpoint's executor,
// one task per incoming connection.
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Before the handshake completes: decides whether the connection goes on. The default waits
  // for the handshake and gives its outcome unchanged.
  virtual Task<Result<ConnectionPtr>> on_connecting(std::unique_ptr<Incoming> incoming);
  // Serves one accepted connection until it is over.
  virtual Task<void> accept(ConnectionPtr connection) = 0;
  // Runs once when the router shuts down. The default does nothing.
  virtual Task<void> shutdown();
};

class Router {
 public:
  class Builder {
   public:
    explicit Builder(EndpointPtr endpoint) : endpoint_(std::move(endpoint)) {}
    // Registers `handler` for `alpn`; a later registration of the same ALPN replaces it.
    Builder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    // Announces the registered ALPNs on the endpoint and starts accepting.
    std::shared_ptr<Router> spawn();

   private:
    EndpointPtr endpoint_;
    std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  };

  static Builder builder(EndpointPtr endpoint) { return Builder(std::move(endpoint)); }

  const EndpointPtr& endpoint() const { return endpoint_; }
  // Stops accepting, closes the endpoint, runs each handler's shutdown step, then waits for
  // the endpoint's close to end (Endpoint::closed). Only the first call does anything.
  Task<void> shutdown();
  bool is_shut_down() const { return shut_down_; }

  Router(EndpointPtr endpoint, std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers)
      : endpoint_(std::move(endpoint)), handlers_(std::move(handlers)) {}

 private:
  static Task<void> accept_loop(std::shared_ptr<Router> self);
  static Task<void> serve(std::shared_ptr<ProtocolHandler> handler,
                          std::unique_ptr<Incoming> incoming);

  EndpointPtr endpoint_;
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace ombrik::p2p
