// What the transport benchmarks share: their options, copies of the benchmark started in a role,
// and a role that serves TLS links.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/testing/child_process.hpp"

namespace ombrik::bench {

// How much to send, how many times, and which kind of transfer only ("" for all).
struct TransferOptions {
  std::uint64_t size = 1ull << 30;
  int runs = 1;
  std::string only;
};
// The options from the pairs "--size BYTES", "--runs N" (at least 1) and "--only KIND" in
// `args`, other pairs passed over; `runs` when no "--runs" is given. A number that does not
// parse throws as std::stoull and std::stoi do.
TransferOptions parse_transfer_options(const std::vector<std::string>& args, int runs);

// Starts this program with "--role" and `role`, and gives the child with the words after
// "ready " on its first line of output; die() ends the child too. Dies with "a child process did
// not start: {line}" when no such line comes within `limit`.
std::pair<std::unique_ptr<p2p::testing::ChildProcess>, std::string> start_role(
    std::vector<std::string> role, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Accepts TLS links on `address` with the node key of the seed `seed_hex`, prints
// "ready {port}", and hands each link to `serve`, one after another, until the process is ended.
// A handshake that fails dies with its error.
int serve_tls_links(const std::string& seed_hex, std::function<async::Task<void>(p2p::Link&)> serve,
                    const std::string& address = "127.0.0.1");

}  // namespace ombrik::bench
