// The child processes of the transport benchmarks: copies of the benchmark started in a role,
// and a role that serves TLS links.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/stream.hpp"
#include "platform/p2p/link.hpp"
#include "platform/p2p/testing/child_process.hpp"

namespace ombrik::bench {

// Starts this program with "--role" and `role`, and gives the child with the words after
// "ready " on its first line of output; die() ends the child too. Dies with "a child process did
// not start: {line}" when no such line comes within `limit`.
std::pair<std::unique_ptr<p2p::testing::ChildProcess>, std::string> start_role(
    std::vector<std::string> role, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Accepts TLS links on 127.0.0.1 with the node key of the seed `seed_hex`, prints
// "ready {port}", and hands each link to `serve`, one after another, until the process is ended.
// A handshake that fails dies with its error.
int serve_tls_links(const std::string& seed_hex,
                    std::function<async::Task<void>(p2p::Link&)> serve);

}  // namespace ombrik::bench
