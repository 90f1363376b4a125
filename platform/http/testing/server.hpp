// A small HTTP/1.1 server on 127.0.0.1 for tests: one thread, one connection at a time, each
// request answered by a handler and the connection then closed.
#pragma once

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ombrik::http::testing {

// One request as answer() parsed it, kept so that a test can look at what the client really sent.
struct ServedRequest {
  std::string method;
  std::string target;                          // the path and query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body{};
};

// What a handler gives back. answer() adds Content-Length and Connection: close itself, so
// `headers` carries only the extra ones.
struct Reply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Sends the headers and the first `stall_after` bytes of the body, then waits this long
  // before the rest (0: no wait).
  std::chrono::milliseconds stall{0};
  std::size_t stall_after = 0;
};

// The handler runs on the server's own thread, so whatever it captures by reference must outlive
// the Server, whose destructor joins that thread.
class Server {
 public:
  using Handler = std::function<Reply(const ServedRequest&)>;

  // Port 0 lets the system pick a free port, so servers in parallel tests don't collide; port()
  // and url() tell which one it was.
  explicit Server(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    // Started in the body, once the members are all built, because serve() uses `stopping_`, `mu_`
    // and `requests_` at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    // Set before the wake-up connection is made: serve() tests it right after accept returns, and
    // would otherwise answer that connection and block again.
    stopping_ = true;
    boost::system::error_code ignored;
    // Wakes the blocked accept.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  // Returns a copy made under the lock, so the caller can read it while the server goes on
  // recording.
  std::vector<ServedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_)
        return;
      answer(socket);
    }
  }

  void answer(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    boost::asio::streambuf buffer;
    // read_until may take in bytes beyond the blank line; after consume() these stay in `buffer`
    // as the start of the body.
    auto header_size = boost::asio::read_until(socket, buffer, "\r\n\r\n", ec);
    if (ec)
      return;
    ServedRequest request;
    std::string head(boost::asio::buffers_begin(buffer.data()),
                     boost::asio::buffers_begin(buffer.data()) + header_size);
    buffer.consume(header_size);
    auto line_end = head.find("\r\n");
    auto first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t at = line_end + 2;
    while (at < head.size()) {
      auto end = head.find("\r\n", at);
      // An empty line, where the next line end lies right at `at`, closes the headers.
      if (end == at || end == std::string::npos)
        break;
      auto line = head.substr(at, end - at);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive in HTTP; one spelling makes the map lookups simple. A
        // repeated header keeps its last value.
        for (auto& ch : name)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
          value.erase(0, 1);
        request.headers[name] = value;
      }
      at = end + 2;
    }
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      std::size_t length = std::stoul(it->second);
      // Reads only what the buffer still lacks: with a length of 100 and 30 bytes already there,
      // 70 more. A client that closes early ends the loop with a shorter body.
      while (buffer.size() < length) {
        auto more = boost::asio::read(socket, buffer,
                                      boost::asio::transfer_exactly(length - buffer.size()), ec);
        if (ec || more == 0)
          break;
      }
      request.body.assign(
          boost::asio::buffers_begin(buffer.data()),
          boost::asio::buffers_begin(buffer.data()) + std::min(length, buffer.size()));
    }
    {
      // Recorded before the handler runs and the reply goes out, so a client that has its answer
      // finds its request in requests().
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    Reply reply = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [name, value] : reply.headers)
      out += name + ": " + value + "\r\n";
    // The length of the whole body is announced even when it is sent in two parts, so a client
    // knows during a stall that more is due.
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
    if (reply.stall.count() > 0) {
      out += reply.body.substr(0, reply.stall_after);
      boost::asio::write(socket, boost::asio::buffer(out), ec);
      auto until = std::chrono::steady_clock::now() + reply.stall;
      // Waits in short naps, so that the destructor's join isn't held up for the rest of a long
      // stall.
      while (!stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // substr throws when it starts beyond the end, hence the min; the first part above needs
      // none, as substr shortens its count itself.
      out = reply.body.substr(std::min(reply.stall_after, reply.body.size()));
    } else {
      out += reply.body;
    }
    boost::asio::write(socket, boost::asio::buffer(out), ec);
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<ServedRequest> requests_;
  std::thread thread_;
};

}  // namespace ombrik::http::testing
