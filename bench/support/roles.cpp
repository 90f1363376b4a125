/*
 * Reads the options of a transfer benchmark, starts copies of the program as children, and serves
 * TLS links inside such a child. Parent and child meet in one line of output: serve_tls_links()
 * prints "ready " and its port once it listens, and start_role() waits for that line and returns
 * the rest. The parent therefore needs no port agreed beforehand and connects only when a listener
 * exists.
 */
#include "bench/support/roles.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <iostream>

#include "bench/support/bench_support.hpp"
#include "platform/base/hex.hpp"
#include "platform/p2p/detail/tls.hpp"
#include "platform/p2p/key.hpp"

namespace ombrik::bench {

TransferOptions parse_transfer_options(const std::vector<std::string>& args, int runs) {
  TransferOptions options;
  options.runs = runs;
  // Steps by pairs; with five words, the fifth has no partner and is passed over. A repeated
  // option takes its last value.
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--size")
      options.size = std::stoull(args[i + 1]);
    if (args[i] == "--runs")
      options.runs = std::max(1, std::stoi(args[i + 1]));
    if (args[i] == "--only")
      options.only = args[i + 1];
  }
  return options;
}

std::pair<std::unique_ptr<p2p::testing::ChildProcess>, std::string> start_role(
    std::vector<std::string> role, std::chrono::milliseconds limit) {
  // A role of {"serve", "x"} becomes {program, "--role", "serve", "x"}.
  role.insert(role.begin(), {p2p::testing::this_program(), "--role"});
  auto child = std::make_unique<p2p::testing::ChildProcess>(std::move(role));
  // Registered before the wait, so that the die() below also ends a child that runs but stays
  // silent.
  if (child->pid() > 0)
    end_at_die(child->pid());
  auto text = child->line(limit);
  if (!text.starts_with("ready "))
    die("a child process did not start: " + text);
  return {std::move(child), text.substr(6)};
}

int serve_tls_links(const std::string& seed_hex, std::function<async::Task<void>(p2p::Link&)> serve,
                    const std::string& address) {
  namespace asio = boost::asio;
  asio::io_context io;
  auto key = *p2p::SecretKey::from_bytes(*from_hex(seed_hex));
  auto credentials = p2p::detail::NodeCredentials::create(key);
  if (!credentials)
    die(credentials.error().text());
  // Port 0 lets the system pick a free one; the constructor already listens, so early connections
  // queue until the first accept.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address(address), 0});
  // std::endl flushes; in a pipe the line would otherwise sit in the buffer while the parent
  // waits.
  std::cout << "ready " << acceptor.local_endpoint().port() << std::endl;
  asio::co_spawn(
      io,
      [&]() -> async::Task<void> {
        for (;;) {
          auto socket = co_await acceptor.async_accept(asio::use_awaitable);
          auto link = co_await p2p::tls_accept_link(std::move(socket), (*credentials)->get(),
                                                    p2p::detail::kNodePriorities);
          if (!link)
            die(link.error().text());
          // The link lives for this pass only, so `serve` must not keep the reference beyond its
          // task.
          co_await serve(**link);
        }
      },
      asio::detached);
  io.run();
  return 0;
}

}  // namespace ombrik::bench
