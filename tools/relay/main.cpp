// relay: the relay server, for tests and local use.
//
//   relay [--listen ADDRESS:PORT] [--certificate PEM --key PEM] [--max-clients N]
//         [--auth-timeout SECONDS] [--client-keepalive SECONDS] [--client-timeout SECONDS]
//         [--stun ADDRESS:PORT]
//
// --auth-timeout is the time a client has from its connection to a proven node key, the TLS
// handshake included (10 s by default; fractions such as 0.5 are taken). A connection silent for
// --client-keepalive gets a TCP keep-alive probe, and another every --client-keepalive (whole
// seconds, 30 by default); one that answers nothing for --client-timeout (90 s by default) is
// closed and its client gives up its place. --stun also answers STUN binding requests on that
// UDP address (port 0 picks one), at a bounded rate per source address. Prints "relay listening
// on URL", then "stun listening on ADDRESS:PORT" with --stun, once ready, and serves until
// SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "platform/base/number_text.hpp"
#include "tools/relay/relay_server.hpp"
#include "tools/relay/stun_server.hpp"

namespace {

constexpr const char* kUsage =
    "usage: relay [--listen ADDRESS:PORT] [--certificate PEM --key PEM] [--max-clients N] "
    "[--auth-timeout SECONDS] [--client-keepalive SECONDS] [--client-timeout SECONDS] "
    "[--stun ADDRESS:PORT]\n";

using ombrik::parse_number;

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  ombrik::relay::RelayServerOptions options;
  std::optional<asio::ip::udp::endpoint> stun;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "relay: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    auto invalid = [&](const std::string& text) {
      std::cerr << "relay: invalid " << arg << " value: " << text << "\n";
      std::exit(2);
    };
    // ADDRESS:PORT, an IPv6 address in brackets.
    auto address_port = [&]() -> std::pair<asio::ip::address, unsigned short> {
      auto text = value();
      auto colon = text.rfind(':');
      if (colon == std::string::npos)
        invalid(text);
      auto host = text.substr(0, colon);
      if (host.size() > 1 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
      boost::system::error_code ec;
      auto address = asio::ip::make_address(host, ec);
      auto port = parse_number<unsigned short>(text.substr(colon + 1));
      if (ec || !port)
        invalid(text);
      return {address, *port};
    };
    // A duration in seconds, fractions taken: at least a millisecond, at most a day.
    auto seconds_value = [&]() -> std::chrono::milliseconds {
      auto text = value();
      auto seconds = parse_number<double>(text);
      if (!seconds || !std::isfinite(*seconds) || *seconds < 0.001 || *seconds > 86'400)
        invalid(text);
      return std::chrono::milliseconds(std::llround(*seconds * 1000));
    };
    if (arg == "--listen") {
      auto [address, port] = address_port();
      options.listen = {address, port};
    } else if (arg == "--stun") {
      auto [address, port] = address_port();
      stun = asio::ip::udp::endpoint(address, port);
    } else if (arg == "--certificate") {
      options.certificate_file = value();
    } else if (arg == "--key") {
      options.key_file = value();
    } else if (arg == "--max-clients") {
      auto text = value();
      auto n = parse_number<std::size_t>(text);
      if (!n || *n == 0)
        invalid(text);
      options.max_clients = *n;
    } else if (arg == "--auth-timeout") {
      options.auth_timeout = seconds_value();
    } else if (arg == "--client-keepalive") {
      options.client_liveness.keepalive = seconds_value();
    } else if (arg == "--client-timeout") {
      options.client_liveness.timeout = seconds_value();
    } else {
      std::cerr << kUsage;
      return 2;
    }
  }
  asio::io_context io;
  auto server = ombrik::relay::RelayServer::start(io.get_executor(), options);
  if (!server) {
    std::cerr << "relay: " << server.error().text() << "\n";
    return 1;
  }
  std::shared_ptr<ombrik::relay::StunServer> stun_server;
  if (stun) {
    auto started = ombrik::relay::StunServer::start(io.get_executor(), *stun);
    if (!started) {
      std::cerr << "relay: " << started.error().text() << "\n";
      return 1;
    }
    stun_server = *started;
  }
  std::cout << "relay listening on " << (*server)->url() << std::endl;
  if (stun_server) {
    auto at = stun_server->local_endpoint();
    auto host = at.address().to_string();
    if (at.address().is_v6())
      host = "[" + host + "]";
    std::cout << "stun listening on " << host << ":" << at.port() << std::endl;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->stop();
    if (stun_server)
      stun_server->stop();
    io.stop();
  });
  io.run();
  return 0;
}
