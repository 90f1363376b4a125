/*
 * Runs one io_context on several threads, with a work guard that keeps them from leaving run()
 * while nothing is queued.
 */
#include "platform/p2p/testing/runtime.hpp"

#include <cstdio>
#include <cstdlib>

namespace ombrik::p2p::testing {

Runtime::Runtime(int threads) : guard_(io.get_executor()) {
  for (int i = 0; i < threads; ++i)
    threads_.emplace_back([this] { io.run(); });
}

Runtime::~Runtime() {
  // Lets run() return once outstanding work is done. Nothing stops the context, so a pending
  // operation holds up the joins; endpoints must close first.
  guard_.reset();
  for (auto& t : threads_)
    t.join();
}

void Runtime::hang(std::chrono::seconds limit) {
  std::fprintf(stderr, "a task did not finish within %lld s\n",
               static_cast<long long>(limit.count()));
  std::abort();
}

Endpoints::~Endpoints() {
  for (auto& e : list_)
    e->close();
}

EndpointPtr Endpoints::add(Result<EndpointPtr> endpoint) {
  if (!endpoint) {
    std::fprintf(stderr, "bind failed: %s\n", endpoint.error().text().c_str());
    std::abort();
  }
  list_.push_back(*endpoint);
  return *endpoint;
}

}  // namespace ombrik::p2p::testing
