// Handlers and helpers shared by the endpoint tests and the peer process they start.
#pragma once

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/p2p/router.hpp"

namespace ombrik::p2p::testing {

inline constexpr std::string_view kEcho = "test/echo/0";
inline constexpr std::string_view kSink = "test/sink/0";

// Echoes every stream: reads it to the end, writes the bytes back and finishes.
class EchoHandler : public ProtocolHandler {
 public:
  Task<void> accept(ConnectionPtr connection) override {
    last_peer = connection->remote_node_id();
    ++connections;
    for (;;) {
      auto stream = co_await connection->accept_bi();
      if (!stream)
        break;
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            echo(connection, std::move(*stream)), boost::asio::detached);
    }
  }

  // `connection` stays referenced until the stream is done.
  static Task<void> echo(ConnectionPtr /*connection*/, BiStream stream) {
    auto data = co_await stream.recv->read_to_end(64 * 1024 * 1024);
    if (!data)
      co_return;
    auto ok = co_await stream.send->write_all(*data);
    if (!ok)
      co_return;
    co_await stream.send->finish();
    co_await stream.send->stopped();
  }

  std::atomic<int> connections{0};
  NodeId last_peer;
};

// Reads every stream to the end and drops the bytes; answers with the count as 8 bytes.
class SinkHandler : public ProtocolHandler {
 public:
  Task<void> accept(ConnectionPtr connection) override {
    for (;;) {
      auto stream = co_await connection->accept_bi();
      if (!stream)
        break;
      boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                            sink(connection, std::move(*stream)), boost::asio::detached);
    }
  }

  static Task<void> sink(ConnectionPtr /*connection*/, BiStream stream) {
    std::vector<std::uint8_t> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
      auto n = co_await stream.recv->read_some(buffer);
      if (!n)
        co_return;
      if (*n == 0)
        break;
      total += *n;
    }
    std::array<std::uint8_t, 8> out;
    for (int i = 0; i < 8; ++i)
      out[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
    auto ok = co_await stream.send->write_all(out);
    if (!ok)
      co_return;
    co_await stream.send->finish();
    co_await stream.send->stopped();
  }
};

// Sends `data` on a new stream, finishes it and reads the answer to its end (at most one byte
// more than was sent).
inline Task<Result<std::vector<std::uint8_t>>> exchange(ConnectionPtr connection,
                                                        std::vector<std::uint8_t> data) {
  auto stream = co_await connection->open_bi();
  if (!stream)
    co_return std::unexpected(stream.error());
  auto sent = co_await stream->send->write_all(data);
  if (!sent)
    co_return std::unexpected(sent.error());
  sent = co_await stream->send->finish();
  if (!sent)
    co_return std::unexpected(sent.error());
  co_return co_await stream->recv->read_to_end(data.size() + 1);
}

// An io_context served by two threads for the life of the object.
class Runtime {
 public:
  Runtime() : guard_(io.get_executor()) {
    for (int i = 0; i < 2; ++i)
      threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard_.reset();
    for (auto& t : threads_)
      t.join();
  }

  // Runs `task` to its end; a task still running after `limit` is a hang, which ends the test
  // program with a message rather than blocking the suite.
  template <class T>
  T run(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "a task did not finish within %lld s\n",
                   static_cast<long long>(limit.count()));
      std::abort();
    }
    return future.get();
  }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// Endpoints closed when this goes, so that a test stopped by a failed assertion does not leave the
// runtime's threads serving them. Declare it after the Runtime.
class Endpoints {
 public:
  Endpoints() = default;
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;
  ~Endpoints() {
    for (auto& e : list_)
      e->close();
  }

  // Keeps `endpoint` (which must have bound) and gives it back.
  EndpointPtr add(Result<EndpointPtr> endpoint) {
    if (!endpoint) {
      std::fprintf(stderr, "bind failed: %s\n", endpoint.error().text().c_str());
      std::abort();
    }
    list_.push_back(*endpoint);
    return *endpoint;
  }

 private:
  std::vector<EndpointPtr> list_;
};

inline std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

}  // namespace ombrik::p2p::testing
