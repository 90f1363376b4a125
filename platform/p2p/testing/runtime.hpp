// An io_context with threads of its own, and endpoints that close before it stops.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/p2p/connection.hpp"

namespace ombrik::p2p::testing {

// An io_context served by `threads` threads for the life of the object.
class Runtime {
 public:
  explicit Runtime(int threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` to its end; a task still running after `limit` is a hang, which ends the program
  // with a message rather than blocking the suite.
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready)
      hang(limit);
    return future.get();
  }

  boost::asio::io_context io;

 private:
  [[noreturn]] static void hang(std::chrono::seconds limit);

  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Endpoints closed when this goes, so that a test stopped by a failed assertion does not leave
// the runtime's threads serving them. Declare it after the Runtime.
class Endpoints {
 public:
  Endpoints() = default;
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;
  ~Endpoints();

  // Keeps `endpoint` and gives it back; a failed bind ends the program with its text.
  EndpointPtr add(Result<EndpointPtr> endpoint);

 private:
  std::vector<EndpointPtr> list_;
};

}  // namespace ombrik::p2p::testing
