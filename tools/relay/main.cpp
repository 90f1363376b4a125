// relay: the relay server, for tests and local use.
//
//   relay [--listen ADDRESS:PORT] [--certificate PEM --key PEM] [--max-clients N]
//
// Prints "relay listening on URL" once ready, then serves until SIGINT or SIGTERM.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "tools/relay/relay_server.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  ombrik::relay::RelayServerOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "relay: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--listen") {
      auto text = value();
      auto colon = text.rfind(':');
      boost::system::error_code ec;
      auto host = text.substr(0, colon);
      if (host.size() > 1 && host.front() == '[')
        host = host.substr(1, host.size() - 2);
      auto address = asio::ip::make_address(host, ec);
      if (ec || colon == std::string::npos) {
        std::cerr << "relay: invalid listen address: " << text << "\n";
        return 2;
      }
      options.listen = {address, static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
    } else if (arg == "--certificate") {
      options.certificate_file = value();
    } else if (arg == "--key") {
      options.key_file = value();
    } else if (arg == "--max-clients") {
      options.max_clients = std::stoul(value());
    } else {
      std::cerr << "usage: relay [--listen ADDRESS:PORT] [--certificate PEM --key PEM] "
                   "[--max-clients N]\n";
      return 2;
    }
  }
  asio::io_context io;
  auto server = ombrik::relay::RelayServer::start(io.get_executor(), options);
  if (!server) {
    std::cerr << "relay: " << server.error().text() << "\n";
    return 1;
  }
  std::cout << "relay listening on " << (*server)->url() << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    (*server)->stop();
    io.stop();
  });
  io.run();
  return 0;
}
