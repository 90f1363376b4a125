// family-directory: a stand-in for the family directory service, for tests and local use. An
// HTTP server on a loopback address that answers the POSTs of the family directory API, its
// groups kept in a kelm database file.
//
//   family-directory --state FILE [--listen ADDRESS:PORT] [--credential-file FILE]
//                    [--invite-ttl SECONDS] [--link-base URL] [--test-controls]
//                    [--stall-secs SECONDS] [--request-secs SECONDS]
//
// The service credential (the "key" of create, invite and remove) is the first line of the
// credential file; without one those requests are refused. A client has --request-secs (30 by
// default) to send its whole request, and as long to take the answer; a connection that runs
// out of time is closed unanswered. Prints "family directory listening on http://ADDRESS:PORT"
// once ready, then serves until SIGINT or SIGTERM.
//
// --test-controls adds POST /test/next with {"path": P, ...}: the next answer to P is forced to
// {"status": N, "body": TEXT}, or is not JSON ({"invalid_json": true}), or stalls for
// --stall-secs (20 by default) before it ({"stall": true}). Each forced answer prints
// "forced {path}" when it is given.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "platform/base/number_text.hpp"
#include "platform/base/time.hpp"
#include "platform/base/unicode.hpp"
#include "tools/family-directory/service.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ombrik::parse_number;
using ombrik::directory::Reply;
using ombrik::directory::Service;

constexpr std::size_t kBodyLimit = 64 * 1024;

struct Forced {
  int status = 200;
  std::string body;
  bool invalid_json = false;
  bool stall = false;
};

struct Server {
  Service service;
  bool test_controls = false;
  std::chrono::seconds stall{20};
  std::chrono::seconds request_limit{30};
  std::map<std::string, Forced> forced;  // by path; used once
};

Reply set_next(Server& server, std::string_view body) {
  auto v = ombrik::json::parse_value(body);
  if (!v || !v->is_object() || !v->contains("path") || !(*v)["path"].is_string())
    return {400, "expected {\"path\": …}"};
  Forced f;
  f.status = v->value("status", 200);
  f.body = v->value("body", "");
  f.invalid_json = v->value("invalid_json", false);
  f.stall = v->value("stall", false);
  server.forced[(*v)["path"].get<std::string>()] = std::move(f);
  return {204, ""};
}

asio::awaitable<void> serve(Server& server, asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  beast::error_code ec;
  // A client that sends its request slowly, or never, does not keep its connection for ever.
  stream.expires_after(server.request_limit);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  Reply reply;
  bool stall = false;
  if (ec == http::error::body_limit) {
    reply = {413, "request body too large"};
  } else if (ec) {
    co_return;
  } else {
    const auto& request = parser.get();
    std::string target(request.target());
    std::string path = target.starts_with("/") ? target.substr(1) : target;
    if (request.method() != http::verb::post) {
      reply = {405, "only POST is answered"};
    } else if (server.test_controls && path == "test/next") {
      reply = set_next(server, request.body());
    } else if (auto it = server.forced.find(path); it != server.forced.end()) {
      Forced f = std::move(it->second);
      server.forced.erase(it);
      std::cout << "forced " << path << std::endl;
      stall = f.stall;
      reply = f.invalid_json ? Reply{200, "{\"name\": "} : Reply{f.status, std::move(f.body)};
    } else {
      reply = server.service.handle(path, request.body(), ombrik::now_secs());
    }
  }
  if (stall) {
    stream.expires_never();
    asio::steady_timer timer(stream.get_executor(), server.stall);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(reply.status));
  const bool json = !reply.body.empty() && (reply.body.front() == '{' || reply.body.front() == '[');
  response.set(http::field::content_type, json ? "application/json" : "text/plain; charset=utf-8");
  response.set(http::field::connection, "close");
  response.body() = std::move(reply.body);
  response.prepare_payload();
  stream.expires_after(server.request_limit);
  co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> accept_loop(Server& server, asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    beast::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted)
        co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(server, std::move(socket)), asio::detached);
  }
}

[[noreturn]] void usage_error(const std::string& text) {
  std::cerr << "family-directory: " << text << "\n";
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  ombrik::directory::ServiceOptions options;
  asio::ip::tcp::endpoint listen{asio::ip::make_address("127.0.0.1"), 0};
  bool test_controls = false;
  std::chrono::seconds stall{20};
  std::chrono::seconds request_limit{30};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        usage_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--state") {
      options.state_file = value();
    } else if (arg == "--listen") {
      auto text = value();
      auto colon = text.rfind(':');
      boost::system::error_code ec;
      auto address = colon == std::string::npos ? asio::ip::address()
                                                : asio::ip::make_address(text.substr(0, colon), ec);
      auto port = colon == std::string::npos ? std::nullopt
                                             : parse_number<unsigned short>(text.substr(colon + 1));
      if (colon == std::string::npos || ec || !port)
        usage_error("invalid --listen value: " + text);
      listen = {address, *port};
    } else if (arg == "--credential-file") {
      std::ifstream in(value());
      std::string line;
      if (!in || !std::getline(in, line))
        usage_error("cannot read the credential file");
      options.credential = std::string(ombrik::unicode::trim_white_space(line));
    } else if (arg == "--invite-ttl") {
      auto text = value();
      auto n = parse_number<std::uint64_t>(text);
      if (!n)
        usage_error("invalid --invite-ttl value: " + text);
      options.invite_ttl_secs = *n;
    } else if (arg == "--link-base") {
      options.link_base = value();
    } else if (arg == "--test-controls") {
      test_controls = true;
    } else if (arg == "--stall-secs") {
      auto text = value();
      auto n = parse_number<unsigned>(text);
      if (!n)
        usage_error("invalid --stall-secs value: " + text);
      stall = std::chrono::seconds(*n);
    } else if (arg == "--request-secs") {
      auto text = value();
      auto n = parse_number<unsigned>(text);
      if (!n || *n == 0)
        usage_error("invalid --request-secs value: " + text);
      request_limit = std::chrono::seconds(*n);
    } else {
      usage_error("unknown option " + arg);
    }
  }
  if (options.state_file.empty())
    usage_error("--state FILE is required");
  if (!listen.address().is_loopback())
    usage_error("the stand-in listens on a loopback address only");

  auto service = Service::open(options);
  if (!service) {
    std::cerr << "family-directory: " << service.error().text() << "\n";
    return 1;
  }
  Server server{std::move(*service), test_controls, stall, request_limit, {}};
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(listen.protocol(), ec);
  if (!ec)
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(listen, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "family-directory: cannot listen on " << listen << ": " << ec.message() << "\n";
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept_loop(server, acceptor), asio::detached);
  auto bound = acceptor.local_endpoint();
  std::cout << "family directory listening on http://" << bound.address().to_string() << ":"
            << bound.port() << std::endl;
  io.run();
  return 0;
}
